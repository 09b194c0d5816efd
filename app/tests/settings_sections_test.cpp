// The settings sections on the headless app with the real settings service over a
// temporary data folder: the shortcut list's searches and changes as they reach
// "shortcuts.bindings", the shell card over a real shell state with scripts on its own
// PATH and its real worker threads, the font and display cards, the theme gallery and its
// virtual grid over the built-in and user themes, the account card in each state, the
// reset of every setting and the update-required layer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/src/settings/sections/account_reset.h"
#include "app/src/settings/update_banner.h"
#include "app/src/widgets/fonts.h"
#include "app/tests/settings_fixture.h"
#include "model/logger.h"
#include "model/shell/shell_state.h"
#include "model/theme/colors.h"
#include "model/theme/theme_store.h"
#include "model/theme/themes.h"
#include "platform/codec/json.h"

namespace korvik {
namespace {

namespace fs = std::filesystem;
using namespace settings_testing;
using namespace std::chrono_literals;
using settings::SettingId;

// A view as a window's root, tall enough for every row to be laid out; `prepare` runs
// before the section is first drawn.
struct SectionsFixture : SettingsFixture {
  // The order matters: the view opens, the window grows, prepare runs, and only then does select
  // draw the section under test. prepare may even replace the core, account, view and window, as
  // the account fixture does; select then acts on the new ones.
  explicit SectionsFixture(SettingsSection s, std::function<void(SectionsFixture&)> prepare = {},
                           ui::TestApp::Text text = ui::TestApp::Text::Fixed)
      : SettingsFixture(std::nullopt, text) {
    open_view();
    w->simulate_resize({980, 2600});
    if (prepare) prepare(*this);
    select(s);
  }
  // For state that was changed without a notify, such as a global.
  void redraw() {
    act([](SettingsView&, auto& cx) { cx.notify(); });
  }
  std::string text() { return drawn_text(); }
  // The text must lie within one glyph run, as drawn_text puts a line end after each.
  bool drawn(const std::string& s) { return drawn_text().find(s) != std::string::npos; }
};

// ---- keyboard shortcuts

struct ShortcutsFixture : SectionsFixture {
  ShortcutsFixture() : SectionsFixture(SettingsSection::KeyboardShortcuts) {}
  ShortcutList& list() { return view().shortcut_list()->get_unchecked(); }
  // Emits the event that the row's recorder would send, so these tests cover what the list does
  // with it and not how the recorder reads keys.
  void record(Action a, RecorderEvent e) {
    list().recorder(a).update(app(), [&](Recorder&, auto& cx) { cx.emit(e); });
    t.run_until_idle();
  }
  // The same for the recorder beside the search field, whose stroke filters the rows and changes
  // no binding.
  void detect(RecorderEvent e) {
    list().detect_recorder.update(app(), [&](Recorder&, auto& cx) { cx.emit(e); });
    t.run_until_idle();
  }
  void search(const std::string& text) {
    list().search_field.update(app(), [&](TextField& f, auto& cx) { f.set_text(text, cx); });
    t.run_until_idle();
  }
  // Goes through all_actions() and keeps those whose row has bounds, so the result is in that
  // order and does not tell the order on screen.
  std::vector<Action> rows() {
    std::vector<Action> out;
    for (Action a : all_actions())
      if (shown("shortcut-row-" + std::to_string(static_cast<int>(a)))) out.push_back(a);
    return out;
  }
  // An entry without a value means the user cleared the shortcut; no entry means the default
  // applies.
  const KeyBindings& stored() { return SettingsService::entity(app()).read(app()).key_bindings(); }
};

// The text must be a stroke that parse accepts, since its result is dereferenced directly.
RecorderEvent recorded(const char* text) {
  return {RecorderEvent::Recorded{*KeyStroke::parse(text)}};
}

TEST(ShortcutsSection, SearchesByLabelInBothLanguagesOrByADetectedStroke) {
  using A = Action;
  ShortcutsFixture f;
  const auto actions = all_actions();
  const std::vector<Action> all(actions.begin(), actions.end());
  struct Case {
    const char* query;
    std::optional<const char*> detected;
    std::vector<Action> rows;
  };
  // Words match in either order, and blanks alone count as no search. The Vietnamese words chia
  // and phien find rows while the page is in English. "ctrl" finds nothing because typed text is
  // not compared with the strokes; those are found through the detect recorder.
  const Case cases[] = {
      {"", std::nullopt, all},
      {"   ", std::nullopt, all},
      {"split right", std::nullopt, {A::SplitRight}},
      {"right split", std::nullopt, {A::SplitRight}},
      {"chia", std::nullopt, {A::SplitRight, A::SplitDown}},
      {"phien", std::nullopt, {A::NewTab, A::NextSidebarTab, A::PrevSidebarTab}},
      {"ctrl", std::nullopt, {}},
      {"", "ctrl+shift+c", {A::Copy}},
      {"", "ctrl+alt+shift+f9", {}},
  };
  for (const Case& c : cases) {
    f.search(c.query);
    if (c.detected) f.detect(recorded(*c.detected));
    EXPECT_EQ(f.rows(), c.rows) << c.query << " " << c.detected.value_or("");
    EXPECT_EQ(f.drawn("No shortcuts match"), c.rows.empty()) << c.query;
    // The detect recorder offers its clear button only while searching.
    const bool searching =
        c.detected || std::string_view(c.query).find_first_not_of(' ') != std::string_view::npos;
    // The recorder's state is used here for its button alone: Bound has one to clear with,
    // NoDefault has none.
    EXPECT_EQ(f.list().detect_recorder.read(f.app()).binding_state,
              searching ? BindingState::Bound : BindingState::NoDefault)
        << c.query;
    // Drops the stroke, so the next case starts from its text alone.
    f.detect({RecorderEvent::Cleared{}});
  }

  // Blank typing keeps a detected stroke; a letter drops it and searches the text.
  f.detect(recorded("ctrl+shift+c"));
  EXPECT_EQ(f.list().query, "");
  f.search("  ");
  EXPECT_EQ(f.rows(), (std::vector<Action>{A::Copy}));
  // The blanks in front are ignored, and the text now filters instead of Ctrl+Shift+C: the list
  // goes from Copy to Paste.
  f.search("  dan");
  EXPECT_FALSE(f.list().detected_stroke);
  EXPECT_EQ(f.rows(), (std::vector<Action>{A::Paste}));
}

// One fixture goes through the changes in turn, so each step starts from the bindings and the
// message that the one before it left.
TEST(ShortcutsSection, ChangesReachTheStoredBindingsAndShowTheirMessages) {
  using A = Action;
  ShortcutsFixture f;
  const auto has_message = [&](A a, ShortcutMessage::Kind k) {
    return f.list().message && f.list().message->action == a && f.list().message->kind == k;
  };

  // A stroke another action keeps: the conflict under the row, nothing stored.
  f.record(A::NewTab, recorded("ctrl+shift+t"));
  EXPECT_TRUE(has_message(A::NewTab, ShortcutMessage::Kind::Conflict));
  // The message names the action that holds the stroke. Nothing is stored at this point, so New
  // Surface holds it through its default.
  EXPECT_EQ(f.list().message->other, A::NewSurface);
  EXPECT_TRUE(f.drawn("New Surface already uses this"));
  EXPECT_TRUE(f.stored().empty());

  // A bare letter is refused with its verdict; Undo removes the message.
  f.record(A::NewTab, {RecorderEvent::Rejected{ShortcutVerdict::NeedsModifier}});
  EXPECT_TRUE(has_message(A::NewTab, ShortcutMessage::Kind::Verdict));
  EXPECT_TRUE(f.drawn("A shortcut needs Ctrl or Alt, or must be one of F1 to F12."));
  // A refused stroke was never stored, so Undo has only the message to take away.
  f.w->click("shortcut-undo");
  f.t.run_until_idle();
  EXPECT_FALSE(f.list().message);
  EXPECT_FALSE(f.shown("shortcut-undo"));
  EXPECT_TRUE(f.stored().empty());

  // Copy to Ctrl+C: stored with the hint that the key leaves the shell.
  f.record(A::Copy, recorded("ctrl+c"));
  EXPECT_EQ(f.stored(), (KeyBindings{{"copy", "ctrl+c"}}));
  EXPECT_TRUE(f.drawn("This key will no longer reach the shell."));
  // The change waits under one key whose value is the whole table of bindings, not under a key for
  // each action.
  EXPECT_EQ(f.pending("shortcuts.bindings"), (codec::Json{{"copy", "ctrl+c"}}));

  // Clear stores null and the row offers restore; restoring removes the member.
  f.record(A::Copy, {RecorderEvent::Cleared{}});
  // Copy has a default, so the cleared state has to be stored: without the empty entry the default
  // would apply again.
  EXPECT_EQ(f.stored(), (KeyBindings{{"copy", std::nullopt}}));
  EXPECT_EQ(f.list().recorder(A::Copy).read(f.app()).binding_state, BindingState::Cleared);
  f.record(A::Copy, {RecorderEvent::RestoreDefault{}});
  EXPECT_TRUE(f.stored().empty());
  EXPECT_EQ(f.list().recorder(A::Copy).read(f.app()).binding_state, BindingState::Bound);

  // Focus Back has no default: bound, then cleared away to no member and no button.
  f.record(A::FocusHistoryBack, recorded("ctrl+alt+shift+b"));
  EXPECT_EQ(f.list().message, std::nullopt);
  // The refusal stores nothing, and alt+b then replaces the first stroke, so a single entry is
  // left.
  f.record(A::FocusHistoryBack, {RecorderEvent::Rejected{ShortcutVerdict::CtrlAlt}});
  f.record(A::FocusHistoryBack, recorded("alt+b"));
  EXPECT_EQ(f.stored(), (KeyBindings{{"focusHistoryBack", "alt+b"}}));
  f.record(A::FocusHistoryBack, {RecorderEvent::Cleared{}});
  // With no default to hold back there is nothing to remember, so clearing removes the entry;
  // compare Copy above, which keeps an empty one.
  EXPECT_TRUE(f.stored().empty());
  EXPECT_EQ(f.list().recorder(A::FocusHistoryBack).read(f.app()).binding_state,
            BindingState::NoDefault);

  // A success on one row removes the message under another.
  f.record(A::Paste, {RecorderEvent::Rejected{ShortcutVerdict::WindowsKey}});
  EXPECT_TRUE(has_message(A::Paste, ShortcutMessage::Kind::Verdict));
  f.record(A::NewTab, recorded("ctrl+shift+y"));
  EXPECT_FALSE(f.list().message);
  // Recording the stroke an action already has changes nothing and writes nothing.
  const size_t before = f.pending_count();
  f.record(A::NewTab, recorded("ctrl+shift+y"));
  EXPECT_EQ(f.pending_count(), before);

  // Reset Defaults empties the bindings and drops a message; the key map follows.
  f.record(A::Paste, {RecorderEvent::Rejected{ShortcutVerdict::WindowsKey}});
  f.w->click("shortcuts-reset-defaults");
  f.t.run_until_idle();
  EXPECT_TRUE(f.stored().empty());
  EXPECT_FALSE(f.list().message);
  EXPECT_EQ(SettingsService::entity(f.app()).read(f.app()).keymap().binding(A::NewTab),
            keymap::default_stroke(A::NewTab));
}

// The tests above emit recorder events by hand. This one takes a key press through the window, the
// recorder, the list and the service to the key map that the app looks strokes up in.
TEST(ShortcutsSection, RecorderKeysReachTheKeyMapEndToEnd) {
  ShortcutsFixture f;
  // A real click and key press on the New Workspace recorder.
  const auto& rec = f.list().recorder(Action::NewTab);
  // The focus and the recording state are set directly in place of a click; the key press further
  // down then reaches the recorder because it has the focus.
  rec.update(f.app(), [&](Recorder& r, auto& cx) {
    f.w->window().focus(r.focus_handle);
    r.recording = true;
    cx.notify();
  });
  f.t.run_until_idle();
  f.w->simulate_keystroke("ctrl-shift-y");
  f.t.run_until_idle();
  const Keymap& map = SettingsService::entity(f.app()).read(f.app()).keymap();
  // The stroke is y with Ctrl and Shift. The action of the row is NewTab, while the command it
  // leads to is called NewWorkspace.
  EXPECT_EQ(map.command_for({"y", true, false, true, false}, false), AppCommand::NewWorkspace);
}

// ---- reset

TEST(ResetSection, OneClickResetsRowsAndShortcutsAndDropsTheMessage) {
  // Three things are there to undo: a setting, a stored binding and a message under a row that has
  // no stored change.
  ShortcutsFixture f;
  f.setting([](settings::Settings& s) { s.font_size = 20; });
  f.record(Action::Copy, recorded("ctrl+c"));
  f.record(Action::Paste, {RecorderEvent::Rejected{ShortcutVerdict::NeedsModifier}});
  ASSERT_TRUE(f.list().message);
  f.select(SettingsSection::Reset);
  f.w->click("settings-reset-all");
  f.t.run_until_idle();
  // Compared with a freshly built Settings, so the test holds for any default size other than 20.
  EXPECT_EQ(f.settings().font_size, settings::Settings{}.font_size);
  EXPECT_TRUE(f.stored().empty());
  // The list is not on screen now, but its message has to go as well, or it would still be there
  // when the shortcuts are shown again.
  EXPECT_FALSE(f.list().message);
}

TEST(ResetSection, VietnameseTitles) {
  SectionsFixture f(SettingsSection::Reset);
  // The language is a global outside the view, so the page is redrawn by hand to pick it up.
  f.app().update_global<Services>([](Services& s, ui::App&) { s.english = false; });
  f.redraw();
  // The line end pins the short title: without it the longer row title below, which begins with
  // the same words, would match too.
  EXPECT_TRUE(f.drawn("Đặt lại\n"));
  EXPECT_TRUE(f.drawn("Đặt lại tất cả cài đặt"));
}

// ---- the shell card

struct ShellOptions {
  // Whether the PATH of the shell state holds a script named pwsh.
  bool pwsh = true;
  // Takes the place of KORVIK_SHELL; the variable itself is not set.
  std::optional<std::string> shell_override;
  std::optional<fs::path> settings_path;  // default: the data folder's settings.json
};

// Made before the view, so the card reads this state from its first render.
struct ShellParts {
  testing::TempFolder bin{"korvik-shell-bin"};
  std::shared_ptr<shells::ShellState> state;
};

// ShellParts is the first base because the constructor of SectionsFixture already calls make(),
// which writes into bin and assigns state. As members of this struct they would not be constructed
// by then.
struct ShellFixture : ShellParts, SectionsFixture {
  explicit ShellFixture(ShellOptions o = {})
      : SectionsFixture(SettingsSection::Terminal, [this, o](SectionsFixture&) { make(o); }) {}
  // Builds a shell state whose PATH is only the folder of scripts made here, with bash as the
  // login shell, so a PowerShell installed on the machine is not found through PATH.
  void make(const ShellOptions& o) {
    if (o.pwsh) script("pwsh");
    // Present in each fixture: a program that is no known shell, for the custom command line.
    script("mytool");
    shells::ShellState::Config config;
    config.environment.path = bin.path().string();
    config.environment.login_shell = "/bin/bash";
    config.settings_path = o.settings_path.value_or(data() / "settings.json");
    config.shell_override = o.shell_override;
    state = shells::ShellState::create(std::move(config));
    view().terminal_card().shell_state = state;
  }
  // The script does nothing and succeeds. It gets the execute bits because a lookup on PATH is for
  // programs that can be run.
  void script(const std::string& name) {
    const fs::path p = bin.path() / name;
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    ::chmod(p.c_str(), 0755);
  }
  std::string path_of(const std::string& name) { return (bin.path() / name).string(); }
  TerminalCardState& card() { return view().terminal_card(); }
  // Sets the field's text as one edit. A changed text starts a check on a worker thread, so wait
  // with settle_check before looking at the verdict.
  void type(const std::string& text) {
    card().command_field->update(app(), [&](TextField& f, auto& cx) { f.set_text(text, cx); });
    t.run_until_idle();
  }
  // Idle means that no verdict is in yet. A new check has to put the status back to Idle, or this
  // would return at once with the verdict of the one before.
  bool settle_check() {
    return pump_until(t, [&] { return card().check_status.kind != CommandCheck::Kind::Idle; });
  }
  // Starts a detection and pumps until the card has taken over its result; false means that the
  // time ran out.
  bool refresh() {
    act([](SettingsView& v, auto& cx) { terminal_cards::refresh_shells(v, cx); });
    return pump_until(t, [&] { return !card().refresh_running; });
  }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (const char* id : {"settings-shell-auto", "settings-shell-pwsh", "settings-shell-cmd",
                           "settings-shell-custom"})
      if (shown(id)) out.push_back(id);
    return out;
  }
  // The row whose check mark is drawn.
  std::optional<std::string> checked() {
    // There is one mark element, so the row is found by place: the one whose bounds contain the
    // centre of the mark.
    auto mark = w->bounds_of("settings-shell-check");
    if (!mark) return std::nullopt;
    for (const std::string& id : rows())
      if (auto b = w->bounds_of(id); b && b->contains(mark->center())) return id;
    return std::nullopt;
  }
};

TEST(ShellCard, RowsBeforeAndAfterDetection) {
  ShellFixture f;
  // pwsh is already on the PATH here; its row is missing because no detection has run yet.
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"settings-shell-auto", "settings-shell-custom"}));
  // The line end shows that the row names no shell so far.
  EXPECT_TRUE(f.drawn("Automatic\n"));
  EXPECT_EQ(f.checked(), "settings-shell-auto");
  ASSERT_TRUE(f.refresh());
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"settings-shell-auto", "settings-shell-pwsh",
                                                "settings-shell-custom"}));
  EXPECT_TRUE(f.drawn("Automatic (PowerShell 7)"));
  EXPECT_TRUE(f.drawn("Applies to terminals you open next."));
  EXPECT_FALSE(f.drawn("KORVIK_SHELL is set"));

  // Without PowerShell the automatic row names the login shell.
  ShellFixture bare({.pwsh = false});
  ASSERT_TRUE(bare.refresh());
  EXPECT_TRUE(bare.drawn("Automatic (bash)"));
  EXPECT_EQ(bare.rows(),
            (std::vector<std::string>{"settings-shell-auto", "settings-shell-custom"}));
}

