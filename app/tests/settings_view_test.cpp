// The settings view, its rows and its host on the headless app with virtual time and the
// real settings service over a temporary data folder: navigation, search, the jump to a
// result and its highlight, the rows' controls and what they write, the number field's
// keys, the host's window and panel modes and the remembered frame.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/src/chrome/sidebar.h"
#include "app/src/services/services.h"
#include "app/src/services/settings_service.h"
#include "app/src/settings/sections/sections.h"
#include "app/src/settings/settings_host.h"
#include "app/tests/held_core.h"
#include "app/tests/settings_fixture.h"
#include "model/core_api/typed_client.h"
#include "model/i18n/messages.h"
#include "model/logger.h"
#include "model/settings/ui_state.h"
#include "platform/os/monitors.h"
#include "platform/ui/scene.h"
#include "platform/ui/test_app.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

namespace fs = std::filesystem;
using namespace settings_testing;
using settings::SettingId;
using namespace std::chrono_literals;

// ---- construction and navigation

TEST(SettingsView, InitialSectionComesFromTheRememberedIdWhenItNamesOne) {
  // `file` is the raw text of the remembered state, or nothing for a first start without a file.
  struct Case {
    std::optional<std::string> file;
    SettingsSection expected;
  };
  // Ids are matched by exact case, and whatever names no section falls back to Account: a wrong
  // type, an empty id, broken JSON. The 100000 open brackets would exhaust the stack of a parser
  // that recursed without a depth limit.
  const Case cases[] = {
      {std::nullopt, SettingsSection::Account},
      {R"({"settingsSection":"terminal"})", SettingsSection::Terminal},
      {R"({"settingsSection":"Terminal"})", SettingsSection::Account},
      {R"({"settingsSection":"search"})", SettingsSection::Account},
      {R"({"settingsSection":""})", SettingsSection::Account},
      {R"({"settingsSection":7})", SettingsSection::Account},
      {"not json", SettingsSection::Account},
      {std::string(100000, '['), SettingsSection::Account},
  };
  for (const Case& c : cases) {
    SettingsFixture f(c.file);
    auto view = SettingsView::create(f.account, f.app());
    // The message is cut to 40 characters because one of the inputs is 100000 long.
    EXPECT_EQ(view.read(f.app()).section(), c.expected)
        << c.file.value_or("(no file)").substr(0, 40);
  }
}

TEST(SettingsView, HoldsEightSubscriptionsAndDropsThemWithTheView) {
  SettingsFixture f;
  auto view = SettingsView::create(f.account, f.app());
  // The exact number is checked, so a subscription added to the view or taken from it has to be
  // reflected here.
  EXPECT_EQ(view.read(f.app()).subscription_count(), 8u);
  const auto& gallery = view.read(f.app()).theme_gallery()->read(f.app());
  EXPECT_EQ(gallery.accent_picker().read(f.app()).value, "qern");
  ASSERT_EQ(gallery.accent_picker().read(f.app()).options.size(), 3u);
  EXPECT_EQ(gallery.accent_picker().read(f.app()).options[2].value, "custom");

  // A strong handle to the field outlives the view, so the field can still be changed after the
  // view is gone.
  auto field = view.read(f.app()).search_field();
  auto weak = view.downgrade();
  // The new view is built before the assignment releases the old one. The weak handle then shows
  // that no subscription keeps the old view alive.
  view = SettingsView::create(f.account, f.app());  // the first view goes
  f.t.run_until_idle();
  EXPECT_FALSE(weak.upgrade());
  // Its handlers are gone with it: changing what it observed reaches nobody.
  field.update(f.app(), [](TextField& t, auto& cx) { t.set_text("font", cx); });
  // No expectation follows: a handler left behind would run here on a view that no longer exists.
  f.setting([](settings::Settings& s) { s.font_size = 20; });
  f.t.run_until_idle();
}

TEST(SettingsView, SectionSwitchWritesTheStateOnlyWhenTheSectionChanges) {
  SettingsFixture f;
  f.open_view();
  EXPECT_TRUE(f.shown("settings-section-account"));
  f.select(SettingsSection::Terminal);
  EXPECT_EQ(ui_state::load().settings_section, "terminal");
  // The focus moves to the view after a switch.
  EXPECT_TRUE(f.w->window().is_focused(f.view().focus_handle().id()));

  // With the file removed, any later write shows as the file coming back. That covers the hit
  // below as well, since it stays in the section already shown.
  fs::remove(f.data() / "ui-state.json");
  f.act([](SettingsView& v, auto& cx) {
    v.on_hit_click({SettingsSection::Terminal, "terminal.scrollSpeed", 0}, cx);
  });
  ASSERT_TRUE(f.view().search_highlight().started);
  // Selecting the section already shown still has work to do: it goes back to the top and ends the
  // highlight, but writes nothing.
  f.view().detail_scroll().set_offset({0, -50});
  f.select(SettingsSection::Terminal);
  EXPECT_FALSE(fs::exists(f.data() / "ui-state.json"));
  EXPECT_EQ(f.view().detail_scroll().offset().y, 0);
  EXPECT_FALSE(f.view().search_highlight().started);
}

