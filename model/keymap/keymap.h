// The rebindable keyboard shortcuts: the 17 actions with their ids, labels and default
// strokes, `KeyStroke` with its stored and display forms, `Keymap` (the binding in
// force for every action, built from the defaults and the user's "shortcuts.bindings"),
// the check of a stroke as a shortcut, the change of one binding with conflict
// detection, the search over the actions, and the routing of one key press.
//
//   Keymap map = Keymap::from_bindings(settings.shortcut_bindings);
//   auto route = map.route_key({"t", true, false, true, false}, {});  // Command NewSurface
//
// Everything here is a pure function of its arguments.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/workspace/directions.h"

namespace korvik {

// In code order, which is the order of every list of actions.
enum class Action : std::uint8_t {
  OpenSettings = 0,
  ToggleSidebar = 1,
  NewTab = 2,
  NewSurface = 3,
  CloseTab = 4,
  NextSidebarTab = 5,
  PrevSidebarTab = 6,
  SplitRight = 7,
  SplitDown = 8,
  FocusLeft = 9,
  FocusRight = 10,
  FocusUp = 11,
  FocusDown = 12,
  FocusHistoryBack = 13,
  FocusHistoryForward = 14,
  Copy = 15,
  Paste = 16,
};
inline constexpr std::size_t kActionCount = 17;
std::array<Action, kActionCount> all_actions();

// One key with its modifiers. `key` is the lower-case key name: never empty, no white
// space, never "ctrl", "alt" or "shift".
struct KeyStroke {
  std::string key;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;

  bool operator==(const KeyStroke&) const = default;

  // Nothing for a text that is no valid stroke ("ctrl+", "control+a", "ctrl+ctrl+a").
  static std::optional<KeyStroke> parse(std::string_view text);
  // Alt with "+" or "_" is the same stroke as Alt+Shift with "=" or "-".
  static KeyStroke normalize(KeyStroke stroke);
  // "ctrl+shift+c": the stored form.
  std::string text() const;
  // "Ctrl+Shift+C", "Alt+←", "Esc".
  std::string display_text() const;
  std::string format_with(std::string_view ctrl_prefix, std::string_view alt_prefix,
                          std::string_view shift_prefix, std::string_view key_text) const;
};

// "shortcuts.bindings": action id to a stroke text, or none for an unbound action.
using KeyBindings = std::map<std::string, std::optional<std::string>>;

struct KeyBinding {
  std::optional<KeyStroke> stroke;  // none: unbound
  bool is_default = true;
  Action action = Action::OpenSettings;
};

// Named after the messages that explain them (in the same order): here ReservedByWindows is a
// stroke the window manager keeps and WindowsKey a stroke with the Super key.
enum class ShortcutVerdict : std::uint8_t {
  NeedsModifier = 0,
  ReservedByWindows = 1,
  WindowsKey = 2,
  CtrlAlt = 3,
  LeavesShell = 4,  // the only verdict that accepts the stroke
};

// The stored form of one action's binding.
enum class BindingValueKind : std::uint8_t { Remove, Null, Text };
struct BindingValue {
  BindingValueKind kind = BindingValueKind::Remove;
  std::string text;  // Text only
  bool operator==(const BindingValue&) const = default;
};

enum class BindingState : std::uint8_t { Bound = 0, Cleared = 1, NoDefault = 2 };

// What the shortcut list is filtered by: the typed search text or a detected stroke.
struct ShortcutFilter {
  std::variant<std::string, KeyStroke> value;
  static ShortcutFilter text(std::string text) { return {std::move(text)}; }
  static ShortcutFilter stroke(KeyStroke stroke) { return {std::move(stroke)}; }
};

// ---- key routing

// What a key press asks the main window to do. The codes are part of the interface
// (13 is unused).
enum class AppCommand : std::uint8_t {
  FocusLeft = 0,
  FocusRight = 1,
  FocusUp = 2,
  FocusDown = 3,
  Copy = 4,
  Paste = 5,
  NewWorkspace = 6,
  NewSurface = 7,
  CloseTab = 8,
  NextWorkspace = 9,
  PreviousWorkspace = 10,
  SplitRight = 11,
  SplitDown = 12,
  ToggleSidebar = 14,
  OpenSettings = 15,
  FocusBack = 16,
  FocusForward = 17,
};
AppCommand focus_command(FocusDirection direction);
std::optional<FocusDirection> focus_direction(AppCommand command);

// One key-down as the routing sees it.
struct KeyPress {
  std::string key;  // the UI framework's key name
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool super = false;   // the Super (logo) key, which the window manager keeps
  bool alt_gr = false;  // AltGr typed the key's character (ctrl and alt are set too)
};

struct PaneKeyState {
  bool has_selection = false;
  bool composing = false;
};

// A key for the terminal's encoder: the lower-case key name and the modifiers held.
struct TerminalKey {
  std::string key;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool operator==(const TerminalKey&) const = default;
};

// Where one key press goes.
struct KeyRoute {
  enum class Kind : std::uint8_t { Command, Terminal, Text, Ignore };
  Kind kind = Kind::Ignore;
  AppCommand command = AppCommand::Copy;  // Command only
  TerminalKey key;                        // Terminal only

