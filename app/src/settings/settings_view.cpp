/*
 * Drives the settings view: a navigation column with a search field beside a scrolling page.
 * Changes to the account, the settings or the search text end in a notify, and render rebuilds
 * both panes from the current section, query and stored values. A click on a search hit selects
 * the section, then starts two timer chains, one that renders until the row's bounds are known and
 * the pane can scroll to it, and one that fades its highlight. Number fields hold typed text apart
 * from the stored value until it is submitted, loses focus or the view closes. Focus moves from
 * text fields need the window given to shown_in.
 */
#include "app/src/settings/settings_view.h"

#include <algorithm>
#include <cmath>

#include "app/src/services/services.h"
#include "app/src/services/settings_service.h"
#include "app/src/settings/sections/sections.h"
#include "app/src/settings/settings_pages.h"
#include "app/src/widgets/fonts.h"
#include "app/src/widgets/theme_colors.h"
#include "model/controls/value_text.h"
#include "model/i18n/messages.h"
#include "model/settings/ui_state.h"
#include "model/text/utf8_text.h"

namespace korvik {
namespace {

using i18n::MessageId;
using ui::px;

std::string msg(bool english, MessageId id) { return std::string(i18n::text(english, id)); }

// Read from the services at each use, so a render picks up a changed language without the view
// keeping a copy.
bool english(ui::App& app) { return app.global<Services>().english; }

// A titled block of the navigation. Sections without catalogue rows are filtered out when it is
// drawn, so the list here may name more than is shown.
struct NavGroup {
  MessageId title;
  std::vector<SettingsSection> sections;
};

// The navigation groups; the search visits the sections in the same order.
const std::vector<NavGroup>& section_groups() {
  using S = SettingsSection;
  static const std::vector<NavGroup> groups = {
      {MessageId::SettingsGroupGeneral, {S::Account, S::App, S::Themes}},
      {static_cast<MessageId>(84), {S::Terminal}},
      {MessageId::SettingsGroupWorkspace, {S::WorkspaceColors}},
      {MessageId::SettingsGroupSidebarAndDock, {S::Sidebar}},
      {static_cast<MessageId>(308), {S::Mobile}},
      {MessageId::SettingsGroupKeyboardAndAdvanced, {S::KeyboardShortcuts, S::Reset}},
      {MessageId::AppName, {S::Updates, S::About}},
  };
  return groups;
}

// One catalogue row is enough, even if it is hidden under the current settings, so a section does
// not come and go as settings change.
bool section_has_rows(SettingsSection s) {
  for (const SettingsRow& row : settings_search::rows())
    if (row.section == s) return true;
  return false;
}

const char* section_icon(SettingsSection s) {
  // Indexed by the enum's numeric value, so the icons must stand in the order of SettingsSection.
  // Surplus entries fail to compile, but a missing one leaves a null pointer at the end.
  static constexpr const char* icons[kSettingsSectionCount] = {
      "icons/users.svg",    "icons/settings.svg",   "icons/desktop.svg",
      "icons/terminal.svg", "icons/columns.svg",    "icons/window_sidebar.svg",
      "icons/mobile.svg",   "icons/command.svg",    "icons/arrow_left_md.svg",
      "icons/cloud.svg",    "icons/circle_help.svg"};
  return icons[static_cast<size_t>(s)];
}

// Returns its own copy of the text, so callers may change the field afterwards and still use the
// result.
std::string field_text(const ui::Entity<TextField>& field, ui::App& app) {
  return field.read(app).edit().text();
}

void set_field_text(const ui::Entity<TextField>& field, std::string_view text, ui::App& app) {
  field.update(app, [&](TextField& f, ui::Context<TextField>& fcx) { f.set_text(text, fcx); });
}

}  // namespace

namespace settings {

// Sets the defaults that the text below the root starts from; single elements such as group titles
// set their own size. The line height follows the font size: 1.4 times 13 gives 18.2.
void text_root(ui::Div& root) {
  root.bg(theme::background())
      .text_color(theme::text())
      .font(theme::ui_font(theme::kUiFamily, theme::kUiFallback))
      .text_size(13)
      .line_height_relative(1.4f);
}

// Field events carry no window, so the focus is moved through the stored handle. Before a host
// window is set this does nothing.
void move_focus(const std::optional<ui::WindowHandle>& window, bool backward, ui::App& app) {
  if (!window) return;
  window->update(app, [&](ui::Window& w, ui::App&) { backward ? w.focus_prev() : w.focus_next(); });
}

// The one mapping from a setting id to its number. An id without a case gives nothing, and
// render_row then drops its slider or stepper row, so a new number setting must be added here.
// Whole numbers pass through float, which is exact up to 16,777,216.
std::optional<float> number_setting(const Settings& s, SettingId id) {
  switch (id) {
    case SettingId::SurfaceTabBarFontSize:
      return s.surface_tab_bar_font_size;
    case SettingId::ScrollSpeed:
      return s.scroll_speed;
    case SettingId::FontSize:
      return s.font_size;
    case SettingId::WindowPaddingX:
      return static_cast<float>(s.window_padding_x);
    case SettingId::WindowPaddingY:
      return static_cast<float>(s.window_padding_y);
    case SettingId::ScrollbackLimit:
      return static_cast<float>(s.scrollback_limit_mb);
    case SettingId::UnselectedFillOpacity:
      return s.unselected_fill_opacity;
    case SettingId::SidebarFontSize:
      return s.sidebar_font_size;
    default:
      return std::nullopt;
  }
}

// The saved section counts only if its id is known and the section is still listed; otherwise the
// first listed one opens. Account is the fallback when nothing is listed.
SettingsSection initial_section() {
  const std::vector<SettingsSection> listed = SettingsView::listed_sections();
  SettingsSection chosen = listed.empty() ? SettingsSection::Account : listed.front();
  const ui_state::UiState state = ui_state::load();
  if (state.settings_section)
    if (auto s = section_from_id(*state.settings_section);
        s && std::ranges::find(listed, *s) != listed.end())
      chosen = *s;
  return chosen;
}

}  // namespace settings

// ---- construction

ui::Entity<SettingsView> SettingsView::create(ui::Entity<AccountService> account, ui::App& app) {
  auto reservation = app.reserve_entity<SettingsView>();
  const bool en = english(app);
  return app.insert_entity<SettingsView>(reservation, [&](ui::Context<SettingsView>& cx) {
    auto search = TextField::create(app, msg(en, MessageId::SettingsSearch));
    // The view does not exist yet while its fields are being wired, so the subscriptions gather
    // here and move into it at the end. Any that were left behind would end with this function.
    std::vector<ui::Subscription> subs;
    auto [command_field, command_subs] = settings_sections::new_command_field(cx, en);
    for (auto& s : command_subs) subs.push_back(std::move(s));
    auto [shortcuts, shortcut_sub] = settings_sections::new_shortcut_list(cx, en);
    subs.push_back(std::move(shortcut_sub));
    // The gallery is given the same handle that later becomes detail_scroll_, so it has to exist
    // before the gallery is created.
    ui::ScrollHandle detail;
    auto gallery = ThemeGallery::create(cx, en, detail);
    subs.push_back(cx.subscribe<TextFieldEvent>(
        gallery.read(app).search_field(),
        [](SettingsView& v, const ui::Entity<TextField>& f, const TextFieldEvent& e,
           ui::Context<SettingsView>& c) { v.on_text_field_event(f, e, c); }));
    subs.push_back(cx.observe(
        account, [](SettingsView&, const auto&, ui::Context<SettingsView>& c) { c.notify(); }));
    // This is how a control's write comes back to the screen: the handler stores the value, the
    // service notifies, and the next render syncs the controls.
    subs.push_back(
        cx.observe(SettingsService::entity(app),
                   [](SettingsView&, const auto&, ui::Context<SettingsView>& c) { c.notify(); }));
    subs.push_back(cx.subscribe<TextFieldEvent>(
        search, [](SettingsView& v, const ui::Entity<TextField>& f, const TextFieldEvent& e,
                   ui::Context<SettingsView>& c) { v.on_text_field_event(f, e, c); }));
    // The search field is watched twice: the subscription above handles keys such as Cancel, and
    // this observer follows the text.
    subs.push_back(
        cx.observe(search, [](SettingsView& v, const auto&, ui::Context<SettingsView>& c) {
          v.on_search_changed(c);
        }));
    // Both handles are moved away here, so every subscription that needs them has to be made above
    // this line.
    SettingsView view(std::move(account), std::move(search));
    view.section_ = settings::initial_section();
    view.terminal_.command_field = std::move(command_field);
    view.shortcut_list_ = std::move(shortcuts);
    view.theme_gallery_ = std::move(gallery);
    view.detail_scroll_ = std::move(detail);
    view.subscriptions_ = std::move(subs);
    return view;
  });
}

// ---- navigation

std::vector<SettingsSection> SettingsView::listed_sections() {
  // The order follows the groups. select_section and initial_section both check against this list,
  // so a section without rows can be neither opened nor restored.
  std::vector<SettingsSection> out;
  for (const NavGroup& g : section_groups())
    for (SettingsSection s : g.sections)
      if (section_has_rows(s)) out.push_back(s);
  return out;
}

// Ignores a section that is not listed. Choosing the current section again still ends a highlight
// or jump and scrolls to the top, but skips the gallery sync and the save.
void SettingsView::select_section(SettingsSection s, ui::Context<SettingsView>& cx) {
  const std::vector<SettingsSection> listed = listed_sections();
  if (std::ranges::find(listed, s) == listed.end()) return;
  if (s != section_) {
    section_ = s;
    if (s == SettingsSection::Themes && theme_gallery_)
      theme_gallery_->update(cx.app(), [&](ThemeGallery& g, ui::Context<ThemeGallery>& gcx) {
        g.sync_selection(cx.app(), gcx);
      });
    // The state is loaded, changed in one field and saved, so that whatever else it holds is kept.
    ui_state::UiState state = ui_state::load();
    state.settings_section = std::string(section_id(s));
    state.save();
  }
  // Bounds recorded on the old page would send a jump to the wrong place, so they are cleared and
  // the rows of the new page record theirs again. This also wipes a pending jump, which is why
  // on_hit_click selects the section first and sets its target afterwards.
  search_hit_.started.reset();
  jump_target_.reset();
  row_bounds_->clear();
  detail_scroll_.set_offset({0, 0});
  cx.notify();
}

void SettingsView::on_hit_click(const SearchHit& hit, ui::Context<SettingsView>& cx) {
  // Remembered before any early return, so the clicked result can be marked even when there is no
  // row to jump to.
  selected_hit_ = hit;
  if (!hit.row_key) {
    select_section(hit.section, cx);
    return;
  }
  const SettingsRow* row = settings_search::row_entry(*hit.row_key);
  if (!row) return;
  select_section(row->section, cx);
  // select_section may have refused the section, and a hidden row is never drawn and so never
  // records bounds. A jump could not succeed in either case.
  if (section_ != row->section || !row->is_visible(SettingsService::global(cx.app()))) return;
  jump_to_row(std::string(row->key), cx);
  const ui::Duration now = cx.app().now();
  // The start time has two uses: the fade is measured from it, and each highlight tick compares it
  // to find out whether its highlight is still the current one.
  search_hit_ = {std::string(row->key), now};
  schedule_highlight_tick(now, kHighlightFull, cx);
}

// The attempt count starts at zero for each jump, since misses left over from an earlier one would
// make this one give up too soon. Timer ticks and render attempts have separate limits.
void SettingsView::jump_to_row(std::string key, ui::Context<SettingsView>& cx) {
  jump_target_ = std::move(key);
  jump_attempts_ = 0;
  start_jump_retry(kJumpRetryTicks, cx);
}

// Each tick schedules the next with one less, so a start with 3 sets at most three timeouts and
// the call with 0 returns. The weak handle lets a timer fire after the view is gone without
// keeping it alive.
void SettingsView::start_jump_retry(int ticks_left, ui::Context<SettingsView>& cx) {
  if (ticks_left <= 0) return;
  auto weak = cx.weak_entity();
  jump_timer_ = cx.app().set_timeout(kJumpRetryDelay, [weak, ticks_left](ui::App& app) {
    weak.update(app, [&](SettingsView& v, ui::Context<SettingsView>& c) {
      if (v.jump_retry_tick(c)) v.start_jump_retry(ticks_left - 1, c);
    });
  });
}

bool SettingsView::jump_retry_tick(ui::Context<SettingsView>& cx) {
  // The notify leads to a render, and that calls jump_step, which does the actual scrolling. The
  // result tells the timer chain whether a target is still waiting.
  cx.notify();
  return jump_target_.has_value();
}

// Carries the start time along the chain, so a tick can tell its own highlight from a newer one.
// The first delay comes from the caller; the following ticks use kHighlightTick.
void SettingsView::schedule_highlight_tick(ui::Duration started, ui::Duration delay,
                                           ui::Context<SettingsView>& cx) {
  auto weak = cx.weak_entity();
  highlight_timer_ = cx.app().set_timeout(delay, [weak, started](ui::App& app) {
    weak.update(app, [&](SettingsView& v, ui::Context<SettingsView>& c) {
      if (!v.highlight_tick(started, c)) v.schedule_highlight_tick(started, kHighlightTick, c);
    });
  });
}

bool SettingsView::highlight_tick(ui::Duration started, ui::Context<SettingsView>& cx) {
  // A newer hit has another start time, and a cleared one compares unequal to any time. Either way
  // this chain stops and leaves the present state alone.
  if (search_hit_.started != started) return true;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(cx.app().now() - started);
  const bool done = elapsed >= kHighlightEnd;
  // Clearing the start time stops setting_row from drawing the overlay, and the notify below
  // removes it from the screen.
  if (done) search_hit_.started.reset();
  cx.notify();
  return done;
}

// Full strength for the first 2000 ms, then a straight line down to zero at 2400 ms. At 2100 ms
// the result is 1 - 100/400, or 0.75.
float SettingsView::highlight_fade(ui::Duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms < 2000) return 1.0f;
  if (ms >= 2400) return 0.0f;
  return 1.0f - static_cast<float>(ms - 2000) / 400.0f;
}