TEST(SettingsView, QueryShowsResultsAndOnlySpacesShowTheSections) {
  SettingsFixture f;
  f.open_view();
  // The query is trimmed before it is used: three spaces become an empty query, which keeps the
  // section list, and "  scroll " becomes "scroll".
  f.type_search("   ");
  EXPECT_TRUE(f.shown("settings-section-app"));
  EXPECT_EQ(f.view().search_query(), "");
  f.type_search("  scroll ");
  EXPECT_EQ(f.view().search_query(), "scroll");
  EXPECT_FALSE(f.shown("settings-section-app"));
  EXPECT_TRUE(f.shown("settings-hit-0"));
  f.type_search("zzzzqqq");
  EXPECT_FALSE(f.shown("settings-hit-0"));
  f.type_search("");
  EXPECT_TRUE(f.shown("settings-section-app"));
}

TEST(SettingsView, RowHitSwitchesScrollsAndHighlightsForTwoSecondsAndAHalf) {
  SettingsFixture f;
  f.open_view();
  f.type_search("scroll speed");
  // The same search is run here to learn the row's place in the list, because the result elements
  // are numbered in that order. The test therefore does not depend on how the results are ranked.
  const auto hits = settings_search::search("scroll speed", true);
  size_t index = 0;
  while (index < hits.size() && hits[index].row_key != "terminal.scrollSpeed") ++index;
  // Stops here when the row is not found, as the index is used below to read the list.
  ASSERT_LT(index, hits.size());
  f.w->click("settings-hit-" + std::to_string(index));
  f.t.run_until_idle();
  EXPECT_EQ(f.view().section(), SettingsSection::Terminal);
  EXPECT_EQ(f.view().selected_hit(), hits[index]);
  EXPECT_FALSE(f.view().jump_pending());  // resolved on a following frame
  ASSERT_TRUE(f.shown("terminal.scrollSpeed"));
  EXPECT_TRUE(f.view().search_highlight().started);

  // The highlight is full for 2000 ms and then falls evenly to nothing at 2400 ms. At 2200 ms that
  // gives (2400 - 2200) / 400 = 0.5, at 2399 ms 1 / 400 = 0.0025.
  struct Fade {
    std::chrono::milliseconds at;
    float fade;
  };
  for (const Fade& c : {Fade{0ms, 1.0f}, Fade{1999ms, 1.0f}, Fade{2200ms, 0.5f},
                        Fade{2399ms, 0.0025f}, Fade{2400ms, 0.0f}})
    EXPECT_NEAR(SettingsView::highlight_fade(c.at), c.fade, 1e-4) << c.at.count();

  // Still within the fade at 2200 ms; the next step reaches 2450 ms, past the end, where the
  // highlight is cleared.
  f.t.advance_clock(2200ms);
  EXPECT_TRUE(f.view().search_highlight().started);
  f.t.advance_clock(250ms);
  f.t.run_until_idle();
  EXPECT_FALSE(f.view().search_highlight().started);
}

TEST(SettingsView, ASecondHitWithinTheFadeStartsItsOwnHighlight) {
  SettingsFixture f;
  f.open_view();
  // Calls the handler of a result directly, without a search, so the time between two hits is
  // exact.
  const auto hit = [&](const char* key) {
    f.act([key](SettingsView& v, auto& cx) {
      v.on_hit_click({SettingsSection::Terminal, std::string(key), 0}, cx);
    });
  };
  hit("terminal.scrollSpeed");
  f.t.advance_clock(1500ms);
  hit("terminalConfig.font-size");
  // The start time identifies the highlight: if the first one's timer cleared or restarted it,
  // this value would change. The first runs from 0 to 2400 ms, the second from 1500 to 3900 ms,
  // and the checks below fall at 3000 and 4000 ms.
  const auto second = f.view().search_highlight().started;
  EXPECT_EQ(f.view().search_highlight().key, "terminalConfig.font-size");
  // The first highlight's end passes: the second one stays for its own 2.4 s.
  f.t.advance_clock(1500ms);
  EXPECT_EQ(f.view().search_highlight().started, second);
  f.t.advance_clock(1000ms);
  EXPECT_FALSE(f.view().search_highlight().started);
}

TEST(SettingsView, HitsWithoutAJump) {
  SettingsFixture f;
  f.open_view();
  // A section hit switches only.
  f.act([](SettingsView& v, auto& cx) {
    // A hit without a row key stands for the section as a whole.
    v.on_hit_click({SettingsSection::Sidebar, std::nullopt, 0}, cx);
  });
  EXPECT_EQ(f.view().section(), SettingsSection::Sidebar);
  EXPECT_FALSE(f.view().search_highlight().started);
  // The tint row is hidden unless the background is custom: no scroll, no highlight.
  f.select(SettingsSection::App);
  // Starts from another section, so the switch is seen to happen even though the row itself is
  // hidden. The jump is dropped at once here and not after a number of tries.
  f.act([](SettingsView& v, auto& cx) {
    v.on_hit_click({SettingsSection::Sidebar, "sidebarAppearance.tintColor", 0}, cx);
  });
  EXPECT_EQ(f.view().section(), SettingsSection::Sidebar);
  EXPECT_FALSE(f.view().jump_pending());
  EXPECT_FALSE(f.view().search_highlight().started);
  // A row that never appears is given up after seven renders.
  f.act([](SettingsView& v, auto& cx) { v.jump_to_row("nowhere", cx); });
  // A try is spent per render, so each round asks for a frame. Ten rounds are more than the limit,
  // and the count has to stop at it.
  for (int i = 0; i < 10; ++i) {
    f.w->window().refresh();
    f.t.run_until_idle();
  }
  EXPECT_FALSE(f.view().jump_pending());
  EXPECT_EQ(f.view().jump_attempts(), SettingsView::kJumpAttempts);
}

