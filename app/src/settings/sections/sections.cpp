#include "app/src/settings/sections/sections.h"

#include "app/src/services/services.h"
#include "app/src/services/settings_service.h"
#include "app/src/settings/settings_pages.h"
#include "app/src/widgets/card.h"
#include "app/src/widgets/theme_colors.h"
#include "model/i18n/messages.h"
#include "model/theme/theme_store.h"
#include "model/theme/themes.h"

namespace korvik {
namespace {

using i18n::MessageId;
using ui::px;

std::string msg(bool english, MessageId id) { return std::string(i18n::text(english, id)); }

bool is_dark(RgbColor c) {
  const float luma = 0.299f * c.red / 255.0f + 0.587f * c.green / 255.0f + 0.114f * c.blue / 255.0f;
  return luma < 0.5f;
}

bool english(ui::App& app) { return app.global<Services>().english; }

ui::AnyElement titled(SettingsSection section, ui::App& app) {
  ui::Div page = settings::section_page();
  page.child(card::section_title(msg(english(app), section_title(section))));
  return page;
}

}  // namespace

// ---- the theme gallery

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
    const RgbColor accent = theme::current().palette.accent;
    auto well = ColorWell::create(app, accent, {});
    ThemeGallery g(search, picker, well);
    g.subscriptions.push_back(cx.observe(
        search, [](ThemeGallery& tg, const ui::Entity<TextField>& f, ui::Context<ThemeGallery>& c) {
          tg.filter = f.read(c.app()).edit.text();
          c.notify();
        }));
    g.subscriptions.push_back(cx.subscribe<PickerEvent>(
        picker, [](ThemeGallery& tg, const auto&, const PickerEvent& e,
                   ui::Context<ThemeGallery>& c) { tg.on_accent_mode_picked(e.value, c); }));
    g.subscriptions.push_back(cx.subscribe<ColorWellEvent>(
        well, [](ThemeGallery& tg, const auto&, const ColorWellEvent& e,
                 ui::Context<ThemeGallery>& c) { tg.on_accent_color_picked(e.color, c); }));
    g.subscriptions.push_back(
        cx.observe(SettingsService::entity(app),
                   [](ThemeGallery&, const auto&, ui::Context<ThemeGallery>& c) { c.notify(); }));
    const settings::Settings& s = SettingsService::global(app);
    g.revert_light = s.theme_light;
    g.revert_dark = s.theme_dark;
    g.detail_scroll = std::move(detail_scroll);
    g.dark_preview = g.light_preview = accent;
    const ThemeCatalog& catalog = SettingsService::entity(app).read(app).theme_catalog();
    for (const TerminalTheme& t : themes::parse_all(catalog))
      (is_dark(t.background) ? g.dark_themes : g.light_themes).push_back(t.name);
    const TerminalTheme fallback = themes::builtin_default();
    g.dark_preview = themes::find(catalog, "Korvik").value_or(fallback).background;
    g.light_preview = themes::find(catalog, "Catppuccin Latte").value_or(fallback).background;
    return g;
  });
}

void ThemeGallery::sync_selection(ui::App& app, ui::Context<ThemeGallery>& cx) {
  const settings::Settings& s = SettingsService::global(app);
  revert_light = s.theme_light;
  revert_dark = s.theme_dark;
  cx.notify();
}

void ThemeGallery::on_accent_mode_picked(const std::string& value, ui::Context<ThemeGallery>& cx) {
  ui::App& app = cx.app();
  const settings::Settings& s = SettingsService::global(app);
  settings::AccentColor accent;
  if (value == "system") {
    accent.kind = settings::AccentColor::Kind::System;
  } else if (value == "custom") {
    accent.kind = settings::AccentColor::Kind::Custom;
    accent.color = s.accent_color.kind == settings::AccentColor::Kind::Custom
                       ? s.accent_color.color
                       : theme::current().palette.accent;
  }
  SettingsService::entity(app).update(app,
                                      [&](SettingsService& svc, ui::Context<SettingsService>& scx) {
                                        svc.set_accent_color(accent, scx);
                                      });
}

void ThemeGallery::on_accent_color_picked(RgbColor color, ui::Context<ThemeGallery>& cx) {
  ui::App& app = cx.app();
  settings::AccentColor accent{settings::AccentColor::Kind::Custom, color};
  SettingsService::entity(app).update(app,
                                      [&](SettingsService& svc, ui::Context<SettingsService>& scx) {
                                        svc.set_accent_color(accent, scx);
                                      });
}

ui::AnyElement ThemeGallery::render(ui::Window&, ui::Context<ThemeGallery>&) {
  // The theme grids come with the Themes section; the search field is here already.
  ui::Div g = ui::div();
  g.flex().flex_col().gap(px(8)).px(px(14)).py(px(9)).child(search_field);
  return g;
}

ui::AnyElement ShortcutList::render(ui::Window&, ui::Context<ShortcutList>&) {
  return ui::div().flex().flex_col().child(search_field);
}

namespace settings_sections {

std::pair<ui::Entity<ShortcutList>, ui::Subscription> new_shortcut_list(
    ui::Context<SettingsView>& cx, bool en) {
  auto search = TextField::create(cx.app(), msg(en, MessageId::SettingsSearchShortcuts));
  auto list =
      cx.new_entity<ShortcutList>([&](ui::Context<ShortcutList>&) { return ShortcutList(search); });
  auto sub = cx.subscribe<TextFieldEvent>(
      search, [](SettingsView& v, const ui::Entity<TextField>& f, const TextFieldEvent& e,
                 ui::Context<SettingsView>& c) { v.on_text_field_event(f, e, c); });
  return {std::move(list), std::move(sub)};
}

std::pair<ui::Entity<TextField>, std::vector<ui::Subscription>> new_command_field(
    ui::Context<SettingsView>& cx, bool en) {
  auto field = TextField::create(cx.app(), msg(en, static_cast<MessageId>(86)));
  std::vector<ui::Subscription> subs;
  subs.push_back(cx.observe(field, [](SettingsView& v, const auto&, ui::Context<SettingsView>& c) {
    check_command_line(v, false, c);
  }));
  subs.push_back(cx.subscribe<TextFieldEvent>(
      field, [](SettingsView& v, const auto&, const TextFieldEvent& e,
                ui::Context<SettingsView>& c) { v.on_command_field_event(e, c); }));
  return {std::move(field), std::move(subs)};
}

void sync_command_field(SettingsView& view, ui::Context<SettingsView>&) {
  view.terminal.custom_selected = false;
  view.terminal.shell_save_failed = false;
}

void refresh_shells(SettingsView&, ui::Context<SettingsView>&) {}
void check_command_line(SettingsView&, bool, ui::Context<SettingsView>&) {}

ui::AnyElement render_account(SettingsView&, ui::Context<SettingsView>& cx) {
  return titled(SettingsSection::Account, cx.app());
}

ui::AnyElement render_terminal(SettingsView& view, ui::Context<SettingsView>& cx) {
  ui::Div page = settings::section_page();
  page.child(card::section_title(msg(english(cx.app()), section_title(SettingsSection::Terminal))));
  if (auto c = view.card_from_rows(settings::section_keys(SettingsSection::Terminal), cx))
    page.child(std::move(*c));
  return page;
}

ui::AnyElement render_shortcuts(SettingsView&, ui::Context<SettingsView>& cx) {
  return titled(SettingsSection::KeyboardShortcuts, cx.app());
}

ui::AnyElement render_reset(SettingsView&, ui::Context<SettingsView>& cx) {
  return titled(SettingsSection::Reset, cx.app());
}

}  // namespace settings_sections
}  // namespace korvik
