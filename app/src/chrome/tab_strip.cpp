/*
 * Builds the row of tabs and the trailing action buttons as one element tree from plain input
 * values. look_of picks the colours of each tab, and the click handlers share one heap-held
 * callback, so they stay valid after tab_strip has returned. No tab or pane is changed here: a
 * click only passes an event with its kind, pane and slot to that callback. The tab row takes the
 * free width and scrolls, while the button group keeps its own size beside it.
 */
#include "app/src/chrome/tab_strip.h"

#include <memory>
#include <utility>

#include "app/src/chrome/title_bar.h"
#include "app/src/widgets/theme_colors.h"
#include "app/src/widgets/tooltip.h"
#include "model/i18n/messages.h"
#include "platform/ui/window.h"

namespace korvik::tab_bar {
namespace {

using i18n::MessageId;
using ui::px;
using Kind = TabStripEvent::Kind;

// An empty optional means that part is left out: no fill, no hover colour or no underline.
struct TabLook {
  std::optional<ui::Hsla> fill, hover_fill, underline;
  ui::Hsla text;
  uint16_t weight = 400;
};

// The active tab of the focused slot gets the accent colours and weight 600. An active tab in
// another slot lists no weight and so keeps the default 400, and an inactive tab is the only one
// with a hover fill.
TabLook look_of(bool active, bool focused_slot) {
  if (active && focused_slot)
    return {theme::accent_tint(), std::nullopt, theme::accent(), theme::text_bright(), 600};
  if (active) return {theme::surface_raised(), std::nullopt, theme::text_faint(), theme::text()};
  return {std::nullopt, theme::row_hover(), std::nullopt, theme::text_muted()};
}

ui::Div icon(std::string path, float size) {
  return std::move(ui::div().flex().flex_none().child(
      ui::svg().path(std::move(path)).w(px(size)).h(px(size)).flex_none()));
}

}  // namespace

ui::AnyElement tab_strip(const TabStripInput& input, const settings::Settings& settings,
                         TabStripHandler on_event) {
  auto handler = std::make_shared<TabStripHandler>(std::move(on_event));
  const SlotId slot = input.slot;
  // Binds the event by value, because the click comes long after the loop variables it was made
  // from are gone.
  auto send = [handler](TabStripEvent e) {
    return
        [handler, e](const ui::ClickEvent&, ui::Window& w, ui::App& app) { (*handler)(e, w, app); };
  };
  const bool en = input.english;
  const std::string slot_text = std::to_string(slot.value);

  ui::Div row = ui::div();
  row.id(ui::ElementId("tab-strip", slot.value))
      .flex()
      .flex_row()
      .items_center()
      .flex_1()
      .min_w(px(0))
      .h_full()
      .overflow_x_scroll();
  if (input.scroll) row.track_scroll(*input.scroll);

  for (std::size_t i = 0; i < input.tabs.size(); ++i) {
    const SurfaceTab& tab = input.tabs[i];
    const bool active = i == input.active;
    const TabLook look = look_of(active, input.focused_slot);
    ui::Div t = ui::div();
    // The id comes from the pane and not from the loop index, so a tab keeps its identity when the
    // tabs before it are closed or moved.
    t.id(ui::ElementId("tab", tab.pane.value))
        .relative_pos()
        .flex()
        .flex_row()
        .items_center()
        .gap(px(6))
        .flex_shrink_0()
        .min_w(px(62))
        // Never wider than the row, so that in a narrow pane the title is cut with its "…"
        // before the buttons instead of running on under them; more tabs still scroll.
        .max_w(ui::relative(1))
        .h_full()
        .overflow_hidden()
        .px(px(10))
        .cursor_pointer()
        .text_color(look.text)
        .on_click(send({Kind::FocusPane, tab.pane, slot}));
    if (look.fill) t.bg(*look.fill);
    if (look.hover_fill) t.hover([c = *look.hover_fill](ui::StyleRefinement& s) { s.bg(c); });
    t.child(icon("icons/terminal.svg", 14));
    // A zero minimum width lets the title shrink below its text's width, which the cut with "…"
    // depends on.
    t.child(ui::div()
                .min_w(px(0))
                .max_w(px(180))
                .overflow_hidden()
                .whitespace_nowrap()
                .truncate()
                .text_size(settings.surface_tab_bar_font_size)
                .font_weight(look.weight)
                .child(tab.title));
    if (!settings.hide_tab_close_button) {
      ui::Div close = chrome::hover_icon_button("tab-close-" + std::to_string(tab.pane.value),
                                                "icons/close_sm.svg", {16, 16}, 9, 4);
      close
          .id(ui::ElementId("tab-close", tab.pane.value))
          // The press stops here, so the tab never takes it as the start of its click.
          .on_mouse_down(ui::MouseButton::Left, [](const ui::MouseDownEvent&, ui::Window& w,
                                                   ui::App&) { w.stop_propagation(); })
          .on_click([handler, e = TabStripEvent{Kind::ClosePane, tab.pane, slot}](
                        const ui::ClickEvent&, ui::Window& w, ui::App& app) {
            // Without this the tab's own handler could also run and ask for focus on the pane that
            // is being closed.
            w.stop_propagation();
            (*handler)(e, w, app);
          });
      tooltip::attach(close, std::string(i18n::text(en, MessageId::CloseTab)));
      t.child(std::move(close));
    }
    // Placed absolutely against the tab's relative box, so the line takes no room from the icon,
    // title and close button.
    if (active && look.underline)
      t.child(
          ui::div().absolute().left(px(0)).right(px(0)).bottom(px(0)).h(px(2)).bg(*look.underline));
    row.child(std::move(t));
  }

  struct ButtonSpec {
    const char* word;
    MessageId tip;
    const char* icon;
    Kind kind;
  };
  const ButtonSpec buttons[] = {
      {"terminal", MessageId::NewTerminal, "icons/terminal.svg", Kind::NewSurface},
      {"right", MessageId::SplitRight, "icons/columns.svg", Kind::SplitRight},
      {"down", MessageId::SplitDown, "icons/rows.svg", Kind::SplitDown},
  };
  ui::Div group = ui::div();
  group.flex().flex_row().items_center().flex_none().gap(px(2)).pr(px(6));
  for (const auto& b : buttons) {
    // The slot number keeps the ids of several strips apart: slot 3 gives "tab-bar-3-right".
    const std::string id = "tab-bar-" + slot_text + "-" + b.word;
    ui::Div button = chrome::hover_icon_button(id, b.icon, {20, 20}, 14, 4);
    // These kinds act on the slot, so the pane stays a default value that the receiver must not
    // read.
    button.on_click(send({b.kind, PaneId{}, slot}));
    tooltip::attach(button, std::string(i18n::text(en, b.tip)));
    group.child(std::move(button));
  }

  ui::Div bar = chrome::surface_bar(kHeight);
  bar.child(std::move(row)).child(std::move(group));
  return bar;
}

}  // namespace korvik::tab_bar
