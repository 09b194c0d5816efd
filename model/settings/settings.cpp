/*
 * Converts settings between a Settings record and JSON, and edits dotted keys inside nested JSON
 * documents. set_from_json and to_json look up the setting's descriptor and visit its member
 * pointer, so the member's type picks the conversion. The conversion helpers return false before
 * touching the field when a value does not fit, which lets from_document start from the defaults
 * and ignore refusals. The value makers produce the JSON for an edit without changing a live
 * record.
 */
#include "model/settings/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "model/settings/setting_table.h"
#include "model/text/unicode_text.h"
#include "model/text/utf8_text.h"
#include "platform/codec/hex.h"
#include "platform/codec/json.h"

namespace korvik::settings {

namespace {

constexpr std::string_view kAccentBrand = "qern";
constexpr std::string_view kAccentSystem = "system";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 (the fuzz build) does not deduce an aggregate's arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::optional<std::size_t> option_index(std::span<const ChoiceOption> options, const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < options.size(); ++i)
    if (text == options[i].value) return i;
  return std::nullopt;
}

// An index past the list falls back to the first label; options[0] exists because the table check
// refuses a choice with no options.
std::string_view option_label(std::span<const ChoiceOption> options, std::size_t index) {
  return index < options.size() ? options[index].value : options[0].value;
}

// Comparing with != flips the value when negated is true: JSON true for the keep-workspace setting
// stores false.
bool set_bool(const Json& value, bool& field, bool negated = false) {
  if (!value.is_boolean()) return false;
  field = value.get<bool>() != negated;
  return true;
}

// The text grammar of a decimal floating-point number: sign, digits with an optional
// point (at least one digit), optional exponent. Infinity and NaN spellings are refused
// along with every other non-finite value.
bool is_decimal_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "+" fail.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

std::optional<double> parse_decimal(std::string_view text) {
  if (!is_decimal_number(text)) return std::nullopt;
  bool negative = text.front() == '-';
  // from_chars does not accept a leading plus, so either sign is removed here and a minus is
  // applied again at the end.
  if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Overflow is refused; a value too small to represent reads as zero.
    std::string copy(text);
    // from_chars reports the same error for too large and too small; strtod tells them apart:
    // "1e999" becomes infinity and is refused, "1e-999" becomes zero. It needs a terminated
    // string, hence the copy.
    value = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(value)) return std::nullopt;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// A JSON number of any kind, or a string holding a decimal number; finite only.
std::optional<double> read_number(const Json& value) {
  std::optional<double> number;
  if (value.is_number())
    number = value.get<double>();
  else if (value.is_string())
    number = parse_decimal(i18n::trim_white_space(value.get_ref<const std::string&>()));
  // Refusing infinities and NaN keeps the clamps and integer casts in the callers well defined.
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

bool set_stepped(const Json& value, const NumberRange& range, float& field) {
  auto x = read_number(value);
  if (!x) return false;
  double v = std::clamp(*x, range.min, range.max);
  // Steps are counted from zero, not from range.min: with step 0.5, 12.3 / 0.5 = 24.6 rounds to 25
  // and gives 12.5. The second clamp holds the result in range if the nearest multiple lands past
  // an end.
  v = std::round(v / range.step) * range.step;
  field = static_cast<float>(std::clamp(v, range.min, range.max));
  return true;
}

bool set_whole(const Json& value, const SettingInfo& info, std::uint32_t& field) {
  auto x = read_number(value);
  if (!x) return false;
  // The scale is divided out before clamping because the range is in memory units: 52400000 bytes
  // becomes 52.4, then 52. Clamping before the cast keeps a negative or huge value inside
  // std::uint32_t.
  double v = std::round(*x / static_cast<double>(info.scale));
  field = static_cast<std::uint32_t>(std::clamp(v, info.range.min, info.range.max));
  return true;
}

bool set_color(const Json& value, RgbColor& field) {
  if (!value.is_string()) return false;
  auto colour = parse_color(value.get_ref<const std::string&>());
  if (!colour) return false;
  field = *colour;
  return true;
}

bool set_optional_color(const Json& value, std::optional<RgbColor>& field) {
  if (value.is_null()) {
    field.reset();
    return true;
  }
  RgbColor colour;
  if (!set_color(value, colour)) return false;
  field = colour;
  return true;
}

// The two named accents reset the colour, so that AccentColor's member-wise equality does not
// depend on one left from an earlier custom choice.
bool set_accent(const Json& value, AccentColor& field) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text == kAccentSystem) {
    field = {AccentColor::Kind::System, {}};
  } else if (text == kAccentBrand) {
    field = {AccentColor::Kind::Brand, {}};
  } else if (auto colour = parse_color(text)) {
    field = {AccentColor::Kind::Custom, *colour};
  } else {
    return false;
  }
  return true;
}

