/*
 * Builds the element tree of the selected settings section anew on each render, from the current
 * settings and language. window_render picks the builder: some sections have their own renderer
 * elsewhere, some have a page function here, and the remaining ones get a plain page made from the
 * rows of the search table. Rows pass through the view's setting_row under a key, and several are
 * left out when the search table has no entry for that key. Controls do not change settings here;
 * they carry actions from settings_service or emit events on the view. Long-lived widgets such as
 * pickers and colour wells are brought in line with the settings while the page is built.
 */
#include "app/src/settings/settings_pages.h"

#include <cctype>
#include <cmath>

#include "app/src/build_identity.h"
#include "app/src/chrome/sidebar.h"
#include "app/src/services/services.h"
#include "app/src/services/settings_service.h"
#include "app/src/settings/sections/sections.h"
#include "app/src/widgets/button.h"
#include "app/src/widgets/card.h"
#include "app/src/widgets/theme_colors.h"
#include "model/controls/value_text.h"
#include "model/core_api/update_status.h"
#include "model/i18n/formatting.h"
#include "model/i18n/messages.h"
#include "model/settings/workspace_colors.h"

namespace korvik::settings {
namespace {

using i18n::MessageId;
using ui::px;

std::string msg(bool english, MessageId id) { return std::string(i18n::text(english, id)); }
// Lets the pages name a message by its number. The numbers used below depend on the MessageId
// values, so renumbering that enum would silently change the texts shown here.
MessageId m(int id) { return static_cast<MessageId>(id); }

std::string upper_hex(RgbColor c) {
  std::string h = colors::hex_rgb(c);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& ch : h) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return h;
}

// Tells whether the search table knows the key. The pages use it as a gate, so taking an entry out
// of the table also takes its row off the page.
bool has_row(std::string_view key) { return settings_search::row_entry(key) != nullptr; }

ui::Div titled_page(bool english, SettingsSection section) {
  ui::Div page = section_page();
  page.child(card::section_title(msg(english, section_title(section))));
  return page;
}

ui::AnyElement themes_page(SettingsView& view, ui::Context<SettingsView>& cx) {
  ui::App& app = cx.app();
  const bool en = app.global<Services>().english;
  const Settings& s = SettingsService::global(app);
  // The view must already have its gallery when this page is drawn, as the result is dereferenced
  // without a test.
  const ui::Entity<ThemeGallery>& gallery = *view.theme_gallery();

  // `d` is the width of the cards and `g` the width for the grid inside: a pane 800 wide gives 760
  // and 730. A pane width of 0 makes `d` -40; `g` is then held at 0 and the cards get no fixed
  // width further down.
  const float d = view.detail_scroll().bounds().size.width - 40;
  const float g = std::round(std::max(d - 2 - 28, 0.0f));
  gallery.update(app, [&](ThemeGallery& tg, ui::Context<ThemeGallery>&) {
    // A new frame is asked for only when the width really changed; asking on each render would
    // keep the page redrawing without end.
    if (tg.set_available_width(g)) view.request_frame();
  });
  const ThemeGallery& tg = gallery.read(app);

  std::vector<ui::AnyElement> first, second;
  if (has_row("app.appearance")) {
    // Without a stored label the dark option is marked as selected.
    const std::string current(s.choice_label(SettingId::Appearance).value_or("dark"));
    struct Option {
      const char* value;
      MessageId label;
      RgbColor left, right;
    };
    // Each option is previewed as two halves. System shows the dark background beside the light
    // one, while Light and Dark repeat a single colour on both sides.
    const Option options[] = {
        {"system", MessageId::SettingsSystem, tg.dark_preview(), tg.light_preview()},
        {"light", MessageId::SettingsLight, tg.light_preview(), tg.light_preview()},
        {"dark", MessageId::SettingsDark, tg.dark_preview(), tg.dark_preview()},
    };
    ui::Div cards = ui::div();
    cards.flex().flex_row().gap(px(8));
    for (const Option& o : options) {
      // Affects colours only: the border is 2 thick either way, so the cards keep their size when
      // the choice moves. Click and key press are bound to the same value, which makes the cards
      // usable from the keyboard too.
      const bool selected = current == o.value;
      ui::Div c = ui::div();
      c.id("appearance-" + std::string(o.value))
          .flex()
          .flex_col()
          .flex_none()
          .items_center()
          .justify_center()
          .gap(px(5))
          .w(px(76))
          .h(px(50))
          .rounded(px(8))
          .border(2)
          .border_color(selected ? theme::accent() : theme::border_subtle())
          .cursor_pointer()
          .focusable(0)
          .on_click(settings_service::appearance_click_action(o.value))
          .on_key_down(settings_service::appearance_key_action(o.value));
      if (selected) c.bg(theme::accent_tint());
      style::focus_visible_border_settings(c);
      c.child(ui::div()
                  .flex()
                  .flex_row()
                  .overflow_hidden()
                  .w(px(30))
                  .h(px(16))
                  .rounded(px(4))
                  .border_1()
                  .border_color(theme::border())
                  .child(ui::div().flex_1().h_full().bg(theme::to_hsla(o.left)))
                  .child(ui::div().flex_1().h_full().bg(theme::to_hsla(o.right))));
      c.child(ui::div()
                  .text_size(10)
                  .text_color(selected ? theme::accent_text() : theme::text())
                  .child(msg(en, o.label)));
      cards.child(std::move(c));
    }
    first.push_back(view.setting_row(
        "app.appearance", card::row(msg(en, m(188)), msg(en, m(189)), std::move(cards)), app));
  }
  if (has_row("app.accentColor")) {
    const AccentColor& accent = s.accent_color;
    // Any kind other than Custom and System ends up as "qern", so a new kind would show as that
    // until it gets a case here.
    const char* value = accent.kind == AccentColor::Kind::Custom   ? "custom"
                        : accent.kind == AccentColor::Kind::System ? "system"
                                                                   : "qern";
    // The picker follows the settings, not the other way round. Setting it only on a difference
    // leaves it untouched in renders where nothing changed.
    tg.accent_picker().update(app, [&](Picker& p, ui::Context<Picker>& pcx) {
      if (p.value != value) p.set_value(value, pcx);
    });
    ui::Div control = ui::div();
    control.flex().flex_row().items_center().gap(px(8)).child(tg.accent_picker());
    // The colour well appears only for a custom accent; the other kinds have no colour to choose.
    if (accent.kind == AccentColor::Kind::Custom) {
      tg.accent_well().update(app, [&](ColorWell& w, ui::Context<ColorWell>& wcx) {
        if (!(w.color == accent.color)) {
          // The field is assigned directly, so the notify after it is what tells the framework
          // that the well changed.
          w.color = accent.color;
          wcx.notify();
        }
      });
      control.child(tg.accent_well());
    }
    first.push_back(view.setting_row(
        "app.accentColor", card::row(msg(en, m(190)), msg(en, m(191)), std::move(control)), app));
  }
  if (has_row("terminalTheme")) {
    ui::Div control = ui::div();
    // The button exists only while the stored pair differs from the one remembered by the gallery.
    // Pressing it makes the two equal again, and the next render leaves the control empty.
    if (tg.revert_light() != s.theme_light || tg.revert_dark() != s.theme_dark)
      control.child(
          button::button("themes-revert", msg(en, m(195)), true, false)
              .on_click(settings_service::theme_pair_action(tg.revert_light(), tg.revert_dark())));
    second.push_back(view.setting_row(
        "terminalTheme",
        card::row(msg(en, m(194)), i18n::theme_pair_text(en, s.theme_light, s.theme_dark),
                  std::move(control)),
        app));
  }
  if (has_row("themeGallery")) {
    ui::Div holder = ui::div();
    holder.child(gallery);
    second.push_back(view.setting_row("themeGallery", std::move(holder), app));
  }

  ui::Div page = titled_page(en, SettingsSection::Themes);
  page.w_full();
  // The rows form two cards: appearance and accent first, then the theme pair with the gallery. A
  // group whose rows were all left out gets no card, which avoids an empty frame.
  for (auto* rows : {&first, &second}) {
    if (rows->empty()) continue;
    ui::Div c = card::card();
    c.flex_none();  // the detail pane scrolls over the whole grid; no card is squeezed
    if (d > 0) c.w(px(d));
    for (auto& r : *rows) c.child(std::move(r));
    page.child(std::move(c));
  }
  return page;
}

ui::AnyElement workspace_colors_page(SettingsView& view, ui::Context<SettingsView>& cx) {
  ui::App& app = cx.app();
  const bool en = app.global<Services>().english;
  // A copy, unlike the reference in themes_page, so a settings change while the page is being
  // built cannot alter what the loop and the reset row see.
  const Settings s = SettingsService::global(app);
  std::vector<std::string_view> keys;
  // The colours key is kept out of the generic card because the palette card draws the colours
  // itself, one row for each entry.
  for (std::string_view k : section_keys(SettingsSection::WorkspaceColors))
    if (k != "workspaceColors.colors") keys.push_back(k);

  ui::Div palette = card::card();
  const auto entries = colors::workspace_palette(s);
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const std::string name(e.name);
    // The view hands out the well by entry name, so names must be unique within the palette; the
    // row key below is built from the same name.
    auto well = view.palette_well_for(name, e.color, cx);
    well.update(app, [&](ColorWell& w, ui::Context<ColorWell>& wcx) {
      // A well that already shows the stored colour is left alone, so an ordinary redraw does not
      // disturb it.
      if (!(w.color == e.color)) w.set_color(e.color, false, wcx);
    });
    ui::Div control = ui::div();
    control.flex()
        .flex_row()
        .items_center()
        .gap(px(8))
        .child(ui::div().text_size(12).text_color(theme::text_muted()).child(upper_hex(e.color)))
        .child(well);
    // Labels are found by position: entry 0 uses message 236, entry 3 uses 239. The palette order
    // must therefore match the message order, and a seventeenth entry would reach 252, which the
    // reset row uses.
    const auto label_id = static_cast<MessageId>(236 + i);
    palette.child(view.setting_row(
        "palette" + name, card::row(msg(en, label_id), std::nullopt, std::move(control)), app));
  }
  if (has_row("resetPalette")) {
    // With no workspace colours stored there is nothing to reset, so the button is drawn disabled
    // and gets no click handler.
    const bool disabled = s.workspace_colors.empty();
    ui::Div b = button::button("reset-palette", msg(en, MessageId::SettingsReset), true, disabled);
    if (!disabled) b.on_click(settings_service::reset_workspace_colors_action());
    palette.child(view.setting_row("resetPalette",
                                   card::row(msg(en, m(252)), msg(en, m(253)), std::move(b)), app));
  }

