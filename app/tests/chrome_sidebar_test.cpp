// The sidebar drawn headless: its frame and text sizes, machine rows and their buttons,
// workspace cards in both indicator styles with their path budgets, the Mac picker and
// the add-machine button, the expired-session notice, the help menu and the update pill.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/src/chrome/sidebar.h"
#include "app/tests/chrome_fixture.h"
#include "model/i18n/messages.h"
#include "model/settings/workspace_colors.h"
#include "model/theme/theme_store.h"

namespace korvik {
namespace {

using chrome_test::Fixture;
using chrome_test::same_color;
using Kind = SidebarAction::Kind;

// The local machine's row. Its id "pc" is also the fixture's local_machine, and cards are placed
// under it by that same id.
MachineRow this_pc() {
  MachineRow r;
  r.machine_id = "pc";
  r.name = "Desk";
  r.badge = "this PC";
  r.not_mac = true;
  r.online = r.openable = true;
  return r;
}
// Builds a Mac's row from its id, so "m1" is named "Mac m1". online and offline are always set as
// opposites, and an offline Mac also gets the detail line that is drawn under its name.
MachineRow mac(std::string id, MachineAccess access, bool online = true) {
  MachineRow r;
  r.machine_id = id;
  r.name = "Mac " + id;
  r.access = std::move(access);
  r.online = online;
  r.offline = !online;
  r.openable = access.kind == MachineAccess::Kind::Linked;
  if (!online) r.detail = "offline \xC2\xB7 last seen 05:13";
  return r;
}
// The tab number is given apart from the card's position. The tests count tabs from 1 while
// element ids count cards from 0, so "sidebar-session-1" usually belongs to tab 2.
WorkspaceCard card(std::string machine, std::string title, uint64_t tab, bool active = false) {
  WorkspaceCard c;
  c.machine = std::move(machine);
  c.title = std::move(title);
  c.tab = TabId{tab};
  c.active = active;
  return c;
}

// Draws the sidebar from input and records every action it reports. Nothing applies those actions:
// a click on the help button leaves the menu closed until the test sets help_menu_open itself and
// calls rerender(). That lets a test check the request and the resulting look separately.
struct SidebarFixture : Fixture {
  SidebarInput input;
  Keymap keymap = Keymap::from_bindings({});
  std::vector<SidebarAction> actions;
  SidebarFixture() {
    input.local_machine = "pc";
    input.machines = {this_pc()};
  }
  // The closure reads input and keymap through this on each render, so a test changes those fields
  // and rerenders rather than opening the window again. The default height of 700 is what the
  // frame test expects of the sidebar.
  void show(ui::Size size = {800, 700}) {
    open(
        [this](ui::Window&, ui::App& app) -> ui::AnyElement {
          return ui::div().flex().flex_row().size_full().child(sidebar_render(
              input, SettingsService::global(app), keymap,
              [this](const SidebarAction& a, ui::Window&, ui::App&) { actions.push_back(a); }));
        },
        size);
  }
  // The kinds alone, in the order reported, so that one comparison covers both which actions came
  // and that no further one did.
  std::vector<Kind> kinds() {
    std::vector<Kind> out;
    for (const auto& a : actions) out.push_back(a.kind);
    return out;
  }
  // Lets the change settle before returning, but does not ask for a redraw: tests either call it
  // before show() or follow it with rerender().
  void set(SettingId id, std::optional<codec::Json> value) {
    settings_service::set_setting(app(), id, value);
    t.run_until_idle();
  }
};

// All sizes scale from the one setting: title 1.12, caption 0.84 and secondary text 0.88 times the
// body. At 12.5 that gives 14, 10.5 and 11; at 20 it gives 22.4, 16.8 and 17.6.
TEST(Sidebar, FrameAndTextSizesFollowTheSetting) {
  struct Case {
    float setting, title, caption, body, secondary;
  };
  for (const Case c : {Case{12.5f, 14, 10.5f, 12.5f, 11}, Case{20, 22.4f, 16.8f, 20, 17.6f}}) {
    SidebarFixture f;
    f.set(SettingId::SidebarFontSize,
          settings::number_value(SettingId::SidebarFontSize, c.setting));
    f.show();
    const ui::Bounds side = f.bounds("sidebar");
    EXPECT_EQ(side.size.width, 290);
    EXPECT_EQ(side.size.height, 700);
    EXPECT_NEAR(f.text("Korvik")->size, c.title, 0.001);
    EXPECT_NEAR(f.text("YOUR MACHINES")->size, c.caption, 0.001);
    EXPECT_NEAR(f.text("Desk")->size, c.body, 0.001);
    EXPECT_NEAR(f.text("\xC2\xB7 this PC")->size, c.secondary, 0.001);
    EXPECT_EQ(f.text("v1.7.3")->size, 11);  // the footer keeps its size
    // Only this PC and no workspace: header, caption, one row and the footer.
    EXPECT_TRUE(f.w->bounds_of("sidebar-machine-0"));
    EXPECT_FALSE(f.w->bounds_of("sidebar-machine-1"));
    EXPECT_EQ(f.bounds("sidebar-footer").bottom(), 700);
    // The budget shrinks as the text grows. The expected values agree with 250 px divided by 0.52
    // of the secondary size: 250 / 5.72 gives 43 and 250 / 9.152 gives 27, both rounded down.
    EXPECT_NEAR(sidebar::path_budget(f.settings()), c.setting == 20 ? 27 : 43, 0);
  }
}

TEST(Sidebar, TheLogoIsDrawnInItsOwnColours) {
  SidebarFixture f;
  f.show();
  // The header's logo, and no other icon, keeps its colours; its pixels are blue.
  const auto logo = f.icons_in({{0, 0}, {40, 40}});
  // icons_in() picks icons by their centre, so exactly one icon may be centred in the top left 40
  // x 40 square.
  ASSERT_EQ(logo.size(), 1u);
  EXPECT_TRUE(logo[0].first.own_colors);
  EXPECT_EQ(logo[0].first.bounds.size, (ui::Size{18, 18}));
  int own = 0;
  // Adds up the flags over the whole sidebar; a sum of 1 means that the logo found above is the
  // sole icon with its own colours.
  for (const auto& [icon, opacity] : f.icons_in(f.bounds("sidebar"))) own += icon.own_colors;
  EXPECT_EQ(own, 1);
  const ui::Bounds b = logo[0].first.bounds;
  // Reads the drawn frame instead of the scene, which shows that the colours survive painting. For
  // the 18 px logo the sample lies 2.7 px from its left edge and halfway down.
  const ui::Rgba p = f.window().frame().pixel(static_cast<int>(b.left() + 0.15f * b.size.width),
                                              static_cast<int>(b.top() + 0.5f * b.size.height));
  EXPECT_GT(p.b, 0.4f);
  EXPECT_LT(p.r, 0.4f);
}

TEST(Sidebar, MachineRowsAndTheirActions) {
  SidebarFixture f;
  // One row for each state: requestable, linked, pending with a padded six-character code, pending
  // with a four-character code, and offline. The order matters because the button ids below are
  // row indexes.
  f.input.machines = {this_pc(),
                      mac("m1", {MachineAccess::Kind::Requestable, ""}),
                      mac("m2", {MachineAccess::Kind::Linked, ""}),
                      mac("m3", {MachineAccess::Kind::Pending, " ABC123 "}),
                      mac("m4", {MachineAccess::Kind::Pending, "ABCD"}),
                      mac("m5", {}, false)};
  f.show();
  // Button ids count machine rows: the Mac in the third row has ("sidebar-open", 2).
  EXPECT_TRUE(f.w->bounds_of("sidebar-request-access-1"));
  EXPECT_TRUE(f.w->bounds_of("sidebar-open-2"));
  EXPECT_FALSE(f.w->bounds_of("sidebar-open-1"));
  auto open = f.text("Open");
  ASSERT_TRUE(open);
  EXPECT_TRUE(same_color(open->color, theme::sidebar_accent()));
  EXPECT_EQ(open->size, 11);
  // The spaces around the code are dropped and its six characters are split in threes. The
  // four-character code below stays in one piece.
  EXPECT_TRUE(f.shows("ABC 123"));
  EXPECT_TRUE(f.shows("ABCD"));
  f.w->click("sidebar-request-access-1");
  f.w->click("sidebar-open-2");
  ASSERT_EQ(f.actions.size(), 2u);
  EXPECT_EQ(f.actions[0].kind, Kind::RequestAccess);
  EXPECT_EQ(f.actions[0].machine_id, "m1");
  EXPECT_EQ(f.actions[0].name, "Mac m1");
  EXPECT_EQ(f.actions[1].kind, Kind::OpenMac);
  EXPECT_EQ(f.actions[1].machine_id, "m2");
  // The offline Mac is dimmed with its second line; its dot is muted, this PC's green.
  auto offline = f.text("offline \xC2\xB7 last seen 05:13");
  ASSERT_TRUE(offline);
  EXPECT_FLOAT_EQ(offline->opacity, 0.5f);
  // The name is dimmed together with the detail line. "Mac m1" is online but not linked and stays
  // at full opacity, so dimming follows the connection and not the access.
  EXPECT_FLOAT_EQ(f.text("Mac m5")->opacity, 0.5f);
  EXPECT_FLOAT_EQ(f.text("Mac m1")->opacity, 1.f);
}

// A machine name from the service holding a line feed is drawn as one line with the
// character replaced; the action still carries the name as it was received.
TEST(Sidebar, ANameWithALineFeedIsOneLine) {
  SidebarFixture f;
  MachineRow m = mac("m1", {MachineAccess::Kind::Requestable, ""});
  m.name = "Mac\nmini";
  f.input.machines = {this_pc(), m};
  f.show();
  // The three escaped bytes are U+FFFD, the replacement character, in UTF-8.
  EXPECT_TRUE(f.shows("Mac\xEF\xBF\xBDmini"));
  for (const auto& d : f.texts()) EXPECT_EQ(d.text.find('\n'), std::string::npos) << d.text;
  // text() compares whole drawn texts, so finding "Mac" or "mini" alone would mean that the name
  // had been broken into two lines.
  EXPECT_FALSE(f.shows("Mac"));
  EXPECT_FALSE(f.shows("mini"));
  f.w->click("sidebar-request-access-1");
  ASSERT_EQ(f.actions.size(), 1u);
  EXPECT_EQ(f.actions[0].name, "Mac\nmini");
}

TEST(Sidebar, CardsUnderTheirMachines) {
  SidebarFixture f;
  f.input.machines = {this_pc(), mac("m2", {MachineAccess::Kind::Linked, ""})};
  // The card of the unknown machine stands at index 3, between two cards of m2. The last card must
  // therefore still be "sidebar-session-4": skipping a card when drawing must not renumber those
  // after it, or a click would reach the wrong workspace.
  f.input.cards = {card("pc", "one", 1, true), card("pc", "two", 2), card("m2", "mac-a", 3),
                   card("gone", "lost", 4), card("m2", "mac-b", 5)};
  f.input.cards[1].branch = "main";
  f.input.cards[1].dir = "C:\\Users\\me\\projects\\app";
  f.show();
  // Ids count all workspace rows; a card of an unknown machine is drawn nowhere.
  EXPECT_GT(f.bounds("sidebar-session-2").top(), f.bounds("sidebar-machine-1").top());
  EXPECT_GT(f.bounds("sidebar-session-4").top(), f.bounds("sidebar-session-2").top());
  EXPECT_LT(f.bounds("sidebar-session-1").top(), f.bounds("sidebar-machine-1").top());
  EXPECT_FALSE(f.w->bounds_of("sidebar-session-3"));
  EXPECT_FALSE(f.shows("lost"));
  // The escaped bytes are the branch sign U+2387, drawn before the branch name.
  EXPECT_TRUE(f.shows("\xE2\x8E\x87 main"));
  EXPECT_TRUE(f.shows("C:\\Users\\me\\projects\\app"));
  EXPECT_EQ(f.bounds("sidebar-session-0").size.width, 290 - 1 - 16);
  // A left click selects, a right-button press opens the colour menu at the pointer.
  f.w->click("sidebar-session-1");
  // The point is kept because the colour menu action must carry exactly the place of the press.
  const ui::Point p = f.w->center_of("sidebar-session-2");
  f.w->simulate_mouse_down(p, ui::MouseButton::Right);
  // The release is sent too, and the list below still holds just two actions, so letting go of the
  // right button adds nothing.
  f.w->simulate_mouse_up(p, ui::MouseButton::Right);
  ASSERT_EQ(f.kinds(), (std::vector{Kind::SelectWorkspace, Kind::OpenColorMenu}));
  // Cards 1 and 2 hold tabs 2 and 3: the action names the tab, not the index in the element id.
  EXPECT_EQ(f.actions[0].tab, TabId{2});
  EXPECT_EQ(f.actions[1].tab, TabId{3});
  EXPECT_EQ(f.actions[1].at, p);

  // Details hidden by the settings; the path cut from its start with the budget.
  f.set(SettingId::HideAllDetails, settings::bool_value(SettingId::HideAllDetails, true));
  f.rerender();
  EXPECT_FALSE(f.shows("\xE2\x8E\x87 main"));
  f.set(SettingId::HideAllDetails, settings::bool_value(SettingId::HideAllDetails, false));
  f.set(SettingId::TruncatePathFromStart,
        settings::bool_value(SettingId::TruncatePathFromStart, true));
  // The larger text lowers the budget from 43 to 27 characters, which forces the cut checked
  // below.
  f.set(SettingId::SidebarFontSize, settings::number_value(SettingId::SidebarFontSize, 20));
  f.input.cards[1].dir = "C:\\Users\\someone\\projects\\clients\\acme\\frontend";  // 44
  f.rerender();
  // The cut falls at a folder boundary. The ellipsis and the last three folders take 23
  // characters; keeping "\projects" as well would take 32 and pass the budget of 27.
  EXPECT_TRUE(f.shows("\xE2\x80\xA6\\clients\\acme\\frontend"));  // 27 characters at most
}

TEST(Sidebar, CardLooksOfBothIndicatorStyles) {
  for (const bool solid : {false, true}) {
    SidebarFixture f;
    f.set(SettingId::IndicatorStyle,
          settings::choice_value(SettingId::IndicatorStyle, solid ? "solidFill" : "leftRail"));
    // The coloured card is the inactive one, so its expected look is asked for with false as the
    // last argument of workspace_indicator() below.
    f.input.cards = {card("pc", "chosen", 1, true), card("pc", "other", 2)};
    f.input.cards[1].color = "Teal";
    f.show();
    const float b = solid ? 1.5f : 1.0f;
    const ui::Bounds other = f.bounds("sidebar-session-1");
    const UiPalette palette = theme::current().palette;
    // The expected colours come from the palette function and not from fixed numbers. The test
    // thus checks that the card draws what that function returns: a fill in one style, a rail in
    // the other.
    const auto teal = colors::workspace_indicator(
        f.settings(), palette, WorkspaceColors::lookup(f.settings().workspace_colors, "Teal"),
        false);
    if (solid) {
      ASSERT_TRUE(teal.fill);
      auto fill = f.fill_at({other.center().x, other.center().y});
      ASSERT_TRUE(fill);
      EXPECT_TRUE(same_color(fill->background, theme::to_hsla(*teal.fill)));
      EXPECT_EQ(sidebar::path_budget(f.settings()), 43u);  // floor(250 / 5.72)
    } else {
      ASSERT_TRUE(teal.rail);
      // The rail spans 3 to 6 px from the card's left edge, so 3.5 px lands inside it. fill_at()
      // returns the topmost quad there, which must be the rail and not the card behind it.
      auto rail = f.fill_at({other.left() + 3.5f, other.center().y});
      ASSERT_TRUE(rail);
      EXPECT_EQ(rail->bounds.size.width, 3);
      EXPECT_EQ(rail->bounds.left(), other.left() + 3);  // 2 px inside the 1 px border
      EXPECT_EQ(rail->bounds.top(), other.top() + 5 - b + b);
      EXPECT_TRUE(same_color(rail->background, theme::to_hsla(*teal.rail)));
    }
    // The unselected card takes the hover fill; the selected one keeps its look.
    const auto chosen_fill = f.fill_at(f.w->center_of("sidebar-session-0"));
    // The pointer first rests on the selected card, whose fill before and after is compared. It
    // must then move to the other card, as the hover fill follows the pointer.
    f.w->simulate_mouse_move(f.w->center_of("sidebar-session-0"));
    f.t.run_until_idle();
    const auto chosen_hovered = f.fill_at(f.w->center_of("sidebar-session-0"));
    ASSERT_EQ(chosen_fill.has_value(), chosen_hovered.has_value());
    if (chosen_fill) {
      EXPECT_TRUE(same_color(chosen_fill->background, chosen_hovered->background));
    }
    f.w->simulate_mouse_move({other.left() + 40, other.top() + 5});
    f.t.run_until_idle();
    // At 40 px the probe is well clear of the rail. In the solid style the hover colour must also
    // win over the card's own Teal fill.
    auto hovered = f.fill_at({other.left() + 40, other.top() + 5});
    ASSERT_TRUE(hovered);
    EXPECT_TRUE(same_color(hovered->background, theme::to_hsla(palette.sidebar_hover)));
  }
}

TEST(Sidebar, AddMachineAndThePicker) {
  SidebarFixture f;
  f.show();
  // Signed out, the button offers signing in, and its click asks for that instead of the picker.
  f.hover_until_tooltip("sidebar-add-machine");
  EXPECT_TRUE(f.shows("Sign In\xE2\x80\xA6"));
  f.w->click("sidebar-add-machine");
  EXPECT_EQ(f.kinds(), std::vector{Kind::OpenSignIn});

  // The same button changes its meaning with the account: once logged in, it asks for the picker.
  f.input.account.logged_in = true;
  f.actions.clear();
  f.rerender();
  f.w->click("sidebar-add-machine");
  EXPECT_EQ(f.kinds(), std::vector{Kind::ToggleMacPicker});

  // The last value of each entry is whether it is online, so "Studio" can be asked for and "Old"
  // cannot. The message is drawn along with the entries.
  f.input.picker =
      MacPicker{{{"m1", "Studio", true}, {"m2", "Old", false}}, {i18n::MessageId::NoOtherMachines}};
  f.rerender();
  EXPECT_TRUE(f.shows("No other machines to request"));
  // The open picker's button closes it and the press stops there: no reopening click.
  f.actions.clear();
  // Exactly one action is expected. A toggle following the close would open the picker again at
  // once.
  f.w->click("sidebar-add-machine");
  EXPECT_EQ(f.kinds(), std::vector{Kind::CloseMacPicker});
  // An online entry asks for access; an offline one does nothing.
  f.actions.clear();
  // Not even a close is reported, so a press on an offline entry leaves the picker as it is.
  f.w->click("sidebar-picker-1");
  EXPECT_TRUE(f.actions.empty());
  f.w->click("sidebar-picker-0");
  ASSERT_EQ(f.kinds(), std::vector{Kind::RequestAccess});
  EXPECT_EQ(f.actions[0].machine_id, "m1");
  EXPECT_EQ(f.actions[0].name, "Studio");
  // A press elsewhere closes it and still reaches its target.
  f.input.cards = {card("pc", "one", 1)};
  f.rerender();
  f.actions.clear();
  // The picker is still open here because the earlier close was recorded but not applied to input.
  // The close must come before the selection, and both must come from one click.
  f.w->click("sidebar-session-0");
  EXPECT_EQ(f.kinds(), (std::vector{Kind::CloseMacPicker, Kind::SelectWorkspace}));
}

TEST(Sidebar, ExpiredSessionNotice) {
  struct Case {
    bool logged_in, expired, shown;
  };
  // The notice needs both an expired session and no login. A user who has signed in again does not
  // see it even while the expired flag is set, and being signed out alone does not bring it up.
  for (const Case c :
       {Case{false, true, true}, Case{true, true, false}, Case{false, false, false}}) {
    SidebarFixture f;
    f.input.account.logged_in = c.logged_in;
    f.input.account.session_expired = c.expired;
    f.show();
    EXPECT_EQ(f.shows("Your session expired."), c.shown);
    EXPECT_EQ(f.w->bounds_of("sidebar-sign-in-again").has_value(), c.shown);
    if (c.shown) {
      f.w->click("sidebar-sign-in-again");
      EXPECT_EQ(f.kinds(), std::vector{Kind::OpenSignIn});
    }
  }
}

// Every label of the help menu whole (drawn as it stands, not cut), in both languages.
TEST(Sidebar, HelpMenuFitsItsLabelsInBothLanguages) {
  for (const bool english : {true, false}) {
    SCOPED_TRACE(english);
    SidebarFixture f;
    f.input.english = english;
    f.input.help_menu_open = true;
    f.show();
    const ui::Bounds list = f.bounds("menu-list");
    for (auto id : {i18n::MessageId::SettingsEllipsis, i18n::MessageId::CheckForUpdates,
                    i18n::MessageId::CreateDiagnosticsReport, i18n::MessageId::Docs,
                    i18n::MessageId::GitHub}) {
      // The lookup wants the whole label, so one shortened with an ellipsis would not be found and
      // the assertion below would stop the test.
      const auto label = f.text(std::string(i18n::text(english, id)));
      ASSERT_TRUE(label) << i18n::text(english, id);
      // Being drawn whole is not enough: the label must also end within the list, or it would
      // stick out past the menu's right edge.
      EXPECT_LE(label->bounds.right(), list.right());
    }
  }
}

// No tooltip over the menu or the picker the button has opened.
TEST(Sidebar, NoTooltipOverTheMenuItsButtonOpened) {
  SidebarFixture f;
  f.show();
  f.hover_until_tooltip("sidebar-help");
  ASSERT_TRUE(f.shows("Help"));
  f.input.help_menu_open = true;
  f.rerender();
  // The pointer still rests on the button, so this wait is long enough for the tooltip to come
  // back if the open menu did not hold it off.
  f.t.advance_clock(std::chrono::milliseconds(600));
  f.t.run_until_idle();
  EXPECT_TRUE(f.w->bounds_of("menu-list"));
  EXPECT_FALSE(f.shows("Help"));

  // The menu is closed before the second half, so that the picker alone is what must hold back the
  // other button's tooltip.
  f.input.help_menu_open = false;
  f.input.account.logged_in = true;
  f.rerender();
  f.hover_until_tooltip("sidebar-add-machine");
  ASSERT_TRUE(f.shows("Request access to another machine"));
  f.input.picker = MacPicker{{{"m1", "Studio", true}}, {}};
  f.rerender();
  // The same wait as for the menu, now with the pointer resting on the add-machine button.
  f.t.advance_clock(std::chrono::milliseconds(600));
  f.t.run_until_idle();
  EXPECT_TRUE(f.w->bounds_of("sidebar-picker-list"));
  EXPECT_FALSE(f.shows("Request access to another machine"));
}

TEST(Sidebar, HelpMenu) {
  SidebarFixture f;
  f.show();
  f.w->click("sidebar-help");
  EXPECT_EQ(f.kinds(), std::vector{Kind::ToggleHelpMenu});
  // The click above only reported the toggle; the menu opens because the test sets the flag.
  f.input.help_menu_open = true;
  f.rerender();
  const ui::Bounds list = f.bounds("menu-list");
  EXPECT_EQ(list.bottom(), f.bounds("sidebar-help").top() - 4);  // opens upward
  EXPECT_EQ(list.left(), 8);  // the wrapper stands at 6 px; the menu keeps 8 px inside
  EXPECT_TRUE(f.shows("Ctrl+,"));
  // Pressing the help button closes the menu and it stays closed.
  f.actions.clear();
  // With the menu open the button must report a close and nothing else; a toggle after it would
  // open the menu again.
  f.w->click("sidebar-help");
  EXPECT_EQ(f.kinds(), std::vector{Kind::CloseHelpMenu});
  struct Row {
    const char* id;
    std::vector<Kind> kinds;
    const char* url;
  };
  // Each item reports its own action first and then the close. The two link items report only the
  // close, since their address goes straight to the platform.
  const Row rows[] = {
      {"menu-item-0", {Kind::OpenSettings, Kind::CloseHelpMenu}, nullptr},
      {"menu-item-1", {Kind::CheckForUpdates, Kind::CloseHelpMenu}, nullptr},
      {"menu-item-2", {Kind::CreateDiagnosticsReport, Kind::CloseHelpMenu}, nullptr},
      {"menu-item-3", {Kind::CloseHelpMenu}, "https://korvik.app/docs"},
      {"menu-item-4", {Kind::CloseHelpMenu}, "https://github.com/korvik-app/korvik"},
  };
  for (const auto& r : rows) {
    f.actions.clear();
    // Opened addresses pile up over the rows, so a link row is checked against the count taken
    // just before its click. The menu stays open from row to row because the reported close is not
    // applied to input.
    const size_t urls = f.t.platform().opened_urls().size();
    f.w->click(r.id);
    EXPECT_EQ(f.kinds(), r.kinds) << r.id;
    if (r.url) {
      ASSERT_EQ(f.t.platform().opened_urls().size(), urls + 1) << r.id;
      EXPECT_EQ(f.t.platform().opened_urls().back(), r.url);
    }
  }
  // Unbound, "Settings…" has no shortcut.
  f.keymap = Keymap::from_bindings({{"openSettings", std::nullopt}});
  // The keymap is passed in again on each render, so replacing it is enough for the shortcut to go
  // while the label stays.
  f.rerender();
  EXPECT_FALSE(f.shows("Ctrl+,"));
  EXPECT_TRUE(f.shows("Settings\xE2\x80\xA6"));
}

// A missing text means that no pill is drawn; a missing address means that the pill is drawn but
// its click opens nothing.
TEST(Sidebar, UpdatePill) {
  struct Case {
    UpdateStatus status;
    std::optional<std::string> text;
    std::optional<std::string> opens;
  };
  using S = UpdateStatus;
  // Only an https address is opened: the same update with an http address, or with none, still
  // shows its pill. A required update and an up-to-date program show no pill here.
  const Case cases[] = {
      {{S::Available{"1.8.0", "https://korvik.app/download"}},
       "Update Available: 1.8.0",
       "https://korvik.app/download"},
      {{S::Available{"1.8.0", "http://korvik.app/download"}}, "Update Available: 1.8.0", {}},
      {{S::Available{"1.8.0", std::nullopt}}, "Update Available: 1.8.0", {}},
      {{S::Required{"2.0.0", "https://korvik.app/download"}}, {}, {}},
      {{S::UpToDate{}}, {}, {}},
  };
  for (const auto& c : cases) {
    SidebarFixture f;
    // The large setting shows that the pill, like the footer, keeps its size of 11 whatever the
    // sidebar's text size is.
    f.set(SettingId::SidebarFontSize, settings::number_value(SettingId::SidebarFontSize, 20));
    f.input.account.update = c.status;
    f.show();
    EXPECT_EQ(f.w->bounds_of("sidebar-update-pill").has_value(), c.text.has_value());
    if (!c.text) continue;
    auto pill = f.text(*c.text);
    ASSERT_TRUE(pill) << *c.text;
    EXPECT_EQ(pill->size, 11);
    // The pill ends at 279, which is 11 px short of the sidebar's 290 px width.
    EXPECT_EQ(f.bounds("sidebar-update-pill").right(), 290 - 1 - 10);
    f.w->click("sidebar-update-pill");
    const auto& urls = f.t.platform().opened_urls();
    // Each case has its own fixture and so starts with no opened address; an empty list stands for
    // "nothing opened" and is compared as a missing value.
    EXPECT_EQ(urls.empty() ? std::optional<std::string>() : urls.back(), c.opens);
  }
}

}  // namespace
}  // namespace korvik