TEST(ShellCard, AStoredShellNotDetectedShowsAutomaticAndStaysStored) {
  ShellFixture f;
  ASSERT_TRUE(
      shells::set_shell_choice(*f.state, shell::ShellChoice::known(shell::ShellKind::GitBash)));
  ASSERT_TRUE(f.refresh());
  EXPECT_EQ(f.checked(), "settings-shell-auto");
  // Only the display falls back to Automatic. The stored choice stays Git Bash until the user
  // clicks another row.
  EXPECT_EQ(f.state->choice(), shell::ShellChoice::known(shell::ShellKind::GitBash));
  f.w->click("settings-shell-pwsh");
  f.t.run_until_idle();
  EXPECT_EQ(f.state->choice(), shell::ShellChoice::known(shell::ShellKind::Pwsh));
  EXPECT_EQ(f.checked(), "settings-shell-pwsh");
}

// Follows one card through its checks. A changed text raises check_generation and starts a worker;
// a verdict counts only if its generation is still the current one. A good verdict stores the
// line, a failed one leaves the last stored choice in place.
TEST(ShellCard, CustomLinesAreCheckedOffTheUiThreadAndStoredOnceTheyRun) {
  ShellFixture f;
  ASSERT_TRUE(f.refresh());
  // The custom row with an empty field: focused, refused, nothing stored.
  f.w->click("settings-shell-custom");
  f.t.run_until_idle();
  EXPECT_TRUE(f.w->window().is_focused(f.card().command_field->read(f.app()).focus_handle().id()));
  ASSERT_TRUE(f.settle_check());
  EXPECT_EQ(f.card().check_status.kind, CommandCheck::Kind::Failed);
  EXPECT_TRUE(f.drawn("Type a command line, for example zsh -l."));
  EXPECT_EQ(f.state->choice(), shell::ShellChoice::automatic());
  // The stored choice is still automatic, so it is custom_mode that puts the mark on this row.
  EXPECT_EQ(f.checked(), "settings-shell-custom");

  // A line that resolves: stored as typed, its program shown, the row stays checked.
  f.type("mytool --flag");
  ASSERT_TRUE(f.settle_check());
  // Only the first word names the program; it is looked up on the PATH of the shell state, and
  // --flag plays no part in that.
  EXPECT_EQ(f.card().check_status.program, f.path_of("mytool"));
  EXPECT_TRUE(f.drawn("Runs " + f.path_of("mytool") + "."));
  EXPECT_EQ(f.state->choice(), shell::ShellChoice::custom("mytool --flag"));
  // The stored line is now what marks the row, so the mode is no longer needed.
  EXPECT_FALSE(f.card().custom_mode);
  EXPECT_EQ(f.checked(), "settings-shell-custom");

  // Three quick lines: three generations, only the last one's verdict is shown.
  const std::uint64_t g = f.card().check_generation;
  f.type("n");
  f.type("no");
  f.type("nope");
  EXPECT_EQ(f.card().check_generation, g + 3);
  ASSERT_TRUE(f.settle_check());
  // The error carries the program that was looked for, which shows that the verdict belongs to
  // "nope" and not to "n" or "no".
  EXPECT_EQ(f.card().check_status.error.program, "nope");
  EXPECT_EQ(f.state->choice(), shell::ShellChoice::custom("mytool --flag"));  // failed: kept
  // A verdict of an older generation changes nothing.
  f.act([&](SettingsView& v, auto& cx) {
    // g + 1 was the check of "n", while g + 3 is the current one. The verdict handed in is a good
    // one for pwsh, so if it were applied, the status would no longer be Failed.
    terminal_cards::apply_command_check(v, {g + 1, "pwsh", f.path_of("pwsh")}, cx);
  });
  EXPECT_EQ(f.card().check_status.kind, CommandCheck::Kind::Failed);

  // The same text again starts nothing; the custom row forces a check of it.
  f.type("nope");
  EXPECT_EQ(f.card().check_generation, g + 3);
  f.w->click("settings-shell-custom");
  f.t.run_until_idle();
  EXPECT_EQ(f.card().check_generation, g + 4);

  // A megabyte line is checked off the UI thread like any other; the status names only
  // the start of it.
  f.type(std::string(1 << 20, 'x'));
  ASSERT_TRUE(f.settle_check());
  EXPECT_EQ(f.card().check_status.kind, CommandCheck::Kind::Failed);
  // The error keeps the whole word, 1,048,576 characters; the shortening is a matter of the text
  // that is drawn.
  EXPECT_EQ(f.card().check_status.error.program.size(), 1u << 20);
  EXPECT_TRUE(f.drawn("Can't find"));
}

