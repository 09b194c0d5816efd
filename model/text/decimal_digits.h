// Decimal digits of every script, as a typed code is read: the digit zero of each run of
// ten decimal digits (general category Nd) of Unicode 13.0, in ascending order. Digits
// added to Unicode later are not digits here, so the sign-in dialog and the core agree
// on a code whatever Unicode version the system's libraries carry.
#pragma once

#include <array>
#include <optional>

namespace korvik::unicode_text {

inline constexpr std::array<char32_t, 65> kDigitZeros = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,
    0x0C66,  0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC,
    0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};

// The value 0-9 of a decimal digit of the table, or none.
constexpr std::optional<int> decimal_digit_value(char32_t c) {
  // The last zero not above c is the only run that can hold it.
  std::size_t lo = 0, hi = kDigitZeros.size();
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (kDigitZeros[mid] <= c)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0) return std::nullopt;
  char32_t zero = kDigitZeros[lo - 1];
  if (c - zero >= 10) return std::nullopt;
  return static_cast<int>(c - zero);
}

}  // namespace korvik::unicode_text
