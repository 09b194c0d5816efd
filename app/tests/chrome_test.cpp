// The main window's chrome drawn headless: the title bar's layout, caption areas,
// tooltips, history buttons and actions with its options menu; the surface tab strip's
// looks and events; the colour menu's rows and placement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/src/chrome/menus.h"
#include "app/src/chrome/tab_strip.h"
#include "app/src/chrome/title_bar.h"
#include "app/tests/chrome_fixture.h"
#include "model/i18n/messages.h"

namespace korvik {
namespace {

using chrome::TitleBarAction;
using chrome_test::Fixture;
using chrome_test::same_color;
using ui::CaptionArea;

// ---- title bar

struct TitleBarFixture : Fixture {
  // The render closure reads these members through this on every draw, so a test changes them and
  // then calls rerender(); until then the old frame stays.
  chrome::TitleBarInput input;
  Keymap keymap = Keymap::from_bindings({});
  // Actions are only recorded in the order they arrive, never carried out. A reported
  // ToggleNewMenu therefore opens nothing: the test sets input.new_menu_open itself, playing the
  // part of the bar's owner.
  std::vector<TitleBarAction> actions;
  TitleBarFixture() {
    input.title = "~/projects";
    // The closure keeps a pointer to this fixture, so the fixture must stay where it was built and
    // must outlive the window's last draw.
    open([this](ui::Window&, ui::App&) -> ui::AnyElement {
      return chrome::title_bar(
          input, keymap, [this](TitleBarAction a, ui::Window&, ui::App&) { actions.push_back(a); });
    });
  }
  // Asks the window's own hit-test callback, with p in window coordinates. An empty answer covers
  // both a button on the bar and a point outside the bar, so the position must tell the two apart.
  std::optional<CaptionArea> area_at(ui::Point p) {
    return w->platform_window().callbacks().caption_hit_test(p);
  }
};

TEST(TitleBar, LayoutAndCaptionAreas) {
  TitleBarFixture f;
  const ui::Bounds bar = f.bounds("titlebar");
  EXPECT_EQ(bar.size.height, 40);
  // The bar spans the whole 800 px window, and every x figure below is counted back from that 800.
  EXPECT_EQ(bar.size.width, 800);
  EXPECT_EQ(f.bounds("titlebar-sidebar").size, (ui::Size{20, 20}));
  EXPECT_EQ(f.bounds("titlebar-sidebar").left(), 8);
  EXPECT_EQ(f.bounds("titlebar-new-options").size, (ui::Size{12, 20}));
  EXPECT_EQ(f.bounds("titlebar-settings").size, (ui::Size{24, 24}));
  // Three 46 px caption buttons at the right end, minimize, maximize, close.
  const float y = 20;
  // Button centres counted from the right edge: close at 777, maximize at 731, minimize at 685.
  EXPECT_EQ(f.area_at({800 - 23, y}), CaptionArea::Close);
  EXPECT_EQ(f.area_at({800 - 46 - 23, y}), CaptionArea::Maximize);
  EXPECT_EQ(f.area_at({800 - 92 - 23, y}), CaptionArea::Minimize);
  // Three caption buttons take 3 × 46 = 138 px and a gap of 8 px follows, so the settings button
  // ends at 654.
  EXPECT_EQ(f.bounds("titlebar-settings").right(), 800 - 138 - 8);
  // The rest of the bar moves the window; its buttons block the move.
  EXPECT_EQ(f.area_at({400, 5}), CaptionArea::Drag);
  EXPECT_EQ(f.area_at(f.w->center_of("titlebar-back")), std::nullopt);
  EXPECT_EQ(f.area_at(f.w->center_of("titlebar-settings")), std::nullopt);
  // The same x was a drag area at y 5, but y 60 lies below the 40 px bar and belongs to the
  // content.
  EXPECT_EQ(f.area_at({400, 60}), std::nullopt);

  // A long title is cut while every button keeps its size.
  f.input.title = std::string(300, 'x');
  f.rerender();
  auto title = f.texts();
  // The checks in the loop run only for a text that was cut. This flag proves there was one, since
  // a title drawn whole would otherwise pass with nothing checked.
  bool cut = false;
  for (const auto& t : title)
    if (t.text.size() > 10 && t.text.ends_with("\xE2\x80\xA6")) {
      cut = true;
      EXPECT_TRUE(t.bold);
      EXPECT_TRUE(same_color(t.color, theme::text_strong()));
      EXPECT_LE(t.bounds.right(), f.bounds("titlebar-settings").left());
    }
  EXPECT_TRUE(cut);
  EXPECT_EQ(f.bounds("titlebar-settings").size, (ui::Size{24, 24}));
  EXPECT_EQ(f.area_at({800 - 23, y}), CaptionArea::Close);
}

TEST(TitleBar, CaptionFiguresFollowTheWindowAndHover) {
  TitleBarFixture f;
  // Looks in the middle caption button's rectangle, x 708 to 754 over the full bar height, and
  // returns the drawing of the one icon there. With no icon it returns null, so the caller's
  // ASSERT stops the test instead of an index into an empty list.
  auto middle = [&] {
    auto icons = f.icons_in({{800 - 92, 0}, {46, 40}});
    EXPECT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons.empty() ? 0 : icons[0].first.bounds.size.width, 10);
    return icons.empty() ? nullptr : icons[0].first.svg;
  };
  const auto maximize = middle();
  ASSERT_NE(maximize, nullptr);
  // The bar learns this from its input and not from the window, so no real maximizing is needed.
  f.input.maximized = true;
  f.rerender();
  const auto restore = middle();
  ASSERT_NE(restore, nullptr);
  // Only a difference is required; which drawing stands for which state is not checked.
  EXPECT_NE(restore, maximize);
  // The close button's hover: danger at alpha 0.9 behind a text_strong figure.
  auto close = f.icons_in({{800 - 46, 0}, {46, 40}});
  ASSERT_EQ(close.size(), 1u);
  EXPECT_TRUE(same_color(close[0].first.color, theme::text()));
  // x 790, y 10 is inside the close button but near its corner, so the hover has to answer for the
  // whole button and not just for the figure in its middle.
  f.w->simulate_mouse_move({800 - 10, 10});
  f.t.run_until_idle();
  // The earlier list describes the frame drawn before the pointer moved, so the icons are read
  // again.
  close = f.icons_in({{800 - 46, 0}, {46, 40}});
  ASSERT_EQ(close.size(), 1u);
  EXPECT_TRUE(same_color(close[0].first.color, theme::text_strong()));
  auto fill = f.fill_at({800 - 10, 10});
  ASSERT_TRUE(fill);
  EXPECT_TRUE(same_color(fill->background, theme::danger().with_alpha(0.9f)));
  // The other caption buttons hover with surface_raised and keep the glyph colour.
  f.w->simulate_mouse_move({800 - 46 - 10, 10});
  f.t.run_until_idle();
  fill = f.fill_at({800 - 46 - 10, 10});
  ASSERT_TRUE(fill);
  EXPECT_TRUE(same_color(fill->background, theme::surface_raised()));
  EXPECT_TRUE(same_color(f.icons_in({{800 - 92, 0}, {46, 40}})[0].first.color, theme::text()));
}

TEST(TitleBar, TooltipsCarryTheBoundShortcut) {
  struct Case {
    bool english;
    // A command missing from the bindings keeps its default shortcut, nullopt takes the shortcut
    // away, and a string replaces it.
    KeyBindings bindings;
    const char* want;
  };
  // The rows cover the default shortcut in both languages, then an unbound command, whose tooltip
  // loses the parentheses along with the shortcut, then a rebound one, where "ctrl+shift+y" is
  // shown as Ctrl+Shift+Y.
  const Case cases[] = {
      {true, {}, "New Workspace (Ctrl+Shift+N)"},
      {false, {}, "Phi\xC3\xAAn m\xE1\xBB\x9Bi (Ctrl+Shift+N)"},
      {true, {{"newTab", std::nullopt}}, "New Workspace"},
      {true, {{"newTab", "ctrl+shift+y"}}, "New Workspace (Ctrl+Shift+Y)"},
  };
  for (const auto& c : cases) {
    // A new window for each case, so no tooltip left over from the previous one can satisfy the
    // check.
    TitleBarFixture f;
    f.input.english = c.english;
    f.keymap = Keymap::from_bindings(c.bindings);
    // The constructor has already drawn once with the default input and keymap; without this
    // redraw the tooltip would carry those.
    f.rerender();
    f.hover_until_tooltip("titlebar-new");
    EXPECT_TRUE(f.shows(c.want)) << c.want;
  }
  TitleBarFixture f;
  f.hover_until_tooltip("titlebar-settings");
  EXPECT_TRUE(f.shows("Settings"));
  // Hovering anywhere on the button, not only its icon, brightens the icon.
  const ui::Bounds b = f.bounds("titlebar-settings");
  // One pixel in from the corner of a 24 px button whose icon is 14 px, so the pointer is on the
  // button and off the icon.
  f.w->simulate_mouse_move({b.left() + 1, b.top() + 1});
  f.t.run_until_idle();
  auto icons = f.icons_in(b);
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].first.bounds.size, (ui::Size{14, 14}));
  EXPECT_TRUE(same_color(icons[0].first.color, theme::text_strong()));
}