  ui::Div page = titled_page(en, SettingsSection::WorkspaceColors);
  // The card is optional: when the view builds none from these keys, the page goes on with the
  // palette heading.
  if (auto c = view.card_from_rows(keys, cx)) page.child(std::move(*c));
  page.child(section_block(msg(en, m(235))));
  page.child(std::move(palette));
  return page;
}

ui::AnyElement mobile_page(SettingsView& view, ui::Context<SettingsView>& cx) {
  ui::App& app = cx.app();
  const bool en = app.global<Services>().english;
  ui::Div c = card::card();
  if (has_row("pairPhone")) {
    ui::Div b = button::button("settings-show-qr", msg(en, m(312)), true, false);
    // The page only reports the click as an event of the view. Showing the code is left to whoever
    // subscribes to it.
    b.on_click(cx.listener<ui::ClickEvent>(
        [](SettingsView&, const ui::ClickEvent&, ui::Window&, ui::Context<SettingsView>& c) {
          c.emit(SettingsViewEvent{SettingsViewEvent::ShowPairingQr{}});
        }));
    ui::Div row = ui::div();
    row.flex()
        .flex_row()
        .items_center()
        .justify_between()
        .gap(px(14))
        .py(px(12))
        .px(px(14))
        .child(ui::div()
                   .flex()
                   .flex_col()
                   .gap(px(2))
                   .child(ui::div().font_weight(500).child(msg(en, m(310))))
                   .child(section_block(msg(en, m(311)))))
        .child(std::move(b));
    c.child(view.setting_row("pairPhone", std::move(row), app));
  }
  ui::Div page = titled_page(en, SettingsSection::Mobile);
  page.child(std::move(c));
  return page;
}