  static KeyRoute to_command(AppCommand c) { return {Kind::Command, c, {}}; }
  static KeyRoute to_terminal(TerminalKey key) {
    return {Kind::Terminal, AppCommand::Copy, std::move(key)};
  }
  static KeyRoute text() { return {Kind::Text, AppCommand::Copy, {}}; }
  static KeyRoute ignore() { return {Kind::Ignore, AppCommand::Copy, {}}; }
  bool operator==(const KeyRoute& o) const {
    return kind == o.kind && (kind != Kind::Command || command == o.command) &&
           (kind != Kind::Terminal || key == o.key);
  }
};

// What a key does in a pane whose shell is not running.
struct StoppedPaneKey {
  enum class Kind : std::uint8_t {
    RunCommand,  // a window command (copy and paste are the view's own)
    PassOn,      // a modifier alone or an ignored key: left to the window
    Press,       // a real key press: it closes the ended pane or starts the held shell
    Repeat,      // the same key held down: swallowed, the press acted once
  };
  Kind kind = Kind::PassOn;
  AppCommand command = AppCommand::Copy;  // RunCommand only

  static StoppedPaneKey run(AppCommand c) { return {Kind::RunCommand, c}; }
  static StoppedPaneKey pass_on() { return {Kind::PassOn}; }
  static StoppedPaneKey press() { return {Kind::Press}; }
  static StoppedPaneKey repeat() { return {Kind::Repeat}; }
  bool operator==(const StoppedPaneKey& o) const {
    return kind == o.kind && (kind != Kind::RunCommand || command == o.command);
  }
};

class Keymap {
 public:
  // Never fails: a member that does not parse or is no acceptable shortcut is ignored
  // and the action keeps its default.
  static Keymap from_bindings(const KeyBindings& bindings);

  const KeyBinding& entry(Action action) const;
  const std::array<KeyBinding, kActionCount>& entries() const { return entries_; }
  std::optional<KeyStroke> binding(Action action) const;
  BindingState binding_state(Action action) const;
  // The user's own bindings first, then the defaults.
  std::optional<Action> action_for(const KeyStroke& stroke) const;
  // The new stored map, or the other action that already uses the stroke.
  std::expected<KeyBindings, Action> set_binding(const KeyBindings& current, Action action,
                                                 const std::optional<KeyStroke>& stroke) const;

  // Routing (on the UI thread for every key-down).
  KeyRoute route_key(const KeyPress& press, const PaneKeyState& state) const;
  std::optional<AppCommand> command_for(const KeyPress& press, bool has_selection) const;

 private:
  std::array<KeyBinding, kActionCount> entries_{};
};

namespace keymap {

// "openSettings", ..., "paste".
std::string_view action_id(Action action);
std::optional<Action> action_from_id(std::string_view id);
std::optional<KeyStroke> default_stroke(Action action);
// Catalogue label of the action (its "SettingsAction..." message).
std::string_view action_label(bool english, Action action);

BindingValue binding_value(Action action, const std::optional<KeyStroke>& stroke);
ShortcutVerdict verdict(const KeyStroke& stroke, bool super_key);
std::string_view verdict_text(bool english, ShortcutVerdict verdict);
std::string conflict_text(bool english, Action other);
std::vector<Action> search_actions(const Keymap& keymap,
                                   const std::optional<ShortcutFilter>& filter, bool english);

bool is_modifier_key(std::string_view key);
// What the routed key does in a pane whose shell is not running; `key` is the press's.
StoppedPaneKey stopped_pane_key(const KeyRoute& route, std::string_view key, bool repeat);
// Alt+F4 and Alt+Space, which the window manager keeps (close, window menu).
bool is_window_manager_key(const KeyPress& press);
// "f" and a decimal number from 1 to `max` (leading zeros allowed).
bool is_function_key(std::string_view key, unsigned max);

}  // namespace keymap

namespace shortcuts {

struct SearchContext {
  const std::optional<ShortcutFilter>& filter;
  const Keymap& keymap;
  const std::vector<std::string>& words;  // folded search words
  bool english = true;
};
// Whether the action stays in the shortcut list.
bool action_matches_search(const SearchContext& context, Action action);

}  // namespace shortcuts

}  // namespace korvik