// Runs inside render and scrolls once the target row has recorded its bounds. Without a target it
// returns at once, so no frames are asked for when nothing is pending.
void SettingsView::jump_step(ui::Window& window) {
  if (!jump_target_) return;
  if (auto it = row_bounds_->find(*jump_target_); it != row_bounds_->end()) {
    const ui::Bounds r = it->second;
    jump_target_.reset();
    const ui::Bounds v = detail_scroll_.bounds();
    const ui::Point o = detail_scroll_.offset();
    const float m = detail_scroll_.max_offset().y;
    // Turns the row's window position into a distance from the top of the content. The offset is
    // negative when scrolled down: a row at 500 in a pane at 100 with an offset of -300 gives 500
    // - 100 + 300 = 700.
    const float y = r.origin.y - v.origin.y - o.y;
    const float target = settings_layout::clamp_offset(y, r.size.height, v.size.height, m);
    // clamp_offset works with a positive distance while the scroll handle takes a negative one,
    // hence the sign.
    detail_scroll_.set_offset({0, -target});
  } else if (++jump_attempts_ >= kJumpAttempts) {
    // A row that never gets laid out would otherwise keep asking for frames without end.
    jump_target_.reset();
  }
  // Needed after a miss, because the rows record their bounds only after this render, and after a
  // hit, so that the new offset is drawn.
  window.on_next_frame([](ui::Window& w, ui::App&) { w.refresh(); });
}

