/*
 * Builds the 256-colour palette once, on first use, and converts colour specs to and from 8-bit
 * RGB. parse_color goes by the spec's form: a leading "#", then "rgb:", then any other spec with a
 * colon goes to parse_device_independent, and the rest is looked up by name. Whatever fits no form
 * gives nullopt.
 */
#include "platform/vt/color.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/codec/hex.h"
#include "platform/vt/xcms.h"

namespace korvik::vt {

const Palette& default_palette() {
  static const Palette p = [] {
    Palette t{};
    static constexpr Rgb base[16] = {
        {0, 0, 0},     {205, 0, 0},     {0, 205, 0},     {205, 205, 0},  {0, 0, 238}, {205, 0, 205},
        {0, 205, 205}, {229, 229, 229}, {127, 127, 127}, {255, 0, 0},    {0, 255, 0}, {255, 255, 0},
        {92, 92, 255}, {255, 0, 255},   {0, 255, 255},   {255, 255, 255}};
    for (int i = 0; i < 16; ++i) t[i] = base[i];
    static constexpr uint8_t levels[6] = {0, 95, 135, 175, 215, 255};
    // The index is 16 + 36r + 6g + b with each level from 0 to 5: i = 100 gives levels 2, 4, 4, so
    // entry 116 is {135, 215, 215}.
    for (int i = 0; i < 216; ++i) t[16 + i] = {levels[i / 36], levels[i / 6 % 6], levels[i % 6]};
    for (int i = 0; i < 24; ++i) {
      auto v = static_cast<uint8_t>(8 + i * 10);
      t[232 + i] = {v, v, v};
    }
    return t;
  }();
  return p;
}

namespace {

std::optional<unsigned> hex_digits(std::string_view s) {
  // Four digits at most keep the value within 16 bits, and refusing an empty string keeps the
  // divisor in scaled_value from being zero.
  if (s.empty() || s.size() > 4) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    int d = codec::hex_digit_value(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

// "rgb:" scales an n-digit component to 16 bits, of which the screen keeps
// the top 8, as X does.
std::optional<unsigned> scaled_value(std::string_view s) {
  auto v = hex_digits(s);
  if (!v) return std::nullopt;
  const unsigned max = (1u << (4 * s.size())) - 1;
  // "8" has max 15, so 8 * 65535 / 15 is 0x8888 and the result 0x88. The largest product, 65535 *
  // 65535, still fits 32 unsigned bits.
  return *v * 65535 / max >> 8;
}

// "#" takes an n-digit component as the high bits of 16.
std::optional<unsigned> high_bits(std::string_view s) {
  auto v = hex_digits(s);
  if (!v) return std::nullopt;
  // "f" becomes 0xf0 here, not the 0xff that "rgb:" gives; "abc" shifts right by 4 to 0xab.
  return s.size() == 1 ? *v << 4 : *v >> (4 * s.size() - 8);
}

struct Named {
  const char* name;
  Rgb rgb;
};
constexpr Named kNames[] = {
    {"black", {0, 0, 0}},          {"red", {255, 0, 0}},           {"green", {0, 255, 0}},
    {"yellow", {255, 255, 0}},     {"blue", {0, 0, 255}},          {"magenta", {255, 0, 255}},
    {"cyan", {0, 255, 255}},       {"white", {255, 255, 255}},     {"gray", {190, 190, 190}},
    {"grey", {190, 190, 190}},     {"orange", {255, 165, 0}},      {"purple", {160, 32, 240}},
    {"brown", {165, 42, 42}},      {"pink", {255, 192, 203}},      {"darkgray", {169, 169, 169}},
    {"darkgrey", {169, 169, 169}}, {"lightgray", {211, 211, 211}}, {"lightgrey", {211, 211, 211}},
    {"navy", {0, 0, 128}},         {"maroon", {176, 48, 96}},      {"olive", {128, 128, 0}},
    {"teal", {0, 128, 128}},       {"silver", {192, 192, 192}},    {"gold", {255, 215, 0}},
};

}  // namespace

std::optional<Rgb> parse_color(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s[0] == '#') {
    s.remove_prefix(1);
    if (s.empty() || s.size() % 3 != 0 || s.size() > 12) return std::nullopt;
    size_t n = s.size() / 3;
    auto r = high_bits(s.substr(0, n)), g = high_bits(s.substr(n, n)),
         b = high_bits(s.substr(2 * n, n));
    if (!r || !g || !b) return std::nullopt;
    return Rgb{static_cast<uint8_t>(*r), static_cast<uint8_t>(*g), static_cast<uint8_t>(*b)};
  }
  // Needs exactly two slashes. Empty parts pass here and are refused later by hex_digits.
  auto split3 = [](std::string_view t, std::string_view out[3]) {
    for (int i = 0; i < 3; ++i) {
      size_t slash = t.find('/');
      if (i < 2 && slash == std::string_view::npos) return false;
      out[i] = i < 2 ? t.substr(0, slash) : t;
      if (i < 2) t.remove_prefix(slash + 1);
    }
    return out[2].find('/') == std::string_view::npos;
  };
  std::string_view parts[3];
  if (s.starts_with("rgb:")) {
    if (!split3(s.substr(4), parts)) return std::nullopt;
    auto r = scaled_value(parts[0]), g = scaled_value(parts[1]), b = scaled_value(parts[2]);
    if (!r || !g || !b) return std::nullopt;
    return Rgb{static_cast<uint8_t>(*r), static_cast<uint8_t>(*g), static_cast<uint8_t>(*b)};
  }
  if (s.find(':') != std::string_view::npos) return parse_device_independent(s);
  std::string lower;
  // Spaces and case are dropped, so "Dark Gray" finds "darkgray".
  for (char c : s)
    if (c != ' ') lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (auto& n : kNames)
    if (lower == n.name) return n.rgb;
  return std::nullopt;
}

std::string format_color(Rgb c) {
  // Each byte is doubled to fill 16 bits: 0x5f is sent as 5f5f, which parse_color turns back into
  // 0x5f.
  return fmt::format("rgb:{:02x}{:02x}/{:02x}{:02x}/{:02x}{:02x}", c.r, c.r, c.g, c.g, c.b, c.b);
}

}  // namespace korvik::vt