TEST(TitleBar, HistoryButtonsDimWithoutASteps) {
  struct Case {
    bool back, forward;
  };
  // Neither step, only back, only forward: together they show that each flag dims its own button
  // and leaves the other alone.
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    TitleBarFixture f;
    f.input.can_go_back = c.back;
    f.input.can_go_forward = c.forward;
    f.rerender();
    auto back = f.icons_in(f.bounds("titlebar-back"));
    auto forward = f.icons_in(f.bounds("titlebar-forward"));
    ASSERT_EQ(back.size(), 1u);
    ASSERT_EQ(forward.size(), 1u);
    // The second half of the pair is the opacity the icon is drawn with, 1 for a possible step and
    // 0.4 without one.
    EXPECT_FLOAT_EQ(back[0].second, c.back ? 1.f : 0.4f);
    EXPECT_FLOAT_EQ(forward[0].second, c.forward ? 1.f : 0.4f);
    // A dimmed button still takes its click.
    f.w->click("titlebar-back");
    f.w->click("titlebar-forward");
    // Both actions arrive in all three cases, so whoever receives them must cope with a step that
    // does not exist.
    EXPECT_EQ(f.actions, (std::vector{TitleBarAction::FocusBack, TitleBarAction::FocusForward}));
  }
}

TEST(TitleBar, ClicksAndTheOptionsMenu) {
  TitleBarFixture f;
  for (const char* id : {"titlebar-sidebar", "titlebar-new", "titlebar-settings"}) f.w->click(id);
  EXPECT_EQ(f.actions, (std::vector{TitleBarAction::ToggleSidebar, TitleBarAction::NewWorkspace,
                                    TitleBarAction::ToggleSettings}));
  // Cleared before each click so that the exact comparison after it speaks for that click alone.
  f.actions.clear();
  f.w->click("titlebar-new-options");
  EXPECT_EQ(f.actions, std::vector{TitleBarAction::ToggleNewMenu});
  // new_menu_open is still false, and the click alone must not bring up the list.
  EXPECT_FALSE(f.w->bounds_of("menu-list"));

  // Open: the menu sits 4 px below the split button's bottom-left corner.
  f.input.new_menu_open = true;
  f.rerender();
  const ui::Bounds list = f.bounds("menu-list");
  const ui::Bounds new_button = f.bounds("titlebar-new");
  EXPECT_EQ(list.left(), new_button.left());
  EXPECT_EQ(list.top(), new_button.bottom() + 4);
  // The fixture's keymap has no overrides, so the rows show the default shortcuts.
  EXPECT_TRUE(f.shows("Ctrl+Shift+N"));
  EXPECT_TRUE(f.shows("Ctrl+Shift+T"));
  // A press on the chevron only closes the menu: the click does not reopen it.
  f.actions.clear();
  // The press outside the list closes the menu and the click that completes it must be swallowed.
  // A ToggleNewMenu after the close would make the owner open the menu again.
  f.w->click("titlebar-new-options");
  EXPECT_EQ(f.actions, std::vector{TitleBarAction::CloseNewMenu});
  // Nobody applies the recorded close, so new_menu_open stays true and the list is still there for
  // the next clicks.
  f.actions.clear();
  f.w->click("menu-item-1");
  // The row's own action comes first and the close after it; the comparison fixes that order.
  EXPECT_EQ(f.actions, (std::vector{TitleBarAction::MenuNewSurface, TitleBarAction::CloseNewMenu}));
  f.actions.clear();
  f.w->simulate_click({600, 200});
  EXPECT_EQ(f.actions, std::vector{TitleBarAction::CloseNewMenu});
  // The menu above the drag bar keeps the bar from moving the window under it.
  EXPECT_EQ(f.area_at({list.left() + 5, list.top() + 2}), std::nullopt);
}

