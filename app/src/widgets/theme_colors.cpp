/*
 * Turns the active theme's RGB palette into HSLA colours and into hover and focus styles for
 * elements. Each accessor takes its field from a per-thread copy of the palette, refreshed when
 * the theme store's change counter moves, and converts it on the spot. The style helpers capture a
 * finished colour by value rather than looking it up at hover time, so an element picks up a new
 * theme when it is built again.
 */
#include "app/src/widgets/theme_colors.h"

#include <cmath>

#include "model/theme/theme_store.h"

namespace korvik::theme {

// Hue comes out as a fraction of a full turn, not in degrees: (255, 128, 0) has l = 0.5, s = 1 and
// h = 0.502 / 6, about 0.084, which is 30 degrees.
ui::Hsla to_hsla(RgbColor c) {
  const float r = c.red / 255.0f, g = c.green / 255.0f, b = c.blue / 255.0f;
  const float mx = std::fmax(r, std::fmax(g, b)), mn = std::fmin(r, std::fmin(g, b));
  const float l = (mx + mn) * 0.5f;
  const float d = mx - mn;
  float s = 0;
  // Black and white would make a divisor zero, so they keep s = 0. Elsewhere d is scaled by the
  // largest spread possible at that lightness: (51, 51, 153) has l = 0.4 and d = 0.4, so s = 0.4 /
  // 0.8 = 0.5.
  if (l != 0.0f && l != 1.0f) s = l < 0.5f ? d / (2.0f * l) : d / (2.0f - 2.0f * l);
  float h = 0;
  // Greys have d = 0 and keep hue 0, which also avoids dividing by zero below.
  if (d != 0.0f) {
    if (mx == r) {
      h = std::fmod((g - b) / d, 6.0f);  // keeps the dividend's sign
      // A red with more blue than green gives a negative sector: (255, 0, 128) yields -0.502,
      // which wraps to 5.498 and ends as about 0.916.
      if (h < 0) h += 6.0f;
      h /= 6.0f;
    } else if (mx == g) {
      // The quotient lies between -1 and 1, so adding 2 centres this third on pure green at 2 / 6;
      // the blue branch adds 4 for the same reason.
      h = ((b - r) / d + 2.0f) / 6.0f;
    } else {
      h = ((r - g) / d + 4.0f) / 6.0f;
    }
  }
  return {h, s, l, c.alpha};
}

namespace {
// The palette as of the last change this thread saw: an accessor then costs one read
// of the change counter instead of a copy of the whole theme with its name.
UiPalette palette() {
  // The all-ones start value differs from any count the store realistically reaches, so a thread's
  // first call fills its cache.
  thread_local std::uint64_t seen = ~std::uint64_t{0};
  thread_local UiPalette cached;
  const std::uint64_t before = change_count();
  if (before == seen) return cached;
  UiPalette p = current().palette;
  // The copy is kept only if the counter stood still around it. Otherwise a palette read during a
  // change could be filed under the old count; it is returned once, and the next call reads again.
  if (change_count() == before) {
    cached = p;
    seen = before;
  }
  return p;
}
}  // namespace

// The argument names both the function and the UiPalette field, so a new accessor needs a field
// spelled the same and a declaration in the header.
#define KORVIK_PALETTE_ACCESSOR(name) \
  ui::Hsla name() { return to_hsla(palette().name); }
KORVIK_PALETTE_ACCESSOR(background)
KORVIK_PALETTE_ACCESSOR(surface)
KORVIK_PALETTE_ACCESSOR(surface_raised)
KORVIK_PALETTE_ACCESSOR(border_subtle)
KORVIK_PALETTE_ACCESSOR(border)
KORVIK_PALETTE_ACCESSOR(text)
KORVIK_PALETTE_ACCESSOR(text_strong)
KORVIK_PALETTE_ACCESSOR(text_muted)
KORVIK_PALETTE_ACCESSOR(accent)
KORVIK_PALETTE_ACCESSOR(accent_tint)
KORVIK_PALETTE_ACCESSOR(accent_border)
KORVIK_PALETTE_ACCESSOR(accent_text)
KORVIK_PALETTE_ACCESSOR(warning)
KORVIK_PALETTE_ACCESSOR(success)
KORVIK_PALETTE_ACCESSOR(success_text)
KORVIK_PALETTE_ACCESSOR(danger)
KORVIK_PALETTE_ACCESSOR(danger_text)
KORVIK_PALETTE_ACCESSOR(row_hover)
KORVIK_PALETTE_ACCESSOR(text_bright)
KORVIK_PALETTE_ACCESSOR(text_faint)
KORVIK_PALETTE_ACCESSOR(sidebar_background)
KORVIK_PALETTE_ACCESSOR(sidebar_text)
KORVIK_PALETTE_ACCESSOR(sidebar_text_muted)
KORVIK_PALETTE_ACCESSOR(sidebar_accent)
KORVIK_PALETTE_ACCESSOR(sidebar_border_subtle)
#undef KORVIK_PALETTE_ACCESSOR

std::pair<ui::Hsla, ui::Hsla> sidebar_hover_text() {
  // Both colours are derived from one palette value, so a theme change between them cannot mix two
  // themes.
  auto [text, muted] = colors::hover_text_pair(palette());
  return {to_hsla(text), to_hsla(muted)};
}

std::pair<ui::Hsla, ui::Hsla> sidebar_row_text(std::optional<colors::RowTint> tint, bool selected) {
  auto [text, muted] = colors::row_text_pair(palette(), tint, selected);
  return {to_hsla(text), to_hsla(muted)};
}

}  // namespace korvik::theme