void SettingsView::on_key_down(const ui::KeyDownEvent& e, ui::Window& window,
                               ui::Context<SettingsView>& cx) {
  const ui::Modifiers& m = e.keystroke.modifiers;
  // Combinations with Control, Alt or the platform key are left to other handlers. Shift passes,
  // since it turns Tab backward; with Escape it does nothing.
  if (m.control || m.alt || m.platform) return;
  if (e.keystroke.key == "escape" && !m.shift) {
    // Propagation is stopped only for the keys handled here, so all others travel on.
    window.stop_propagation();
    close_settings(cx);
  } else if (e.keystroke.key == "tab") {
    window.stop_propagation();
    m.shift ? window.focus_prev() : window.focus_next();
  }
}

void SettingsView::close_settings(ui::Context<SettingsView>& cx) {
  // The typed numbers are written before the event goes out, because a listener may take the view
  // down in response.
  commit_number_fields(cx);
  cx.emit(SettingsViewEvent{SettingsViewEvent::Close{}});
}

// ---- the host and the pages

const RowControlEntry* SettingsView::row_control(std::string_view key) const {
  // Gives null until the row has been rendered with a kept control. The pointer leads into the
  // registry and must not be held past a change of that entry.
  auto it = row_controls_.find(key);
  return it == row_controls_.end() ? nullptr : &it->second;
}