// Every menu label whole beside its shortcut, in both languages: the list grows past its
// 220 px to fit them.
TEST(TitleBar, OptionsMenuFitsItsLabelsInBothLanguages) {
  for (const bool english : {true, false}) {
    // Names the language in any failure, as the checks below are the same for both passes.
    SCOPED_TRACE(english);
    TitleBarFixture f;
    f.input.english = english;
    f.input.new_menu_open = true;
    f.rerender();
    const ui::Bounds list = f.bounds("menu-list");
    EXPECT_GE(list.size.width, 222);
    for (auto id : {i18n::MessageId::NewWorkspace, i18n::MessageId::NewTerminalTab}) {
      // Looked up by its complete message text, so a label that was shortened is not found and the
      // ASSERT fails.
      const auto label = f.text(std::string(i18n::text(english, id)));
      ASSERT_TRUE(label) << i18n::text(english, id);
      EXPECT_LE(label->bounds.right(), list.right());
    }
    // Sweeps every text in the window, the shortcuts and the bar's title included, for the mark
    // that ends a cut text.
    for (const auto& t : f.texts()) EXPECT_FALSE(t.text.ends_with("\xE2\x80\xA6")) << t.text;
  }
}

// The tooltip would cover the menu its button has just opened.
TEST(TitleBar, NoTooltipWhileTheOptionsMenuIsOpen) {
  TitleBarFixture f;
  f.hover_until_tooltip("titlebar-new-options");
  // The tooltip has to be seen once first; otherwise its absence further down would prove nothing.
  ASSERT_TRUE(f.shows("New workspace options"));
  f.w->click("titlebar-new-options");
  EXPECT_EQ(f.actions, std::vector{TitleBarAction::ToggleNewMenu});
  f.input.new_menu_open = true;
  f.rerender();
  // The same 600 ms bring the tooltip back at the end of this test, so here it is the open menu
  // that holds it off and not too short a wait.
  f.t.advance_clock(std::chrono::milliseconds(600));
  f.t.run_until_idle();
  EXPECT_TRUE(f.w->bounds_of("menu-list"));
  EXPECT_FALSE(f.shows("New workspace options"));
  // Closed under the resting pointer: the tooltip waits its delay again.
  f.input.new_menu_open = false;
  f.rerender();
  // No time has passed since the menu closed, so the tooltip must not appear at once although the
  // pointer has been resting there all along.
  EXPECT_FALSE(f.shows("New workspace options"));
  f.t.advance_clock(std::chrono::milliseconds(600));
  f.t.run_until_idle();
  EXPECT_TRUE(f.shows("New workspace options"));
}