namespace korvik::style {

using ui::Div;
using ui::StyleRefinement;

namespace {
Div& hover_background(Div& element, ui::Hsla color) {
  return element.hover([color](StyleRefinement& s) { s.bg(color); });
}
Div& hover_border(Div& element, ui::Hsla color) {
  return element.hover([color](StyleRefinement& s) { s.border_color(color); });
}
}  // namespace

Div& group_hover(Div& element, const std::string& group, ui::Hsla text_color) {
  element.group_hover(group, [text_color](StyleRefinement& s) { s.text_color(text_color); });
  return element;
}
Div& group_hover_text_strong(Div& element, const std::string& group) {
  return group_hover(element, group, theme::text_strong());
}
Div& group_hover_sidebar_text(Div& element, const std::string& group) {
  return group_hover(element, group, theme::sidebar_text());
}
// This palette field has no accessor of its own, so it is converted here directly.
Div& group_hover_sidebar_icon(Div& element, const std::string& group) {
  return group_hover(element, group, theme::to_hsla(theme::palette().sidebar_text_alt));
}
// Sets a colour but no width, so the element needs a border already for the focus state to show.
Div& focus_visible_border(Div& element) {
  element.focus([c = theme::accent_text()](StyleRefinement& s) { s.border_color(c); });
  return element;
}
Div& focus_visible_border_settings(Div& element) { return focus_visible_border(element); }
Div& hover_close_button(Div& element) {
  // Always 0.9 over the palette's own alpha for danger.
  element.hover([bg = theme::danger().with_alpha(0.9f),
                 fg = theme::text_strong()](StyleRefinement& s) { s.bg(bg).text_color(fg); });
  return element;
}
Div& hover_surface_raised(Div& element) {
  return hover_background(element, theme::surface_raised());
}
Div& hover_border_subtle(Div& element) { return hover_background(element, theme::border_subtle()); }
Div& hover_sidebar_row(Div& element) {
  return hover_background(element, theme::to_hsla(theme::palette().sidebar_hover));
}
Div& hover_border_accent(Div& element) { return hover_border(element, theme::accent_border()); }
Div& hover_row(Div& element) { return hover_background(element, theme::row_hover()); }
Div& hover_border_strong(Div& element) { return hover_border(element, theme::text_strong()); }

}  // namespace korvik::style