TEST(ShellCard, NoCheckDuringAnImeComposition) {
  ShellFixture f;
  f.w->click("settings-shell-custom");
  // The click starts a check of the empty field. It is finished before g is taken, so from then on
  // only the typing can raise the generation.
  ASSERT_TRUE(f.settle_check());
  const std::uint64_t g = f.card().check_generation;
  f.w->simulate_ime_compose("pw", 2);
  f.t.run_until_idle();
  // Proves that a composition is open; without it the unchanged generation below would say
  // nothing.
  EXPECT_TRUE(f.card().command_field->read(f.app()).edit().marked_range());
  EXPECT_EQ(f.card().check_generation, g);
  // The finished text takes the place of the marked "pw" in one edit, so exactly one check follows
  // and it is for "pwsh", not "pwpwsh".
  f.w->simulate_input("pwsh");
  f.t.run_until_idle();
  EXPECT_EQ(f.card().check_generation, g + 1);
  ASSERT_TRUE(f.settle_check());
  EXPECT_EQ(f.card().check_status.program, f.path_of("pwsh"));
}

TEST(ShellCard, OverrideNoteTwoOpeningsAndAFailedStore) {
  testing::TempFolder blocked{"korvik-shell-blocked"};
  // A regular file where the settings path needs a folder makes the store fail whoever runs the
  // test, which removed write permission would not do for root.
  std::ofstream(blocked.path() / "file") << "x";
  ShellFixture f(
      {.shell_override = "zsh", .settings_path = blocked.path() / "file" / "settings.json"});
  EXPECT_TRUE(f.drawn("KORVIK_SHELL is set, so Korvik uses it instead of this choice."));

  // Two openings in quick succession run one detection.
  const auto before = f.state->counters().generation;
  // Both calls are made in one update, so the second comes before the card can have taken over the
  // first result.
  f.act([](SettingsView& v, auto& cx) {
    terminal_cards::refresh_shells(v, cx);
    terminal_cards::refresh_shells(v, cx);
  });
  ASSERT_TRUE(pump_until(f.t, [&] { return !f.card().refresh_running; }));
  EXPECT_EQ(f.state->counters().generation, before + 1);

  // The choice cannot be stored: the note shows until the next sync.
  f.w->click("settings-shell-auto");
  f.t.run_until_idle();
  EXPECT_TRUE(f.card().save_failed);
  EXPECT_TRUE(f.drawn("The shell choice couldn't be saved on this PC."));
  f.act([](SettingsView& v, auto& cx) {
    terminal_cards::sync_command_field(v, cx);
    cx.notify();  // as the host does after its sync
  });
  EXPECT_FALSE(f.drawn("The shell choice couldn't be saved on this PC."));
}