TEST(TitleBar, SettingsWindowBar) {
  Fixture f;
  f.open([](ui::Window&, ui::App&) -> ui::AnyElement {
    return titlebar::dialog_titlebar(std::string(200, 'y'));
  });
  auto& cb = f.w->platform_window().callbacks();
  EXPECT_EQ(cb.caption_hit_test({800 - 23, 20}), CaptionArea::Close);
  // x 750 would be the maximize button on the main bar. This bar has a close button only, from 754
  // to 800, so the point drags the window.
  EXPECT_EQ(cb.caption_hit_test({800 - 50, 20}), CaptionArea::Drag);
  EXPECT_EQ(cb.caption_hit_test({10, 20}), CaptionArea::Drag);
  bool cut = false;
  // The right edge may reach 800 - 46 + 0.3 × 13 = 757.9 at most. If no text was cut, the flag
  // stays false and the test fails.
  for (const auto& t : f.texts())
    if (t.text.ends_with("\xE2\x80\xA6"))  // ink bounds reach 0.3 em past the glyphs
      cut = t.bounds.right() <= 800 - 46 + 0.3f * 13;
  EXPECT_TRUE(cut);
}

// ---- surface tab strip

struct StripFixture : Fixture {
  tab_bar::TabStripInput input;
  std::vector<tab_bar::TabStripEvent> events;
  StripFixture() {
    // The slot number becomes part of the element ids, as in tab-strip-7 and tab-bar-7-right,
    // while tabs are named by their pane.
    input.slot = SlotId{7};
    input.tabs = {{PaneId{1}, "one"}, {PaneId{2}, "two"}, {PaneId{3}, "three"}};
    // An index into tabs and not a pane number: 1 selects pane 2, drawn as tab-2.
    input.active = 1;
    input.focused_slot = true;
  }
  // Kept out of the constructor so that a test can set the input and the window size before the
  // first draw.
  void show(ui::Size size = {800, 300}) {
    open(
        [this](ui::Window&, ui::App& app) -> ui::AnyElement {
          // Settings are read again on each draw, so a changed setting shows after a rerender.
          return tab_bar::tab_strip(input, SettingsService::global(app),
                                    [this](const tab_bar::TabStripEvent& e, ui::Window&, ui::App&) {
                                      events.push_back(e);
                                    });
        },
        size);
  }
};

