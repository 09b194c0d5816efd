/*
 * Covers keyboard shortcuts from text to effect. A stroke is parsed into one stored form, a keymap
 * lays the user's stored bindings over the defaults, and a key press is then routed to a command,
 * to the terminal, to text input or nowhere. Changing a binding returns a new set of stored
 * members or names the action in conflict; the keymap itself stays as it was. Verdicts, search and
 * the keys of a stopped pane build on the same strokes and routes.
 */
#include <gtest/gtest.h>

#include "model/keymap/keymap.h"

namespace korvik {
namespace {

// Bad text marks the test as failed but does not end it: ASSERT cannot be used in a function that
// returns a value, so an empty stroke is handed back.
KeyStroke stroke(const char* text) {
  auto s = KeyStroke::parse(text);
  EXPECT_TRUE(s) << text;
  return s.value_or(KeyStroke{});
}

TEST(KeyStroke, ParseNormalizeAndShow) {
  // The stored form is lower case with modifiers in the order ctrl, alt, shift. With Alt, a
  // shifted character is written as Shift plus its base key, so "alt++" becomes "alt+shift+=", yet
  // "ctrl++" stays as typed. Modifier names must match exactly and appear once, and a key must
  // follow them. Upper-casing for display can lengthen a key, as ß becomes SS.
  struct Case {
    const char* text;
    const char* stored;  // nullptr: no stroke
    const char* shown;
  };
  const Case cases[] = {
      {"Ctrl+Shift+C", "ctrl+shift+c", "Ctrl+Shift+C"},
      {"+", "+", "+"},
      {"ctrl++", "ctrl++", "Ctrl++"},
      {"alt++", "alt+shift+=", "Alt+Shift+="},
      {"alt+_", "alt+shift+-", "Alt+Shift+-"},
      {"+a", "a", "A"},
      {"shift+alt+ctrl+x", "ctrl+alt+shift+x", "Ctrl+Alt+Shift+X"},
      {"alt+left", "alt+left", "Alt+←"},
      {"ctrl+shift+tab", "ctrl+shift+tab", "Ctrl+Shift+Tab"},
      {"escape", "escape", "Esc"},
      {"pagedown", "pagedown", "PageDown"},
      {"f12", "f12", "F12"},
      {"ctrl+,", "ctrl+,", "Ctrl+,"},
      {"ctrl+ß", "ctrl+ß", "Ctrl+SS"},
      {"ctrl+", nullptr, nullptr},
      {"ctrl+alt", nullptr, nullptr},
      {"ctrl+ctrl+a", nullptr, nullptr},
      {"control+a", nullptr, nullptr},
      {"ctrl++a", nullptr, nullptr},
      {"ctrl+a b", nullptr, nullptr},
      {"ctrl+\t", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"shift", nullptr, nullptr},
      {" ctrl+a", nullptr, nullptr},  // not trimmed
  };
  for (const Case& c : cases) {
    auto s = KeyStroke::parse(c.text);
    if (!c.stored) {
      EXPECT_FALSE(s) << c.text;
      // The other two columns are null for these rows and must not be compared.
      continue;
    }
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(s->text(), c.stored) << c.text;
    EXPECT_EQ(s->display_text(), c.shown) << c.text;
    // Stored text must parse to the same stroke, or bindings would change each time they are saved
    // and loaded.
    EXPECT_EQ(KeyStroke::parse(s->text()), s) << "stored form reads back: " << c.text;
  }
}

TEST(Keymap, DefaultsAndStoredMembers) {
  const Keymap defaults = Keymap::from_bindings({});
  // Going through all actions makes a newly added one subject to the same rules: its default must
  // be a stroke that a user could also have chosen.
  for (Action a : all_actions()) {
    EXPECT_TRUE(defaults.entry(a).is_default);
    auto def = keymap::default_stroke(a);
    EXPECT_EQ(defaults.binding(a), def);
    if (def) {
      EXPECT_EQ(keymap::verdict(*def, false), ShortcutVerdict::LeavesShell);
    }
  }
  // An action that never had a stroke is told apart from one the user cleared, which reports
  // Cleared.
  EXPECT_EQ(defaults.binding_state(Action::FocusHistoryBack), BindingState::NoDefault);
  EXPECT_EQ(defaults.binding_state(Action::FocusHistoryForward), BindingState::NoDefault);
  EXPECT_EQ(defaults.binding_state(Action::Copy), BindingState::Bound);

  struct Case {
    // An empty value is a stored null, meaning the user removed the shortcut. That differs from a
    // member that is absent, which leaves the default in force.
    std::optional<std::string> value;
    std::optional<std::string> copy;  // copy's binding afterwards
    bool is_default;
    BindingState state;
  };
  // Unusable values fall back to the default instead of leaving the action without a key. Storing
  // the default stroke explicitly still counts as default.
  const Case cases[] = {
      {"a", "ctrl+shift+c", true, BindingState::Bound},           // needs a modifier: ignored
      {"ctrl+alt+c", "ctrl+shift+c", true, BindingState::Bound},  // AltGr: ignored
      {"control+c", "ctrl+shift+c", true, BindingState::Bound},   // does not parse: ignored
      {std::nullopt, std::nullopt, false, BindingState::Cleared},
      {"ctrl+shift+c", "ctrl+shift+c", true, BindingState::Bound},
      {"Ctrl+Insert", "ctrl+insert", false, BindingState::Bound},
  };
  for (const Case& c : cases) {
    // The unknown member rides along in each case and must neither fail the load nor disturb copy.
    const KeyBindings stored{{"copy", c.value}, {"notAnAction", "ctrl+q"}};
    const Keymap map = Keymap::from_bindings(stored);
    auto bound = map.binding(Action::Copy);
    EXPECT_EQ(bound ? std::optional(bound->text()) : std::nullopt, c.copy)
        << c.value.value_or("null");
    EXPECT_EQ(map.entry(Action::Copy).is_default, c.is_default) << c.value.value_or("null");
    EXPECT_EQ(map.binding_state(Action::Copy), c.state) << c.value.value_or("null");
  }
  // An unbound action without default stays default.
  EXPECT_TRUE(Keymap::from_bindings({{"focusHistoryBack", std::nullopt}})
                  .entry(Action::FocusHistoryBack)
                  .is_default);
}

TEST(Keymap, SetBindingAndConflicts) {
  const Keymap map = Keymap::from_bindings({});
  // Nothing is stored, yet the stroke is taken: defaults count as bindings when conflicts are
  // looked for.
  auto conflict = map.set_binding({}, Action::NewTab, stroke("ctrl+shift+c"));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), Action::Copy);
  EXPECT_EQ(keymap::conflict_text(true, conflict.error()), "Copy already uses this shortcut.");
  EXPECT_EQ(keymap::conflict_text(false, conflict.error()), "Sao chép đang dùng phím tắt này.");

