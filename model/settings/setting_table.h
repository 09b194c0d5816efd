// One constant descriptor per setting: its key, its kind and the member of `Settings`
// that holds it, with the options, range, negation or scale of its JSON form. Reading,
// writing, toggling and the settings window's rows all work from this table.
//
//   const auto& info = settings::setting_info(SettingId::FontSize);
//   info.kind();     // SettingKind::Number
//   info.range.max;  // 96
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "model/i18n/message_id.h"
#include "model/settings/settings.h"

namespace korvik {

// One option of a choice setting.
struct ChoiceOption {
  std::optional<i18n::MessageId> label;  // none for the options of a choice shown as a toggle
  std::string_view value;                // the setting's JSON label
};

}  // namespace korvik

namespace korvik::settings {

// The kinds, in the order of the alternatives of `SettingMember`.
enum class SettingKind : std::uint8_t {
  Choice = 0,         // one of `options`, by its JSON label
  Flag = 1,           // a boolean; JSON holds its negation when `negated`
  Accent = 2,         // "qern", "system" or a colour
  Text = 3,           // any string
  OptionalText = 4,   // a string or null; the empty string reads as null
  Number = 5,         // a number (or decimal text) clamped to `range`, rounded to its step
  Whole = 6,          // a whole number clamped to `range`; JSON holds it times `scale`
  Color = 7,          // "#RRGGBB"
  OptionalColor = 8,  // a colour or null
  ColorMap = 9,       // name to colour; members that are not colours are dropped
  Bindings = 10,      // action to stroke text, or null for an unbound action
};

// Reads and writes the option index of a choice setting's member.
struct ChoiceMember {
  std::size_t (*get)(const Settings&);
  void (*set)(Settings&, std::size_t);
};

using SettingMember =
    std::variant<ChoiceMember, bool Settings::*, AccentColor Settings::*, std::string Settings::*,
                 std::optional<std::string> Settings::*, float Settings::*,
                 std::uint32_t Settings::*, RgbColor Settings::*,
                 std::optional<RgbColor> Settings::*, std::map<std::string, RgbColor> Settings::*,
                 std::map<std::string, std::optional<std::string>> Settings::*>;

struct NumberRange {
  double min = 0, max = 0, step = 0;
};

struct SettingInfo {
  SettingId id;
  std::string_view key;  // dotted, e.g. "app.accentColor"
  SettingMember member;
  std::span<const ChoiceOption> options;  // Choice
  NumberRange range;                      // Number, Whole (in memory units)
  std::uint32_t scale = 1;                // Whole: JSON units per memory unit
  bool negated = false;                   // Flag
  bool toggled = false;                   // edited by a toggle: flags, and choices of two (off, on)

  constexpr SettingKind kind() const { return static_cast<SettingKind>(member.index()); }
};

// Every setting in id order.
std::span<const SettingInfo> setting_table();
const SettingInfo& setting_info(SettingId id);

}  // namespace korvik::settings