void SettingsView::shown_in(ui::WindowHandle window, ui::Context<SettingsView>& cx) {
  ui::App& app = cx.app();
  // Stored first, since the focus moves of the text fields depend on it. The rest brings up to
  // date what may have changed while the view was not on screen.
  set_host_window(window);
  if (account_service_.read(app).logged_in())
    account_service_.update(app, [](AccountService& a, ui::Context<AccountService>& acx) {
      a.apply(AccountEvent::RefreshIdentities{}, acx);
    });
  settings_sections::sync_command_field(*this, cx);
  settings_sections::refresh_shells(*this, cx);
  if (section_ == SettingsSection::Themes && theme_gallery_)
    theme_gallery_->update(
        app, [&](ThemeGallery& g, ui::Context<ThemeGallery>& gcx) { g.sync_selection(app, gcx); });
  cx.notify();
}

void SettingsView::clear_shortcut_message(ui::App& app) {
  if (shortcut_list_)
    shortcut_list_->update(
        app, [](ShortcutList& l, ui::Context<ShortcutList>& lcx) { l.clear_message(lcx); });
}

// ---- text fields

std::optional<NumberFieldState> SettingsView::number_field_state(std::string_view key,
                                                                 ui::App& app) const {
  // Gives a state only if the row is a MegabyteStepper with a setting, its field has been created
  // and the setting yields a number. Callers rely on this: after a success they dereference the
  // row and its setting without further checks.
  const SettingsRow* row = settings_search::row_entry(key);
  if (!row || !row->setting || row->control.kind != ControlKind::MegabyteStepper) return {};
  auto it = row_controls_.find(key);
  if (it == row_controls_.end()) return {};
  const auto* field = std::get_if<ui::Entity<TextField>>(&it->second.control);
  if (!field) return {};
  auto value = settings::number_setting(SettingsService::global(app), *row->setting);
  if (!value) return {};
  return NumberFieldState{*field, *value, row->control.min, row->control.max};
}

