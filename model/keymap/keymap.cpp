/*
 * Maps key presses to commands and stored shortcut texts to strokes. `Keymap::from_bindings` gives
 * every action its default stroke and lays the user's stored texts over it. `route_key` looks a
 * press up in that table through `command_for` and `action_for`, then chooses between the
 * terminal, text input and nothing. Edits run the other way: `set_binding` returns a new stored
 * map and leaves the keymap as it was, so a change takes effect once a new `Keymap` is built from
 * the result. The tables are indexed by the value of `Action`, so enum and tables must change
 * together.
 */
#include "model/keymap/keymap.h"

#include <cstdlib>

#include <fmt/format.h>

#include "model/i18n/messages.h"
#include "model/text/text_fold.h"
#include "model/text/unicode_text.h"
#include "platform/os/panic.h"

namespace korvik {

namespace {

struct ActionRow {
  std::string_view id;
  std::optional<std::string_view> default_text;
};
// Row i belongs to the action with value i. A surplus row does not compile, but a missing or
// swapped one does, and would give actions an empty or wrong id. The ids are also the keys of the
// user's stored bindings, so a renamed id no longer finds what was saved under the old one.
constexpr ActionRow kActions[kActionCount] = {
    {"openSettings", "ctrl+,"},
    {"toggleSidebar", "ctrl+shift+b"},
    {"newTab", "ctrl+shift+n"},
    {"newSurface", "ctrl+shift+t"},
    {"closeTab", "ctrl+shift+w"},
    {"nextSidebarTab", "ctrl+tab"},
    {"prevSidebarTab", "ctrl+shift+tab"},
    {"splitRight", "alt+shift+="},
    {"splitDown", "alt+shift+-"},
    {"focusLeft", "alt+left"},
    {"focusRight", "alt+right"},
    {"focusUp", "alt+up"},
    {"focusDown", "alt+down"},
    {"focusHistoryBack", std::nullopt},
    {"focusHistoryForward", std::nullopt},
    {"copy", "ctrl+shift+c"},
    {"paste", "ctrl+shift+v"},
};

// Same index as `kActions`. The command codes follow another order, so a cast cannot replace this
// table: `NewTab` is action 2 but yields `NewWorkspace`, code 6.
constexpr AppCommand kCommands[kActionCount] = {
    AppCommand::OpenSettings,
    AppCommand::ToggleSidebar,
    AppCommand::NewWorkspace,
    AppCommand::NewSurface,
    AppCommand::CloseTab,
    AppCommand::NextWorkspace,
    AppCommand::PreviousWorkspace,
    AppCommand::SplitRight,
    AppCommand::SplitDown,
    AppCommand::FocusLeft,
    AppCommand::FocusRight,
    AppCommand::FocusUp,
    AppCommand::FocusDown,
    AppCommand::FocusBack,
    AppCommand::FocusForward,
    AppCommand::Copy,
    AppCommand::Paste,
};

// Keys that `route_key` sends to the terminal even without a modifier. "space" is not among them,
// so a plain space goes the way of text.
constexpr std::string_view kNamedKeys[] = {"up",  "down",   "left",     "right",    "home",
                                           "end", "pageup", "pagedown", "insert",   "delete",
                                           "tab", "enter",  "escape",   "backspace"};

std::size_t index_of(Action a) { return static_cast<std::size_t>(a); }

// The action labels and the verdict texts are runs of messages in the enum's order.
i18n::MessageId message_after(i18n::MessageId first, std::size_t offset) {
  return static_cast<i18n::MessageId>(static_cast<std::size_t>(first) + offset);
}
// Pins both ends of each run: 17 labels span a distance of 16. A message added or dropped inside a
// run stops the build; two swapped ones would still compile and show the wrong text.
static_assert(static_cast<std::size_t>(i18n::MessageId::SettingsActionPaste) -
                  static_cast<std::size_t>(i18n::MessageId::SettingsActionOpenSettings) ==
              kActionCount - 1);
static_assert(static_cast<int>(i18n::MessageId::SettingsShortcutLeavesShell) -
                  static_cast<int>(i18n::MessageId::SettingsShortcutNeedsModifier) ==
              static_cast<int>(ShortcutVerdict::LeavesShell));

bool contains_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (unicode_text::is_white_space(unicode_text::next_code_point(text, pos))) return true;
  return false;
}

// Counts code points, not bytes: "é" as one two-byte code point passes, "up" does not.
bool is_single_character(std::string_view key) {
  if (key.empty()) return false;
  std::size_t pos = 0;
  unicode_text::next_code_point(key, pos);
  return pos == key.size();
}

std::string lower_ascii(std::string_view text) { return unicode_text::to_lower(text); }

// Runs of white space, also at either end, give no empty words.
std::vector<std::string> split_words(std::string_view folded) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t pos = 0; pos < folded.size();) {
    const std::size_t start = pos;
    const char32_t c = unicode_text::next_code_point(folded, pos);
    if (unicode_text::is_white_space(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before the next word is
      // collected.
      current.clear();
    } else {
      current.append(folded.substr(start, pos - start));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace

std::array<Action, kActionCount> all_actions() {
  std::array<Action, kActionCount> out{};
  for (std::size_t i = 0; i < kActionCount; ++i) out[i] = static_cast<Action>(i);
  return out;
}

// Both conversions need `FocusDirection` to use the codes 0 to 3 in the order of the first four
// commands; renumbering either enum breaks them.
AppCommand focus_command(FocusDirection direction) {
  return static_cast<AppCommand>(static_cast<std::uint8_t>(direction));
}

std::optional<FocusDirection> focus_direction(AppCommand command) {
  const auto code = static_cast<std::uint8_t>(command);
  if (code > 3) return std::nullopt;
  return static_cast<FocusDirection>(code);
}

// ---- strokes

std::optional<KeyStroke> KeyStroke::parse(std::string_view input) {
  // `key` and `mods` are views into this string, so it must stay alive and unchanged until the key
  // is copied into the stroke.
  const std::string text = unicode_text::to_lower(input);
  std::string_view mods, key;
  const std::string_view all = text;
  // "+" is both the separator and a key, so a trailing "++" is taken before the general split:
  // "ctrl++" gives key "+" with "ctrl", while "ctrl+" ends up with an empty key and is rejected
  // below.
  if (all == "+") {
    key = all;
  } else if (all.size() >= 2 && all.ends_with("++")) {
    key = all.substr(all.size() - 1);
    mods = all.substr(0, all.size() - 2);
  } else if (auto plus = all.rfind('+'); plus != std::string_view::npos) {
    key = all.substr(plus + 1);
    mods = all.substr(0, plus);
  } else {
    key = all;
  }
  if (key.empty() || contains_white_space(key) || key == "ctrl" || key == "alt" || key == "shift")
    return std::nullopt;
  KeyStroke stroke;
  stroke.key = std::string(key);
  if (!mods.empty()) {
    std::size_t start = 0;
    while (true) {
      const std::size_t end = mods.find('+', start);
      const std::string_view piece =
          mods.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      bool* flag = piece == "ctrl"    ? &stroke.ctrl
                   : piece == "alt"   ? &stroke.alt
                   : piece == "shift" ? &stroke.shift
                                      : nullptr;
      // Rejects unknown and repeated modifiers and also empty pieces: "ctrl++a" leaves "ctrl+" as
      // modifiers, whose second piece is empty. The order of the modifiers is free.
      if (!flag || *flag) return std::nullopt;
      *flag = true;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return normalize(std::move(stroke));
}

// `parse` and `command_for` both pass through here, so stored and pressed strokes compare equal by
// plain `==`. Alt with "+" becomes Alt+Shift with "=", which is the default of `splitRight`.
// Without Alt, "+" and "_" stay as they are.
KeyStroke KeyStroke::normalize(KeyStroke stroke) {
  if (stroke.alt && is_single_character(stroke.key)) {
    if (stroke.key == "+") {
      stroke.key = "=";
      stroke.shift = true;
    } else if (stroke.key == "_") {
      stroke.key = "-";
      stroke.shift = true;
    }
  }
  return stroke;
}

std::string KeyStroke::format_with(std::string_view ctrl_prefix, std::string_view alt_prefix,
                                   std::string_view shift_prefix, std::string_view key_text) const {
  std::string out;
  if (ctrl) out += ctrl_prefix;
  if (alt) out += alt_prefix;
  if (shift) out += shift_prefix;
  out += key_text;
  return out;
}

std::string KeyStroke::text() const { return format_with("ctrl+", "alt+", "shift+", key); }

std::string KeyStroke::display_text() const {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"up", "↑"},       {"down", "↓"},        {"left", "←"},
      {"right", "→"},    {"pageup", "PageUp"}, {"pagedown", "PageDown"},
      {"escape", "Esc"},
  };
  std::string name;
  for (const auto& [k, shown] : kNames)
    if (key == k) name = shown;
  // For keys outside the table only the first code point is raised: "tab" gives "Tab", "f5" gives
  // "F5".
  if (name.empty() && !key.empty()) {
    std::size_t pos = 0;
    unicode_text::next_code_point(key, pos);
    name = unicode_text::to_upper(std::string_view(key).substr(0, pos)) + key.substr(pos);
  }
  return format_with("Ctrl+", "Alt+", "Shift+", name);
}

// ---- the key map

namespace keymap {

std::string_view action_id(Action action) { return kActions[index_of(action)].id; }

std::optional<Action> action_from_id(std::string_view id) {
  for (Action a : all_actions())
    if (action_id(a) == id) return a;
  return std::nullopt;
}

std::optional<KeyStroke> default_stroke(Action action) {
  const auto& text = kActions[index_of(action)].default_text;
  return text ? KeyStroke::parse(*text) : std::nullopt;
}

std::string_view action_label(bool english, Action action) {
  return i18n::text(english,
                    message_after(i18n::MessageId::SettingsActionOpenSettings, index_of(action)));
}

// Only differences from the defaults are stored. Clearing `copy` needs an explicit null, or its
// default would return at the next load; clearing `focusHistoryBack`, which has no default, just
// removes the member, as does choosing the default stroke again.
BindingValue binding_value(Action action, const std::optional<KeyStroke>& stroke) {
  const auto def = default_stroke(action);
  if (!stroke) return {def ? BindingValueKind::Null : BindingValueKind::Remove, {}};
  if (def && *def == *stroke) return {BindingValueKind::Remove, {}};
  return {BindingValueKind::Text, stroke->text()};
}

bool is_function_key(std::string_view key, unsigned max) {
  if (key.size() < 2 || key[0] != 'f') return false;
  unsigned value = 0;
  for (char c : key.substr(1)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > max) return false;  // also keeps long digit runs from overflowing
  }
  // Rejects "f0" and "f00"; "f05" counts as 5.
  return value >= 1;
}

// The order of the tests decides. Ctrl+Alt is refused before Ctrl alone is accepted, and past that
// point Ctrl is known to be up. Alt+F4 is reserved, but Alt+Shift+F4 is accepted; plain "f5" is
// accepted, while "shift+a" and plain "f13" need a modifier.
ShortcutVerdict verdict(const KeyStroke& stroke, bool super_key) {
  if (super_key) return ShortcutVerdict::WindowsKey;
  if (stroke.ctrl && stroke.alt) return ShortcutVerdict::CtrlAlt;
  if (stroke.ctrl) return ShortcutVerdict::LeavesShell;
  const std::string key = lower_ascii(stroke.key);
  if (stroke.alt && !stroke.shift && (key == "space" || key == "f4"))
    return ShortcutVerdict::ReservedByWindows;
  if (stroke.alt || is_function_key(key, 12)) return ShortcutVerdict::LeavesShell;
  return ShortcutVerdict::NeedsModifier;
}

std::string_view verdict_text(bool english, ShortcutVerdict v) {
  return i18n::text(english, message_after(i18n::MessageId::SettingsShortcutNeedsModifier,
                                           static_cast<std::size_t>(v)));
}

std::string conflict_text(bool english, Action other) {
  const std::string_view label = action_label(english, other);
  return english ? fmt::format("{} already uses this shortcut.", label)
                 : fmt::format("{} đang dùng phím tắt này.", label);
}

// Text is folded and split once here, not per action. A stroke filter leaves `words` empty and is
// compared in `action_matches_search`; no filter or a blank text keeps every action.
std::vector<Action> search_actions(const Keymap& keymap,
                                   const std::optional<ShortcutFilter>& filter, bool english) {
  std::vector<std::string> words;
  if (filter)
    if (const auto* text = std::get_if<std::string>(&filter->value))
      words = split_words(text_fold::fold(*text));
  const shortcuts::SearchContext context{filter, keymap, words, english};
  std::vector<Action> out;
  for (Action a : all_actions())
    if (shortcuts::action_matches_search(context, a)) out.push_back(a);
  return out;
}

bool is_modifier_key(std::string_view key) {
  static constexpr std::string_view kModifiers[] = {
      "alt", "cmd", "win", "ctrl", "shift", "control", "platform", "function", "capslock"};
  const std::string lower = lower_ascii(key);
  for (auto m : kModifiers)
    if (lower == m) return true;
  return false;
}

// Must name the same strokes that `verdict` reports as `ReservedByWindows`; otherwise a shortcut
// could be accepted whose presses are then ignored in `route_key`.
bool is_window_manager_key(const KeyPress& press) {
  if (!press.alt || press.ctrl || press.shift || press.super) return false;
  const std::string key = lower_ascii(press.key);
  return key == "space" || key == "f4";
}

}  // namespace keymap

namespace shortcuts {

// A stroke filter is settled by equality alone, so an unbound action fails it. For text, each word
// must occur somewhere in a label, but different words may match in different languages.
bool action_matches_search(const SearchContext& context, Action action) {
  const KeyBinding& entry = context.keymap.entry(action);
  if (context.filter) {
    if (const auto* stroke = std::get_if<KeyStroke>(&context.filter->value))
      return entry.stroke && *entry.stroke == *stroke;
  }
  if (context.words.empty()) return true;
  // The language flag only orders the two labels; a word may match either.
  const std::string first = text_fold::fold(keymap::action_label(context.english, action));
  const std::string second = text_fold::fold(keymap::action_label(!context.english, action));
  for (const std::string& word : context.words)
    if (first.find(word) == std::string::npos && second.find(word) == std::string::npos)
      return false;
  return true;
}

}  // namespace shortcuts

Keymap Keymap::from_bindings(const KeyBindings& bindings) {
  Keymap map;
  for (Action a : all_actions()) {
    KeyBinding& e = map.entries_[index_of(a)];
    e.action = a;
    const auto def = keymap::default_stroke(a);
    e.stroke = def;
    e.is_default = true;
    auto it = bindings.find(std::string(keymap::action_id(a)));
    if (it == bindings.end()) continue;
    if (!it->second) {
      e.stroke = std::nullopt;
      // Being unbound is itself the default for an action that has none.
      e.is_default = !def;
      continue;
    }
    auto parsed = KeyStroke::parse(*it->second);
    // A text that fails here leaves the default set above in place. `false` is passed because a
    // stored stroke cannot express the Super key.
    if (parsed && keymap::verdict(*parsed, false) == ShortcutVerdict::LeavesShell) {
      // Has to come before the move below, which empties `parsed` of its key.
      e.is_default = def && *def == *parsed;
      e.stroke = std::move(parsed);
    }
  }
  return map;
}

const KeyBinding& Keymap::entry(Action action) const {
  const std::size_t i = index_of(action);
  // The second test catches a `Keymap` not built by `from_bindings`: all its entries carry
  // `OpenSettings`, so any other action panics.
  if (i >= kActionCount || entries_[i].action != action) {
    os::panic("every action has an entry");
  }
  return entries_[i];
}

std::optional<KeyStroke> Keymap::binding(Action action) const { return entry(action).stroke; }

BindingState Keymap::binding_state(Action action) const {
  if (entry(action).stroke) return BindingState::Bound;
  return keymap::default_stroke(action) ? BindingState::Cleared : BindingState::NoDefault;
}

// Two actions can hold one stroke, since `from_bindings` does not look for duplicates. If the user
// gives `newTab` "ctrl+shift+c", which is also the default of `copy`, the first pass finds
// `newTab`. Within a pass the lower action value wins.
std::optional<Action> Keymap::action_for(const KeyStroke& stroke) const {
  for (const KeyBinding& e : entries_)
    if (!e.is_default && e.stroke && *e.stroke == stroke) return e.action;
  for (const KeyBinding& e : entries_)
    if (e.stroke && *e.stroke == stroke) return e.action;
  return std::nullopt;
}

// Conflicts are checked against this keymap but the result is copied from `current`, so both must
// describe the same settings. `verdict` is not consulted: a stroke it refuses would be stored and
// then ignored on load. Members with unknown ids are carried over.
std::expected<KeyBindings, Action> Keymap::set_binding(
    const KeyBindings& current, Action action, const std::optional<KeyStroke>& stroke) const {
  if (stroke) {
    if (auto other = action_for(*stroke); other && *other != action) return std::unexpected(*other);
  }
  KeyBindings next = current;
  const std::string id(keymap::action_id(action));
  const BindingValue value = keymap::binding_value(action, stroke);
  switch (value.kind) {
    case BindingValueKind::Remove:
      next.erase(id);
      break;
    case BindingValueKind::Null:
      next.insert_or_assign(id, std::nullopt);
      break;
    case BindingValueKind::Text:
      next.insert_or_assign(id, value.text);
      break;
  }
  return next;
}

// ---- routing

std::optional<AppCommand> Keymap::command_for(const KeyPress& press, bool has_selection) const {
  const std::string key = lower_ascii(press.key);
  if (!key.empty()) {
    const KeyStroke stroke = KeyStroke::normalize({key, press.ctrl, press.alt, press.shift});
    if (auto action = action_for(stroke)) return kCommands[index_of(*action)];
  }
  // Fixed extras, reached only when no binding claims the press, so a user's own "ctrl+pagedown"
  // wins. Ctrl+C without a selection falls through, and `route_key` sends it to the terminal.
  if (press.ctrl && !press.alt && !press.shift) {
    if (key == "pagedown") return AppCommand::NextWorkspace;
    if (key == "pageup") return AppCommand::PreviousWorkspace;
    if (key == "c" && has_selection) return AppCommand::Copy;
  }
  if (press.shift && !press.ctrl && !press.alt && key == "insert") return AppCommand::Paste;
  return std::nullopt;
}

KeyRoute Keymap::route_key(const KeyPress& press, const PaneKeyState& state) const {
  if (state.composing || press.super || keymap::is_window_manager_key(press))
    return KeyRoute::ignore();
  // Must precede the terminal test: AltGr sets ctrl and alt too, so the typed character would
  // otherwise go out as a Ctrl+Alt key.
  if (press.alt_gr) return KeyRoute::text();  // AltGr types characters
  if (auto command = command_for(press, state.has_selection)) return KeyRoute::to_command(*command);
  const std::string key = lower_ascii(press.key);
  bool named = false;
  for (auto n : kNamedKeys) named = named || key == n;
  // Shift alone does not count, so Shift+A remains text. Function keys reach the terminal up to
  // F24, although only F1 to F12 serve as shortcuts without a modifier.
  if (named || press.ctrl || press.alt || keymap::is_function_key(key, 24))
    return KeyRoute::to_terminal({key, press.ctrl, press.alt, press.shift});
  return KeyRoute::text();
}

// Copy and paste skip the first test and count as an ordinary press or repeat. Modifiers are
// recognised by key name, because `route_key` can return text for a lone Shift. A window command
// runs on repeats as well.
StoppedPaneKey keymap::stopped_pane_key(const KeyRoute& route, std::string_view key, bool repeat) {
  const bool modifier = keymap::is_modifier_key(key);
  if (route.kind == KeyRoute::Kind::Command && route.command != AppCommand::Copy &&
      route.command != AppCommand::Paste)
    return StoppedPaneKey::run(route.command);
  if (route.kind == KeyRoute::Kind::Ignore || modifier) return StoppedPaneKey::pass_on();
  return repeat ? StoppedPaneKey::repeat() : StoppedPaneKey::press();
}

}  // namespace korvik