  const KeyBindings moved{{"copy", "ctrl+insert"}};
  // The stored members are passed next to the keymap built from them, because the result is an
  // edited copy of those members.
  auto back = Keymap::from_bindings(moved).set_binding(moved, Action::Copy, stroke("ctrl+shift+c"));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty()) << "the default again removes the member";

  auto unbound = map.set_binding({}, Action::Copy, std::nullopt);
  ASSERT_TRUE(unbound);
  // The null has to be written down; dropping the member would bring the default back on the next
  // load.
  EXPECT_EQ(*unbound, (KeyBindings{{"copy", std::nullopt}}));

  const KeyBindings back_bound{{"focusHistoryBack", "alt+b"}};
  auto cleared = Keymap::from_bindings(back_bound)
                     .set_binding(back_bound, Action::FocusHistoryBack, std::nullopt);
  ASSERT_TRUE(cleared);
  // With no default to suppress, clearing needs no null and the member simply goes.
  EXPECT_TRUE(cleared->empty());

  auto same = map.set_binding({}, Action::Copy, stroke("ctrl+shift+c"));
  EXPECT_TRUE(same) << "a stroke already bound to the same action is no conflict";

  // A user binding wins over another action's default.
  const Keymap custom = Keymap::from_bindings({{"newTab", "ctrl+shift+c"}});
  // Copy's default and the stored newTab claim the same stroke here, a state set_binding would
  // refuse but loaded settings can contain.
  EXPECT_EQ(custom.action_for(stroke("ctrl+shift+c")), Action::NewTab);
}

