// The settings rows: one catalogue entry to a row whose control shows the stored value
// and writes through the settings service, the per-key control registry, the cards and
// the row wrapper that records bounds and draws the search-hit highlight.
#include <algorithm>
#include <cctype>

#include "app/src/services/services.h"
#include "app/src/services/settings_service.h"
#include "app/src/settings/settings_view.h"
#include "app/src/widgets/button.h"
#include "app/src/widgets/card.h"
#include "app/src/widgets/segmented.h"
#include "app/src/widgets/theme_colors.h"
#include "app/src/widgets/toggle.h"
#include "model/controls/value_text.h"
#include "model/i18n/language.h"
#include "model/i18n/messages.h"
#include "model/settings/workspace_colors.h"
#include "model/theme/theme_store.h"
#include "platform/os/environment.h"

namespace korvik {
namespace {

using i18n::MessageId;
using settings::SettingId;
using ui::px;

std::string msg(bool english, MessageId id) { return std::string(i18n::text(english, id)); }

// Converts a row's unit to the unit type that a slider takes; Times becomes Multiplier. The return
// after the switch serves a value that matches no enumerator. A new enumerator needs a case here
// and in unit_text.
ValueUnit unit_of(ControlUnit u) {
  switch (u) {
    case ControlUnit::Points:
      return ValueUnit::Points;
    case ControlUnit::Times:
      return ValueUnit::Multiplier;
    case ControlUnit::Percent:
      return ValueUnit::Percent;
    case ControlUnit::Megabytes:
      return ValueUnit::Megabytes;
  }
  return ValueUnit::Points;
}

// The suffix shown beside a number field. A value that matches no enumerator gives an empty text,
// so the field then stands without a suffix.
const char* unit_text(ControlUnit u) {
  switch (u) {
    case ControlUnit::Points:
      return "pt";
    case ControlUnit::Times:
      return "×";
    case ControlUnit::Percent:
      return "%";
    case ControlUnit::Megabytes:
      return "MB";
  }
  return "";
}

// An option without a catalogue label shows its raw value, so the label is never missing. Labels
// are looked up in the language passed in, which is why render_row builds the options anew on each
// render instead of keeping them.
std::vector<PickerOption> picker_options(const SettingsRow& row, bool english) {
  std::vector<PickerOption> out;
  for (const ChoiceOption& o : row.control.options)
    out.push_back({o.label ? msg(english, *o.label) : std::string(o.value), std::string(o.value)});
  return out;
}

RgbColor ui_accent() { return theme::current().palette.accent; }

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Dereferences row.setting, so the caller must have checked that the row has one; render_row does
// so at its start. The "-reset" suffix keeps the button's id apart from the id of the row itself.
ui::Div reset_button(const SettingsRow& row, bool disabled, bool english) {
  ui::Div b = button::button(std::string(row.key) + "-reset",
                             msg(english, MessageId::SettingsReset), true, disabled);
  // A disabled button gets no click handler at all, so it cannot reset the setting, whatever its
  // look.
  if (!disabled) b.on_click(settings_service::reset_setting_action(*row.setting));
  return b;
}

// Whether "KORVIK_LANG" overrides the language row.
bool language_overridden() {
  // A variable that is unset or holds no valid language does not count as an override, and the row
  // stays editable.
  auto v = os::get_env("KORVIK_LANG");
  return v && i18n::env_language_is_valid(std::string_view(*v));
}

}  // namespace

// ---- the registry

namespace {

// The control kept under `key`, or a new one made by `make` whose events go to `handle`
// (an entry of another kind under the key is replaced).
template <typename C, typename Event, typename Make, typename Handle>
ui::Entity<C> kept_control(std::map<std::string, RowControlEntry, std::less<>>& controls,
                           const std::string& key, Make make, Handle handle,
                           ui::Context<SettingsView>& cx) {
  // The rows are rebuilt on every render, so the entity has to come from the registry for a drag
  // or an open list to survive. On a hit `make` is not run, so the values it captures matter only
  // for the first render; later changes reach the control through the sync calls in render_row.
  auto it = controls.find(key);
  if (it != controls.end())
    if (auto* c = std::get_if<ui::Entity<C>>(&it->second.control)) return *c;
  ui::Entity<C> control = make();
  RowControlEntry entry{control, false, {}};
  // The subscription lives in the entry beside its control, so replacing the entry drops both
  // together. The handler is copied into the callback because it runs long after this call has
  // returned.
  entry.subscriptions.push_back(
      cx.subscribe<Event>(control, [handle](SettingsView&, const auto&, const Event& e,
                                            ui::Context<SettingsView>& c) { handle(e, c.app()); }));
  // An entry of another kind may still sit under the key. A plain insert would leave it there, and
  // the new control would be lost to the next lookup.
  controls.insert_or_assign(key, std::move(entry));
  return control;
}

}  // namespace

ui::Entity<Picker> SettingsView::picker_for(const SettingsRow& row, ui::Context<SettingsView>& cx) {
  // The id is copied out because the event handler outlives this call. The `make` lambda may
  // capture by reference, since it runs before kept_control returns.
  const SettingId id = *row.setting;
  return kept_control<Picker, PickerEvent>(
      row_controls_, std::string(row.key),
      [&] {
        const settings::Settings& s = SettingsService::global(cx.app());
        return Picker::create(cx.app(), picker_options(row, cx.app().global<Services>().english),
                              std::string(s.choice_label(id).value_or("")));
      },
      [id](const PickerEvent& e, ui::App& app) {
        // When choice_value finds nothing for the picked text, nothing is written and the stored
        // choice stays.
        if (auto v = settings::choice_value(id, e.value)) settings_service::set_setting(app, id, v);
      },
      cx);
}

// `value` is only the starting position. A kept slider is returned as it is, with the range and
// step it was created with, and render_row then passes it the current value.
ui::Entity<Slider> SettingsView::slider_for(const SettingsRow& row, float value,
                                            ui::Context<SettingsView>& cx) {
  const SettingId id = *row.setting;
  return kept_control<Slider, SliderEvent>(
      row_controls_, std::string(row.key),
      [&] {
        return Slider::create(cx.app(), value, row.control.min, row.control.max, row.control.step,
                              unit_of(row.control.unit));
      },
      [id](const SliderEvent& e, ui::App& app) {
        // The write closes a loop: the view observes the settings service, renders again, and
        // render_row syncs the slider with the value now stored.
        settings_service::set_setting(app, id, settings::number_value(id, e.value));
      },
      cx);
}

// Works as slider_for does, but the stepper is given no unit.
ui::Entity<Stepper> SettingsView::stepper_for(const SettingsRow& row, float value,
                                              ui::Context<SettingsView>& cx) {
  const SettingId id = *row.setting;
  return kept_control<Stepper, StepperEvent>(
      row_controls_, std::string(row.key),
      [&] {
        return Stepper::create(cx.app(), value, row.control.min, row.control.max, row.control.step);
      },
      [id](const StepperEvent& e, ui::App& app) {
        settings_service::set_setting(app, id, settings::number_value(id, e.value));
      },
      cx);
}

// The key is passed apart from the setting id. With no stored color the well starts from the
// accent color, and render_row afterwards hands it the optional itself, so that "no color" is not
// mistaken for a stored accent.
ui::Entity<ColorWell> SettingsView::color_well_for(const std::string& key, SettingId id,
                                                   std::optional<RgbColor> color,
                                                   ui::Context<SettingsView>& cx) {
  return kept_control<ColorWell, ColorWellEvent>(
      row_controls_, key,
      [&] { return ColorWell::create(cx.app(), color.value_or(ui_accent()), {}); },
      [id](const ColorWellEvent& e, ui::App& app) {
        settings_service::set_setting(app, id, settings::color_value(id, e.color));
      },
      cx);
}

// The "palette" prefix keeps these wells apart from the row keys in the same map. `color` counts
// only when the well is created; a kept well comes back without being recolored here.
ui::Entity<ColorWell> SettingsView::palette_well_for(const std::string& name, RgbColor color,
                                                     ui::Context<SettingsView>& cx) {
  return kept_control<ColorWell, ColorWellEvent>(
      row_controls_, "palette" + name, [&] { return ColorWell::create(cx.app(), color, {}); },
      [name](const ColorWellEvent& e, ui::App& app) {
        // All palette wells write the one WorkspaceColors setting. The settings are therefore read
        // at the time of the event: a copy captured at creation could bring back old colors of the
        // other names.
        const settings::Settings& s = SettingsService::global(app);
        settings_service::set_setting(app, SettingId::WorkspaceColors,
                                      workspace_colors::set_color(s, name, e.color));
      },
      cx);
}

// Returns the registry entry rather than the field, because render_row also needs its editing
// flag. The reference stays valid while other keys are added, since a std::map does not move its
// nodes.
RowControlEntry& SettingsView::number_field_for(const SettingsRow& row,
                                                ui::Context<SettingsView>& cx) {
  auto it = row_controls_.find(row.key);
  if (it != row_controls_.end() &&
      std::holds_alternative<ui::Entity<TextField>>(it->second.control))
    return it->second;
  auto field = TextField::create(cx.app(), "");
  const std::string key(row.key);
  RowControlEntry entry{field, false, {}};
  // The field is watched in two ways: the observer follows changes of the text, and the
  // subscription below handles Submit, Blurred, Cancel and the focus moves. Both capture the key
  // and look the entry up when they run, so neither holds a reference into the map.
  entry.subscriptions.push_back(
      cx.observe(field, [key](SettingsView& v, const auto&, ui::Context<SettingsView>& c) {
        v.on_number_text_changed(key, c);
      }));
  entry.subscriptions.push_back(cx.subscribe<TextFieldEvent>(
      field, [key](SettingsView& v, const auto&, const TextFieldEvent& e,
                   ui::Context<SettingsView>& c) { v.on_row_field_event(key, e, c); }));
  return row_controls_.insert_or_assign(key, std::move(entry)).first->second;
}

// ---- rows

ui::AnyElement SettingsView::setting_row(std::string_view key, ui::Div row, ui::App& app) const {
  // The relative position makes the row the frame for the absolute children below, which cover it
  // completely.
  row.id(std::string(key)).relative_pos();
  // The canvas notes where the row was laid out, for jump_step to scroll to. The callback runs
  // only once layout knows the bounds, so a jump_step during the same render still sees those of
  // an earlier frame, or none.
  row.child(ui::canvas([bounds = row_bounds_, k = std::string(key)](ui::Bounds b, ui::Window&,
                                                                    ui::App&) { (*bounds)[k] = b; },
                       [](ui::Bounds, ui::Window&, ui::App&) {})
                .absolute()
                .top(px(0))
                .left(px(0))
                .size_full());
  // on_hit_click sets the key and the start time; clearing the start time alone ends the
  // highlight.
  if (search_hit_.started && search_hit_.key == key) {
    const float fade = highlight_fade(app.now() - *search_hit_.started);
    if (fade > 0) {
      ui::Hsla border = theme::accent();
      ui::Hsla fill = border;
      border.a *= std::clamp(fade, 0.0f, 1.0f);
      // The fill is a faint version of the border: at a fade of 0.5 the border keeps half of its
      // alpha and the fill 0.12 of it.
      fill.a *= std::clamp(0.24f * fade, 0.0f, 1.0f);
      row.child(ui::div()
                    .absolute()
                    .top(px(0))
                    .left(px(0))
                    .size_full()
                    .rounded(px(8))
                    .border(2.5f)
                    .border_color(border)
                    .bg(fill));
    }
  }
  return row;
}

// Gives nothing for a row without a setting, of Custom kind, hidden under the current settings, or
// whose setting yields no value for its control. Otherwise it builds the control, syncs a kept one
// with the stored value and wraps both in a card row.
std::optional<ui::AnyElement> SettingsView::render_row(const SettingsRow& row,
                                                       ui::Context<SettingsView>& cx) {
  if (!row.setting || row.control.kind == ControlKind::Custom) return std::nullopt;
  ui::App& app = cx.app();
  const settings::Settings& s = SettingsService::global(app);
  if (!row.is_visible(s)) return std::nullopt;
  const bool en = app.global<Services>().english;
  const SettingId id = *row.setting;
  const bool overridden = id == SettingId::Language && language_overridden();
  const bool disabled = overridden || !row.is_enabled(s);
  // True when a value is stored for the setting. It decides only whether a reset button is
  // offered.
  const bool differs = s.stored_value(id).has_value();

  std::optional<ui::AnyElement> control;
  switch (row.control.kind) {
    case ControlKind::Toggle:
      // Toggles and segmented controls are made anew on each render and take the setting id
      // directly, so they have no entry in the registry.
      if (auto on = s.bool_setting(id))
        control = toggle::toggle(std::string(row.key), *on, disabled, id);
      break;
    case ControlKind::Segmented:
      if (auto current = s.choice_label(id)) {
        std::vector<std::pair<std::string, std::string>> pairs;
        // The segmented control takes the value first and the label second, the reverse of the
        // order in which picker_options fills an option.
        for (const PickerOption& o : picker_options(row, en)) pairs.emplace_back(o.value, o.label);
        control =
            segmented::segmented(std::string(row.key), pairs, std::string(*current), disabled, id);
      }
      break;
    case ControlKind::Picker:
      if (auto current = s.choice_label(id)) {
        auto picker = picker_for(row, cx);
        // A kept picker still has the labels and choice of an earlier render, so the language, the
        // current value and the disabled state are passed in again each time.
        picker.update(app, [&](Picker& p, ui::Context<Picker>& pcx) {
          p.sync(picker_options(row, en), std::string(*current), disabled, pcx);
        });
        control = ui::AnyElement(picker);
      }
      break;
    case ControlKind::Slider:
      if (auto v = settings::number_setting(s, id)) {
        auto slider = slider_for(row, *v, cx);
        slider.update(app,
                      [&](Slider& sl, ui::Context<Slider>& scx) { sl.sync(*v, disabled, scx); });
        ui::Div group = ui::div();
        group.flex().flex_row().items_center().gap(px(8)).child(slider);
        if (row.control.flag != 0 && differs) group.child(reset_button(row, disabled, en));
        control = std::move(group);
      }
      break;
    case ControlKind::Stepper:
      if (auto v = settings::number_setting(s, id)) {
        auto stepper = stepper_for(row, *v, cx);
        stepper.update(app,
                       [&](Stepper& st, ui::Context<Stepper>& scx) { st.sync(*v, disabled, scx); });
        control = ui::AnyElement(stepper);
      }
      break;
    case ControlKind::MegabyteStepper:
      if (auto v = settings::number_setting(s, id)) {
        RowControlEntry& entry = number_field_for(row, cx);
        auto field = std::get<ui::Entity<TextField>>(entry.control);
        // Set by on_number_text_changed while the typed text differs from the stored value or a
        // composition is open, so that sync_number can tell typing from a settled field.
        const bool editing = entry.editing;
        field.update(app, [&](TextField& f, ui::Context<TextField>& fcx) {
          f.sync_number(*v, editing, disabled, fcx);
        });
        control = ui::div()
                      .flex()
                      .flex_row()
                      .items_center()
                      .gap(px(6))
                      .child(ui::div().w(px(90)).child(field))
                      .child(ui::div()
                                 .text_size(12)
                                 .text_color(theme::text_muted())
                                 .child(unit_text(row.control.unit)));
      }
      break;
    case ControlKind::ColorWell: {
      // Just these two settings supply a color. For any other id it stays empty, and the label
      // shows the default text.
      std::optional<RgbColor> color;
      if (id == SettingId::SidebarTintColor) color = s.sidebar_tint_color;
      if (id == SettingId::SelectionColor) color = s.selection_color;
      auto well = color_well_for(std::string(row.key), id, color, cx);
      well.update(app, [&](ColorWell& w, ui::Context<ColorWell>& wcx) {
        w.set_color(color, disabled, wcx);
      });
      ui::Div group = ui::div();
      group.flex()
          .flex_row()
          .items_center()
          .gap(px(8))
          .child(ui::div()
                     .text_size(12)
                     .text_color(theme::text_muted())
                     .child(color ? upper(colors::hex_rgb(*color))
                                  : msg(en, MessageId::SettingsDefault)))
          .child(well);
      if (row.control.clearable && differs) group.child(reset_button(row, disabled, en));
      control = std::move(group);
      break;
    }
    // Already turned away at the top of the method; the case only completes the switch.
    case ControlKind::Custom:
      break;
  }
  // The setting gave no value of the kind its control needs, so the whole row is left out rather
  // than shown without a control.
  if (!control) return std::nullopt;

  std::optional<std::string> description;
  // Under an override the row's own subtitle still comes first, and the override message is used
  // only if there is none.
  if (overridden)
    description = msg(en, row.subtitle.value_or(MessageId::SettingsLanguageEnvOverride));
  else if (row.subtitle)
    description = msg(en, *row.subtitle);
  return ui::AnyElement(setting_row(
      row.key, card::row(msg(en, row.title), std::move(description), std::move(*control), disabled),
      app));
}

// Keeps the order of the keys and skips those that are unknown or whose row is not drawn. The rows
// are gathered before the card is made, so that a card without rows gives nothing instead of an
// empty frame.
std::optional<ui::AnyElement> SettingsView::card_from_rows(std::span<const std::string_view> keys,
                                                           ui::Context<SettingsView>& cx) {
  std::vector<ui::AnyElement> rows;
  for (std::string_view key : keys)
    if (const SettingsRow* row = settings_search::row_entry(key))
      if (auto el = render_row(*row, cx)) rows.push_back(std::move(*el));
  if (rows.empty()) return std::nullopt;
  ui::Div c = card::card();
  for (auto& r : rows) c.child(std::move(r));
  return ui::AnyElement(std::move(c));
}

}  // namespace korvik