TEST(SettingsView, JumpCentresTheRowWithinTheScrollRange) {
  struct Case {
    float y, h, viewport, max, expected;
  };
  // A row is centred by y + h / 2 - viewport / 2, kept between 0 and max. 400 + 20 - 300 gives
  // 120; 10 + 20 - 300 is negative and becomes 0; 1500 + 20 - 300 is 1220 and becomes 1000.
  // Centring the tall row would give 450 and hide its first 150 pixels, so its top is used
  // instead.
  const Case cases[] = {
      {400, 40, 600, 1000, 120},    // centred
      {10, 40, 600, 1000, 0},       // near the top
      {1500, 40, 600, 1000, 1000},  // near the end
      {300, 900, 600, 1000, 300},   // taller than the pane: top at the top
  };
  for (const Case& c : cases)
    EXPECT_EQ(settings_layout::clamp_offset(c.y, c.h, c.viewport, c.max), c.expected);
}

TEST(SettingsView, KeysEscapeClosesAndTabMovesUnlessAModifierIsHeld) {
  SettingsFixture f;
  f.open_view();
  int closes = 0;
  // The handler gets an untyped pointer. The cast holds because it is registered under the type
  // index of the same event.
  auto sub =
      f.app().add_event_handler(f.view_entity->id(), std::type_index(typeid(SettingsViewEvent)),
                                [&](ui::App&, const void* e) {
                                  // Adds one for a Close and nothing for the other events the view
                                  // may send.
                                  closes += std::holds_alternative<SettingsViewEvent::Close>(
                                      static_cast<const SettingsViewEvent*>(e)->value);
                                  // True keeps the handler for the next event; the second close
                                  // further down is counted by the same one.
                                  return true;
                                });
  // The view itself has the focus here, not a field, so no field takes the Escape first.
  f.w->window().focus(f.view().focus_handle());
  struct Case {
    const char* key;
    int closes;
  };
  for (const Case& c : {Case{"shift-escape", 0}, Case{"ctrl-escape", 0}, Case{"alt-escape", 0},
                        Case{"escape", 1}}) {
    // Set back for each key, so a close from one case cannot be counted in the next.
    closes = 0;
    f.w->simulate_keystroke(c.key);
    f.t.run_until_idle();
    EXPECT_EQ(closes, c.closes) << c.key;
  }
  // The search field takes the first Escape to clear itself, the second closes.
  f.w->window().focus(f.view().search_field().read(f.app()).focus_handle());
  f.w->simulate_input("font");
  f.t.run_until_idle();
  closes = 0;
  f.w->simulate_keystroke("escape");
  f.t.run_until_idle();
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(f.view().search_query(), "");
  f.w->simulate_keystroke("escape");
  f.t.run_until_idle();
  EXPECT_EQ(closes, 1);
}

TEST(SettingsView, APressOnAFieldGivesItTheKeyboardAndOneBesideGivesItBack) {
  SettingsFixture f;
  f.open_view();
  // The view tracks its own focus around its fields: the field pressed keeps it.
  f.w->simulate_click({100, 25});  // the search field atop the navigation
  f.t.run_until_idle();
  // The platform's text input follows the focus: on while a field has it, off again once the view
  // has it.
  EXPECT_TRUE(f.w->platform_window().text_input_enabled());
  f.w->simulate_input("scroll");
  f.t.run_until_idle();
  EXPECT_EQ(f.view().search_query(), "scroll");
  // A press on the page beside any control takes the focus back to the view.
  f.w->simulate_click({900, 600});
  f.t.run_until_idle();
  EXPECT_TRUE(f.w->window().is_focused(f.view().focus_handle().id()));
  EXPECT_FALSE(f.w->platform_window().text_input_enabled());
}

// ---- the number field