TEST(Keymap, Verdicts) {
  // The bool says whether the Windows key is held, which a stroke's text cannot express.
  struct Case {
    const char* stroke;
    bool super;
    ShortcutVerdict verdict;
  };
  // Reserved strokes match exactly, so adding Shift to Alt+F4 makes it usable. Function keys are
  // read as numbers: "f012" counts as F12, while F13 lies beyond the range that may stand alone.
  // Shift by itself is not enough of a modifier. The Windows key overrides an otherwise good
  // Ctrl+T.
  const Case cases[] = {
      {"alt+f4", false, ShortcutVerdict::ReservedByWindows},
      {"alt+space", false, ShortcutVerdict::ReservedByWindows},
      {"alt+shift+f4", false, ShortcutVerdict::LeavesShell},
      {"f5", false, ShortcutVerdict::LeavesShell},
      {"f012", false, ShortcutVerdict::LeavesShell},
      {"f13", false, ShortcutVerdict::NeedsModifier},
      {"shift+a", false, ShortcutVerdict::NeedsModifier},
      {"ctrl+alt+t", false, ShortcutVerdict::CtrlAlt},
      {"ctrl+t", true, ShortcutVerdict::WindowsKey},
      {"ctrl+t", false, ShortcutVerdict::LeavesShell},
  };
  for (const Case& c : cases)
    EXPECT_EQ(keymap::verdict(stroke(c.stroke), c.super), c.verdict) << c.stroke;
  EXPECT_EQ(keymap::verdict_text(true, ShortcutVerdict::LeavesShell),
            "This key will no longer reach the shell.");
  EXPECT_EQ(keymap::verdict_text(true, ShortcutVerdict::NeedsModifier),
            "A shortcut needs Ctrl or Alt, or must be one of F1 to F12.");
}

TEST(Keymap, SearchActions) {
  const Keymap map = Keymap::from_bindings({});
  const std::vector<Action> focus_panes{Action::FocusLeft, Action::FocusRight, Action::FocusUp,
                                        Action::FocusDown};
  // Both searches run under both interface languages, so an English phrase must match in the
  // Vietnamese interface and the other way round.
  for (bool english : {true, false}) {
    EXPECT_EQ(keymap::search_actions(map, ShortcutFilter::text("Focus Pane"), english),
              focus_panes);
    // Matching ignores case, missing Vietnamese accents and doubled spaces.
    EXPECT_EQ(keymap::search_actions(map, ShortcutFilter::text("chuyen  KHUNG"), english),
              focus_panes);
    // Blank text filters nothing, just like no filter. The 17 is the full number of actions and
    // changes when one is added.
    EXPECT_EQ(keymap::search_actions(map, ShortcutFilter::text("   "), english).size(), 17u);
    EXPECT_EQ(keymap::search_actions(map, std::nullopt, english).size(), 17u);
    EXPECT_EQ(keymap::search_actions(map, ShortcutFilter::stroke(stroke("alt+left")), english),
              std::vector{Action::FocusLeft});
  }
  const Keymap moved = Keymap::from_bindings({{"focusLeft", "alt+h"}});
  // A stroke search looks at current bindings, so a default that has been moved away is no longer
  // found.
  EXPECT_TRUE(
      keymap::search_actions(moved, ShortcutFilter::stroke(stroke("alt+left")), true).empty());
  const Keymap unbound = Keymap::from_bindings({{"copy", std::nullopt}});
  EXPECT_TRUE(keymap::search_actions(
                  unbound, ShortcutFilter::stroke(KeyStroke{"c", true, false, true}), true)
                  .empty());
}

