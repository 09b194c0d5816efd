// Placement shared by the window's modal layers: covering the window below its 40 px
// title bar, and a centred card with one heading for a layer whose content comes with
// its own subsystem.
#pragma once

#include <string>

#include "app/src/widgets/theme_colors.h"
#include "platform/ui/element.h"
#include "platform/ui/focus.h"

namespace korvik::layers {

// Absolute over the window with the title bar left free.
inline ui::Div& below_title_bar(ui::Div& element) {
  return element.absolute().top(ui::px(40)).right(ui::px(0)).bottom(ui::px(0)).left(ui::px(0));
}

inline ui::AnyElement heading_card(const char* id, const ui::FocusHandle& focus,
                                   std::string heading) {
  return ui::div()
      .id(id)
      .absolute()
      .inset(ui::px(0))
      .flex()
      .items_center()
      .justify_center()
      .occlude()
      .child(ui::div()
                 .track_focus(focus)
                 .p(ui::px(24))
                 .rounded(ui::px(10))
                 .bg(theme::surface_raised())
                 .border_1()
                 .border_color(theme::border())
                 .text_color(theme::text_strong())
                 .child(std::move(heading)));
}

// The raised card of a dialog layer and its heading; the caller adds the rows.
inline ui::Div dialog_card(float width) {
  return std::move(ui::div()
                       .flex()
                       .flex_col()
                       .gap(ui::px(12))
                       .w(ui::px(width))
                       .p(ui::px(20))
                       .bg(theme::surface_raised())
                       .border(1)
                       .border_color(theme::border())
                       .rounded(ui::px(10))
                       .text_color(theme::text()));
}

inline ui::Div dialog_heading(std::string text) {
  return std::move(ui::div()
                       .text_size(16)
                       .font_weight(600)
                       .text_color(theme::text_strong())
                       .child(std::move(text)));
}

}  // namespace korvik::layers