TEST(TabStrip, LooksOfTheVisibleTab) {
  struct Case {
    bool focused_slot;
    ui::Hsla fill, title, underline;
    bool bold;
  };
  // The same visible tab twice: in the slot that has the focus, then in one that does not, where
  // it must still stand out but without the accent.
  const Case cases[] = {
      {true, theme::accent_tint(), theme::text_bright(), theme::accent(), true},
      {false, theme::surface_raised(), theme::text(), theme::text_faint(), false},
  };
  for (const auto& c : cases) {
    StripFixture f;
    f.input.focused_slot = c.focused_slot;
    f.show();
    const ui::Bounds strip = f.bounds("tab-strip-7");
    EXPECT_EQ(strip.size.height, 29);  // 30 px less the bottom border
    const ui::Bounds tab = f.bounds("tab-2");
    // Three pixels in from the corner misses both the title and the underline, leaving the tab's
    // own fill.
    auto fill = f.fill_at({tab.left() + 3, tab.top() + 3});
    ASSERT_TRUE(fill);
    EXPECT_TRUE(same_color(fill->background, c.fill));
    auto line = f.fill_at({tab.center().x, tab.bottom() - 1});
    ASSERT_TRUE(line);
    // Height 2 and the full tab width prove that the quad found is the underline and not the fill
    // behind it.
    EXPECT_EQ(line->bounds.size.height, 2);
    EXPECT_EQ(line->bounds.size.width, tab.size.width);
    EXPECT_TRUE(same_color(line->background, c.underline));
    auto title = f.text("two");
    ASSERT_TRUE(title);
    EXPECT_TRUE(same_color(title->color, c.title));
    EXPECT_EQ(title->bold, c.bold);
    EXPECT_EQ(title->size, 11);
    // A hidden tab: no fill, no underline, muted title; it fills with row_hover on hover.
    const ui::Bounds other = f.bounds("tab-1");
    auto under = f.fill_at({other.center().x, other.bottom() - 1});
    // Nothing at all may be drawn here, or some background of the strip; either will do as long as
    // it does not have the underline's colour.
    EXPECT_TRUE(!under || !same_color(under->background, c.underline));
    EXPECT_TRUE(same_color(f.text("one")->color, theme::text_muted()));
    f.w->simulate_mouse_move({other.left() + 3, other.top() + 3});
    f.t.run_until_idle();
    fill = f.fill_at({other.left() + 3, other.top() + 3});
    ASSERT_TRUE(fill);
    EXPECT_TRUE(same_color(fill->background, theme::row_hover()));
  }
}