TEST(ShellCard, SyncShowsTheStoredLineAndResetAllClosesTheCustomRow) {
  ShellFixture f;
  // Stored directly in the state and not through the card, so the field does not know the line
  // until the sync.
  ASSERT_TRUE(shells::set_shell_choice(*f.state, shell::ShellChoice::custom("pwsh -NoLogo")));
  f.act([](SettingsView& v, auto& cx) { terminal_cards::sync_command_field(v, cx); });
  // Putting the stored line into the field leads to a check of it, just as typing does.
  ASSERT_TRUE(f.settle_check());
  EXPECT_EQ(f.card().command_field->read(f.app()).edit().text(), "pwsh -NoLogo");
  EXPECT_TRUE(f.drawn("Runs " + f.path_of("pwsh") + "."));

  // Brings the card into custom mode, so the reset has both the stored line and the open row to
  // undo.
  f.w->click("settings-shell-custom");
  f.t.run_until_idle();
  f.select(SettingsSection::Reset);
  f.w->click("settings-reset-all");
  f.t.run_until_idle();
  EXPECT_EQ(f.state->choice(), shell::ShellChoice::automatic());
  EXPECT_FALSE(f.card().custom_mode);
}

// ---- font and display cards

TEST(TerminalSection, FontPickerOptions) {
  // The font is stored before the section is first drawn, so the picker is built with it. The
  // system text system is used because the list of installed families comes from there.
  SectionsFixture f(
      SettingsSection::Terminal,
      [](SectionsFixture& s) {
        s.setting([](settings::Settings& x) { x.font_family = "Nope Mono"; });
      },
      ui::TestApp::Text::System);
  const Picker& p = f.view().terminal_card().font_picker->first.read(f.app());
  // An ASSERT, because the options are read by index below: two fixed entries and at least one
  // installed family.
  ASSERT_GE(p.options.size(), 3u);
  EXPECT_EQ(p.options[0], (PickerOption{"Default", ""}));
  // A stored font that is missing keeps an entry of its own, so the picker can still show the
  // value it holds.
  EXPECT_EQ(p.options[1], (PickerOption{"Nope Mono (not installed)", "Nope Mono"}));
  EXPECT_EQ(p.value, "Nope Mono");
  std::vector<std::string> listed;
  for (size_t i = 2; i < p.options.size(); ++i) listed.push_back(p.options[i].value);
  EXPECT_EQ(listed, fonts::monospace_families(f.app().text_system()));
  EXPECT_NE(std::ranges::find(listed, "JetBrains Mono"), listed.end());
  // A leading @ marks the vertical variant of a font and a leading dot a hidden one; neither
  // belongs in the list.
  for (const std::string& name : listed) EXPECT_TRUE(name[0] != '@' && name[0] != '.') << name;
  EXPECT_EQ(std::ranges::find(listed, "Roboto"), listed.end());  // proportional

  // "Default" stores the empty text, which removes the member.
  f.view().terminal_card().font_picker->first.update(
      f.app(), [](Picker& pk, auto& cx) { pk.choose(0, cx); });
  f.t.run_until_idle();
  // A missing member and an empty text both count as the default here.
  EXPECT_EQ(f.settings().font_family.value_or(""), "");
  EXPECT_EQ(f.view().terminal_card().font_picker->first.read(f.app()).value, "");

  // With no font stored there is nothing to mark, so no entry may say that it is not installed.
  SectionsFixture plain(SettingsSection::Terminal);
  const Picker& q = plain.view().terminal_card().font_picker->first.read(plain.app());
  EXPECT_EQ(q.value, "");
  for (const PickerOption& o : q.options)
    EXPECT_EQ(o.label.find("(not installed)"), std::string::npos);
}

