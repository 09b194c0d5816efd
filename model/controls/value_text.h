// The texts of control values and their parsing: value labels with a unit, the
// integer text and digit filter of numeric fields, the range-clamped parser, the
// hexadecimal colour form; and the step and position rules of sliders, steppers and
// lists. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/theme/terminal_theme.h"

namespace korvik {

enum class ValueUnit : std::uint8_t { Points, Multiplier, Percent, Megabytes };

namespace controls {

// Rounded half away from zero, as an integer ("13", "-3").
std::string format_number(float value);
// "12.5 pt", "1.00×", "70%", "50 MB".
std::string format_with_unit(float value, ValueUnit unit);
// Only the ASCII digits of text, in order.
std::string digits_only(std::string_view text);
// The digits of text as a number clamped to [min, max]; none without digits.
std::optional<float> parse_clamped(std::string_view text, float min, float max);
// parse_clamped, but none when the value equals current.
std::optional<float> parse_changed(std::string_view text, float current, float min, float max);
// Whether the digits of text are the integer text of value.
bool text_shows_value(std::string_view text, float value);
// Six hexadecimal digits, optionally after one "#", trimmed of white space; alpha 1.
std::optional<RgbColor> parse_hex_color(std::string_view text);

// Snaps v to step (when step > 0), rounds to four decimals and clamps: min first, then max.
float round_to_step(double v, float min, float max, float step);
// Where value lies in [min, max], 0..1 (0 for an empty range or not a number).
float slider_fraction(float value, float min, float max);
// The value at a position 0..1 along a slider's track.
float slider_value_at(float fraction, float min, float max, float step);
// (min(current, last) + delta) clamped to 0..last; 0 for an empty list.
size_t step_index(size_t current, std::int32_t delta, size_t count);

}  // namespace controls

namespace colors {
// "#3a7bd5": red, green and blue in lower-case hexadecimal; alpha not shown.
std::string hex_rgb(RgbColor color);
}  // namespace colors

}  // namespace korvik