TEST(TabStrip, ClicksReportTheirPaneOrSlot) {
  using Kind = tab_bar::TabStripEvent::Kind;
  StripFixture f;
  f.show();
  f.w->click("tab-1");
  f.w->click("tab-close-3");  // closes without focusing first
  f.w->click("tab-bar-7-terminal");
  f.w->click("tab-bar-7-right");
  f.w->click("tab-bar-7-down");
  const std::vector<tab_bar::TabStripEvent> want = {
      {Kind::FocusPane, PaneId{1}, SlotId{7}}, {Kind::ClosePane, PaneId{3}, SlotId{7}},
      {Kind::NewSurface, PaneId{}, SlotId{7}}, {Kind::SplitRight, PaneId{}, SlotId{7}},
      {Kind::SplitDown, PaneId{}, SlotId{7}},
  };
  // Exactly five events in click order. The close button sits on its tab, so a click that leaked
  // through would add a FocusPane for pane 3. The strip's own buttons concern no pane and report
  // an empty PaneId with their slot.
  EXPECT_EQ(f.events, want);
  f.hover_until_tooltip("tab-close-2");
  EXPECT_TRUE(f.shows("Close Tab"));
  f.hover_until_tooltip("tab-bar-7-down");
  EXPECT_TRUE(f.shows("Split down"));
}

TEST(TabStrip, WidthsTitlesAndOverflow) {
  StripFixture f;
  // The two extremes: an empty title that must still give a usable tab, and one far too long to be
  // shown whole.
  f.input.tabs = {{PaneId{1}, ""}, {PaneId{2}, std::string(80, 'w')}};
  f.input.active = 0;
  f.show();
  EXPECT_EQ(f.bounds("tab-1").size.width, 62);  // never narrower
  EXPECT_EQ(f.bounds("tab-close-2").size, (ui::Size{16, 16}));
  bool cut = false;
  for (const auto& t : f.texts())
    if (t.text.starts_with("www") && t.text.ends_with("\xE2\x80\xA6"))
      cut = t.bounds.right() <= f.bounds("tab-close-2").left();
  EXPECT_TRUE(cut);
  // No close buttons with the setting, and the title size follows its setting.
  settings_service::set_setting(f.app(), SettingId::HideTabCloseButton,
                                settings::bool_value(SettingId::HideTabCloseButton, true));
  settings_service::set_setting(f.app(), SettingId::SurfaceTabBarFontSize,
                                settings::number_value(SettingId::SurfaceTabBarFontSize, 13.5f));
  f.rerender();
  EXPECT_FALSE(f.w->bounds_of("tab-close-2"));
  auto title = f.texts();
  // 13.5 differs from the 11 drawn without the setting and is exact in a float, so plain equality
  // works.
  bool sized = false;
  for (const auto& t : title)
    if (t.text.starts_with("www")) sized = t.size == 13.5f;
  EXPECT_TRUE(sized);
  // Many tabs scroll inside the row; the buttons stay at the right end.
  StripFixture many;
  // Panes 4 to 39 join the three from the constructor. At no less than 62 px each, 39 tabs need
  // over 2400 px of an 800 px window.
  for (uint64_t i = 4; i < 40; ++i) many.input.tabs.push_back({PaneId{i}, "tab"});
  many.show();
  EXPECT_EQ(many.bounds("tab-bar-7-down").right(), 800 - 6);
  EXPECT_LE(many.bounds("tab-strip-7").right(), many.bounds("tab-bar-7-terminal").left());
  // Both have the title "tab". Equal widths show that the last tabs run out of view and are not
  // squeezed to fit.
  EXPECT_EQ(many.bounds("tab-39").size.width, many.bounds("tab-5").size.width);
}