ui::AnyElement updates_page(SettingsView& view, ui::Context<SettingsView>& cx) {
  ui::App& app = cx.app();
  const bool en = app.global<Services>().english;
  const AccountService& account = view.account_service().read(app);
  const UpdateStatus& status = account.update_status();
  const bool running = account.version_check_running();

  std::optional<std::string> text;
  // A check in progress takes precedence over the status, which may still hold the result of an
  // earlier check.
  if (running) {
    text = msg(en, m(64));
  } else {
    // The last branch catches the states not named before it. It gives a text only if a version
    // result exists; otherwise `text` stays empty and no status line is added.
    std::visit(
        [&]<typename S>(const S& st) {
          if constexpr (std::is_same_v<S, UpdateStatus::UpToDate>)
            text = msg(en, MessageId::UpToDate);
          else if constexpr (std::is_same_v<S, UpdateStatus::Available>)
            text = i18n::update_available_text(en, st.latest_version);
          else if constexpr (std::is_same_v<S, UpdateStatus::Required>)
            text = msg(en, MessageId::UpdateRequired);
          else if (account.has_version_result())
            text = msg(en, m(68));
        },
        status.state);
  }

  ui::Div body = card_body();
  body.child(
      ui::div().text_color(theme::text()).child(msg(en, m(30)) + " " + std::string(app::kVersion)));
  if (text) body.child(section_block(*text));
  ui::Div buttons = ui::div();
  buttons.flex().flex_row().gap(px(8));
  // Depends on the status alone, so the download button can be present while a new check is
  // running.
  if (auto url = status.download_url()) {
    ui::Div b = button::button("settings-download", msg(en, MessageId::Download), false, false);
    // The address is copied into the handler because `status` is a reference into the account
    // service and may have changed by the time of the click. An address that fails the https test
    // is not opened, and the click then does nothing.
    b.on_click([u = std::string(*url)](const ui::ClickEvent&, ui::Window&, ui::App& a) {
      if (urls::is_safe_https_url(u)) a.open_url(u);
    });
    buttons.child(std::move(b));
  }
  // While a check runs the button is disabled and has no handler, so this page cannot start a
  // second one on top of it.
  ui::Div check = button::button("settings-check-update", msg(en, m(63)), true, running);
  if (!running)
    check.on_click(cx.listener<ui::ClickEvent>(
        [](SettingsView&, const ui::ClickEvent&, ui::Window&, ui::Context<SettingsView>& c) {
          c.emit(SettingsViewEvent{SettingsViewEvent::CheckForUpdates{}});
        }));
  buttons.child(std::move(check));
  body.child(std::move(buttons));

  ui::Div c = card::card();
  c.child(std::move(body));
  ui::Div page = titled_page(en, SettingsSection::Updates);
  // Here the whole card is the row, under one key, whereas the other pages put several keyed rows
  // inside a card.
  page.child(view.setting_row("updates", std::move(c), app));
  return page;
}

