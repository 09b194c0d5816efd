/*
 * Turns the JSON units of one phone input frame into typed text, key, paste and scroll units, and
 * key names into the spelling the key encoder takes. A malformed unit fails the whole frame, while
 * an unknown one is dropped and the rest kept in order. decode_view_input leaves key names as the
 * phone sent them; key_spec is the separate step that translates them.
 */
#include "link/input_keys.h"

#include <array>
#include <unordered_set>

#include "link/codec.h"
#include "platform/codec/utf8.h"

namespace korvik::link::link_input {

namespace {

using codec::Value;

constexpr std::array<std::string_view, 14> kNamedKeys = {
    "up",    "down",  "left",   "right",  "home",      "end",     "tab",
    "enter", "space", "escape", "delete", "backspace", "page_up", "page_down"};

// No C0 or C1 control characters; a paste also takes tab, line feed and carriage return.
bool text_allowed(std::string_view text, bool paste) {
  for (char32_t c : codec::decode_utf8_lossy(text)) {
    if (paste && (c == U'\t' || c == U'\n' || c == U'\r')) continue;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

std::optional<std::int64_t> integer(const Value* v) { return json_integer(v); }

const Value* member(const Value& obj, std::string_view name) { return obj.find_last(name); }

}  // namespace

bool is_known_key(std::string_view name) {
  if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') return true;
  for (auto k : kNamedKeys)
    if (k == name) return true;
  return false;
}

std::optional<std::string> key_spec(std::string_view name, bool ctrl, bool alt, bool shift) {
  // The check must come before the renaming, because the set holds "page_up" and not "pageup".
  // With ctrl and shift, "page_up" becomes "ctrl+shift+pageup".
  if (!is_known_key(name)) return std::nullopt;
  if (name == "page_up") name = "pageup";
  if (name == "page_down") name = "pagedown";
  std::string out;
  if (ctrl) out += "ctrl+";
  if (alt) out += "alt+";
  if (shift) out += "shift+";
  out += name;
  return out;
}

std::optional<std::vector<InputUnit>> decode_view_input(const std::vector<Value>& units) {
  if (units.empty() || units.size() > kMaxInputUnits) return std::nullopt;
  std::vector<InputUnit> out;
  // Both totals run over the whole frame, not one unit: two text units of 3,000 bytes make 6,000,
  // which is over 4,096, so the frame fails.
  std::size_t text_total = 0;
  std::size_t paste_total = 0;
  for (const auto& unit : units) {
    if (!unit.is_object()) return std::nullopt;
    const Value* k = member(unit, "k");
    if (!k || !k->is_string()) return std::nullopt;
    const auto& kind = k->string_value();
    if (kind == "text" || kind == "paste") {
      bool paste = kind == "paste";
      const Value* t = member(unit, "text");
      if (!t || !t->is_string() || t->string_value().empty()) return std::nullopt;
      auto& total = paste ? paste_total : text_total;
      total += t->string_value().size();
      if (total > (paste ? kMaxPasteBytes : kMaxTextBytes)) return std::nullopt;
      if (!text_allowed(t->string_value(), paste)) return std::nullopt;
      if (paste)
        out.push_back(input::Paste{t->string_value()});
      else
        out.push_back(input::Text{t->string_value()});
    } else if (kind == "scroll") {
      auto lines = integer(member(unit, "lines"));
      // The range is checked in 64 bits before the cast below, so a huge count fails here and
      // cannot wrap into a small one.
      if (!lines || *lines == 0 || *lines > kMaxScrollLines || *lines < -kMaxScrollLines)
        return std::nullopt;
      out.push_back(input::Scroll{static_cast<std::int32_t>(*lines)});
    } else if (kind == "key") {
      const Value* key = member(unit, "key");
      if (!key || !key->is_string()) return std::nullopt;
      input::Key parsed{key->string_value()};
      // An unknown key only marks the unit. Its modifiers are still checked, so a repeated one
      // fails the frame even then.
      bool skip = !is_known_key(parsed.key);
      const Value* mods = member(unit, "mods");
      if (mods && !mods->is_null()) {
        if (!mods->is_array()) return std::nullopt;
        // The views point into the strings of units, which outlive this set.
        std::unordered_set<std::string_view> seen;
        for (const auto& item : mods->items()) {
          if (!item.is_string()) return std::nullopt;
          const auto& name = item.string_value();
          if (!seen.insert(name).second) return std::nullopt;
          if (name == "ctrl")
            parsed.ctrl = true;
          else if (name == "alt")
            parsed.alt = true;
          else if (name == "shift")
            parsed.shift = true;
          else
            skip = true;
        }
      }
      if (!skip) out.push_back(std::move(parsed));
    }
  }
  // May be empty when every unit was skipped; that is still a valid frame, unlike none.
  return out;
}

}  // namespace korvik::link::link_input
