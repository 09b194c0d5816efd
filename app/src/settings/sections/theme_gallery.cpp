/*
 * Draws a searchable gallery of terminal themes in a dark and a light section, and stores the
 * picked theme and accent colour through the settings service. Themes are parsed, split by
 * background brightness and kept as two groups, each with a list of indices that the search
 * narrows. Layout, cursor and clicks work on positions in those filtered lists, which are turned
 * back into theme indices just before a choice is stored. Rendering leaves behind the column count
 * and the painted top of the grid, and the key handler reads both to move the cursor and scroll to
 * it.
 */
#include "app/src/settings/sections/theme_gallery.h"

#include <algorithm>
#include <cmath>

#include "app/src/services/services.h"
#include "app/src/services/settings_service.h"
#include "app/src/settings/settings_view.h"
#include "app/src/widgets/theme_colors.h"
#include "model/controls/value_text.h"
#include "model/i18n/messages.h"
#include "model/text/unicode_text.h"
#include "model/theme/theme_store.h"
#include "model/theme/themes.h"
#include "model/theme/user_themes.h"

namespace korvik {
namespace {

using i18n::MessageId;
using ui::px;

std::string msg(bool english, MessageId id) { return std::string(i18n::text(english, id)); }

// Builds a group with nothing filtered out: shown holds 0 to n-1, the positions of the themes
// themselves. The lower-cased names are taken as search keys before the list is moved away, so
// keys and themes stay parallel by index.
ThemeGroup make_group(std::vector<TerminalTheme> themes) {
  ThemeGroup g;
  g.keys.reserve(themes.size());
  for (const TerminalTheme& t : themes) g.keys.push_back(unicode_text::to_lower(t.name));
  g.shown.resize(themes.size());
  for (std::size_t i = 0; i < g.shown.size(); ++i) g.shown[i] = i;
  g.themes = std::move(themes);
  return g;
}

void store_accent(const settings::AccentColor& accent, ui::App& app) {
  SettingsService::entity(app).update(app,
                                      [&](SettingsService& svc, ui::Context<SettingsService>& scx) {
                                        svc.set_accent_color(accent, scx);
                                      });
}

// Draws the palette entries from up to but not including to as equal-width swatches. The palette
// must hold at least to entries, as nothing here checks it.
ui::Div palette_row(const TerminalTheme& t, std::size_t from, std::size_t to) {
  ui::Div row = ui::div();
  row.flex().flex_row().flex_1().min_h(px(0));
  for (std::size_t i = from; i < to; ++i)
    row.child(ui::div().flex_1().h_full().bg(theme::to_hsla(t.palette[i])));
  return row;
}

}  // namespace

namespace theme_gallery {

// Runs as the background half of sync_selection, so it touches no view or service state. The
// catalogue and the themes parsed from it travel back together and therefore always match.
Reload load_user_themes() {
  Reload r;
  r.catalog = theme_file::catalog(user_themes::load());
  r.parsed = themes::parse_all(r.catalog);
  return r;
}

// Turns an arrow key into a cursor step: with 4 columns, up gives -4 and right gives 1. Other
// keys, and arrows with modifiers that is_plain rejects, give none and are left to the caller.
std::optional<std::int64_t> arrow_step(const ui::Keystroke& k, std::size_t columns) {
  if (!controls::is_plain(k.modifiers)) return std::nullopt;
  // Zero columns still yields a step of one. The upper bound is the largest 32-bit signed value,
  // so the key handler can narrow the step, negated or not, without loss.
  const auto c = static_cast<std::int64_t>(std::clamp<std::size_t>(columns, 1, 2147483647));
  if (k.key == "left") return -1;
  if (k.key == "right") return 1;
  if (k.key == "up") return -c;
  if (k.key == "down") return c;
  return std::nullopt;
}

}  // namespace theme_gallery

ui::Entity<ThemeGallery> ThemeGallery::create(ui::Context<SettingsView>& view_cx, bool en,
                                              ui::ScrollHandle detail_scroll) {
  ui::App& app = view_cx.app();
  auto reservation = app.reserve_entity<ThemeGallery>();
  return app.insert_entity<ThemeGallery>(reservation, [&](ui::Context<ThemeGallery>& cx) {
    auto search = TextField::create(app, msg(en, MessageId::SettingsSearchAllThemes));
    auto picker = Picker::create(app,
                                 {{msg(en, MessageId::SettingsAccentKorvikBlue), "qern"},
                                  {msg(en, MessageId::SettingsSystem), "system"},
                                  {msg(en, MessageId::SettingsAccentCustom), "custom"}},
                                 "qern");
    auto well = ColorWell::create(app, theme::current().palette.accent, {});
    ThemeGallery g(search, picker, well);
    // The subscriptions are stored in the gallery itself, so they live as long as it does.
    g.subscriptions_.push_back(cx.observe(
        search, [](ThemeGallery& tg, const ui::Entity<TextField>& f, ui::Context<ThemeGallery>& c) {
          std::string text = f.read(c.app()).edit().text();
          // The observer can run for changes to the field other than its text, such as a new
          // placeholder. Stopping here saves a needless search and redraw.
          if (text == tg.query_) return;
          tg.query_ = std::move(text);
          tg.apply_filter();
          c.notify();
        }));
    g.subscriptions_.push_back(cx.subscribe<PickerEvent>(
        picker, [](ThemeGallery& tg, const auto&, const PickerEvent& e,
                   ui::Context<ThemeGallery>& c) { tg.on_accent_mode_picked(e.value, c); }));
    g.subscriptions_.push_back(cx.subscribe<ColorWellEvent>(
        well, [](ThemeGallery& tg, const auto&, const ColorWellEvent& e,
                 ui::Context<ThemeGallery>& c) { tg.on_accent_color_picked(e.color, c); }));
    g.subscriptions_.push_back(
        cx.observe(SettingsService::entity(app),
                   [](ThemeGallery&, const auto&, ui::Context<ThemeGallery>& c) { c.notify(); }));
    const settings::Settings& s = SettingsService::global(app);
    g.revert_light_ = s.theme_light;
    g.revert_dark_ = s.theme_dark;
    g.detail_scroll_ = std::move(detail_scroll);
    g.focus_handle_.tab_stop(true);
    // Fills the groups before the gallery is handed out, so the first render already has themes to
    // lay out.
    g.load_themes(cx);
    return g;
  });
}

// Sorts themes by the weighted brightness of their background, not by name or any declared kind. A
// background of red 40, green 42, blue 54 gives about 42.8, or 0.17 of 255, and counts as dark;
// exactly 0.5 counts as light. Order within each half is kept.
std::pair<std::vector<TerminalTheme>, std::vector<TerminalTheme>> ThemeGallery::split_dark_light(
    std::vector<TerminalTheme> themes) {
  std::vector<TerminalTheme> dark, light;
  for (TerminalTheme& t : themes) {
    const RgbColor b = t.background;
    const float luma = (static_cast<float>(b.green) * 0.587f + static_cast<float>(b.red) * 0.299f) +
                       static_cast<float>(b.blue) * 0.114f;
    (luma / 255.0f < 0.5f ? dark : light).push_back(std::move(t));
  }
  return {std::move(dark), std::move(light)};
}

void ThemeGallery::load_themes(ui::Context<ThemeGallery>& cx) {
  ui::App& app = cx.app();
  load_parsed(themes::parse_all(SettingsService::entity(app).read(app).theme_catalog()), cx);
}

// Replaces both groups with freshly parsed themes. The service must already hold the catalogue
// these came from, since the two preview backgrounds are looked up there; a missing name falls
// back to the built-in default theme.
void ThemeGallery::load_parsed(std::vector<TerminalTheme> parsed, ui::Context<ThemeGallery>& cx) {
  ui::App& app = cx.app();
  const ThemeCatalog& catalog = SettingsService::entity(app).read(app).theme_catalog();
  const TerminalTheme fallback = themes::builtin_default();
  dark_preview_ = themes::find(catalog, "Korvik").value_or(fallback).background;
  light_preview_ = themes::find(catalog, "Catppuccin Latte").value_or(fallback).background;
  auto [d, l] = split_dark_light(std::move(parsed));
  dark_ = make_group(std::move(d));
  light_ = make_group(std::move(l));
  // The new groups show everything, so the current query has to be applied again, and the cursor
  // refitted to the new lists.
  apply_filter();
  cx.notify();
}

// Recomputes the visible indices of both groups from the query. The views passed to the search
// point into the group's own keys, which stay untouched during the call.
void ThemeGallery::apply_filter() {
  for (ThemeGroup* g : {&dark_, &light_}) {
    std::vector<std::string_view> keys(g->keys.begin(), g->keys.end());
    g->shown = themes::search(keys, query_);
  }
  // The cursor counts through both sections as one list. The step of 0 asks for no movement; the
  // call is made for the new total, which may have shrunk below the old cursor.
  cursor_ = controls::step_index(cursor_, 0, dark_.shown.size() + light_.shown.size());
}

// Reports whether the width changed and sends no notification itself, so asking for a redraw is
// left to the caller.
bool ThemeGallery::set_available_width(std::optional<float> width) {
  if (available_width_ == width) return false;
  available_width_ = width;
  return true;
}

// Takes the stored theme names afresh and rereads the user themes in the background. The existing
// groups stay on screen until the result arrives.
void ThemeGallery::sync_selection(ui::App& app, ui::Context<ThemeGallery>& cx) {
  const settings::Settings& s = SettingsService::global(app);
  revert_light_ = s.theme_light;
  revert_dark_ = s.theme_dark;
  // A weak handle, so a reload still under way does not keep the gallery alive.
  ui::WeakEntity<ThemeGallery> weak = cx.weak_entity();
  app.background_spawn(theme_gallery::load_user_themes,
                       [weak](theme_gallery::Reload reload, ui::App& a) {
                         weak.update(a, [&](ThemeGallery& g, ui::Context<ThemeGallery>& gcx) {
                           // The catalogue goes into the service first because load_parsed reads
                           // it from there for the preview colours.
                           SettingsService::entity(a).update(
                               a, [&](SettingsService& svc, ui::Context<SettingsService>& scx) {
                                 svc.set_theme_catalog(std::move(reload.catalog), scx);
                               });
                           g.load_parsed(std::move(reload.parsed), gcx);
                         });
                       });
  cx.notify();
}

// Puts the section matching the appearance in use first. An explicit light or dark setting wins
// over the window's own state, which decides in the remaining cases.
SectionOrder ThemeGallery::section_order(ui::App& app) const {
  const SettingsService& svc = SettingsService::entity(app).read(app);
  bool dark_first = svc.window_dark();
  switch (svc.settings().appearance) {
    case settings::Appearance::Light:
      dark_first = false;
      break;
    case settings::Appearance::Dark:
      dark_first = true;
      break;
    default:
      break;
  }
  return dark_first ? SectionOrder{ThemeKind::Dark, ThemeKind::Light}
                    : SectionOrder{ThemeKind::Light, ThemeKind::Dark};
}

// The index counts in the group's full theme list, not in the filtered one. The theme is stored by
// name, in the light or dark setting according to its section.
void ThemeGallery::choose_theme(ThemeKind kind, std::size_t index, ui::App& app) {
  const ThemeGroup& g = group(kind);
  // A card's click handler keeps the index from when it was drawn, and a reload may since have
  // left a shorter list.
  if (index >= g.themes.size()) return;
  const SettingId id = kind == ThemeKind::Light ? SettingId::ThemeLight : SettingId::ThemeDark;
  settings_service::set_setting(app, id, codec::Json(g.themes[index].name));
}

void ThemeGallery::on_accent_mode_picked(const std::string& value, ui::Context<ThemeGallery>& cx) {
  ui::App& app = cx.app();
  const settings::Settings& s = SettingsService::global(app);
  settings::AccentColor accent;
  if (value == "system") {
    accent.kind = settings::AccentColor::Kind::System;
  } else if (value == "custom") {
    accent.kind = settings::AccentColor::Kind::Custom;
    // Switching to custom keeps a custom colour already stored; otherwise it starts from the
    // accent now on screen, so the switch itself does not change the colour.
    accent.color = s.accent_color.kind == settings::AccentColor::Kind::Custom
                       ? s.accent_color.color
                       : theme::current().palette.accent;
  }
  store_accent(accent, app);
}

void ThemeGallery::on_accent_color_picked(RgbColor color, ui::Context<ThemeGallery>& cx) {
  store_accent({settings::AccentColor::Kind::Custom, color}, cx.app());
}

// Lays the sections out top to bottom, with offsets measured from the top of the grid. Five shown
// themes in 2 columns give a header and card rows starting at positions 0, 2 and 4. The column
// count must be at least 1, or the inner loop would never advance.
std::vector<GalleryRow> ThemeGallery::layout_rows(std::size_t cols, SectionOrder order) const {
  std::vector<GalleryRow> rows;
  float y = 0;
  for (ThemeKind kind : {order.first, order.second}) {
    const std::size_t n = group(kind).shown.size();
    // A section the search has emptied gets no header either, so no matches at all means no rows,
    // which render tests for.
    if (n == 0) continue;
    rows.push_back({GalleryRow::Kind::Header, kind, 0, y, kHeaderHeight});
    y += kHeaderHeight;
    for (std::size_t first = 0; first < n; first += cols) {
      rows.push_back({GalleryRow::Kind::Cards, kind, first, y, kRowHeight});
      y += kRowHeight;
    }
  }
  return rows;
}

// Splits the running cursor into a section and a position within it: with 3 cards in the first
// section, cursor 4 is position 1 of the second. Gives none when the cursor lies past both, as it
// does when nothing is shown.
std::optional<std::pair<ThemeKind, std::size_t>> ThemeGallery::cursor_place(
    SectionOrder order) const {
  const std::size_t first = group(order.first).shown.size();
  if (cursor_ < first) return std::pair{order.first, cursor_};
  // The subtraction cannot wrap below zero, because the line above has already returned for
  // smaller cursors.
  if (cursor_ - first < group(order.second).shown.size())
    return std::pair{order.second, cursor_ - first};
  return std::nullopt;
}

void ThemeGallery::on_key_down(const ui::KeyDownEvent& e, ui::Window& window,
                               ui::Context<ThemeGallery>& cx) {
  // Key events can also come from elements inside the grid; the cursor reacts only while the grid
  // itself has the focus.
  if (!focus_handle_.is_focused(window)) return;
  const ui::Keystroke& k = e.keystroke;
  const SectionOrder order = section_order(cx.app());
  if (auto step = theme_gallery::arrow_step(k, columns_)) {
    window.stop_propagation();
    cursor_ = controls::step_index(cursor_, static_cast<std::int32_t>(*step),
                                   dark_.shown.size() + light_.shown.size());
    if (auto place = cursor_place(order)) {
      for (const GalleryRow& row : layout_rows(std::max<std::size_t>(columns_, 1), order)) {
        // Skips to the card row holding the cursor: with 3 columns, position 4 belongs to the row
        // that starts at 3.
        if (row.row_kind != GalleryRow::Kind::Cards || row.theme_kind != place->first ||
            place->second < row.first || place->second >= row.first + columns_)
          continue;
        // The grid's top comes from the last paint and shares the scroll area's coordinates, so
        // the row can be compared with the visible bounds directly.
        const float top = *grid_top_ + row.top;
        const float bottom = top + row.height;
        const ui::Bounds v = detail_scroll_.bounds();
        const float vtop = v.origin.y, vbottom = v.origin.y + v.size.height;
        ui::Point offset = detail_scroll_.offset();
        // Scrolls just far enough to show the row. If the view starts at 100 and the row at 80,
        // the offset grows by 20 and the content moves down; a row cut off below moves it up
        // instead.
        if (vtop > top)
          offset.y += vtop - top;
        else if (bottom > vbottom)
          offset.y += vbottom - bottom;
        detail_scroll_.set_offset(offset);
        break;
      }
    }
    cx.notify();
    return;
  }
  if ((k.key == "space" || k.key == "enter") && controls::is_plain(k.modifiers)) {
    window.stop_propagation();
    // Checked after propagation is stopped, so a held key neither stores the theme repeatedly nor
    // reaches outer handlers.
    if (e.is_repeat) return;
    if (auto place = cursor_place(order)) {
      const ThemeGroup& g = group(place->first);
      // The cursor gives a position in the filtered list, and shown turns it into the theme index
      // that choose_theme expects.
      choose_theme(place->first, g.shown[place->second], cx.app());
    }
  }
}

// Builds the search field and the grid, creating elements just for the rows in or near the visible
// area. The rest is represented by empty space, so the scroll length stays that of the full list.
ui::AnyElement ThemeGallery::render(ui::Window& window, ui::Context<ThemeGallery>& cx) {
  ui::App& app = cx.app();
  const bool en = app.global<Services>().english;
  search_field_.update(app, [&](TextField& f, ui::Context<TextField>& fcx) {
    f.set_placeholder(msg(en, MessageId::SettingsSearchAllThemes), fcx);
  });
  const SectionOrder order = section_order(app);
  const float width = available_width_ && *available_width_ > 0 ? *available_width_ : kDefaultWidth;
  const auto [cols, card_width] = themes::gallery_columns(width);
  // Kept for the key handler, whose up and down steps must match the columns on screen.
  columns_ = cols;
  const std::vector<GalleryRow> rows = layout_rows(cols, order);

  ui::Div root = ui::div();
  root.flex().flex_col().w_full().gap(px(8)).p(px(12)).border_t(1).border_color(
      theme::border_subtle());
  root.child(ui::div().w(px(200)).flex_none().child(search_field_));
  // Returns with the search field still in place, so the query can be changed. The code below
  // relies on there being at least one row when it reads the last one.
  if (rows.empty()) {
    root.child(ui::div()
                   .text_size(12)
                   .text_color(theme::text_muted())
                   .child(msg(en, MessageId::SettingsNoThemesMatch)));
    return root;
  }

  std::vector<themes::RowExtent> extents;
  extents.reserve(rows.size());
  for (const GalleryRow& r : rows) extents.push_back({r.top, r.height});
  const ui::Bounds v = detail_scroll_.bounds();
  float vtop = v.origin.y, vbottom = v.origin.y + v.size.height;
  // Until the scroll area has been measured its height is 0, so the window's height stands in and
  // the first frame is not left empty.
  if (!(v.size.height > 0)) {
    vtop = 0;
    vbottom = window.viewport_size().height;
  }
  const auto [begin, end] = themes::visible_range(extents, vtop, vbottom, *grid_top_, kRowMargin);

  const settings::Settings& s = SettingsService::global(app);
  const bool focused = focus_handle_.is_focused(window);
  // The cursor is marked only while the grid has the focus.
  const auto place = focused ? cursor_place(order) : std::nullopt;
  const std::size_t first_count = group(order.first).shown.size();
  ui::WeakEntity<ThemeGallery> weak = cx.weak_entity();

  ui::Div list = ui::div();
  // The padding takes the place of the rows skipped above, so the first row built lands at its
  // laid-out offset.
  list.flex().flex_col().w_full().pt(px(begin < end ? rows[begin].top : 0));
  for (std::size_t r = begin; r < end; ++r) {
    const GalleryRow& row = rows[r];
    const ThemeGroup& g = group(row.theme_kind);
    if (row.row_kind == GalleryRow::Kind::Header) {
      const auto header = static_cast<MessageId>(198 - static_cast<int>(row.theme_kind));
      list.child(ui::div()
                     .flex()
                     .items_center()
                     .h(px(kHeaderHeight))
                     .text_size(12)
                     .font_weight(600)
                     .text_color(theme::text_muted())
                     .child(msg(en, header)));
      continue;
    }
    const std::string& current = row.theme_kind == ThemeKind::Light ? s.theme_light : s.theme_dark;
    // Numbers the cards through both sections, as the cursor does. With 3 cards in the first
    // section, position 1 of the second gets id 4, so ids do not clash between sections.
    const std::size_t base = row.theme_kind == order.first ? 0 : first_count;
    ui::Div cards = ui::div();
    cards.flex().flex_row().gap(px(10)).h(px(kRowHeight));
    for (std::size_t pos = row.first; pos < std::min(row.first + cols, g.shown.size()); ++pos) {
      const std::size_t index = g.shown[pos];
      const TerminalTheme& t = g.themes[index];
      const bool is_current = themes::name_eq_ignore_case(t.name, current);
      const bool at_cursor = place && place->first == row.theme_kind && place->second == pos;
      // The border shows the cursor in preference to the current theme; the current one remains
      // recognisable by its tint when the cursor is on it.
      ui::Div card = ui::div();
      card.id(ui::ElementId("theme-card", base + pos))
          .relative_pos()
          .flex()
          .flex_col()
          .justify_between()
          .flex_none()
          .overflow_hidden()
          .w(px(card_width))
          .h(px(kCardHeight))
          .p(px(6))
          .rounded(px(8))
          .border(2)
          .border_color(at_cursor    ? theme::accent_text()
                        : is_current ? theme::accent()
                                     : theme::border_subtle())
          .cursor_pointer()
          .bg(theme::to_hsla(t.background))
          .on_click([weak, kind = row.theme_kind, index](const ui::ClickEvent& e, ui::Window& w,
                                                         ui::App& a) {
            // Space and enter are handled by on_key_down, so a click produced from the keyboard
            // would store the choice a second time.
            if (e.from_keyboard) return;
            weak.update(a, [&](ThemeGallery& tg, ui::Context<ThemeGallery>&) {
              // Focusing the grid lets the arrow keys work right after a mouse click.
              w.focus(tg.focus_handle_);
              tg.choose_theme(kind, index, a);
            });
          });
      card.child(
          ui::div()
              .flex()
              .flex_row()
              .items_center()
              .gap(px(4))
              .min_w(px(0))
              .child(ui::div()
                         .min_w(px(0))
                         .overflow_hidden()
                         .whitespace_nowrap()
                         .truncate()
                         .font_family("JetBrains Mono")
                         .text_size(10)
                         .font_weight(500)
                         .text_color(theme::to_hsla(t.foreground))
                         .child(t.name))
              .child(ui::div().flex_none().w(px(5)).h(px(11)).bg(theme::to_hsla(t.cursor_color))));
      card.child(ui::div()
                     .flex()
                     .flex_col()
                     .flex_none()
                     .h(px(16))
                     .child(palette_row(t, 0, 8))
                     .child(palette_row(t, 8, 16)));
      // Added after the other children and positioned absolutely, so the tint covers the whole
      // card without shifting its contents.
      if (is_current)
        card.child(ui::div()
                       .id(ui::ElementId("theme-current", base + pos))
                       .absolute()
                       .top(px(0))
                       .left(px(0))
                       .size_full()
                       .bg(theme::accent_tint()));
      cards.child(std::move(card));
    }
    list.child(std::move(cards));
  }

  // The full height of all rows, including those not built, so the scroll range does not depend on
  // what is visible.
  const float total = rows.back().top + rows.back().height;
  ui::Div grid = ui::div();
  grid.id("theme-grid")
      .relative_pos()
      .w_full()
      .h(px(total))
      .track_focus(focus_handle_)
      .on_key_down(cx.listener<ui::KeyDownEvent>(
          [](ThemeGallery& tg, const ui::KeyDownEvent& e, ui::Window& w,
             ui::Context<ThemeGallery>& c) { tg.on_key_down(e, w, c); }))
      .child(ui::canvas(
                 [top = grid_top_, weak](ui::Bounds b, ui::Window& w, ui::App&) {
                   // The canvas fills the grid and draws nothing; it exists to record where the
                   // grid's top ended up. The rows of this frame were chosen with the previous
                   // value.
                   const float before = *top;
                   *top = b.origin.y;
                   // After a larger move the chosen rows may no longer fit the view, so another
                   // render is requested for the next frame. The threshold keeps small shifts from
                   // causing endless redraws.
                   if (std::abs(b.origin.y - before) > kRefreshMove)
                     w.on_next_frame([weak](ui::Window&, ui::App& a) {
                       weak.update(a,
                                   [](ThemeGallery&, ui::Context<ThemeGallery>& c) { c.notify(); });
                     });
                 },
                 [](ui::Bounds, ui::Window&, ui::App&) {})
                 .absolute()
                 .top(px(0))
                 .left(px(0))
                 .size_full())
      .child(std::move(list));
  root.child(ui::div().w_full().child(std::move(grid)));
  return root;
}

}  // namespace korvik