ui::AnyElement about_page(SettingsView& view, ui::Context<SettingsView>& cx) {
  ui::App& app = cx.app();
  const bool en = app.global<Services>().english;
  ui::Div body = card_body();
  body.child(ui::div()
                 .font_weight(600)
                 .text_color(theme::text_strong())
                 .child(msg(en, m(0)) + " " + std::string(app::kVersion)))
      .child(section_block(msg(en, m(32))))
      .child(section_block(msg(en, m(31))))
      .child(section_block(msg(en, m(67))))
      .child(ui::div()
                 .id("settings-source")
                 .text_size(11)
                 .text_color(theme::accent_text())
                 .cursor_pointer()
                 .on_click([](const ui::ClickEvent&, ui::Window&, ui::App& a) {
                   // The shown text and the opened address come from the same constant, so they
                   // cannot drift apart. The https test applies here as it does to the download
                   // address.
                   const std::string url(sidebar::kSourceUrl);
                   if (urls::is_safe_https_url(url)) a.open_url(url);
                 })
                 .child(std::string(sidebar::kSourceUrl)));
  ui::Div c = card::card();
  c.child(std::move(body));
  ui::Div page = titled_page(en, SettingsSection::About);
  page.child(view.setting_row("about", std::move(c), app));
  return page;
}

}  // namespace

ui::Div section_page() {
  ui::Div page = ui::div();
  page.flex().flex_col().gap(px(14));
  return page;
}

ui::Div card_body() {
  ui::Div body = ui::div();
  body.flex().flex_col().gap(px(8)).py(px(12)).px(px(14));
  return body;
}

// Small muted text, used for headings above a card as well as for notes inside one.
ui::Div section_block(std::string text) {
  ui::Div note = ui::div();
  note.text_size(11).text_color(theme::text_muted()).child(std::move(text));
  return note;
}

// Keeps the order of the search table, which thereby sets the order of the rows on a page. The
// results are views into the table's text and stay valid only as long as it does.
std::vector<std::string_view> section_keys(SettingsSection section) {
  std::vector<std::string_view> keys;
  for (const SettingsRow& row : settings_search::rows())
    if (row.section == section) keys.push_back(row.key);
  return keys;
}

// A section without any rows to show still gets its title.
ui::AnyElement rows_page(SettingsSection section, SettingsView& view,
                         ui::Context<SettingsView>& cx) {
  const bool en = cx.app().global<Services>().english;
  ui::Div page = titled_page(en, section);
  const std::vector<std::string_view> keys = section_keys(section);
  if (auto c = view.card_from_rows(keys, cx)) page.child(std::move(*c));
  return page;
}

ui::AnyElement window_render(SettingsView& view, ui::Context<SettingsView>& cx) {
  using S = SettingsSection;
  // App and Sidebar are listed by name instead of under a default, so a compiler that warns about
  // unhandled enum values points out a section added later. Such a section would meanwhile get the
  // plain rows page.
  switch (view.section()) {
    case S::Account:
      return settings_sections::render_account(view, cx);
    case S::Terminal:
      return settings_sections::render_terminal(view, cx);
    case S::KeyboardShortcuts:
      return settings_sections::render_shortcuts(view, cx);
    case S::Reset:
      return settings_sections::render_reset(view, cx);
    case S::Themes:
      return themes_page(view, cx);
    case S::WorkspaceColors:
      return workspace_colors_page(view, cx);
    case S::Mobile:
      return mobile_page(view, cx);
    case S::Updates:
      return updates_page(view, cx);
    case S::About:
      return about_page(view, cx);
    case S::App:
    case S::Sidebar:
      break;
  }
  return rows_page(view.section(), view, cx);
}

}  // namespace korvik::settings