bool set_text(const Json& value, std::string& field) {
  if (!value.is_string()) return false;
  field = value.get<std::string>();
  return true;
}

// An empty string and null both clear the field, so to_json later writes null for either.
bool set_font_family(const Json& value, std::optional<std::string>& field) {
  if (value.is_null()) {
    field.reset();
    return true;
  }
  if (!value.is_string()) return false;
  auto text = value.get<std::string>();
  field = text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
  return true;
}

// Replaces the whole map rather than merging, so names missing from the new object disappear. An
// object with no usable member yields an empty map and true.
bool set_workspace_colors(const Json& value, std::map<std::string, RgbColor>& field) {
  if (!value.is_object()) return false;
  std::map<std::string, RgbColor> colours;
  for (const auto& [name, member] : value.items()) {
    RgbColor colour;
    if (set_color(member, colour)) colours[name] = colour;
  }
  field = std::move(colours);
  return true;
}

// Replaces the whole map too. A null is kept as an entry without text, which differs from an
// action that is absent; other types are dropped.
bool set_bindings(const Json& value, std::map<std::string, std::optional<std::string>>& field) {
  if (!value.is_object()) return false;
  std::map<std::string, std::optional<std::string>> bindings;
  for (const auto& [action, member] : value.items()) {
    if (member.is_string())
      bindings[action] = member.get<std::string>();
    else if (member.is_null())
      bindings[action] = std::nullopt;
  }
  field = std::move(bindings);
  return true;
}

// A float widened to double shows its binary error: 0.7f is about 0.69999999. Rounding to four
// decimals writes 0.7. A non-finite field becomes null.
Json float_json(float value) {
  double rounded = std::round(static_cast<double>(value) * 10000.0) / 10000.0;
  if (!std::isfinite(rounded)) return nullptr;
  return rounded;
}

Json color_json(RgbColor colour) { return colour.to_hex(); }
// Sets the toggle of a setting edited by one; a choice of two is on at its second option.
void set_toggle(Settings& s, const SettingInfo& info, bool on) {
  // The flag or index is written as held in memory; negation is left to to_json. Kinds without a
  // toggle reach the generic lambda and stay unchanged.
  std::visit(Overloaded{
                 [&](const ChoiceMember& member) { member.set(s, on ? 1 : 0); },
                 [&](bool Settings::*member) { s.*member = on; },
                 [](const auto&) {},
             },
             info.member);
}

bool is_shown_choice(const SettingInfo& info) {
  return info.kind() == SettingKind::Choice && !info.toggled;
}

// "terminalConfig.theme.light" gives three segments, and an empty key gives one empty segment, so
// callers may use back(). The segments view the key's characters and must not outlive them.
std::vector<std::string_view> split_key(std::string_view key) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    auto dot = key.find('.', start);
    segments.push_back(
        key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return segments;
}

const Json* find_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &*it;
}

// The pointer aims into the object's own storage; ordered_json keeps members in a vector, so
// adding or removing a member of that object can invalidate it.
Json* find_member(Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &*it;
}

// Ends at the first segment that is missing or whose parent is not an object. A member holding
// null is found, so it differs from an absent one.
const Json* find_dotted(const Json& object, std::string_view key) {
  const Json* current = &object;
  for (auto segment : split_key(key)) {
    current = find_member(*current, segment);
    if (current == nullptr) return nullptr;
  }
  return current;
}

// Removes a member, moving the object's last member into its place.
bool swap_remove(Json& object, std::string_view name) {
  auto& members = object.get_ref<Json::object_t&>();
  auto it =
      std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
  if (it == members.end()) return false;
  auto index = static_cast<std::size_t>(it - members.begin());
  auto last = members.size() - 1;
  if (index == last) {
    members.erase(it);
    return true;
  }
  // Member keys are const in ordered_json, so the object is rebuilt instead of assigning the last
  // member over the removed one. Removing b from a, b, c, d puts d at position 1 and stops before
  // the old last slot, giving a, d, c.
  Json rebuilt = Json::object();
  for (std::size_t i = 0; i < last; ++i) {
    auto& source = *(members.begin() + static_cast<std::ptrdiff_t>(i == index ? last : i));
    rebuilt[source.first] = std::move(source.second);
  }
  object = std::move(rebuilt);
  return true;
}

}  // namespace

std::string_view setting_key(SettingId id) { return setting_info(id).key; }

std::optional<SettingId> setting_id_for_key(std::string_view key) {
  for (const auto& info : setting_table())
    if (info.key == key) return info.id;
  return std::nullopt;
}