TEST(KeyRouting, Presses) {
  const Keymap defaults = Keymap::from_bindings({});
  // Copy moves and closeTab is cleared, which frees their default strokes for the shell. The
  // Ctrl+Alt stroke for newSurface is not accepted as a binding, so the press still goes to the
  // terminal.
  const Keymap rebound = Keymap::from_bindings(
      {{"copy", "ctrl+insert"}, {"closeTab", std::nullopt}, {"newSurface", "ctrl+alt+t"}});
  using R = KeyRoute;
  // A press lists its key, then ctrl, alt and shift. The state holds two flags of the pane that
  // can change the route of the same press.
  struct Case {
    const Keymap* map;
    KeyPress press;
    PaneKeyState state;
    KeyRoute route;
  };
  // Ctrl+C copies when the first state flag is set and otherwise reaches the terminal; Enter is
  // ignored when the second is set. Space is text with or without Shift, but Ctrl+Space goes to
  // the terminal. F24 is the last function key known, passed on in lower case, and f25 is treated
  // as text.
  const Case cases[] = {
      {&defaults, {"t", true, false, true}, {}, R::to_command(AppCommand::NewSurface)},
      {&defaults, {"left", false, true, false}, {}, R::to_command(AppCommand::FocusLeft)},
      {&defaults, {"+", false, true, false}, {}, R::to_command(AppCommand::SplitRight)},
      {&defaults, {"c", true, false, false}, {true, false}, R::to_command(AppCommand::Copy)},
      {&defaults, {"c", true, false, false}, {}, R::to_terminal({"c", true, false, false})},
      {&defaults, {"insert", false, false, true}, {}, R::to_command(AppCommand::Paste)},
      {&defaults, {"pagedown", true, false, false}, {}, R::to_command(AppCommand::NextWorkspace)},
      {&defaults, {"pageup", true, false, false}, {}, R::to_command(AppCommand::PreviousWorkspace)},
      {&defaults,
       {"pagedown", true, false, true},
       {},
       R::to_terminal({"pagedown", true, false, true})},
      {&rebound, {"c", true, false, true}, {}, R::to_terminal({"c", true, false, true})},
      {&rebound, {"w", true, false, true}, {}, R::to_terminal({"w", true, false, true})},
      // Ctrl+Alt is a key for the shell (no binding takes it); AltGr types text.
      {&rebound, {"t", true, true, false}, {}, R::to_terminal({"t", true, true, false})},
      {&defaults, {"t", true, true, false, false, true}, {}, R::text()},
      {&defaults, {"f4", false, true, false}, {}, R::ignore()},
      {&defaults, {"space", false, true, false}, {}, R::ignore()},
      {&defaults, {"f4", false, true, true}, {}, R::to_terminal({"f4", false, true, true})},
      {&defaults, {"enter", false, false, false}, {false, true}, R::ignore()},
      {&defaults, {"a", false, false, false, true}, {}, R::ignore()},
      {&defaults, {"a", false, false, false}, {}, R::text()},
      {&defaults, {"a", false, false, true}, {}, R::text()},
      {&defaults, {"space", false, false, false}, {}, R::text()},
      {&defaults, {"space", false, false, true}, {}, R::text()},
      {&defaults, {"space", true, false, false}, {}, R::to_terminal({"space", true, false, false})},
      {&defaults, {"f5", false, false, false}, {}, R::to_terminal({"f5", false, false, false})},
      {&defaults, {"F24", false, false, false}, {}, R::to_terminal({"f24", false, false, false})},
      {&defaults, {"f25", false, false, false}, {}, R::text()},
      {&defaults, {"tab", false, false, true}, {}, R::to_terminal({"tab", false, false, true})},
      {&defaults, {"", true, false, false}, {}, R::to_terminal({"", true, false, false})},
      {&defaults, {"", false, false, false}, {}, R::text()},
      {&defaults,
       {"escape", false, false, true},
       {},
       R::to_terminal({"escape", false, false, true})},
  };
  for (const Case& c : cases) {
    const KeyRoute got = c.map->route_key(c.press, c.state);
    EXPECT_EQ(got, c.route) << c.press.key << " ctrl=" << c.press.ctrl << " alt=" << c.press.alt
                            << " shift=" << c.press.shift << " got kind "
                            << static_cast<int>(got.kind) << " " << got.key.key;
  }

  using Stop = StoppedPaneKey;
  // A press on a pane that has stopped, whether it is an automatic repeat, and what should come of
  // it.
  struct Stopped {
    KeyPress press;
    bool repeat;
    StoppedPaneKey outcome;
  };
  // Pane commands such as FocusLeft still run. Copy and ordinary keys count as a press, and the
  // same key held down is reported as a repeat instead. A modifier alone and Alt+F4 are passed on.
  const Stopped stopped[] = {
      {{"shift", false, false, true}, false, Stop::pass_on()},
      {{"left", false, true, false}, false, Stop::run(AppCommand::FocusLeft)},
      {{"c", true, false, true}, false, Stop::press()},  // copy is the view's own
      {{"c", true, false, true}, true, Stop::repeat()},
      {{"f4", false, true, false}, false, Stop::pass_on()},  // reserved by the desktop
      {{"a", false, false, false}, false, Stop::press()},
  };
  for (const Stopped& s : stopped) {
    const StoppedPaneKey got =
        keymap::stopped_pane_key(defaults.route_key(s.press, {}), s.press.key, s.repeat);
    EXPECT_EQ(got, s.outcome) << s.press.key << " got kind " << static_cast<int>(got.kind);
  }
  // Key names from the keyboard are accepted here in this spelling, although "control+a" does not
  // parse as a stroke.
  EXPECT_TRUE(keymap::is_modifier_key("Control"));
  EXPECT_FALSE(keymap::is_modifier_key("a"));
}

}  // namespace
}  // namespace korvik