void SettingsView::commit_number_fields(ui::Context<SettingsView>& cx) {
  // The keys are copied first because set_setting can set off observers, and the loop must not
  // hold an iterator into the registry meanwhile. Keys of other controls are collected too and
  // drop out at number_field_state.
  std::vector<std::string> keys;
  for (const auto& [key, entry] : row_controls_) keys.push_back(key);
  for (const std::string& key : keys) {
    auto state = number_field_state(key, cx.app());
    if (!state) continue;
    const SettingsRow* row = settings_search::row_entry(key);
    // Without a result from parse_changed the setting is not written, so a field that was left
    // alone causes no store.
    auto value = controls::parse_changed(field_text(state->field, cx.app()), state->value,
                                         state->min, state->max);
    if (value)
      settings_service::set_setting(cx.app(), *row->setting,
                                    settings::number_value(*row->setting, *value));
  }
}

// Throws away typed text: the editing flags are cleared first, then each number field gets its
// stored value again.
void SettingsView::refresh_number_fields(ui::Context<SettingsView>& cx) {
  std::vector<std::string> keys;
  for (auto& [key, entry] : row_controls_) {
    if (std::holds_alternative<ui::Entity<TextField>>(entry.control)) entry.editing = false;
    keys.push_back(key);
  }
  for (const std::string& key : keys)
    if (auto state = number_field_state(key, cx.app()))
      set_field_text(state->field, controls::format_number(state->value), cx.app());
}

