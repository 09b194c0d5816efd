/*
 * Converts control values to text and back, and maps them to slider and list positions. Numbers
 * are written and read with std::to_chars and std::from_chars, so the locale has no influence.
 * Parsing keeps only the digits, converts them as double, narrows to float and clamps last. Slider
 * positions end in round_to_step, which has the final say on the range.
 */
#include "model/controls/value_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "model/text/utf8_text.h"
#include "platform/codec/hex.h"

namespace korvik {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// A double narrowed to float, rounding to nearest; beyond the float range it is an
// infinity (a plain cast would be undefined there).
float narrow(double d) {
  constexpr double kEdge = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
  // The halfway point itself becomes infinity, as rounding to even would take it upward.
  // Not-a-number fails both tests and stays what it is.
  if (d >= kEdge) return kInf;
  if (d <= -kEdge) return -kInf;
  return static_cast<float>(d);
}

// An integer-valued number in plain digits, never in exponent form, "-" only below 0.
std::string integer_text(double v) {
  // Negative zero also equals 0, so a value of -0.3, rounded to -0.0, shows as "0" and not "-0".
  // Not-a-number shows as "0" too.
  if (v == 0 || std::isnan(v)) v = 0;
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The largest double has 309 digits before the point, so any finite value fits with its sign.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
  return std::string(buf, r.ptr);
}

// The float's exact value correctly rounded to two decimals, ties to even.
std::string two_decimals(float v) {
  if (!std::isfinite(v)) return integer_text(v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

}  // namespace

namespace controls {

std::string format_number(float value) {
  return integer_text(static_cast<double>(std::round(value)));
}

std::string format_with_unit(float value, ValueUnit unit) {
  switch (unit) {
    case ValueUnit::Points: {
      std::string s = two_decimals(value);
      // Zeros are cut only when there is a point: "12.50" becomes "12.5" and "10.00" becomes "10",
      // while "inf" stays whole.
      if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        while (!s.empty() && s.back() == '.') s.pop_back();
      }
      return s + " pt";
    }
    case ValueUnit::Multiplier:
      return two_decimals(value) + "\xC3\x97";
    case ValueUnit::Percent:
      return integer_text(std::round(static_cast<double>(value) * 100)) + "%";
    case ValueUnit::Megabytes:
      return integer_text(static_cast<double>(std::round(value))) + " MB";
  }
  return {};
}

std::string digits_only(std::string_view text) {
  std::string out;
  // Bytes of multi-byte characters are never ASCII digits, so a byte walk is a walk
  // by characters here.
  for (char c : text)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

std::optional<float> parse_clamped(std::string_view text, float min, float max) {
  const std::string digits = digits_only(text);
  if (digits.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  // std::from_chars leaves d untouched when out of range. Plain digits can only be too large,
  // never too small, so infinity is right and ends up clamped to max.
  if (ec == std::errc::result_out_of_range) d = std::numeric_limits<double>::infinity();
  float v = narrow(d);
  if (v < min) v = min;
  if (v > max) v = max;
  return v;
}

std::optional<float> parse_changed(std::string_view text, float current, float min, float max) {
  auto v = parse_clamped(text, min, max);
  if (!v || *v == current) return std::nullopt;
  return v;
}

bool text_shows_value(std::string_view text, float value) {
  return digits_only(text) == format_number(value);
}

std::optional<RgbColor> parse_hex_color(std::string_view text) {
  std::string_view s = i18n::trim_white_space(text);
  if (!s.empty() && s.front() == '#') s.remove_prefix(1);
  if (s.size() != 6) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    const int d = codec::hex_digit_value(c);
    if (d < 0) return std::nullopt;
    // Each digit moves the earlier ones up four bits: "3a7bd5" gives 0x3a7bd5, so red is 58, green
    // 123 and blue 213.
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return RgbColor::opaque(static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v));
}

float round_to_step(double v, float min, float max, float step) {
  if (step > 0) v = std::round(v / static_cast<double>(step)) * static_cast<double>(step);
  // A float step of 0.05 is about 0.0500000007, so seven steps give about 0.3500000052; this
  // rounding brings it back to 0.35.
  v = std::round(v * 10000) / 10000;
  float f = narrow(v);
  // Not-a-number is replaced by hand because std::max and std::min would both hand it on in this
  // argument order.
  f = std::isnan(f) ? min : std::max(f, min);
  return std::min(f, max);
}

float slider_fraction(float value, float min, float max) {
  if (min >= max) return 0;
  float f = (value - min) / (max - min);
  if (std::isnan(f)) return 0;
  return std::clamp(f, 0.f, 1.f);
}

float slider_value_at(float fraction, float min, float max, float step) {
  const double t = std::isnan(fraction) ? 0.0 : std::clamp(static_cast<double>(fraction), 0.0, 1.0);
  const double v = (static_cast<double>(max) - static_cast<double>(min)) * t + min;
  return round_to_step(v, min, max, step);
}

size_t step_index(size_t current, std::int32_t delta, size_t count) {
  const size_t last = count == 0 ? 0 : count - 1;
  // current is limited before delta is added: with 5 entries, current 9 and delta -1 give 3. The
  // signed sum lets a step below 0 clamp to 0 instead of wrapping.
  const long long next = static_cast<long long>(std::min(current, last)) + delta;
  return static_cast<size_t>(std::clamp<long long>(next, 0, static_cast<long long>(last)));
}

}  // namespace controls

namespace colors {
std::string hex_rgb(RgbColor color) {
  return fmt::format("#{:02x}{:02x}{:02x}", color.red, color.green, color.blue);
}
}  // namespace colors

}  // namespace korvik
