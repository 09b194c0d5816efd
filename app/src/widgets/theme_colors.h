// The active theme's colours as views use them: one accessor per common palette colour
// (converted to the framework's HSLA), readable text colours for sidebar rows, and the
// ready-made hover, group-hover and focus styles that views attach to elements.
// Each accessor copies one colour under the active theme's read lock
// (model/theme/theme_store.h), so views call them freely while rendering.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "model/theme/colors.h"
#include "platform/ui/color.h"
#include "platform/ui/element.h"

namespace korvik::theme {

// RGB bytes to HSLA in 32-bit floats; the alpha passes unchanged.
ui::Hsla to_hsla(RgbColor c);

ui::Hsla background();
ui::Hsla surface();
ui::Hsla surface_raised();
ui::Hsla border_subtle();
ui::Hsla border();
ui::Hsla text();
ui::Hsla text_strong();
ui::Hsla text_muted();
ui::Hsla accent();
ui::Hsla accent_tint();
ui::Hsla accent_border();
ui::Hsla accent_text();
ui::Hsla warning();
ui::Hsla success();
ui::Hsla success_text();
ui::Hsla danger();
ui::Hsla danger_text();
ui::Hsla row_hover();
ui::Hsla text_bright();
ui::Hsla text_faint();
ui::Hsla sidebar_background();
ui::Hsla sidebar_text();
ui::Hsla sidebar_text_muted();
ui::Hsla sidebar_accent();
ui::Hsla sidebar_border_subtle();

// (text, muted) readable on the sidebar's hover fill.
std::pair<ui::Hsla, ui::Hsla> sidebar_hover_text();
// (text, muted) of one sidebar row, optionally tinted.
std::pair<ui::Hsla, ui::Hsla> sidebar_row_text(std::optional<colors::RowTint> tint, bool selected);

}  // namespace korvik::theme

// Each attaches its state style to the element being built and returns it, as the
// builders do: style::hover_row(div().id("row").p(px(4))).child(...).
namespace korvik::style {

ui::Div& group_hover(ui::Div& element, const std::string& group, ui::Hsla text_color);
ui::Div& group_hover_text_strong(ui::Div& element, const std::string& group);
ui::Div& group_hover_sidebar_text(ui::Div& element, const std::string& group);
ui::Div& group_hover_sidebar_icon(ui::Div& element, const std::string& group);
ui::Div& focus_visible_border(ui::Div& element);
ui::Div& focus_visible_border_settings(ui::Div& element);
ui::Div& hover_close_button(ui::Div& element);
ui::Div& hover_surface_raised(ui::Div& element);
ui::Div& hover_border_subtle(ui::Div& element);
ui::Div& hover_sidebar_row(ui::Div& element);
ui::Div& hover_border_accent(ui::Div& element);
ui::Div& hover_row(ui::Div& element);
ui::Div& hover_border_strong(ui::Div& element);

}  // namespace korvik::style