std::optional<RgbColor> parse_color(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  std::uint8_t bytes[3];
  // "#60A5FA" is read in pairs from positions 1, 3 and 5: 6 and 0 give 96, A and 5 give 165, F and
  // A give 250. The length check above keeps these positions in range.
  for (std::size_t i = 0; i < 3; ++i) {
    const int high = codec::hex_digit_value(text[1 + 2 * i]);
    const int low = codec::hex_digit_value(text[2 + 2 * i]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return RgbColor::opaque(bytes[0], bytes[1], bytes[2]);
}

Settings Settings::from_document(const Json& document) {
  // The result of set_from_json is ignored below, so an unfit value costs just its own setting. A
  // document that is not an object yields the defaults.
  Settings s;
  for (auto id : all_setting_ids())
    if (const Json* value = find_dotted(document, setting_key(id))) s.set_from_json(id, *value);
  return s;
}

bool Settings::set_from_json(SettingId id, const Json& value) {
  const auto& info = setting_info(id);
  // Overloads are picked by member type, so a new alternative in SettingMember needs a lambda here
  // and in to_json, or the build fails.
  return std::visit(
      Overloaded{
          [&](const ChoiceMember& member) {
            auto index = option_index(info.options, value);
            if (index) member.set(*this, *index);
            return index.has_value();
          },
          [&](bool Settings::*member) { return set_bool(value, this->*member, info.negated); },
          [&](settings::AccentColor Settings::*member) { return set_accent(value, this->*member); },
          [&](std::string Settings::*member) { return set_text(value, this->*member); },
          [&](std::optional<std::string> Settings::*member) {
            return set_font_family(value, this->*member);
          },
          [&](float Settings::*member) { return set_stepped(value, info.range, this->*member); },
          [&](std::uint32_t Settings::*member) { return set_whole(value, info, this->*member); },
          [&](RgbColor Settings::*member) { return set_color(value, this->*member); },
          [&](std::optional<RgbColor> Settings::*member) {
            return set_optional_color(value, this->*member);
          },
          [&](std::map<std::string, RgbColor> Settings::*member) {
            return set_workspace_colors(value, this->*member);
          },
          [&](std::map<std::string, std::optional<std::string>> Settings::*member) {
            return set_bindings(value, this->*member);
          },
      },
      info.member);
}

Json Settings::to_json(SettingId id) const {
  const auto& info = setting_info(id);
  return std::visit(
      Overloaded{
          [&](const ChoiceMember& member) {
            return Json(option_label(info.options, member.get(*this)));
          },
          [&](bool Settings::*member) { return Json(this->*member != info.negated); },
          [&](settings::AccentColor Settings::*member) { return accent_value(this->*member); },
          [&](std::string Settings::*member) { return Json(this->*member); },
          [&](std::optional<std::string> Settings::*member) {
            const auto& text = this->*member;
            return text ? Json(*text) : Json(nullptr);
          },
          [&](float Settings::*member) { return float_json(this->*member); },
          [&](std::uint32_t Settings::*member) {
            // Widened before multiplying: 5000 megabytes is 5000000000 bytes, which does not fit
            // in 32 bits.
            return Json(static_cast<std::uint64_t>(this->*member) * info.scale);
          },
          [&](RgbColor Settings::*member) { return color_json(this->*member); },
          [&](std::optional<RgbColor> Settings::*member) {
            const auto& colour = this->*member;
            return colour ? color_json(*colour) : Json(nullptr);
          },
          [&](std::map<std::string, RgbColor> Settings::*member) {
            Json object = Json::object();
            for (const auto& [name, colour] : this->*member) object[name] = color_json(colour);
            return object;
          },
          [&](std::map<std::string, std::optional<std::string>> Settings::*member) {
            Json object = Json::object();
            for (const auto& [action, stroke] : this->*member)
              object[action] = stroke ? Json(*stroke) : Json(nullptr);
            return object;
          },
      },
      info.member);
}

std::optional<Json> Settings::stored_value(SettingId id) const {
  Json value = to_json(id);
  // The JSON forms are compared rather than the fields, so floats that round to the same four
  // decimals count as equal.
  if (json_same(value, defaults().to_json(id))) return std::nullopt;
  return value;
}

// Goes through JSON, so a default must itself fit its setting's range and step, or the reset would
// give a different value than a fresh Settings.
void Settings::reset_to_default(SettingId id) { set_from_json(id, defaults().to_json(id)); }

std::optional<bool> Settings::bool_setting(SettingId id) const {
  auto on = bool_value(id, true);
  if (!on) return std::nullopt;
  // On means that the current JSON equals what bool_value writes for on, which covers negation:
  // with the keep flag set, both are false.
  return json_same(to_json(id), *on);
}

std::optional<std::string_view> Settings::choice_label(SettingId id) const {
  const auto& info = setting_info(id);
  if (!is_shown_choice(info)) return std::nullopt;
  return option_label(info.options, std::get<ChoiceMember>(info.member).get(*this));
}

std::optional<Json> bool_value(SettingId id, bool on) {
  const auto& info = setting_info(id);
  if (!info.toggled) return std::nullopt;
  // A scratch record turns the toggle into JSON through to_json, so negation and option text
  // follow the table: id 5 on gives false, id 21 on gives "primary-paste".
  Settings s;
  set_toggle(s, info, on);
  return s.to_json(id);
}

std::optional<Json> theme_name_value(SettingId id, std::string_view name) {
  if (setting_info(id).kind() != SettingKind::Text) return std::nullopt;
  return Json(std::string(name));
}

Json accent_value(const AccentColor& accent) {
  switch (accent.kind) {
    case AccentColor::Kind::System:
      return std::string(kAccentSystem);
    case AccentColor::Kind::Custom:
      return color_json(accent.color);
    case AccentColor::Kind::Brand:
      break;
  }
  return std::string(kAccentBrand);
}

std::optional<Json> choice_value(SettingId id, std::string_view label) {
  if (!is_shown_choice(setting_info(id))) return std::nullopt;
  Json value = std::string(label);
  // Applying the label to a scratch record reuses the exact match of set_from_json, so an unknown
  // label gives none.
  Settings s;
  if (!s.set_from_json(id, value)) return std::nullopt;
  return value;
}

std::optional<Json> color_value(SettingId id, RgbColor color) {
  auto kind = setting_info(id).kind();
  if (kind != SettingKind::Color && kind != SettingKind::OptionalColor) return std::nullopt;
  return color_json(color);
}

std::optional<Json> number_value(SettingId id, float x) {
  const auto& info = setting_info(id);
  if (info.kind() != SettingKind::Number && info.kind() != SettingKind::Whole) return std::nullopt;
  if (!std::isfinite(x)) return std::nullopt;
  // Scaled settings get whole JSON units: 50 becomes 50000000, and a negative input becomes 0. The
  // setting's range is not applied here; set_from_json clamps when the value is read.
  if (info.scale != 1) {
    double units = std::round(std::max(static_cast<double>(x), 0.0));
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Units above the maximum divided by the scale would wrap in the multiplication, so the result
    // stays at the maximum.
    if (units > static_cast<double>(kMax / info.scale)) return Json(kMax);
    return Json(static_cast<std::uint64_t>(units) * info.scale);
  }
  return Json(std::round(static_cast<double>(x) * 10000.0) / 10000.0);
}

std::optional<Json> json_get_dotted(const Json& object, std::string_view key) {
  const Json* found = find_dotted(object, key);
  if (found == nullptr) return std::nullopt;
  return *found;
}

void json_set_dotted(Json& object, std::string_view key, const std::optional<Json>& value) {
  auto segments = split_key(key);
  if (!object.is_object()) {
    if (!value) return;
    object = Json::object();
  }
  if (value) {
    Json* current = &object;
    // Walks to the parent of the last segment, creating missing objects on the way; a parent of
    // another type is overwritten and its value lost.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
      Json* next = find_member(*current, segments[i]);
      if (next == nullptr) {
        next = &((*current)[std::string(segments[i])] = Json::object());
      } else if (!next->is_object()) {
        *next = Json::object();
      }
      current = next;
    }
    (*current)[std::string(segments.back())] = *value;
    return;
  }

  // chain[i] is the object reached by the first i segments, with the root at 0. Removal, unlike
  // setting, leaves a missing or non-object parent as it is.
  std::vector<Json*> chain{&object};
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    Json* next = find_member(*chain.back(), segments[i]);
    if (next == nullptr || !next->is_object()) return;
    chain.push_back(next);
  }
  // A missing name stops before pruning, so parents that were already empty stay.
  if (!swap_remove(*chain.back(), segments.back())) return;
  // If "light" was the sole member of "theme", "theme" is removed from "terminalConfig", which
  // goes too if now empty. The test i > 0 keeps the root. swap_remove changes an object in place,
  // so pointers to its ancestors stay valid.
  for (std::size_t i = chain.size() - 1; i > 0 && chain[i]->empty(); --i)
    swap_remove(*chain[i - 1], segments[i - 1]);
}

bool json_same(const Json& a, const Json& b) {
  // Comparing types first makes 1 and 1.0 differ, which the library's == would treat as equal.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (const auto& [name, member] : a.items()) {
        // Sizes are equal and names unique, so finding all of a's members in b is enough. Lookup
        // by name ignores order, which == on ordered_json would not.
        const Json* other = find_member(b, name);
        if (other == nullptr || !json_same(member, *other)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!json_same(a[i], b[i])) return false;
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace korvik::settings