TEST(TerminalSection, DisplayCardInEachMode) {
  using startup::RenderMode;
  using startup::RenderReason;
  struct Case {
    RenderMode mode;
    RenderReason reason;
    const char* line;
    const char* note;
    bool button;
  };
  // The button comes only with the two reasons that go back to a window that failed to open, now
  // or remembered. A mode set by the switch names that switch instead, and the standard mode needs
  // no note.
  const Case cases[] = {
      {RenderMode::Standard, RenderReason::Default, "Standard display mode", nullptr, false},
      {RenderMode::Compatible, RenderReason::SetBySwitch, "Compatible display mode",
       "KORVIK_UI_DISABLE_DIRECT_COMPOSITION", false},
      {RenderMode::Compatible, RenderReason::StandardFailed, "Compatible display mode",
       "couldn't open its window on this PC.", true},
      {RenderMode::Compatible, RenderReason::Remembered, "Compatible display mode",
       "couldn't open its window on this PC.", true},
  };
  for (const Case& c : cases) {
    SectionsFixture f(SettingsSection::Terminal, [&](SectionsFixture& s) {
      // Set before the section is selected, so its first draw already shows this mode.
      s.view().terminal_card().display = {c.mode, false, c.reason};
    });
    EXPECT_TRUE(f.drawn(c.line)) << c.line;
    if (c.note) EXPECT_TRUE(f.drawn(c.note)) << c.note;
    EXPECT_EQ(f.shown("settings-try-standard"), c.button) << static_cast<int>(c.reason);
    // From here on only the cases with a button: the click stores the choice, and the button gives
    // way to the note about the next start.
    if (!c.button) continue;
    f.w->click("settings-try-standard");
    f.t.run_until_idle();
    EXPECT_FALSE(f.shown("settings-try-standard"));
    EXPECT_TRUE(f.drawn("Takes effect the next time Korvik opens."));
    // The file lies in the fixture's data folder because LOCALAPPDATA points at the temporary
    // folder.
    std::ifstream in(f.data() / "render.json");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("standard"), std::string::npos);
  }
}

TEST(TerminalSection, AFailedStandardModeStoreIsLoggedAndTheButtonStays) {
  SectionsFixture f(SettingsSection::Terminal, [](SectionsFixture& s) {
    s.view().terminal_card().display = {startup::RenderMode::Compatible, false,
                                        startup::RenderReason::StandardFailed};
  });
  testing::TempFolder logs{"korvik-sections-log"};
  ASSERT_TRUE(log::FileLog::install(logs.path()));
  testing::TempFolder blocked{"korvik-render-blocked"};
  // LOCALAPPDATA is about to point at this regular file. No folder can be made below it, so
  // storing the mode has to fail.
  std::ofstream(blocked.path() / "file") << "x";
  ::setenv("LOCALAPPDATA", (blocked.path() / "file").c_str(), 1);
  // Only the click and what it queues run with the blocked path; the fixture's own folder is put
  // back before the checks.
  f.w->click("settings-try-standard");
  f.t.run_until_idle();
  ::setenv("LOCALAPPDATA", f.dir.path().c_str(), 1);
  EXPECT_TRUE(f.shown("settings-try-standard"));
  EXPECT_FALSE(f.view().terminal_card().standard_mode_requested);
  // The file is read right after, so the logged line has to be written out first.
  log::flush();
  std::ifstream in(logs.path() / "korvik.log");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("korvik_desktop::ui::settings::sections::terminal_cards"), std::string::npos);
  EXPECT_NE(text.find("the standard display mode was not stored: "), std::string::npos);
}

// ---- themes

TerminalTheme with_background(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  TerminalTheme t;
  t.name = "t";
  t.background = {1, r, g, b};
  return t;
}

struct ThemesFixture : SectionsFixture {
  explicit ThemesFixture(std::function<void(SectionsFixture&)> prepare = {})
      : SectionsFixture(SettingsSection::Themes, std::move(prepare)) {}
  ThemeGallery& gallery() { return view().theme_gallery()->get_unchecked(); }
  // Runs f on the gallery and notifies even when f only moved the cursor, so that the frame drawn
  // before returning shows the change.
  template <typename F>
  void with_gallery(F f) {
    view().theme_gallery()->update(app(), [&](ThemeGallery& g, ui::Context<ThemeGallery>& cx) {
      f(g, cx);
      cx.notify();
    });
    t.run_until_idle();
  }
  void search(const std::string& text) {
    gallery().search_field().update(app(), [&](TextField& f, auto& cx) { f.set_text(text, cx); });
    t.run_until_idle();
  }
  // shown holds indices into themes, not names: the entries of the group that the current search
  // leaves.
  std::vector<std::string> shown_names(ThemeKind kind) {
    std::vector<std::string> out;
    for (std::size_t i : gallery().group(kind).shown)
      out.push_back(gallery().group(kind).themes[i].name);
    return out;
  }
  void focus_grid() {
    w->window().focus(gallery().focus_handle());
    t.run_until_idle();
  }
  // repeat marks the press as one sent by a key that is being held down.
  void key(const std::string& k, bool repeat = false) {
    w->simulate_keystroke(k, repeat);
    t.run_until_idle();
  }
};

TEST(ThemesSection, SplitsByLumaAndSearchesTrimmedWithoutCase) {
  // The border lies between the greys 0x7F and 0x80. The green has a plain mean of (0 + 204 + 68)
  // / 3, about 91, and is still light because green weighs most in luma.
  auto [dark, light] = ThemeGallery::split_dark_light({with_background(0x00, 0xCC, 0x44),
                                                       with_background(0x7F, 0x7F, 0x7F),
                                                       with_background(0x80, 0x80, 0x80)});
  ASSERT_EQ(dark.size(), 1u);
  EXPECT_EQ(dark[0].background.red, 0x7F);
  ASSERT_EQ(light.size(), 2u);
  EXPECT_EQ(light[0].background.green, 0xCC);

  ThemesFixture f;
  // The numbers of built-in themes, 464 in all. Adding or removing one changes them here and in
  // the user theme test below.
  EXPECT_EQ(f.gallery().group(ThemeKind::Dark).themes.size(), 386u);
  EXPECT_EQ(f.gallery().group(ThemeKind::Light).themes.size(), 78u);
  f.search("  LATTE  ");
  EXPECT_EQ(f.shown_names(ThemeKind::Light), (std::vector<std::string>{"Catppuccin Latte"}));
  EXPECT_TRUE(f.shown_names(ThemeKind::Dark).empty());
  // A group without a match loses its heading too.
  EXPECT_FALSE(f.drawn("Dark Themes"));
  EXPECT_TRUE(f.drawn("Light Themes"));

  // The cursor is clamped to the last match, and to 0 with none.
  f.search("");
  f.with_gallery([](ThemeGallery& g, auto&) { g.place_cursor(300); });
  f.search("catppuccin");
  // The cursor counts through both groups as one list, so the last position is the sum of the two
  // less one. 300 was a valid place among 464 themes but lies past the few matches.
  EXPECT_EQ(f.gallery().cursor(), f.gallery().group(ThemeKind::Dark).shown.size() +
                                      f.gallery().group(ThemeKind::Light).shown.size() - 1);
  f.search("zzzz-no-theme");
  EXPECT_EQ(f.gallery().cursor(), 0u);
  EXPECT_TRUE(f.drawn("No themes match your search."));
  EXPECT_FALSE(f.shown("theme-grid"));
}