// Strips everything but digits from the field and works out the editing flag anew. With a stored
// value shown as "10", typing "10a" puts "10" back and leaves editing off, while "12" turns it on.
void SettingsView::on_number_text_changed(const std::string& key, ui::Context<SettingsView>& cx) {
  auto it = row_controls_.find(key);
  if (it == row_controls_.end()) return;
  const auto* field = std::get_if<ui::Entity<TextField>>(&it->second.control);
  if (!field) return;
  const TextField& f = field->read(cx.app());
  // A composition is being typed: leave its text alone, and keep the render off it too.
  if (f.edit().marked_range()) {
    it->second.editing = true;
    return;
  }
  const std::string digits = controls::digits_only(f.edit().text());
  // Written only when something was stripped. Changing the text can bring the observer back here,
  // and on that second pass the text is already all digits, so it ends.
  if (digits != f.edit().text()) set_field_text(*field, digits, cx.app());
  auto state = number_field_state(key, cx.app());
  // Looked up again because the update above may have run other code that touched the registry.
  it = row_controls_.find(key);
  if (it != row_controls_.end())
    it->second.editing = state && digits != controls::format_number(state->value);
}

void SettingsView::on_row_field_event(const std::string& key, TextFieldEvent e,
                                      ui::Context<SettingsView>& cx) {
  switch (e) {
    case TextFieldEvent::Submit:
    case TextFieldEvent::Blurred: {
      // Submit and loss of focus do the same: write the number if it parses as a change, then show
      // the stored value whatever the outcome.
      auto state = number_field_state(key, cx.app());
      if (!state) return;
      const SettingsRow* row = settings_search::row_entry(key);
      const settings::SettingId id = *row->setting;
      if (auto v = controls::parse_changed(field_text(state->field, cx.app()), state->value,
                                           state->min, state->max))
        settings_service::set_setting(cx.app(), id, settings::number_value(id, *v));
      // Read back from the service instead of reusing the parsed number, so the field shows what
      // is really stored and refused text disappears.
      if (auto now = settings::number_setting(SettingsService::global(cx.app()), id))
        set_field_text(state->field, controls::format_number(*now), cx.app());
      return;
    }
    case TextFieldEvent::Cancel: {
      // Cancel works in two steps. The first puts the stored value back in place of a changed
      // text; the next finds no difference and closes the settings.
      auto state = number_field_state(key, cx.app());
      if (state && controls::digits_only(field_text(state->field, cx.app())) !=
                       controls::format_number(state->value)) {
        set_field_text(state->field, controls::format_number(state->value), cx.app());
        return;
      }
      close_settings(cx);
      return;
    }
    case TextFieldEvent::FocusNext:
      settings::move_focus(host_window_, false, cx.app());
      return;
    case TextFieldEvent::FocusPrevious:
      settings::move_focus(host_window_, true, cx.app());
      return;
  }
}

// Shared by the navigation search and the gallery's search field. Cancel clears a field that has
// text and closes the settings only when it is already empty.
void SettingsView::on_text_field_event(const ui::Entity<TextField>& field, TextFieldEvent e,
                                       ui::Context<SettingsView>& cx) {
  switch (e) {
    case TextFieldEvent::Cancel:
      if (!field_text(field, cx.app()).empty())
        field.update(cx.app(), [](TextField& f, ui::Context<TextField>& fcx) { f.clear(fcx); });
      else
        close_settings(cx);
      return;
    case TextFieldEvent::FocusNext:
      settings::move_focus(host_window_, false, cx.app());
      return;
    case TextFieldEvent::FocusPrevious:
      settings::move_focus(host_window_, true, cx.app());
      return;
    // Nothing to do: the search follows the text as it changes and does not wait for Submit.
    case TextFieldEvent::Submit:
    case TextFieldEvent::Blurred:
      return;
  }
}