TEST(TabStrip, ANarrowPaneCutsTheTitleBeforeTheButtons) {
  for (const float width : {150.f, 200.f, 260.f, 340.f}) {
    StripFixture f;
    f.input.tabs = {{PaneId{1}, std::string(60, 'w')}};
    f.input.active = 0;
    f.show({width, 60});
    // Kept beside the test program, to look at.
    (void)f.w->save_png((std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                         ("tab_strip_narrow_" + std::to_string(static_cast<int>(width)) + ".png"))
                            .string());
    // The first of the strip's buttons; its left edge is the border that neither the tab nor its
    // title may cross.
    const ui::Bounds buttons = f.bounds("tab-bar-7-terminal");
    EXPECT_EQ(f.bounds("tab-bar-7-down").right(), width - 6) << width;
    EXPECT_LE(f.bounds("tab-1").right(), buttons.left()) << width;
    EXPECT_LE(f.bounds("tab-close-1").right(), buttons.left()) << width;
    bool cut = false;
    // The title's ink may pass the close button's left edge by 0.3 × 11 = 3.3 px, as ink bounds
    // are a little wider than the glyphs.
    for (const auto& t : f.texts())
      if (t.text.starts_with("w") && t.text.ends_with("\xE2\x80\xA6"))
        cut = t.bounds.right() <= f.bounds("tab-close-1").left() + 0.3f * 11;
    EXPECT_TRUE(cut) << width;
    // The pixels: neither the tab's fill nor its title's letters reach the buttons' area.
    const ui::Image& frame = f.window().frame();
    const ui::Bounds tab = f.bounds("tab-1");
    // Sampled from the drawn frame, so the comparison uses the fill as blended with what lies
    // behind it. Layout positions serve as pixel positions here, which needs a scale of 1.
    const ui::Rgba fill = frame.pixel(static_cast<int>(tab.left()) + 3, 3);
    // The strip's slot has the focus and this is its visible tab, so its title is drawn in
    // text_bright.
    const ui::Rgba ink = theme::text_bright().to_rgba();
    auto near = [](ui::Rgba p, ui::Rgba q, float tol) {
      return std::abs(p.r - q.r) <= tol && std::abs(p.g - q.g) <= tol && std::abs(p.b - q.b) <= tol;
    };
    int fill_pixels = 0, ink_pixels = 0;
    for (int y = 1; y < 27; ++y)
      for (int x = static_cast<int>(buttons.left()); x < static_cast<int>(width); ++x) {
        // The flat fill is matched to within one colour level, while the ink gets 40 levels
        // because the edges of letters are blended with their background.
        fill_pixels += near(frame.pixel(x, y), fill, 1.f / 255);
        ink_pixels += near(frame.pixel(x, y), ink, 40.f / 255);
      }
    EXPECT_EQ(fill_pixels, 0) << width;
    EXPECT_EQ(ink_pixels, 0) << width;
  }
}

// ---- colour menu