TEST(ThemesSection, SectionOrderFollowsTheAppearance) {
  struct Case {
    settings::Appearance appearance;
    bool window_dark;
    ThemeKind first;
  };
  using A = settings::Appearance;
  // The first two cases set the window's flag against the appearance, which shows that only System
  // looks at it.
  const Case cases[] = {{A::Dark, false, ThemeKind::Dark},
                        {A::Light, true, ThemeKind::Light},
                        {A::System, true, ThemeKind::Dark},
                        {A::System, false, ThemeKind::Light}};
  ThemesFixture f;
  for (const Case& c : cases) {
    f.setting([&](settings::Settings& s) { s.appearance = c.appearance; });
    SettingsService::entity(f.app()).update(
        f.app(), [&](SettingsService& s, auto&) { s.set_system_dark(c.window_dark, f.app()); });
    EXPECT_EQ(f.gallery().section_order(f.app()).first, c.first);
    f.redraw();
    const std::string text = f.text();
    // No search is active, so both headings are drawn, and the smaller offset belongs to the one
    // drawn first.
    const bool dark_first = text.find("Dark Themes") < text.find("Light Themes");
    EXPECT_EQ(dark_first, c.first == ThemeKind::Dark);
  }
}

TEST(ThemesSection, AccentChoices) {
  ThemesFixture f;
  // Emits the event that a choice in the menu would send and returns the value now waiting to be
  // stored, or an empty Json if there is none.
  const auto pick = [&](const char* value) {
    f.gallery().accent_picker().update(f.app(),
                                       [&](Picker&, auto& cx) { cx.emit(PickerEvent{value}); });
    f.t.run_until_idle();
    return f.pending("app.accentColor").value_or(codec::Json());
  };
  // The accent in use before any choice: the first pick of "custom" starts from this colour.
  const RgbColor brand = theme::current().palette.accent;
  EXPECT_EQ(pick("custom"), codec::Json(colors::hex_rgb(brand)));
  EXPECT_EQ(f.settings().accent_color.kind, settings::AccentColor::Kind::Custom);
  f.gallery().accent_well().update(f.app(), [&](ColorWell&, auto& cx) {
    cx.emit(ColorWellEvent{RgbColor{1, 0xAB, 0xCD, 0xEF}});
  });
  f.t.run_until_idle();
  EXPECT_EQ(f.pending("app.accentColor"), codec::Json("#abcdef"));
  EXPECT_EQ(pick("custom"), codec::Json("#abcdef"));  // the stored custom colour stays
  EXPECT_EQ(pick("system"), codec::Json("system"));
  pick("qern");
  EXPECT_EQ(f.settings().accent_color.kind, settings::AccentColor::Kind::Brand);
}

TEST(ThemesSection, UserThemesAreReadEachTimeTheSectionIsShown) {
  ThemesFixture f;
  const fs::path folder = f.data() / "themes";
  fs::create_directories(folder);
  std::ofstream(folder / "Zz Night") << "background = #101010\nforeground = #eeeeee\n";
  // The file exists, but the list is the one read when the section was shown, so the theme must
  // still be missing.
  const auto before = f.shown_names(ThemeKind::Dark);
  EXPECT_EQ(std::ranges::find(before, "Zz Night"), before.end());
  // Leaving the section and coming back is what makes the gallery read the folder again.
  f.select(SettingsSection::Terminal);
  f.select(SettingsSection::Themes);
  EXPECT_EQ(f.shown_names(ThemeKind::Dark).back(), "Zz Night");
  // The 386 built-in dark themes and the one from the folder.
  EXPECT_EQ(f.gallery().group(ThemeKind::Dark).themes.size(), 387u);

  // Two reloads under way at once: each applies a full list; the folder's state wins.
  std::ofstream(folder / "Aa Paper") << "background = #fafafa\n";
  f.with_gallery([&](ThemeGallery& g, auto& cx) {
    g.sync_selection(f.app(), cx);
    g.sync_selection(f.app(), cx);
  });
  // 78 built-in light themes and Aa Paper once: the second full list replaces the first and is not
  // added to it.
  EXPECT_EQ(f.gallery().group(ThemeKind::Light).themes.size(), 79u);
  EXPECT_EQ(f.gallery().group(ThemeKind::Dark).themes.size(), 387u);
  EXPECT_TRUE(
      themes::find(SettingsService::entity(f.app()).read(f.app()).theme_catalog(), "Aa Paper"));
}

TEST(ThemeGrid, ColumnsAndOnlyTheRowsNearTheViewport) {
  struct Case {
    std::optional<float> width;
    std::size_t columns;
    float card;
  };
  // The values fit cards of at least 128 px with gaps of 10 px. In 1000 px there is room for 7,
  // since 8 would need 8 x 128 + 70 = 1094, and (1000 - 60) / 7 = 134.29. A width of 100 still
  // gets one card of 128. With no width given the result is that of 540 px: (540 - 20) / 3 =
  // 173.33.
  const Case cases[] = {{std::nullopt, 3, 173.33f}, {100.0f, 1, 128.0f}, {1000.0f, 7, 134.29f}};
  for (const Case& c : cases) {
    // The gallery alone as a window's root: the view, which stores its own width, is not
    // drawn.
    SettingsFixture f;
    auto view = SettingsView::create(f.account, f.app());
    const ui::Entity<ThemeGallery> gallery = *view.read(f.app()).theme_gallery();
    gallery.update(f.app(), [&](ThemeGallery& g, auto&) { g.set_available_width(c.width); });
    ui::TestWindow gw =
        f.t.open_window({1200, 700}, [&](ui::Window&, ui::App&) -> ui::AnyView { return gallery; });
    f.t.run_until_idle();
    EXPECT_EQ(gallery.read(f.app()).columns(), c.columns);
    auto card = gw.bounds_of("theme-card-0");
    ASSERT_TRUE(card);
    EXPECT_NEAR(card->size.width, c.card, 0.01f);
    // The first card of the ninth row, card 24 with three columns: rows are built from the top
    // down to here at least.
    EXPECT_TRUE(gw.bounds_of("theme-card-" + std::to_string(c.columns * 8)));
    // 464 cards in all; those far below the window are never built.
    EXPECT_FALSE(gw.bounds_of("theme-card-400"));
  }
}