// Cancel closes at once here, even with text in the field. The search field is passed on merely to
// fill the parameter, as on_text_field_event reads it for Cancel alone.
void SettingsView::on_command_field_event(TextFieldEvent e, ui::Context<SettingsView>& cx) {
  if (e == TextFieldEvent::Cancel)
    close_settings(cx);
  else
    on_text_field_event(search_field_, e, cx);  // the same focus moves; nothing else
}

void SettingsView::on_search_changed(ui::Context<SettingsView>& cx) {
  const std::string text(i18n::trim_white_space(field_text(search_field_, cx.app())));
  // The observer may run without a change of the query, for example when a space is added at the
  // end. Comparing the trimmed text keeps the chosen hit and the scroll position in that case.
  if (text != search_query_) {
    search_query_ = text;
    selected_hit_.reset();
    nav_scroll_.set_offset({0, 0});
  }
  cx.notify();
}

// ---- render

ui::AnyElement SettingsView::render(ui::Window& window, ui::Context<SettingsView>& cx) {
  ui::App& app = cx.app();
  const bool en = english(app);
  // After a change of section the focused control may belong to the page that is gone, so the
  // focus returns to the view and its keys keep working. The first render has no earlier section
  // and leaves the focus alone.
  if (rendered_section_ && *rendered_section_ != section_) window.focus(focus_);
  rendered_section_ = section_;
  // Set on every render, because the field was created with the text of the language in use at
  // that time.
  search_field_.update(app, [&](TextField& f, ui::Context<TextField>& fcx) {
    f.set_placeholder(msg(en, MessageId::SettingsSearch), fcx);
  });

  const std::string query(i18n::trim_white_space(field_text(search_field_, app)));
  ui::Div list = ui::div();
  list.id("settings-sections")
      .track_scroll(nav_scroll_)
      .overflow_y_scroll()
      .flex()
      .flex_col()
      .flex_1()
      .min_h(px(0))
      .pl(px(8))
      .pr(px(8))
      .pb(px(10));
  // Used for section rows and search hits alike. The hover look goes only to rows that are not
  // selected, so it does not cover the tint.
  const auto select_look = [](ui::Div& row, bool selected) {
    row.rounded(px(6)).cursor_pointer();
    if (selected)
      row.bg(theme::accent_tint());
    else
      style::hover_surface_raised(row);
  };
  if (query.empty()) {
    const std::vector<SettingsSection> listed = listed_sections();
    for (const NavGroup& g : section_groups()) {
      std::vector<SettingsSection> shown;
      for (SettingsSection s : g.sections)
        if (std::ranges::find(listed, s) != listed.end()) shown.push_back(s);
      // A group whose sections are all unlisted shows no title either.
      if (shown.empty()) continue;
      list.child(ui::div()
                     .pt(px(10))
                     .pr(px(8))
                     .pb(px(4))
                     .pl(px(8))
                     .text_size(11)
                     .font_weight(600)
                     .text_color(theme::text_muted())
                     .child(msg(en, g.title)));
      for (SettingsSection s : shown) {
        const bool selected = s == section_;
        ui::Div row = ui::div();
        row.id("settings-section-" + std::string(section_id(s)))
            .flex()
            .flex_row()
            .items_center()
            .gap(px(10))
            .h(px(28))
            .px(px(8))
            .on_click(cx.listener<ui::ClickEvent>(
                [s](SettingsView& v, const ui::ClickEvent&, ui::Window&,
                    ui::Context<SettingsView>& c) { v.select_section(s, c); }));
        select_look(row, selected);
        row.child(ui::div()
                      .flex()
                      .flex_none()
                      .w(px(16))
                      .justify_center()
                      .text_color(selected ? theme::accent_text() : theme::text_muted())
                      .child(ui::svg().path(section_icon(s)).w(px(14)).h(px(14))));
        row.child(ui::div()
                      .min_w(px(0))
                      .overflow_hidden()
                      .whitespace_nowrap()
                      .truncate()
                      .text_color(selected ? theme::text_strong() : theme::text())
                      .child(msg(en, section_title(s))));
        list.child(std::move(row));
      }
    }
  } else {
    // An empty query shows the sections and never reaches the search; any other is searched again
    // on each render.
    const std::vector<SearchHit> hits = settings_search::search(query, en);
    if (hits.empty()) {
      list.child(ui::div()
                     .flex()
                     .justify_center()
                     .py(px(16))
                     .text_color(theme::text_muted())
                     .child(msg(en, MessageId::SettingsNoResults)));
    } else {
      ui::Div block = ui::div();
      block.flex().flex_col().pt(px(4));
      for (size_t i = 0; i < hits.size(); ++i) {
        const SearchHit& hit = hits[i];
        // With no hit chosen the optional is empty and equals none of them, so no result is
        // marked.
        const bool selected = selected_hit_ == hit;
        auto [title, subtitle] = settings_search::result_labels(hit, en);
        ui::Div row = ui::div();
        // The index is part of the id, so two results with the same labels still have different
        // ids. The click handler below copies the hit, because the list of hits ends with this
        // render.
        row.id(ui::ElementId("settings-hit", i))
            .flex()
            .flex_col()
            .justify_center()
            .min_h(px(28))
            .py(px(3))
            .px(px(8))
            .on_click(cx.listener<ui::ClickEvent>(
                [hit](SettingsView& v, const ui::ClickEvent&, ui::Window&,
                      ui::Context<SettingsView>& c) { v.on_hit_click(hit, c); }));
        select_look(row, selected);
        row.child(ui::div()
                      .min_w(px(0))
                      .text_color(selected ? theme::text_strong() : theme::text())
                      .child(std::string(title)));
        if (subtitle)
          row.child(ui::div()
                        .min_w(px(0))
                        .text_size(11)
                        .text_color(theme::text_muted())
                        .child(std::string(*subtitle)));
        block.child(std::move(row));
      }
      list.child(std::move(block));
    }
  }

  // The search field sits outside the scrolling list and so stays in place while the results move.
  // The column keeps its width of 210 and the detail pane takes the rest.
  ui::Div nav = ui::div();
  nav.flex()
      .flex_col()
      .flex_none()
      .w(px(210))
      .h_full()
      .bg(theme::surface())
      .border_r(1)
      .border_color(theme::border_subtle())
      .child(ui::div().flex().flex_col().flex_none().p(px(10)).child(search_field_))
      .child(std::move(list));

  ui::AnyElement page = settings::window_render(*this, cx);
  // Checked after the page is built, so that a request made while building it counts in this
  // render. The flag is cleared first, so one request brings one frame.
  if (wants_frame_) {
    wants_frame_ = false;
    window.request_animation_frame();
  }
  // Comes before the pane below is built around detail_scroll_, so an offset set here already
  // applies to it.
  jump_step(window);

  ui::Div detail = ui::div();
  detail.id("settings-detail")
      .track_scroll(detail_scroll_)
      .overflow_y_scroll()
      .flex_1()
      .min_w(px(0))
      .h_full()
      .child(ui::div().p(px(20)).child(std::move(page)));

  ui::Div root = ui::div();
  // Applied to the root so that both panes share the same font, colors and line height. The root
  // also tracks the view's focus, which lets on_key_down receive Escape and Tab.
  settings::text_root(root);
  root.id("settings-view")
      .key_context("SettingsView")
      .track_focus(focus_)
      .on_key_down(cx.listener<ui::KeyDownEvent>(
          [](SettingsView& v, const ui::KeyDownEvent& e, ui::Window& w,
             ui::Context<SettingsView>& c) { v.on_key_down(e, w, c); }))
      .size_full()
      .flex()
      .flex_row()
      .child(std::move(nav))
      .child(std::move(detail));
  return root;
}

}  // namespace korvik
