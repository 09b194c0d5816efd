/*
 * Turns one SidebarInput into the element tree of the sidebar column and wires presses and clicks
 * back to the caller as SidebarAction values. sidebar_render puts the handler behind a shared
 * pointer and bundles it with the input, settings, keymap and text sizes in a context, from which
 * the section builders work. Callbacks run after the render call has returned, so they capture the
 * handler pointer and the ids they need by value and never the context itself. Links take another
 * path: they go through open_link to the app and do not reach the handler.
 */
#include "app/src/chrome/sidebar.h"

#include <cmath>
#include <memory>
#include <utility>

#include "app/src/build_identity.h"
#include "app/src/chrome/title_bar.h"
#include "app/src/widgets/button.h"
#include "app/src/widgets/menu_list.h"
#include "app/src/widgets/theme_colors.h"
#include "app/src/widgets/tooltip.h"
#include "model/i18n/formatting.h"
#include "model/i18n/messages.h"
#include "model/settings/workspace_colors.h"
#include "model/text/shown_name.h"
#include "model/theme/theme_store.h"
#include "platform/ui/window.h"

namespace korvik {
namespace {

using i18n::MessageId;
using Kind = SidebarAction::Kind;
using ui::px;

std::string msg(bool english, MessageId id) { return std::string(i18n::text(english, id)); }

// The text sizes scale together from the sidebar font size. At 12.5 they come out as 14, 10.5,
// 12.5 and 11; at 25 each is twice that.
struct Sizes {
  float title, caption, body, secondary;
  explicit Sizes(float s)
      : title(s * 14.0f / 12.5f),
        caption(s * 10.5f / 12.5f),
        body(s),
        secondary(s * 11.0f / 12.5f) {}
};

// Fixed, unlike Sizes: the version text and the update pill sit in boxes 22 px high and do not
// follow the font size setting.
constexpr float kFooterSize = 11;

// Bundles what the builders need for one render. The three references borrow the arguments of
// sidebar_render, so a callback must not capture this struct or a reference into it.
struct Ctx {
  const SidebarInput& in;
  const settings::Settings& settings;
  const Keymap& keymap;
  // One handler object for the whole tree; each callback that copies the pointer keeps it alive.
  std::shared_ptr<SidebarHandler> handler;
  Sizes size;