TEST(ThemeGrid, KeysMoveTheCursorWithoutWrapAndChooseOnce) {
  ThemesFixture f;
  f.setting([](settings::Settings& s) { s.appearance = settings::Appearance::Dark; });
  // Ten cards in the first section and four columns (a 620 px grid).
  f.w->simulate_resize({900, 2600});
  f.with_gallery([](ThemeGallery& g, auto& cx) {
    const std::vector<TerminalTheme>& dark = g.group(ThemeKind::Dark).themes;
    // A copy, because load_parsed replaces the groups that dark refers to.
    std::vector<TerminalTheme> some(dark.begin(), dark.begin() + 10);
    for (const TerminalTheme& t : g.group(ThemeKind::Light).themes) some.push_back(t);
    // The gallery splits the list by luma again, so the ten stay the dark section and the others
    // the light one.
    g.load_parsed(std::move(some), cx);
  });
  f.redraw();
  ASSERT_EQ(f.gallery().columns(), 4u);
  f.with_gallery([](ThemeGallery& g, auto&) { g.place_cursor(8); });
  f.key("down");
  EXPECT_EQ(f.gallery().cursor(), 8u);  // not focused: nothing
  f.focus_grid();
  // Down adds the number of columns without regard to the border between the sections: 8 + 4 = 12.
  // Cards 8 and 9 are the short last row of the dark section, so the cursor goes from the first
  // column to the third of the light section.
  f.key("down");
  EXPECT_EQ(f.gallery().cursor(), 12u);  // position 2 of the light section
  // With Shift held the key is not a cursor move.
  f.key("shift-down");
  EXPECT_EQ(f.gallery().cursor(), 12u);
  f.with_gallery([](ThemeGallery& g, auto&) { g.place_cursor(0); });
  f.key("left");
  EXPECT_EQ(f.gallery().cursor(), 0u);
  // The ten dark cards come first, so with the 78 light ones the last position is 10 + 78 - 1 =
  // 87.
  const std::size_t last = 10 + f.gallery().group(ThemeKind::Light).shown.size() - 1;
  f.with_gallery([&](ThemeGallery& g, auto&) { g.place_cursor(last); });
  f.key("right");
  EXPECT_EQ(f.gallery().cursor(), last);

  // Enter held down chooses once; a repeat is swallowed.
  f.with_gallery([](ThemeGallery& g, auto&) { g.place_cursor(1); });
  const std::string second = f.gallery().group(ThemeKind::Dark).themes[1].name;
  // The repeat is sent before the real press, so a choice made by it would show as the stored
  // name.
  f.key("enter", true);
  EXPECT_NE(f.settings().theme_dark, second);
  f.key("enter");
  EXPECT_EQ(f.settings().theme_dark, second);
  EXPECT_EQ(f.pending("terminalConfig.theme.dark"), codec::Json(second));
}

TEST(ThemeGrid, AClickChoosesAndFocusesButKeepsTheCursor) {
  ThemesFixture f;
  f.setting([](settings::Settings& s) { s.appearance = settings::Appearance::Light; });
  f.with_gallery([](ThemeGallery& g, auto&) { g.place_cursor(1); });
  // Card ids count through both sections, and the light one comes first under this appearance, so
  // theme-card-2 is the third light theme shown.
  const std::string third =
      f.gallery().group(ThemeKind::Light).themes[f.gallery().group(ThemeKind::Light).shown[2]].name;
  f.w->click("theme-card-2");
  f.t.run_until_idle();
  EXPECT_EQ(f.settings().theme_light, third);
  EXPECT_EQ(f.gallery().cursor(), 1u);
  EXPECT_TRUE(f.w->window().is_focused(f.gallery().focus_handle().id()));
  ASSERT_TRUE(f.shown("theme-current-2"));

  // The current card is found ignoring case.
  f.setting([](settings::Settings& s) { s.theme_light = "catppuccin latte"; });
  // The search leaves one card, which then has the id 0: the ids number the cards shown, not the
  // themes in the list.
  f.search("latte");
  EXPECT_TRUE(f.shown("theme-current-0"));
}

// ---- account

struct AccountCase {
  const char* name;
  // The reply to machines.list, which decides whether the account counts as signed in, signed out
  // or expired.
  CoreResult machines;
  // The reply to account.identities.list. Without a value no reply is set and the test does not
  // ask for the list.
  std::optional<codec::Json> identities;
  bool google = false;
  // Texts that must be drawn, ids that must be laid out, and ids that must not be.
  std::vector<const char*> texts;
  std::vector<const char*> ids;
  std::vector<const char*> absent;
};

// One sign-in method in the form the core reports it. Without a device name the field is still
// there and holds null.
codec::Json identity(const char* id, const char* provider, const char* email, bool hidden,
                     std::optional<const char*> via = std::nullopt) {
  return {{"identity_id", id},
          {"provider", provider},
          {"email", email},
          {"is_private_email", hidden},
          {"linked_via_device_name", via ? codec::Json(*via) : codec::Json(nullptr)},
          {"created_at_unix", 1}};
}

struct AccountFixture : SectionsFixture {
  // The base first builds a signed-out account with a view and window. prepare then replaces the
  // core, account, view and window with ones made for the case, so the replies are scripted before
  // the new service exists, and the section is selected on the new view.
  explicit AccountFixture(const AccountCase& c)
      : SectionsFixture(SettingsSection::Account, [&](SectionsFixture& s) {
          auto core = std::make_shared<HeldCore>();
          core->script.set_reply("machines.list", c.machines);
          core->script.set_reply("version.check", codec::Json{{"status", "ok"}});
          core->script.set_reply("auth.google.available", codec::Json{{"available", c.google}});
          core->script.set_reply("auth.session", codec::Json{{"user_id", "u"},
                                                             {"device_id", "d"},
                                                             {"email", "me@x.io"},
                                                             {"auth_method", "password"}});
          core->script.set_reply(
              "machines.register",
              codec::Json{{"machine_id", "m1"}, {"slot", "s"}, {"link_slot", nullptr}});
          core->script.set_reply("auth.logout", codec::Json::object());
          core->script.set_reply("account.identities.remove", codec::Json::object());
          if (c.identities)
            core->script.set_reply("account.identities.list",
                                   codec::Json{{"identities", *c.identities}});
          s.core = core;
          s.account = AccountService::create(s.app(), core, {});
          s.view_entity = SettingsView::create(s.account, s.app());
          s.w.emplace(s.t.open_window(
              {980, 2600}, [&s](ui::Window&, ui::App&) -> ui::AnyView { return *s.view_entity; }));
          s.view().set_host_window(s.w->window().handle());
        }) {}
  const AccountModel& model() { return account.read(app()).model(); }
  // Waits until neither the machine list nor the Google check is running and done() holds, then
  // redraws. The ASSERT leaves only this function: after a timeout the caller goes on, with the
  // failure recorded under name.
  void settle(const std::function<bool()>& done, const char* name) {
    ASSERT_TRUE(pump_until(t, [&] {
      return !model().listing_machines && !account.read(app()).google_check_running() && done();
    })) << name;
    redraw();
  }
};