TEST(SettingsView, ScrollbackFieldWritesOnlyWhatWasTypedAndCommitted) {
  // The ways to leave the field. Commit calls commit_number_fields on the view directly, while the
  // focus stays in the field.
  enum class End { Enter, Blur, Commit, Escape, EscapeTwice, Tab };
  // An empty `written` means that nothing may be stored: the setting stays at its default of 50
  // and no change is left pending.
  struct Case {
    const char* name;
    std::string typed;
    End end;
    std::string shown;                     // the field's text afterwards
    std::optional<std::uint32_t> written;  // the stored megabytes
    int closes;
  };
  // Non-digits are dropped, so "1a2" becomes 12. "0050" is the 50 already in force and is not
  // written. Numbers above 100000 become 100000, which also has to hold for 1048576 nines, far
  // more than an integer type can take. An empty field goes back to the value in force.
  const Case cases[] = {
      {"letters dropped", "1a2", End::Enter, "12", 12, 0},
      {"same value", "0050", End::Enter, "50", std::nullopt, 0},
      {"clamped", "250000", End::Enter, "100000", 100000, 0},
      {"empty", "", End::Enter, "50", std::nullopt, 0},
      {"blur applies", "70", End::Blur, "70", 70, 0},
      {"tab applies on blur", "70", End::Tab, "70", 70, 0},
      {"closing commits", "70", End::Commit, "70", 70, 0},
      {"escape restores", "70", End::Escape, "50", std::nullopt, 0},
      {"second escape closes", "70", End::EscapeTwice, "50", std::nullopt, 1},
      {"a megabyte of digits", std::string(1 << 20, '9'), End::Enter, "100000", 100000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsFixture f;
    f.open_view();
    f.select(SettingsSection::Terminal);
    ASSERT_TRUE(f.shown("terminalConfig.scrollback-limit"));
    // A row's control is a variant, and std::get throws if this row no longer holds a text field.
    auto field =
        std::get<ui::Entity<TextField>>(f.control("terminalConfig.scrollback-limit").control);
    int closes = 0;
    // Counts every event of the view, not only Close, so the cases that expect 0 also rule out the
    // others.
    auto sub =
        f.app().add_event_handler(f.view_entity->id(), std::type_index(typeid(SettingsViewEvent)),
                                  [&](ui::App&, const void*) { return ++closes, true; });
    // The field has the focus before its text changes, so that moving the focus away afterwards is
    // a real blur.
    f.w->window().focus(field.read(f.app()).focus_handle());
    field.update(f.app(), [&](TextField& t, auto& cx) { t.set_text(c.typed, cx); });
    f.t.run_until_idle();
    switch (c.end) {
      case End::Enter:
        f.w->simulate_keystroke("enter");
        break;
      case End::Blur:
        // The focus goes to another field, which is the blur; no key is involved.
        f.w->window().focus(f.view().search_field().read(f.app()).focus_handle());
        break;
      case End::Tab:
        f.w->simulate_keystroke("tab");
        break;
      case End::Commit:
        f.act([](SettingsView& v, auto& cx) { v.commit_number_fields(cx); });
        break;
      case End::Escape:
        f.w->simulate_keystroke("escape");
        break;
      case End::EscapeTwice:
        f.w->simulate_keystroke("escape");
        // The first Escape has to be handled and the old text restored before the second is sent,
        // as only an Escape in an unchanged field closes.
        f.t.run_until_idle();
        f.w->simulate_keystroke("escape");
        break;
    }
    f.t.run_until_idle();
    if (c.end != End::Commit) EXPECT_EQ(field.read(f.app()).edit().text(), c.shown);
    EXPECT_EQ(f.settings().scrollback_limit_mb, c.written.value_or(50));
    // Tells a value that was written from one that merely equals the default: "0050" leaves 50 in
    // the settings but nothing to save.
    EXPECT_EQ(f.pending("terminalConfig.scrollback-limit").has_value(), c.written.has_value());
    EXPECT_EQ(closes, c.closes);
  }
}

TEST(SettingsView, NumberFieldKeepsMarksDuringAComposition) {
  SettingsFixture f;
  f.open_view();
  f.select(SettingsSection::Terminal);
  auto field =
      std::get<ui::Entity<TextField>>(f.control("terminalConfig.scrollback-limit").control);
  f.w->simulate_resize({980, 1600});  // the row in view: only a drawn field takes text input
  f.w->window().focus(field.read(f.app()).focus_handle());
  f.t.run_until_idle();
  // The composed text joins the 50 already there and makes "507x". The x stays although letters
  // are otherwise dropped: filtering during a composition would change the text under the input
  // method while it is still editing it.
  f.w->simulate_ime_compose("7x", 2);
  f.t.run_until_idle();
  EXPECT_EQ(field.read(f.app()).edit().text(), "507x");
}

// ---- rows and bindings

TEST(SettingsRows, ControlRowsFollowTheirConditions) {
  // `setup` changes the settings before the view is built; left empty, the defaults apply.
  struct Case {
    const char* name;
    SettingsSection section;
    std::function<void(settings::Settings&)> setup;
    std::vector<std::string> shown, hidden;
  };
  // A reset button has the row's id with "-reset" added and shows only while the value differs
  // from its default. That is why a custom background brings up the tint row but not its reset, as
  // the tint itself is unchanged. The opacity row has no reset even at 0.2.
  const Case cases[] = {
      {"app rows",
       SettingsSection::App,
       {},
       {"app.language", "app.newWorkspacePlacement", "app.workspaceInheritWorkingDirectory",
        "app.keepWorkspaceOpenWhenClosingLastSurface", "app.focusHistoryIncludesPanesAndTabs",
        "app.equalizeSplitsOnCreate", "app.hideTabCloseButton"},
       {}},
      {"tint hidden",
       SettingsSection::Sidebar,
       {},
       {"sidebarAppearance.background", "terminalConfig.sidebar-font-size",
        "sidebar.truncatePathFromStart"},
       {"sidebarAppearance.tintColor", "sidebarAppearance.tintColor-reset"}},
      {"tint shown when custom",
       SettingsSection::Sidebar,
       [](settings::Settings& s) { s.sidebar_background = settings::SidebarBackground::Custom; },
       {"sidebarAppearance.tintColor"},
       {"sidebarAppearance.tintColor-reset"}},
      {"default scroll speed has no reset",
       SettingsSection::Terminal,
       {},
       {"terminal.scrollSpeed", "terminalConfig.font-size", "terminalConfig.cursor-style",
        "terminalConfig.scrollback-limit"},
       {"terminal.scrollSpeed-reset"}},
      {"a changed scroll speed has one",
       SettingsSection::Terminal,
       [](settings::Settings& s) { s.scroll_speed = 1.5f; },
       {"terminal.scrollSpeed-reset"},
       {}},
      {"opacity never resets",
       SettingsSection::WorkspaceColors,
       [](settings::Settings& s) { s.unselected_fill_opacity = 0.2f; },
       {"workspaceColors.unselectedFillOpacity", "paletteRed", "paletteCharcoal", "resetPalette"},
       {"workspaceColors.unselectedFillOpacity-reset", "workspaceColors.selectionColor-reset"}},
      {"a chosen highlight resets",
       SettingsSection::WorkspaceColors,
       [](settings::Settings& s) { s.selection_color = RgbColor::hex(0x1A2B3C); },
       {"workspaceColors.selectionColor-reset"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsFixture f;
    // An empty std::function throws when called, hence the check.
    if (c.setup) f.setting(c.setup);
    f.open_view();
    f.select(c.section);
    for (const auto& id : c.shown) EXPECT_TRUE(f.shown(id)) << id;
    for (const auto& id : c.hidden) EXPECT_FALSE(f.shown(id)) << id;
  }
}

TEST(SettingsRows, DisabledRowsDependOnTheirSettings) {
  SettingsFixture f;
  // Hiding all details must not disable the background picker, which does not depend on it.
  f.setting([](settings::Settings& s) { s.hide_all_details = true; });
  f.open_view();
  f.select(SettingsSection::Sidebar);
  auto picker_disabled = [&](const char* key) {
    return std::get<ui::Entity<Picker>>(f.control(key).control).read(f.app()).disabled;
  };
  EXPECT_FALSE(picker_disabled("sidebarAppearance.background"));
  f.select(SettingsSection::WorkspaceColors);
  // The handle is kept across the change of style below, so the same slider has to become enabled
  // in place, without the page being selected again.
  auto slider =
      std::get<ui::Entity<Slider>>(f.control("workspaceColors.unselectedFillOpacity").control);
  EXPECT_TRUE(slider.read(f.app()).disabled);  // left rail: the fill opacity does not apply
  f.setting([](settings::Settings& s) { s.indicator_style = settings::IndicatorStyle::SolidFill; });
  EXPECT_FALSE(slider.read(f.app()).disabled);

  ::setenv("KORVIK_LANG", " vi ", 1);
  // The variable counts in spite of the spaces around it. While it decides the language, the
  // picker has no effect and is disabled.
  f.select(SettingsSection::App);
  EXPECT_TRUE(picker_disabled("app.language"));
  ::unsetenv("KORVIK_LANG");
  // A change of the environment notifies nobody, so the row reads it again only when a new frame
  // is asked for.
  f.w->window().refresh();
  f.t.run_until_idle();
  EXPECT_FALSE(picker_disabled("app.language"));
}

TEST(SettingsRows, EachControlWritesOneCleanValue) {
  SettingsFixture f;
  f.open_view();
  f.select(SettingsSection::Terminal);
  auto slider = std::get<ui::Entity<Slider>>(f.control("terminal.scrollSpeed").control);
  // Sends the event a drag would end in, which leaves the pointer and the layout out of the test.
  slider.update(f.app(), [](Slider&, auto& cx) { cx.emit(SliderEvent{0.3f}); });
  f.t.run_until_idle();
  // As a double, 0.3f is 0.30000001192..., so this checks that the value is rounded before it is
  // stored and the file stays readable.
  EXPECT_EQ(f.pending("terminal.scrollSpeed")->dump(), "0.3");
  EXPECT_EQ(f.pending_count(), 1u);

  auto stepper = std::get<ui::Entity<Stepper>>(f.control("terminalConfig.font-size").control);
  stepper.update(f.app(), [](Stepper&, auto& cx) { cx.emit(StepperEvent{13.5f}); });
  f.t.run_until_idle();
  EXPECT_EQ(f.pending("terminalConfig.font-size")->dump(), "13.5");

  f.select(SettingsSection::App);
  auto picker = std::get<ui::Entity<Picker>>(f.control("app.newWorkspacePlacement").control);
  // A value the setting does not know is refused and leaves no change behind; the valid one after
  // it goes through the same picker.
  picker.update(f.app(), [](Picker&, auto& cx) { cx.emit(PickerEvent{"nowhere"}); });
  f.t.run_until_idle();
  EXPECT_FALSE(f.pending("app.newWorkspacePlacement"));
  picker.update(f.app(), [](Picker&, auto& cx) { cx.emit(PickerEvent{"top"}); });
  f.t.run_until_idle();
  EXPECT_EQ(f.pending("app.newWorkspacePlacement")->dump(), "\"top\"");

  // The keep toggle shows the keep flag: off by default, on stores false.
  EXPECT_FALSE(
      f.settings().bool_setting(SettingId::KeepWorkspaceOpenWhenClosingLastSurface).value());
  f.w->click("app.keepWorkspaceOpenWhenClosingLastSurface");
  f.t.run_until_idle();
  EXPECT_TRUE(f.settings().keep_workspace_open);

  f.select(SettingsSection::WorkspaceColors);
  auto well = std::get<ui::Entity<ColorWell>>(f.control("paletteRed").control);
  well.update(f.app(), [](ColorWell&, auto& cx) {
    // Only the colour is stored: the half alpha is dropped, and the object holds just the one name
    // that was changed.
    cx.emit(ColorWellEvent{RgbColor::hex(0x123456).with_alpha(0.5f)});
  });
  f.t.run_until_idle();
  EXPECT_EQ(f.pending("workspaceColors.colors")->dump(), R"({"Red":"#123456"})");

  // A control of a dropped view writes nothing.
  const size_t before = f.pending_count();
  auto orphan =
      std::get<ui::Entity<Slider>>(f.control("workspaceColors.unselectedFillOpacity").control);
  // The window and the fixture both hold the view, so both let go of it. The slider lives on
  // through `orphan`, and its event then finds no one to write it.
  f.app().close_window(f.w->window().id());
  f.w.reset();
  f.view_entity.reset();
  f.t.run_until_idle();
  orphan.update(f.app(), [](Slider&, auto& cx) { cx.emit(SliderEvent{0.1f}); });
  f.t.run_until_idle();
  EXPECT_EQ(f.pending_count(), before);
}

// ---- pages

TEST(SettingsPages, UpdatesShowsTheStatusOfTheLastCheck) {
  // `download` tells whether the download button is offered next to the status text.
  struct Case {
    const char* name;
    std::optional<CoreResult> reply;  // none: the check is still running
    std::string text;
    bool download;
  };
  const auto available = [](const char* url) {
    return CoreResult(codec::Json{
        {"status", "update_available"}, {"latest_version", "2.0.0"}, {"download_url", url}});
  };
  // An update is reported whatever its address, but the button appears only for an https one: the
  // same version with plain http shows the text alone. A status the program does not know reads
  // the same as a failed call.
  const Case cases[] = {
      {"running", std::nullopt, "Checking…", false},
      {"up to date", CoreResult(codec::Json{{"status", "ok"}}), "Up to date", false},
      {"available", available("https://example.org/k"), "2.0.0", true},
      {"unsafe address", available("http://example.org/k"), "2.0.0", false},
      {"unrecognised", CoreResult(codec::Json{{"status", "later"}}), "Could not check", false},
      {"failed", CoreResult(std::unexpected(CoreErr("network", "down"))), "Could not check", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsFixture f;
    // A held call never answers, which keeps the check running for as long as the case needs it.
    if (c.reply)
      f.core->script.set_reply("version.check", *c.reply);
    else
      f.core->hold("version.check");
    // Asks until this reply is the one kept (a check already under way ignores the ask).
    auto ask = [&] {
      f.account.update(f.app(), [&](AccountService& a, auto& cx) { a.request_version_check(cx); });
    };
    ask();
    if (c.reply) {
      // The same reply is sent through a second core and parsed by the same code, which gives the
      // status to wait for.
      ScriptedCore alone;
      alone.set_reply("version.check", *c.reply);
      const UpdateStatus expected = UpdateStatus::from_result(core_api::version_check(alone));
      EXPECT_TRUE(pump_until(f.t, [&] {
        const AccountService& a = f.account.read(f.app());
        // While a check runs, its result is still open. Once it ends with another status, it was
        // an earlier check, so a new one is asked for and the wait goes on.
        if (a.version_check_running()) return false;
        if (a.update_status() == expected) return true;
        ask();
        return false;
      }));
    } else {
      // Waits until the call has really arrived at the core, so the page is drawn with the check
      // under way and not before it began.
      EXPECT_TRUE(pump_until(f.t, [&] {
        if (!f.account.read(f.app()).version_check_running()) ask();
        return f.core->waiting("version.check") > 0;
      }));
    }
    f.open_view();
    f.select(SettingsSection::Updates);
    EXPECT_TRUE(f.shown("settings-check-update"));
    EXPECT_EQ(f.shown("settings-download"), c.download);
    EXPECT_NE(f.drawn_text().find(c.text), std::string::npos) << c.text;
  }
}

TEST(SettingsPages, EveryPageBuildsAndASettledViewDrawsNoMore) {
  SettingsFixture f;
  f.open_view();
  // Goes through the list the view itself offers, so a section added there is built here too.
  for (SettingsSection s : SettingsView::listed_sections()) {
    f.select(s);
    EXPECT_TRUE(f.shown("settings-detail")) << section_id(s);
  }
  f.select(SettingsSection::Themes);
  EXPECT_TRUE(f.shown("appearance-light"));
  f.w->click("appearance-light");
  f.t.run_until_idle();
  EXPECT_EQ(f.settings().appearance, settings::Appearance::Light);
  // A theme pick away from the pair shown on arrival offers Revert.
  f.setting([](settings::Settings& s) { s.theme_dark = "Dracula"; });
  EXPECT_TRUE(f.shown("themes-revert"));
  f.w->click("themes-revert");
  f.t.run_until_idle();
  // Revert goes back to the names in force when the page was opened, and Dracula was set only
  // after that.
  EXPECT_EQ(f.settings().theme_dark, "Korvik");

  f.select(SettingsSection::About);
  f.w->click("settings-source");
  f.t.run_until_idle();
  // The test platform records the address instead of opening a browser, and one click must give
  // one address.
  ASSERT_EQ(f.t.platform().opened_urls().size(), 1u);

  // After everything has settled, a second passes without a new frame: no timer or animation left
  // by the pages keeps the window drawing.
  const int frames = f.w->platform_window().presented();
  f.t.run_until_idle();
  f.t.advance_clock(1s);
  f.t.run_until_idle();
  EXPECT_EQ(f.w->platform_window().presented(), frames);
}

TEST(SettingsPages, ResetPaletteAndTheTitlesInBothLanguages) {
  SettingsFixture f;
  f.open_view();
  f.select(SettingsSection::WorkspaceColors);
  auto well = std::get<ui::Entity<ColorWell>>(f.control("paletteRed").control);
  well.update(f.app(),
              [](ColorWell&, auto& cx) { cx.emit(ColorWellEvent{RgbColor::hex(0x123456)}); });
  f.t.run_until_idle();
  ASSERT_FALSE(f.settings().workspace_colors.empty());
  f.w->simulate_resize({980, 1600});  // the button in view, below the sixteen wells
  f.t.run_until_idle();
  f.w->click("reset-palette");
  f.t.run_until_idle();
  EXPECT_TRUE(f.settings().workspace_colors.empty());
  // A pending null is the order to remove the key from the file. It is not the same as having no
  // pending entry, which would leave the old colours there.
  EXPECT_TRUE(f.pending("workspaceColors.colors")->is_null());  // the key removed

  for (const bool english : {true, false}) {
    // The flag is set directly and nobody is told, so the refresh below is needed to draw the page
    // in the other language.
    f.app().global<Services>().english = english;
    f.select(SettingsSection::About);
    f.w->window().refresh();
    f.t.run_until_idle();
    // The About page: its heading, the product's title line (the same in both languages), the
    // three notes and the source address, in this order.
    const std::string drawn = f.drawn_text();
    // Each search begins after the text found before, so the order is checked along with the
    // presence. A missing text leaves the position where it was, and the ones after it can still
    // be found.
    std::size_t at = 0;
    for (const std::string& text :
         {std::string(i18n::text(english, section_title(SettingsSection::About))),
          std::string("Korvik 1.7.3"), std::string(i18n::text(english, i18n::MessageId{32})),
          std::string(i18n::text(english, i18n::MessageId{31})),
          std::string(i18n::text(english, i18n::MessageId{67})),
          std::string(sidebar::kSourceUrl)}) {
      const std::size_t found = drawn.find(text, at);
      EXPECT_NE(found, std::string::npos) << (english ? "en: " : "vi: ") << text;
      if (found != std::string::npos) at = found + text.size();
    }
  }
}

// ---- the host

TEST(SettingsHost, PanelModeFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    bool panel;
  };
  // White space around the word and its case do not matter, but the word has to match as a whole:
  // "panel1" and "pane" are both refused.
  for (const Case& c :
       {Case{" Panel ", true}, Case{"PANEL", true}, Case{"\tpanel\n", true}, Case{"panel1", false},
        Case{"", false}, Case{std::nullopt, false}, Case{"pane", false}})
    EXPECT_EQ(settings_host::is_panel_mode(c.value), c.panel) << c.value.value_or("(unset)");
}

TEST(SettingsHost, WindowModeOpensActivatesAndRemembersItsFrame) {
  SettingsHostFixture f;
  f.open();
  ASSERT_EQ(f.requests(), 1u);
  // The reference is used only before the next request is made, as a longer list may move its
  // entries.
  const ui::WindowOptions& o = f.t.platform().window_requests().back();
  EXPECT_EQ(o.title, "Settings");
  EXPECT_FALSE(o.decorations);
  EXPECT_FALSE(o.minimizable);
  EXPECT_EQ(o.app_id, "app.korvik.desktop");
  EXPECT_EQ(o.min_size, settings_window::kMinimumSize);
  EXPECT_EQ(o.bounds, (ui::Bounds{{470, 200}, {980, 680}}));  // centred on the display
  ASSERT_TRUE(f.settings_window());
  EXPECT_TRUE(settings_host::is_settings_window(f.app(), f.settings_window()->id()));
  EXPECT_TRUE(f.settings_window()->is_focused(f.host().view().read(f.app()).focus_handle().id()));

  // Open again: the window comes to the front, switched to the section asked for.
  f.open();
  f.open(SettingsSection::Updates);
  // The window was asked for once, so the later calls reused it and only changed its section.
  EXPECT_EQ(f.requests(), 1u);
  EXPECT_EQ(f.host().view().read(f.app()).section(), SettingsSection::Updates);

  // The user closes it (maximised): the restored frame is remembered, the section kept.
  f.settings_window()->toggle_maximize();
  EXPECT_TRUE(f.settings_window()->request_close());
  f.t.run_until_idle();
  EXPECT_EQ(ui_state::load(),
            (ui_state::UiState{"updates", std::array<float, 4>{470, 200, 980, 680}}));
  f.close();  // only forgets the stale handle
  EXPECT_FALSE(f.host().window());

  // 500 x 300 is below the minimum of 820 x 540. The position is kept, the size is raised, and the
  // close below writes the raised size back.
  f.write_state(R"({"settingsFrame":[100,100,500,300]})");
  f.open();
  EXPECT_EQ(f.requests(), 2u);
  EXPECT_EQ(f.t.platform().window_requests().back().bounds, (ui::Bounds{{100, 100}, {820, 540}}));
  f.close();
  // Only the main window is left.
  EXPECT_EQ(f.app().windows().size(), 1u);
  EXPECT_EQ(ui_state::load().settings_frame, (std::array<float, 4>{100, 100, 820, 540}));
}

TEST(SettingsHost, ARefusedWindowMeansThePanelForTheRestOfTheRun) {
  SettingsHostFixture f;
  testing::TempFolder logs{"korvik-settings-log"};
  // The log is installed before the refusal, so that its message is written to this folder.
  ASSERT_TRUE(log::FileLog::install(logs.path()));
  // Only the next request is refused. A second try would succeed and show up in the request count,
  // so the count also proves that the panel mode was kept.
  f.t.platform().refuse_next_window("no display");
  f.open();
  EXPECT_TRUE(f.host().panel_mode());
  EXPECT_TRUE(f.host().panel_open());
  EXPECT_TRUE(f.mw->bounds_of("settings-panel"));
  f.close();
  f.open();
  EXPECT_EQ(f.requests(), 1u);  // no second try
  // The log has to be written out before the file is read.
  log::flush();
  std::ifstream in(logs.path() / "korvik.log");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(
      text.find("korvik: the Settings window did not open (no display); Settings opens as a panel"),
      std::string::npos);
  // The first and the last occurrence are the same, so the message was logged once and not again
  // at the second opening.
  EXPECT_EQ(text.find("did not open"), text.rfind("did not open"));
}

TEST(SettingsHost, PanelSyncsOnceAndItsCloseCommitsTheTypedNumber) {
  SettingsHostFixture f(true);
  // Signed out: showing the settings asks nothing of the account.
  f.open();
  f.open();  // already open: refocused
  EXPECT_EQ(f.core->count("account.identities.list"), 0u);
  // The panel is drawn inside the main window, so no window is requested.
  EXPECT_EQ(f.requests(), 0u);

  f.open(SettingsSection::Terminal);
  auto& view = f.host().view().get_unchecked();
  auto field =
      std::get<ui::Entity<TextField>>(view.row_control("terminalConfig.scrollback-limit")->control);
  // The number is typed but neither Enter nor a blur follows, so only the close can store it.
  field.update(f.app(), [](TextField& t, auto& cx) { t.set_text("70", cx); });
  f.t.run_until_idle();
  f.close();
  EXPECT_FALSE(f.host().panel_open());
  EXPECT_EQ(f.settings().scrollback_limit_mb, 70u);

  // Closing the main window with the panel open keeps a typed number too.
  f.open();
  // The field is the one from before the close: the host keeps its view, and the same field works
  // when the panel opens again.
  field.update(f.app(), [](TextField& t, auto& cx) { t.set_text("80", cx); });
  f.t.run_until_idle();
  // Here the settings are not closed first, so the close of the main window itself has to store
  // the number.
  EXPECT_TRUE(f.mw->window().request_close());
  EXPECT_EQ(f.settings().scrollback_limit_mb, 80u);
}

TEST(SettingsHost, QuitClosesEverySettingsWindowWithItsNumberAndFrame) {
  SettingsHostFixture f;
  f.open(SettingsSection::Terminal);
  auto& view = f.host().view().get_unchecked();
  auto field =
      std::get<ui::Entity<TextField>>(view.row_control("terminalConfig.scrollback-limit")->control);
  field.update(f.app(), [](TextField& t, auto& cx) { t.set_text("64", cx); });
  f.t.run_until_idle();
  // Two things have to be kept at this point: the number still being typed and the frame of the
  // window about to go.
  settings_host::close_all_windows(f.app());
  f.t.run_until_idle();
  EXPECT_EQ(f.app().windows().size(), 1u);
  EXPECT_EQ(f.settings().scrollback_limit_mb, 64u);
  // The section and the frame are stored together, as they are when the user closes the window.
  EXPECT_EQ(ui_state::load(),
            (ui_state::UiState{"terminal", std::array<float, 4>{470, 200, 980, 680}}));
}

TEST(SettingsWindowFrame, InitialFrameFromTheRememberedFrameAndTheDisplays) {
  // `main` is the frame of the main window, and `display` the index of the chosen display, or
  // nothing when the frame lies on none.
  struct Case {
    const char* name;
    std::optional<std::string> file;
    ui::Bounds main;
    ui::Bounds bounds;
    std::optional<int> display;
  };
  const ui::Bounds on_first{{100, 100}, {1200, 800}};
  const ui::Bounds on_second{{2100, 100}, {1200, 800}};
  // The centre of a remembered frame picks its display: 1510 + 410 = 1920 is the right edge of the
  // first and still counts as inside it. Without a usable frame the window is centred on the main
  // window's display, at (1920 - 980) / 2 = 470 and (1080 - 680) / 2 = 200, plus 1920 on the
  // second. Coordinates or sizes beyond what X11 can hold are ignored as if nothing were
  // remembered.
  const Case cases[] = {
      {"raised to the minimum",
       R"({"settingsFrame":[100,100,500,300]})",
       on_first,
       {{100, 100}, {820, 540}},
       0},
      {"centre on the right edge",
       R"({"settingsFrame":[1510,0,820,540]})",
       on_first,
       {{1510, 0}, {820, 540}},
       0},
      {"second display",
       R"({"settingsFrame":[2000,100,900,600]})",
       on_first,
       {{2000, 100}, {900, 600}},
       1},
      {"outside every display",
       R"({"settingsFrame":[9000,9000,900,600]})",
       on_first,
       {{9000, 9000}, {900, 600}},
       std::nullopt},
      {"no file, main on the second", std::nullopt, on_second, {{2390, 200}, {980, 680}}, 1},
      {"beyond X11's range",
       R"({"settingsFrame":[1e30,0,900,600]})",
       on_first,
       {{470, 200}, {980, 680}},
       0},
      {"huge size", R"({"settingsFrame":[0,0,900,40000]})", on_first, {{470, 200}, {980, 680}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsEnv env;
    // The rectangles are given by their edges, so the second display runs from 1920 to 3840.
    // Centring uses the full height of 1080, not the work area's 1040, which would give 180
    // instead of 200.
    os::set_monitors({{"one", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true, 96},
                      {"two", {1920, 0, 3840, 1080}, {1920, 0, 3840, 1040}, false, 96}});
    // The state is written before the frame is worked out, because initial_frame gets only the
    // main window's bounds and has to find the rest itself.
    if (c.file) env.write_state(*c.file);
    const settings_window::Frame frame = settings_window::initial_frame(c.main);
    EXPECT_EQ(frame.bounds, c.bounds);
    EXPECT_EQ(frame.display, c.display);
  }
}

}  // namespace
}  // namespace korvik