TEST(ColorMenu, RowsForTheWorkspaceColour) {
  Fixture f;
  // Turns each row into one string, with "*" after a checked label and "-" after a disabled one,
  // so a single comparison covers label and state.
  auto labels = [&](std::optional<std::string> current) {
    chrome::ColorMenuInput in{std::move(current), {0, 0}, {800, 600}, true};
    std::vector<std::string> out;
    for (auto& item : chrome::color_menu_items(in, f.settings(), {}))
      out.push_back(item.label + (item.checked ? "*" : "") + (item.disabled ? "-" : ""));
    return out;
  };
  auto plain = labels(std::nullopt);
  // One disabled heading and 16 colours. With a colour set, "Clear Color" is put in at index 1,
  // which makes 18 and moves every colour down by one.
  ASSERT_EQ(plain.size(), 17u);
  EXPECT_EQ(plain[0], "Workspace Color-");
  EXPECT_EQ(plain[1], "Red");
  EXPECT_EQ(plain[16], "Charcoal");
  auto teal = labels("Teal");
  ASSERT_EQ(teal.size(), 18u);
  EXPECT_EQ(teal[1], "Clear Color");
  EXPECT_EQ(std::count(teal.begin(), teal.end(), "Teal*"), 1);
  auto gone = labels("Mauve");  // no longer in the palette
  // A name the palette lacks still counts as a set colour: it can be cleared, but no row is
  // checked for it.
  EXPECT_EQ(gone[1], "Clear Color");
  for (const auto& l : gone) EXPECT_FALSE(l.ends_with("*")) << l;

  // Choosing reports the colour name, or none for "Clear Color".
  std::vector<std::optional<std::string>> chosen;
  chrome::ColorMenuInput in{std::string("Teal"), {0, 0}, {800, 600}, false};
  auto items = chrome::color_menu_items(
      in, f.settings(),
      [&](std::optional<std::string> c, ui::Window&, ui::App&) { chosen.push_back(c); });
  // Index 2 and not 1, because the set colour puts "Clear Color" before it.
  EXPECT_EQ(items[2].label, "\xC4\x90\xE1\xBB\x8F");  // Vietnamese "Red"
  ASSERT_TRUE(items[2].swatch);
  // The rows needed no window to be built, but running their actions takes a window and an app.
  f.open([](ui::Window&, ui::App&) -> ui::AnyElement { return ui::div(); });
  items[1].action(f.window(), f.app());
  items[2].action(f.window(), f.app());
  // The name reported is "Red" although the row was labelled in Vietnamese, so the value handed on
  // does not depend on the language.
  EXPECT_EQ(chosen, (std::vector<std::optional<std::string>>{std::nullopt, "Red"}));
}

TEST(ColorMenu, PlacementKeepsInsideTheWindow) {
  struct Case {
    std::size_t rows;
    ui::Size viewport;
    ui::Point press;
    ui::Point want;
    float max_height;
  };
  // Comparisons with NaN are false, so a careless clamp would let it through to the position;
  // EXPECT_NEAR fails on a NaN result.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A list is 28.2 px per row plus 10, so 18 rows take 517.6 and a press at y 650 moves up to 700
  // - 8 - 517.6 = 174.4. At the right edge x stops at 400 - 230 = 170, and near the top left both
  // stop at 8. The height limit is the window less 16, but at least one row: a 40 px window leaves
  // 24 and gets 28.2. A press at NaN lands in the bottom right corner.
  const Case cases[] = {
      {18, {1000, 700}, {300, 650}, {300, 700 - 8 - (28.2f * 18 + 10)}, 684},
      {18, {400, 700}, {250, 20}, {170, 20}, 684},
      {17, {800, 600}, {3, 3}, {8, 8}, 584},
      {17, {800, 300}, {100, 100}, {100, 8}, 284},
      {2, {800, 40}, {100, 10}, {100, 8}, 28.2f},
      {2, {800, 600}, {nan, nan}, {800 - 230, 600 - 8 - (28.2f * 2 + 10)}, 584},
  };
  for (const auto& c : cases) {
    auto at = chrome::color_menu_placement(c.rows, c.viewport, c.press);
    // The row height has no exact float value, hence the tolerance.
    EXPECT_NEAR(at.position.x, c.want.x, 0.01) << c.rows << " " << c.viewport.height;
    EXPECT_NEAR(at.position.y, c.want.y, 0.01) << c.rows << " " << c.viewport.height;
    EXPECT_NEAR(at.max_height, c.max_height, 0.01);
  }
  // Drawn: 18 rows after a press at (300, 650) in a 700 px high window.
  Fixture f;
  f.open(
      [&](ui::Window& w, ui::App& app) -> ui::AnyElement {
        chrome::ColorMenuInput in{std::string("Teal"), {300, 650}, w.viewport_size(), true};
        return chrome::color_menu(in, SettingsService::global(app), {}, [](auto&, auto&) {});
      },
      {1000, 700});
  const ui::Bounds list = f.bounds("menu-list");
  EXPECT_EQ(list.left(), 300);
  EXPECT_NEAR(list.top(), 174.4, 0.01);
  // The list should end at 174.4 + 517.6 = 692. Reaching that shows that the rows are really drawn
  // at the height the placement reckons with; shorter rows would leave the list ending higher.
  EXPECT_GE(list.bottom(), 700 - 8 - 1);
}

}  // namespace
}  // namespace korvik