  void send(const SidebarAction& a, ui::Window& w, ui::App& app) const { (*handler)(a, w, app); }
  // The action is fixed when the element is built, so a click reports the ids of the render that
  // drew it, even if the caller's data has changed since.
  ui::ClickFn on_click(SidebarAction a) const {
    return
        [h = handler, a](const ui::ClickEvent&, ui::Window& w, ui::App& app) { (*h)(a, w, app); };
  }
  // A press on an open popover's own button closes it and stops there, so the click
  // that follows does not open it again.
  ui::MouseDownFn close_and_stop(Kind kind) const {
    return [h = handler, kind](const ui::MouseDownEvent&, ui::Window& w, ui::App& app) {
      (*h)(SidebarAction::of(kind), w, app);
      w.stop_propagation();
    };
  }
};

// A flex item does not normally shrink below the width of its content. The zero minimum width
// lifts that limit, so a long text is cut off instead of pushing its neighbours out of the row.
ui::Div one_line(std::string text) {
  ui::Div d = ui::div();
  d.min_w(px(0)).overflow_hidden().whitespace_nowrap().truncate().child(std::move(text));
  return d;
}

ui::Div icon(std::string path, float size, ui::Hsla color) {
  ui::Div d = ui::div();
  d.flex().flex_none().text_color(color).child(
      ui::svg().path(std::move(path)).w(px(size)).h(px(size)).flex_none());
  return d;
}

// The caller gives the colour for off, because the picker and the machine rows use different muted
// tones.
ui::Div dot(bool on, ui::Hsla off_color) {
  ui::Div d = ui::div();
  d.w(px(6)).h(px(6)).flex_none().rounded(px(9999)).bg(on ? theme::success() : off_color);
  return d;
}

// Registers in the capture phase, which runs before the ordinary press handlers. Each of the three
// buttons gets its own copy of the function.
void close_on_any_press(ui::Div& d, ui::MouseDownFn f) {
  for (auto b : {ui::MouseButton::Left, ui::MouseButton::Right, ui::MouseButton::Middle})
    d.capture_mouse_down(b, f);
}

// ---- header, machines caption, picker

ui::Div header(const Ctx& c) {
  ui::Div row = ui::div();
  row.flex()
      .flex_row()
      .items_center()
      .gap(px(8))
      .px(px(14))
      .pt(px(12))
      .pb(px(2))
      .child(ui::svg().path("icons/logo.svg").own_colors().w(px(18)).h(px(18)).flex_none())
      .child(ui::div()
                 .text_size(c.size.title)
                 .font_weight(600)
                 .text_color(theme::sidebar_text())
                 .child(msg(c.in.english, MessageId::AppName)));
  return row;
}

ui::Div add_machine_button(const Ctx& c) {
  // The login state picks the click action and the tooltip together: signed in, the button toggles
  // the picker; signed out, it opens the sign-in.
  const bool logged_in = c.in.account.logged_in;
  ui::Div button = chrome::hover_icon_button(
      "sidebar-add-machine", "icons/add_plus.svg", {24, 24}, 18, 4,
      chrome::IconColors{theme::sidebar_text_muted(),
                         theme::to_hsla(theme::current().palette.sidebar_text_alt)});
  button.on_click(
      c.on_click(SidebarAction::of(logged_in ? Kind::ToggleMacPicker : Kind::OpenSignIn)));
  // Attached only while the picker is open. With it closed, the press passes untouched and the
  // click that follows opens the picker.
  if (c.in.picker) close_on_any_press(button, c.close_and_stop(Kind::CloseMacPicker));
  // No tooltip over the picker this button has opened.
  if (!c.in.picker)
    tooltip::attach(
        button, msg(c.in.english, logged_in ? MessageId::AddMachine : MessageId::SignInEllipsis));
  return button;
}

// Lists the machines in the given order, then the notices. Only online machines can be clicked; a
// press outside the list asks the caller to close it.
ui::Div mac_picker(const Ctx& c, const MacPicker& picker) {
  ui::Div list = ui::div();
  list.id("sidebar-picker-list")
      .flex()
      .flex_col()
      .mx(px(10))
      .mb(px(6))
      .py(px(4))
      .rounded(px(8))
      .border_1()
      .border_color(theme::border())
      .bg(theme::surface_raised())
      .text_size(c.size.secondary)
      .on_mouse_down_out([h = c.handler](const ui::MouseDownEvent&, ui::Window& w, ui::App& app) {
        (*h)(SidebarAction::of(Kind::CloseMacPicker), w, app);
      });
  for (std::size_t j = 0; j < picker.macs.size(); ++j) {
    const MacPickerEntry& e = picker.macs[j];
    ui::Div row = ui::div();
    row.id(ui::ElementId("sidebar-picker", j))
        .flex()
        .flex_row()
        .items_center()
        .gap(px(8))
        .px(px(10))
        .py(px(6))
        .child(one_line(shown_name(e.name)).flex_1().text_color(theme::text_strong()))
        .child(dot(e.online, theme::text_muted()));
    if (e.online) {
      // The action carries the name as it came in, while the row displays the result of
      // shown_name.
      row.cursor_pointer().on_click(
          c.on_click({Kind::RequestAccess, e.machine_id, e.name, TabId{}, {}}));
      style::hover_row(row);
    } else {
      // An offline machine stays in the list, dimmed and without a click handler, so it cannot be
      // asked for access.
      row.opacity(0.5f);
    }
    list.child(std::move(row));
  }
  for (MessageId n : picker.notices)
    list.child(
        ui::div().px(px(10)).py(px(6)).text_color(theme::text_muted()).child(msg(c.in.english, n)));
  return list;
}

ui::Div machines_section(const Ctx& c) {
  ui::Div section = ui::div();
  section.flex().flex_col().flex_none().child(
      ui::div()
          .flex()
          .flex_row()
          .items_center()
          .justify_between()
          .px(px(14))
          .pt(px(10))
          .pb(px(4))
          .text_size(c.size.caption)
          .font_weight(500)
          .text_color(theme::sidebar_text_muted())
          .child(msg(c.in.english, MessageId::MachinesHeader))
          .child(add_machine_button(c)));
  // The picker is an ordinary child below the caption, so opening it pushes the machine rows down
  // rather than covering them.
  if (c.in.picker) section.child(mac_picker(c, *c.in.picker));
  return section;
}

// ---- machine rows

ui::Div machine_row(const Ctx& c, const MachineRow& r, std::size_t m) {
  const bool en = c.in.english;
  ui::Div name_group = ui::div();
  // Only the name gives way when the row is narrow: the group may shrink to zero and the name is
  // cut, while the badge added below refuses to shrink.
  name_group.flex().flex_row().items_center().gap(px(4)).flex_1().min_w(px(0)).child(
      one_line(shown_name(r.name))
          .text_size(c.size.body)
          .font_weight(600)
          .text_color(theme::sidebar_text()));
  if (r.badge)
    name_group.child(ui::div()
                         .flex_shrink_0()
                         .whitespace_nowrap()
                         .text_size(c.size.secondary)
                         .text_color(theme::sidebar_text_muted())
                         .child("\xC2\xB7 " + *r.badge));
  ui::Div outer = ui::div();
  outer.id(ui::ElementId("sidebar-machine", m))
      .flex()
      .flex_col()
      .px(px(14))
      .pt(px(8))
      .pb(px(4))
      .child(ui::div()
                 .flex()
                 .flex_row()
                 .items_center()
                 .gap(px(8))
                 .child(icon(r.not_mac ? "icons/desktop.svg" : "icons/laptop.svg", 16,
                             theme::sidebar_text_muted()))
                 .child(std::move(name_group))
                 .child(dot(r.online, theme::sidebar_text_muted())));
  // Dimming follows the offline field and the dot follows online; the two are read separately, so
  // the caller has to keep them consistent.
  if (r.offline) outer.opacity(0.5f);
  // The 24 px indent is the 16 px icon plus the 8 px gap, which lines the detail up with the
  // machine name. The action row below uses the same indent.
  if (r.detail)
    outer.child(ui::div()
                    .pl(px(24))
                    .text_size(c.size.secondary)
                    .text_color(theme::sidebar_text_muted())
                    .child(*r.detail));
  using AK = MachineAccess::Kind;
  // A machine has at most one action: Linked gives an open button, Requestable a request button,
  // and the remaining kinds the pending code. None adds no row at all, so no empty padding is left
  // behind.
  if (r.access.kind != AK::None) {
    ui::Div actions = ui::div();
    actions.flex().flex_row().pl(px(24)).pt(px(4));
    if (r.access.kind == AK::Linked) {
      ui::Div b =
          button::button(ui::ElementId("sidebar-open", m), msg(en, MessageId::Open), false, false);
      b.text_size(c.size.secondary)
          .text_color(theme::sidebar_accent())
          .on_click(c.on_click({Kind::OpenMac, r.machine_id, r.name, TabId{}, {}}));
      actions.child(std::move(b));
    } else if (r.access.kind == AK::Requestable) {
      ui::Div b = button::button(ui::ElementId("sidebar-request-access", m),
                                 msg(en, MessageId::RequestAccess), true, false);
      b.text_size(c.size.secondary)
          .on_click(c.on_click({Kind::RequestAccess, r.machine_id, r.name, TabId{}, {}}));
      actions.child(std::move(b));
    } else {
      // Plain text without a handler: while a code is pending there is nothing to click here.
      actions.child(ui::div()
                        .text_size(c.size.secondary)
                        .text_color(theme::sidebar_accent())
                        .child(i18n::split_six_char_code(r.access.pending_text)));
    }
    outer.child(std::move(actions));
  }
  return outer;
}

// ---- workspace cards

float card_border(const settings::Settings& s) {
  // Used both for drawing the card and in path_budget, so the estimated text room follows the
  // border. The width counts twice there, once for each side.
  return s.indicator_style == settings::IndicatorStyle::SolidFill ? 1.5f : 1.0f;
}

// Builds one secondary line of a card. With a hover colour, the text changes when the pointer is
// anywhere over the card's group, not just over this line; without one it keeps the muted colour.
ui::Div detail_line(std::string text, float size, ui::Hsla muted, std::optional<ui::Hsla> hover,
                    const std::string& group) {
  ui::Div inner = one_line(std::move(text));
  inner.flex_1().text_size(size).text_color(muted);
  if (hover) style::group_hover(inner, group, *hover);
  ui::Div line = ui::div();
  line.flex().flex_row().child(std::move(inner));
  return line;
}

// Draws one card. The colour name is looked up first, the indicator is worked out from that colour
// and the selection, and the text colours follow from the indicator's fill, so these steps depend
// on their order. The index k is the card's position in the whole input.
ui::Div workspace_card(const Ctx& c, const WorkspaceCard& w, std::size_t k) {
  const settings::Settings& s = c.settings;
  const bool selected = w.active;
  std::optional<std::string_view> color_name;
  if (w.color) color_name = *w.color;
  const RgbColor color = WorkspaceColors::lookup(s.workspace_colors, color_name);
  const UiPalette palette = theme::current().palette;
  const WorkspaceIndicator indicator = colors::workspace_indicator(s, palette, color, selected);
  std::optional<colors::RowTint> tint;
  // Splits the fill into its strength and the same colour at full opacity. Without a fill the tint
  // stays empty.
  if (indicator.fill) tint = colors::RowTint{indicator.fill->alpha, indicator.fill->with_alpha(1)};
  const auto [text, muted] = theme::sidebar_row_text(tint, selected);
  std::optional<ui::Hsla> hover_text, hover_muted;
  // A selected card leaves both hover colours empty, which turns off the hover change for the
  // title and the detail lines further down.
  if (!selected) std::tie(hover_text, hover_muted) = theme::sidebar_hover_text();
  // The index makes the group name unique, so hovering over one card does not recolour the text of
  // another.
  const std::string group = "sidebar-card-" + std::to_string(k);
  const SidebarDetails details = sidebar::detail_strings(s, w.branch, w.dir);
  const float b = card_border(s);

  ui::Div card = ui::div();
  // The border is laid out even when the indicator has none, only transparent, so the content does
  // not move when a border appears. A click selects the workspace; a right-button press reports
  // where it happened, for placing the colour menu.
  card.id(ui::ElementId("sidebar-session", k))
      .group(group)
      .relative_pos()
      .flex()
      .flex_col()
      .mx(px(8))
      .my(px(2))
      .rounded(px(6))
      .border(b)
      .border_color(indicator.border ? theme::to_hsla(*indicator.border) : ui::transparent_black())
      .cursor_pointer()
      .on_click(c.on_click({Kind::SelectWorkspace, {}, {}, w.tab, {}}))
      .on_mouse_down(
          ui::MouseButton::Right,
          [h = c.handler, tab = w.tab](const ui::MouseDownEvent& e, ui::Window& win, ui::App& app) {
            (*h)({Kind::OpenColorMenu, {}, {}, tab, e.position}, win, app);
          });
  if (indicator.fill) card.bg(theme::to_hsla(*indicator.fill));
  if (!selected) style::hover_sidebar_row(card);
  // Absolute offsets count from inside the border, so its width is subtracted. The rail thus stays
  // 3 px from the card's outer left edge: the offset is 2 with a border of 1, and 1.5 with a
  // border of 1.5.
  if (indicator.rail)
    card.child(ui::div()
                   .absolute()
                   .top(px(5 - b))
                   .bottom(px(5 - b))
                   .left(px(3 - b))
                   .w(px(3))
                   .rounded(px(1.5f))
                   .bg(theme::to_hsla(*indicator.rail)));

  ui::Div title = ui::div();
  title.flex_1().min_w(px(0)).text_size(c.size.body).font_weight(600).text_color(text);
  // With wrapping on, these limits are left out and a long title runs over several lines, making
  // the card taller.
  if (!details.wrap_titles) title.overflow_hidden().whitespace_nowrap().truncate();
  if (hover_text) style::group_hover(title, group, *hover_text);
  title.child(w.title);
  ui::Div body = ui::div();
  body.flex().flex_col().gap(px(2)).pl(px(12)).pr(px(8)).py(px(6)).child(
      ui::div().flex().flex_row().items_center().gap(px(8)).child(std::move(title)));
  if (details.branch)
    body.child(detail_line("\xE2\x8E\x87 " + *details.branch, c.size.secondary, muted, hover_muted,
                           group));
  if (details.directory) {
    std::string dir = *details.directory;
    // The start is cut here, on the string itself, by an estimated character count. If the result
    // is still too wide, detail_line cuts its end as it does for other texts.
    if (s.truncate_path_from_start) dir = sidebar::shorten_path(dir, sidebar::path_budget(s), true);
    body.child(detail_line(std::move(dir), c.size.secondary, muted, hover_muted, group));
  }
  card.child(std::move(body));
  return card;
}

// ---- footer

std::vector<menu::MenuItem> help_items(const Ctx& c) {
  const bool en = c.in.english;
  // Copies the handler pointer into each row's callback, since the rows are used after this
  // function has returned.
  auto emit = [h = c.handler](Kind k) -> menu::Action {
    return [h, k](ui::Window& w, ui::App& app) { (*h)(SidebarAction::of(k), w, app); };
  };
  // The address is copied into a string owned by the callback, which therefore does not depend on
  // the view passed in.
  auto link_item = [en](MessageId id, std::string_view url) -> menu::MenuItem {
    return {msg(en, id),
            std::nullopt,
            [url = std::string(url)](ui::Window&, ui::App& app) { sidebar::open_link(app, url); },
            std::nullopt,
            false,
            false};
  };
  // Stays empty when the action has no key bound; the row is then shown without a shortcut.
  std::optional<std::string> settings_keys;
  if (auto stroke = c.keymap.binding(Action::OpenSettings)) settings_keys = stroke->display_text();
  std::vector<menu::MenuItem> items;
  items.push_back({msg(en, MessageId::SettingsEllipsis), settings_keys, emit(Kind::OpenSettings),
                   std::nullopt, false, false});
  items.push_back({msg(en, MessageId::CheckForUpdates), std::nullopt, emit(Kind::CheckForUpdates),
                   std::nullopt, false, false});
  items.push_back({msg(en, MessageId::CreateDiagnosticsReport), std::nullopt,
                   emit(Kind::CreateDiagnosticsReport), std::nullopt, false, false});
  items.push_back(link_item(MessageId::Docs, sidebar::kDocsUrl));
  items.push_back(link_item(MessageId::GitHub, sidebar::kSourceUrl));
  return items;
}

ui::Div footer(const Ctx& c) {
  const bool open = c.in.help_menu_open;
  ui::Div help = chrome::hover_icon_button(
      "sidebar-help", "icons/circle_help.svg", {22, 22}, 14, 6,
      chrome::IconColors{theme::sidebar_text_muted(), theme::sidebar_text()});
  help.on_click(c.on_click(SidebarAction::of(Kind::ToggleHelpMenu)));
  // As with the add-machine button, the press is intercepted only while the menu is open;
  // otherwise the click toggles it.
  if (open) close_on_any_press(help, c.close_and_stop(Kind::CloseHelpMenu));
  // No tooltip over the menu this button has opened.
  if (!open) tooltip::attach(help, msg(c.in.english, MessageId::Help));
  ui::Div wrapper = ui::div();
  // Relative positioning makes this wrapper the origin for the absolutely placed menu, which
  // thereby hangs on the button's top left corner and takes no room in the footer.
  wrapper.relative_pos().flex_none().child(std::move(help));
  if (open)
    wrapper.child(ui::div().absolute().top(px(0)).left(px(0)).child(
        menu::menu_list(help_items(c),
                        [h = c.handler](ui::Window& w, ui::App& app) {
                          (*h)(SidebarAction::of(Kind::CloseHelpMenu), w, app);
                        },
                        {menu::MenuPlacement::Anchored{ui::Corner::BottomLeft, -4}})));

  ui::Div bar = ui::div();
  // The empty flexible child at the end takes up the free width, so an update pill added after it
  // sits at the right edge.
  bar.id("sidebar-footer")
      .flex()
      .flex_row()
      .items_center()
      .flex_none()
      .gap(px(4))
      .pl(px(6))
      .pr(px(10))
      .py(px(6))
      .border_t(1)
      .border_color(theme::sidebar_border_subtle())
      .child(std::move(wrapper))
      .child(ui::div()
                 .id("sidebar-version")
                 .flex()
                 .flex_none()
                 .items_center()
                 .h(px(22))
                 .px(px(5))
                 .text_size(kFooterSize)
                 .text_color(theme::sidebar_text_muted())
                 .child("v" + std::string(app::kVersion)))
      .child(ui::div().flex_1());
  // No title means no pill, and the footer ends with the empty space.
  if (auto title = update_banner::title(c.in.account.update, c.in.english)) {
    ui::Div pill = ui::div();
    pill.id("sidebar-update-pill")
        .flex()
        .flex_none()
        .items_center()
        .h(px(22))
        .px(px(8))
        .rounded(px(9999))
        .border_1()
        .border_color(theme::accent_border())
        .bg(theme::accent_tint())
        .text_size(kFooterSize)
        .font_weight(500)
        .text_color(theme::sidebar_accent())
        .whitespace_nowrap()
        .child(std::move(*title));
    // Without a download address the pill is only a label: no pointer cursor and no click.
    if (auto url = c.in.account.update.download_url())
      pill.cursor_pointer().on_click(
          [u = std::string(*url)](const ui::ClickEvent&, ui::Window&, ui::App& app) {
            sidebar::open_link(app, u);
          });
    bar.child(std::move(pill));
  }
  return bar;
}

ui::Div expired_notice(const Ctx& c) {
  ui::Div again = button::button("sidebar-sign-in-again", msg(c.in.english, MessageId::SignInAgain),
                                 true, false);
  again.on_click(c.on_click(SidebarAction::of(Kind::OpenSignIn)));
  ui::Div notice = ui::div();
  // The button sits in a row of its own because a column stretches its children; there it keeps
  // its natural width.
  notice.flex()
      .flex_col()
      .flex_none()
      .gap(px(6))
      .px(px(10))
      .py(px(6))
      .border_t(1)
      .border_color(theme::sidebar_border_subtle())
      .child(ui::div()
                 .text_size(c.size.secondary)
                 .text_color(theme::sidebar_text_muted())
                 .child(msg(c.in.english, MessageId::SessionExpired)))
      .child(ui::div().flex().flex_row().child(std::move(again)));
  return notice;
}

}  // namespace

namespace sidebar {

std::size_t path_budget(const settings::Settings& settings) {
  // The column's 290 less its 1 px border, the card margins of 8 on each side, the two card
  // borders and the body padding of 12 and 8. With a border of 1 that leaves 251. At font size
  // 12.5 the secondary size is 11, one character counts as 5.72, and 251 / 5.72 = 43.9 gives 43.
  const float room = 290.0f - 1.0f - 16.0f - 2.0f * card_border(settings) - 20.0f;
  const float secondary = Sizes(settings.sidebar_font_size).secondary;
  const float budget = std::floor(room / (0.52f * secondary));
  // Converting a negative, infinite or NaN float to an unsigned integer is undefined, so such
  // results become 1. A font size of 0, for example, divides by zero and ends here as 1.
  return budget >= 1 && std::isfinite(budget) ? static_cast<std::size_t>(budget) : 1;
}

void open_link(ui::App& app, std::string_view url) {
  // An address that fails the check is dropped silently; the caller gets no sign of it.
  if (urls::is_safe_https_url(url)) app.open_url(std::string(url));
}

}  // namespace sidebar

ui::AnyElement sidebar_render(const SidebarInput& input, const settings::Settings& settings,
                              const Keymap& keymap, SidebarHandler on_action) {
  // Takes over the handler; on_action is empty or unspecified after this and must not be called.
  const Ctx c{input, settings, keymap, std::make_shared<SidebarHandler>(std::move(on_action)),
              Sizes(settings.sidebar_font_size)};

  ui::Div list = ui::div();
  // The list takes the height the other sections leave. The zero minimum lets it become shorter
  // than its content, and it then scrolls instead of pushing the footer out of the window.
  list.id("sidebar-list").flex().flex_col().flex_1().min_h(px(0)).overflow_y_scroll();
  std::size_t m = 0;
  for (const MachineRow& r : input.machines) {
    list.child(machine_row(c, r, m++));
    // This PC's rows say through `openable` whether its cards follow; other machines'
    // cards always do.
    if (r.machine_id == input.local_machine && !r.openable) continue;
    // Goes through all cards for each machine row, so cards keep their input order under their
    // machine, and one whose machine has no row is not drawn. With cards for A, B, A, machine A
    // gets indices 0 and 2 and B gets 1, which keeps the element ids distinct.
    for (std::size_t k = 0; k < input.cards.size(); ++k)
      if (input.cards[k].machine == r.machine_id) list.child(workspace_card(c, input.cards[k], k));
  }

  ui::Div root = ui::div();
  root.id("sidebar")
      .flex()
      .flex_col()
      .flex_none()
      .w(px(sidebar::kWidth))
      .h_full()
      .bg(theme::sidebar_background())
      .border_r(1)
      .border_color(theme::sidebar_border_subtle())
      .child(header(c))
      .child(machines_section(c))
      .child(std::move(list));
  // Both conditions count: an expired flag still set after a new login shows nothing. The notice
  // goes in before the footer, so it appears directly above it.
  if (!input.account.logged_in && input.account.session_expired) root.child(expired_notice(c));
  root.child(footer(c));
  return root;
}

}  // namespace korvik