TEST(AccountSection, EachStateShowsItsLinesButtonsAndMethods) {
  const auto not_logged_in = CoreResult(std::unexpected(CoreErr("not_logged_in", "no")));
  const auto expired = CoreResult(std::unexpected(CoreErr("http_401", "expired")));
  const auto network = CoreResult(std::unexpected(CoreErr("network", "down")));
  const auto signed_in = CoreResult(machines_result({}, "m1"));
  const codec::Json three = codec::Json::array({identity("g1", "google", "me@gmail.com", false),
                                                identity("e1", "email", "me@x.io", false),
                                                identity("a1", "apple", "", true, "Laptop")});
  // The first three cases share their first line and differ in what they offer. A network error
  // keeps the session, so signing in and logging out are both there; an expired session only
  // offers to sign in again. Of the three methods listed, only the Apple one can be removed.
  const AccountCase cases[] = {
      {"signed out",
       not_logged_in,
       std::nullopt,
       true,
       {"Not signed in", "Sign in with your Korvik account.", "Sign In…"},
       {"settings-sign-in"},
       {"settings-logout", "settings-delete-account", "settings-switch-google"}},
      {"expired",
       expired,
       std::nullopt,
       false,
       {"Not signed in", "Your session expired.", "Sign in again"},
       {"settings-sign-in"},
       {"settings-logout"}},
      {"error keeping the session",
       network,
       std::nullopt,
       false,
       {"Not signed in"},
       {"settings-sign-in", "settings-logout"},
       {"settings-delete-account"}},
      {"password with Google offered",
       signed_in,
       three,
       true,
       {"me@x.io", "Switch to Google sign-in", "Sign-in methods", "Google account", "Email code",
        "Apple ID", "Hidden email", "Added from Laptop"},
       {"settings-switch-google", "settings-logout", "settings-delete-account",
        "settings-remove-a1"},
       {"settings-sign-in", "settings-remove-g1", "settings-remove-e1"}},
      {"password without Google",
       signed_in,
       std::nullopt,
       false,
       {"me@x.io", "Sign-in methods"},
       {"settings-logout"},
       {"settings-switch-google", "settings-sign-in"}},
  };
  for (const AccountCase& c : cases) {
    AccountFixture f(c);
    f.settle(
        [&] {
          const AccountModel& m = f.model();
          // The e-mail address is not part of the machine list, so a signed-in account is ready
          // only once it has arrived too. In the other states it is enough that the state is
          // known.
          if (m.state.logged_in()) return m.email.has_value();
          return !m.state.is<AccountState::Unknown>();
        },
        c.name);
    if (c.identities)
      f.account.update(f.app(), [](AccountService& a, auto& cx) {
        a.apply(AccountEvent::RefreshIdentities{}, cx);
      });
    f.settle([&] { return !c.identities || f.model().identities.has_value(); }, c.name);
    for (const char* text : c.texts) EXPECT_TRUE(f.drawn(text)) << c.name << ": " << text;
    for (const char* id : c.ids) EXPECT_TRUE(f.shown(id)) << c.name << ": " << id;
    for (const char* id : c.absent) EXPECT_FALSE(f.shown(id)) << c.name << ": " << id;
  }
}

TEST(AccountSection, ClicksSendEventsEmitSignInAndOpenTheDeletionPage) {
  const codec::Json apple = codec::Json::array({identity("a1", "apple", "a@icloud.com", false)});
  AccountFixture f({"signed in", CoreResult(machines_result({}, "m1")), apple, true, {}, {}, {}});
  f.settle([&] { return f.model().email.has_value(); }, "signed in");
  f.account.update(
      f.app(), [](AccountService& a, auto& cx) { a.apply(AccountEvent::RefreshIdentities{}, cx); });
  f.settle([&] { return f.model().identities.has_value(); }, "methods");

  std::vector<bool> sign_ins;
  // The handler gets an untyped pointer; the type index given here is what makes the cast to
  // SettingsViewEvent valid.
  auto sub =
      f.app().add_event_handler(f.view_entity->id(), std::type_index(typeid(SettingsViewEvent)),
                                [&](ui::App&, const void* e) {
                                  if (auto* s = std::get_if<SettingsViewEvent::SignIn>(
                                          &static_cast<const SettingsViewEvent*>(e)->value))
                                    sign_ins.push_back(s->switch_to_google);
                                  // The handler has to stay for a second event: the sign-in after
                                  // the logout is counted as well.
                                  return true;
                                });
  f.w->click("settings-switch-google");
  f.t.run_until_idle();
  // true asks for the switch to Google, false for a plain sign-in.
  EXPECT_EQ(sign_ins, (std::vector<bool>{true}));

  // Holds the reply back, so the removal is still under way when the second click comes;
  // release_all lets it finish.
  f.core->hold("account.identities.remove");
  f.w->click("settings-remove-a1");
  f.t.run_until_idle();
  EXPECT_EQ(f.model().removing_identity, "a1");
  f.w->click("settings-remove-a1");  // disabled: no second removal
  f.t.run_until_idle();
  f.core->release_all();
  ASSERT_TRUE(pump_until(f.t, [&] { return !f.model().removing_identity; }));
  EXPECT_EQ(f.core->count("account.identities.remove"), 1u);

  f.w->click("settings-delete-account");
  f.t.run_until_idle();
  EXPECT_EQ(f.t.platform().opened_urls(),
            (std::vector<std::string>{"https://korvik.app/privacy#delete-account"}));

  f.w->click("settings-logout");
  ASSERT_TRUE(pump_until(f.t, [&] { return f.core->count("auth.logout") == 1; }));
  // The logout call comes first and the new state after it. Without this wait there might be no
  // sign-in button to click yet.
  ASSERT_TRUE(pump_until(f.t, [&] { return f.shown("settings-sign-in"); }));
  f.w->click("settings-sign-in");
  f.t.run_until_idle();
  EXPECT_EQ(sign_ins, (std::vector<bool>{true, false}));
}

// ---- the update-required layer

struct LayerRoot {
  ui::FocusHandle focus;
  std::optional<std::string> url;
  // Counts what gets past the layer: presses on the pane beneath it, and keys that travel up to
  // the root.
  int pane_presses = 0, keys_reaching_window = 0;
  ui::AnyElement render(ui::Window&, ui::Context<LayerRoot>& cx) {
    // The overlay is added after the pane and so lies over it. The root's key listener sits above
    // both and sees the keys that the layer does not stop.
    ui::Div root = ui::div();
    root.size_full()
        .relative_pos()
        .on_key_down(
            cx.listener<ui::KeyDownEvent>([](LayerRoot& r, const ui::KeyDownEvent&, ui::Window&,
                                             auto&) { ++r.keys_reaching_window; }))
        .child(ui::div().id("pane").size_full().on_mouse_down(
            ui::MouseButton::Left,
            cx.listener<ui::MouseDownEvent>([](LayerRoot& r, const ui::MouseDownEvent&, ui::Window&,
                                               auto&) { ++r.pane_presses; })))
        .child(update_banner::render_required_overlay(true, "2.0.0", url, focus));
    return root;
  }
};

TEST(UpdateLayer, DownloadOpensItsUrlAndTheLayerHoldsBackPressesAndKeys) {
  ui::TestApp t;
  auto root = t.app().new_entity<LayerRoot>([](auto&) {
    LayerRoot r;
    r.url = "https://korvik.app/download";
    return r;
  });
  ui::TestWindow w =
      t.open_window({800, 600}, [&](ui::Window&, ui::App&) -> ui::AnyView { return root; });
  t.run_until_idle();
  w.click("update-required-download");
  t.run_until_idle();
  EXPECT_EQ(t.platform().opened_urls(), (std::vector<std::string>{"https://korvik.app/download"}));

  w.simulate_click({20, 500});  // the covered area, away from the card
  t.run_until_idle();
  EXPECT_EQ(root.read(t.app()).pane_presses, 0);
  w.simulate_click({20, 20});  // the title bar's strip stays usable
  t.run_until_idle();
  EXPECT_EQ(root.read(t.app()).pane_presses, 1);

  // Keys start at the layer's own focus handle, so they reach the root's counter only if the layer
  // lets them through.
  w.window().focus(root.read(t.app()).focus);
  for (const char* k : {"a", "enter", "ctrl-shift-n"}) w.simulate_keystroke(k);
  t.run_until_idle();
  EXPECT_EQ(root.read(t.app()).keys_reaching_window, 0);
  // Alt+F4 closes a window and Alt+Space opens its system menu. The layer lets these two pass, so
  // the user can still leave.
  w.simulate_keystroke("alt-f4");
  w.simulate_keystroke("alt-space");
  t.run_until_idle();
  EXPECT_EQ(root.read(t.app()).keys_reaching_window, 2);
}

}  // namespace
}  // namespace korvik
