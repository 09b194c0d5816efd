/*
 * Builds the shortcut list, keeps its search state and turns recorder events into binding changes.
 * Events arrive through the subscriptions made in create: typed text goes to update_query, the
 * detect recorder to remember_recorded and each row's recorder to apply_binding_change. Those
 * methods change the list's fields or the settings service and then notify, and render reads
 * everything afresh from the current key map. Typed text and a detected stroke replace each other
 * as the filter.
 */
#include "app/src/settings/sections/shortcuts_section.h"

#include "app/src/services/services.h"
#include "app/src/services/settings_service.h"
#include "app/src/settings/settings_pages.h"
#include "app/src/settings/settings_view.h"
#include "app/src/widgets/button.h"
#include "app/src/widgets/card.h"
#include "app/src/widgets/theme_colors.h"
#include "model/i18n/messages.h"
#include "model/settings/settings_search.h"
#include "model/text/utf8_text.h"
#include "platform/os/panic.h"

namespace korvik {
namespace {

using i18n::MessageId;
using ui::px;

std::string msg(bool english, MessageId id) { return std::string(i18n::text(english, id)); }
bool english(ui::App& app) { return app.global<Services>().english; }

// Ctrl and one letter: the stroke a shell program would have read.
bool takes_from_shell(const std::optional<KeyStroke>& s) {
  // Shift or Alt disqualifies the stroke, so Ctrl+R counts while Ctrl+Shift+R does not. The size
  // test comes before key[0] is read and also rules out named keys such as "space". An action with
  // no stroke gives false.
  return s && s->ctrl && !s->alt && !s->shift && s->key.size() == 1 && s->key[0] >= 'a' &&
         s->key[0] <= 'z';
}

// Writes the whole map, not just the changed entry. An action without a stroke is written as null,
// which keeps it distinct from an action that has no entry at all.
codec::Json bindings_json(const KeyBindings& bindings) {
  codec::Json out = codec::Json::object();
  for (const auto& [id, stroke] : bindings)  // the map's order is the action ids' order
    out[id] = stroke ? codec::Json(*stroke) : codec::Json(nullptr);
  return out;
}

// The red box under a row, with the refusal or conflict text and an Undo control. Undo only clears
// the message: apply_binding_change stores nothing when it sets one, so there is no binding to put
// back.
ui::AnyElement message_box(const ShortcutMessage& m, bool en, ui::Context<ShortcutList>& cx) {
  const std::string text = m.kind == ShortcutMessage::Kind::Verdict
                               ? std::string(keymap::verdict_text(en, m.verdict))
                               : keymap::conflict_text(en, m.other);
  auto dismiss = [](ShortcutList& l, ui::Context<ShortcutList>& c) { l.clear_message(c); };
  ui::Div undo = ui::div();
  undo.id("shortcut-undo")
      .flex_none()
      .px(px(4))
      .rounded(px(4))
      .border_1()
      .border_color(ui::transparent_black())
      .text_color(theme::accent_text())
      .cursor_pointer()
      .focusable(0)
      .on_click(
          cx.listener<ui::ClickEvent>([dismiss](ShortcutList& l, const ui::ClickEvent&, ui::Window&,
                                                ui::Context<ShortcutList>& c) { dismiss(l, c); }))
      .on_key_down(
          cx.listener<ui::KeyDownEvent>([dismiss](ShortcutList& l, const ui::KeyDownEvent& e,
                                                  ui::Window& w, ui::Context<ShortcutList>& c) {
            // Keyboard counterpart of the click handler. Only unmodified Space or Enter dismisses;
            // any other key returns before stop_propagation and so travels on to other handlers.
            const auto& k = e.keystroke;
            if ((k.key != "space" && k.key != "enter") || !controls::is_plain(k.modifiers)) return;
            w.stop_propagation();
            dismiss(l, c);
          }))
      .child(msg(en, MessageId::SettingsUndo));
  style::focus_visible_border(undo);
  ui::Div box = ui::div();
  // The text part has a zero basis and zero minimum width, so a long message wraps inside the
  // space left over, while Undo is flex_none and keeps its full width.
  box.w_full()
      .flex()
      .flex_row()
      .items_center()
      .gap(px(8))
      .px(px(8))
      .py(px(6))
      .rounded(px(6))
      .bg(theme::danger().opacity(0.12f))
      .border_1()
      .border_color(theme::danger().opacity(0.35f))
      .text_size(10)
      .child(ui::div()
                 .flex_1()
                 .flex_shrink()
                 .flex_basis(px(0))
                 .min_w(px(0))
                 .text_color(theme::danger())
                 .child(text))
      .child(std::move(undo));
  ui::Div wrap = ui::div();
  // The negative top margin pulls the box 5 px up towards the row it belongs to.
  wrap.w_full().px(px(14)).pb(px(9)).mt(px(-5)).child(std::move(box));
  return wrap;
}

}  // namespace

// Builds the list together with its recorders and wires every event source to a method. The
// subscriptions are stored in the list itself, so they are held for as long as the list is.
ui::Entity<ShortcutList> ShortcutList::create(ui::App& app) {
  auto reservation = app.reserve_entity<ShortcutList>();
  return app.insert_entity<ShortcutList>(reservation, [&](ui::Context<ShortcutList>& cx) {
    const bool en = english(app);
    ShortcutList list(TextField::create(app, msg(en, MessageId::SettingsSearchShortcuts)),
                      Recorder::create(app, true));
    // One recorder for each action, made once and reused by every render. recorder() panics for an
    // action left out here.
    for (Action a : all_actions()) list.recorders.emplace_back(a, Recorder::create(app, false));
    list.subscriptions.push_back(cx.observe(
        list.search_field,
        [](ShortcutList& l, const auto&, ui::Context<ShortcutList>& c) { l.update_query(c); }));
    list.subscriptions.push_back(cx.subscribe<RecorderEvent>(
        list.detect_recorder, [](ShortcutList& l, const auto&, const RecorderEvent& e,
                                 ui::Context<ShortcutList>& c) { l.remember_recorded(e, c); }));
    // The list keeps no copy of the bindings, so a change in the settings service, from here or
    // elsewhere, only has to trigger a new render.
    list.subscriptions.push_back(
        cx.observe(SettingsService::entity(app),
                   [](ShortcutList&, const auto&, ui::Context<ShortcutList>& c) { c.notify(); }));
    // The action is captured by value, which ties each recorder's events to its own row after the
    // loop variable is gone.
    for (const auto& [action, recorder] : list.recorders)
      list.subscriptions.push_back(cx.subscribe<RecorderEvent>(
          recorder,
          [a = action](ShortcutList& l, const auto&, const RecorderEvent& e,
                       ui::Context<ShortcutList>& c) { l.apply_binding_change(a, e, c); }));
    return list;
  });
}

// A linear search over the pairs made in create. The returned reference points into the recorders
// vector, so that vector must not grow while a caller holds it.
const ui::Entity<Recorder>& ShortcutList::recorder(Action action) const {
  for (const auto& [a, r] : recorders)
    if (a == action) return r;
  os::panic("every action has a recorder");
}

bool ShortcutList::searching() const {
  return detected_stroke || !i18n::trim_white_space(query).empty();
}

// Called on each notification of the search field, which need not mean that its text changed;
// equal text returns early and causes no render.
void ShortcutList::update_query(ui::Context<ShortcutList>& cx) {
  std::string text = search_field.read(cx.app()).edit().text();
  if (text == query) return;
  // Only real text replaces a detected stroke. Blank text must leave it alone, because
  // remember_recorded empties the field right after setting the stroke.
  if (!i18n::trim_white_space(text).empty()) detected_stroke.reset();
  query = std::move(text);
  cx.notify();
}

// Makes the recorded stroke the filter, or drops it when the recorder is cleared. Other events,
// such as a rejected stroke, return early and leave both the filter and the typed text as they
// were.
void ShortcutList::remember_recorded(const RecorderEvent& event, ui::Context<ShortcutList>& cx) {
  if (const auto* r = std::get_if<RecorderEvent::Recorded>(&event.kind))
    detected_stroke = r->stroke;
  else if (std::holds_alternative<RecorderEvent::Cleared>(event.kind))
    detected_stroke.reset();
  else
    return;
  // The query is emptied before the field, so when the field's observer reaches update_query it
  // finds equal text and returns.
  query.clear();
  search_field.update(cx.app(), [](TextField& f, ui::Context<TextField>& fcx) { f.clear(fcx); });
  cx.notify();
}

// Handles one event from a row's recorder in three steps: a rejected stroke becomes a message, any
// other event becomes a wanted binding, and the key map then either returns the complete new map
// or names the action that conflicts.
void ShortcutList::apply_binding_change(Action action, const RecorderEvent& event,
                                        ui::Context<ShortcutList>& cx) {
  if (const auto* r = std::get_if<RecorderEvent::Rejected>(&event.kind)) {
    // The last value only fills the `other` field, which message_box does not read for a verdict.
    message = ShortcutMessage{action, ShortcutMessage::Kind::Verdict, r->verdict, action};
    cx.notify();
    return;
  }
  // Stays empty for any event that is neither Recorded nor RestoreDefault, which asks the key map
  // to leave the action without a stroke. A default that is itself empty has the same effect.
  std::optional<KeyStroke> wanted;
  if (const auto* r = std::get_if<RecorderEvent::Recorded>(&event.kind))
    wanted = r->stroke;
  else if (std::holds_alternative<RecorderEvent::RestoreDefault>(event.kind))
    wanted = keymap::default_stroke(action);
  ui::App& app = cx.app();
  const SettingsService& service = SettingsService::entity(app).read(app);
  auto changed = service.keymap().set_binding(service.key_bindings(), action, wanted);
  if (!changed) {
    // A conflict changes no binding. The error is the action already using the stroke; the verdict
    // is a filler that message_box ignores for this kind.
    message = ShortcutMessage{action, ShortcutMessage::Kind::Conflict,
                              ShortcutVerdict::NeedsModifier, changed.error()};
  } else {
    message.reset();
    // Recording the stroke an action already has gives an equal map, and then nothing is saved. An
    // older message is cleared even so.
    if (*changed != service.key_bindings()) {
      const codec::Json value = bindings_json(*changed);
      SettingsService::entity(app).update(
          app, [&](SettingsService& s, ui::Context<SettingsService>& scx) {
            s.set_shortcuts(value, scx);
          });
    }
  }
  cx.notify();
}

void ShortcutList::clear_message(ui::Context<ShortcutList>& cx) {
  if (!message) return;
  message.reset();
  cx.notify();
}

ui::AnyElement ShortcutList::render(ui::Window&, ui::Context<ShortcutList>& cx) {
  ui::App& app = cx.app();
  const bool en = english(app);
  // The placeholder is set on every render, so it follows a change of language although the field
  // was created only once.
  search_field.update(app, [&](TextField& f, ui::Context<TextField>& fcx) {
    f.set_placeholder(msg(en, MessageId::SettingsSearchShortcuts), fcx);
  });
  // Filter, hints and recorder states below all come from this one key map, so the rows of a
  // render agree with each other.
  const Keymap keymap = SettingsService::entity(app).read(app).keymap();
  const auto filter =
      detected_stroke ? ShortcutFilter::stroke(*detected_stroke) : ShortcutFilter::text(query);
  const std::vector<Action> shown = keymap::search_actions(keymap, filter, en);
  // The detect recorder is marked Bound during a text search too, although its stroke is then
  // empty.
  detect_recorder.update(app, [&](Recorder& r, ui::Context<Recorder>& rcx) {
    r.set_binding(detected_stroke, searching() ? BindingState::Bound : BindingState::NoDefault,
                  rcx);
  });

  ui::Div list = ui::div();
  list.flex().flex_col();
  list.child(ui::div()
                 .flex()
                 .flex_row()
                 .items_center()
                 .gap(px(12))
                 .px(px(14))
                 .py(px(9))
                 .border_t(1)
                 .border_color(theme::border_subtle())
                 .child(ui::div().flex_1().flex_shrink().flex_basis(px(0)).min_w(px(0)).child(
                     search_field))
                 .child(detect_recorder));
  for (Action a : shown) {
    const std::optional<KeyStroke> binding = keymap.binding(a);
    std::optional<std::string> hint;
    if (takes_from_shell(binding)) hint = msg(en, MessageId::SettingsShortcutLeavesShell);
    const ui::Entity<Recorder>& r = recorder(a);
    r.update(app, [&](Recorder& rec, ui::Context<Recorder>& rcx) {
      rec.set_binding(binding, keymap.binding_state(a), rcx);
    });
    // The id comes from the action and not from the position, so a row keeps its identity when the
    // filter hides the rows above it.
    ui::Div item = ui::div();
    item.id(ui::ElementId("shortcut-row", static_cast<size_t>(a)))
        .flex()
        .flex_col()
        .child(card::row(std::string(keymap::action_label(en, a)), hint, r));
    // The message is drawn only with its own row; if the filter hides that row, the message stays
    // set and shows again once the row is back.
    if (message && message->action == a) item.child(message_box(*message, en, cx));
    list.child(std::move(item));
  }
  if (shown.empty())
    list.child(ui::div()
                   .px(px(14))
                   .py(px(9))
                   .border_t(1)
                   .border_color(theme::border_subtle())
                   .text_size(12)
                   .text_color(theme::text_muted())
                   .child(msg(en, MessageId::SettingsNoShortcutsMatch)));
  return list;
}

namespace shortcuts {

// This subscription brings the search field's events to the settings view. It is separate from the
// list's own observation of the same field, which drives the filtering.
std::pair<ui::Entity<ShortcutList>, ui::Subscription> new_shortcut_list(
    ui::Context<SettingsView>& cx) {
  auto list = ShortcutList::create(cx.app());
  auto sub = cx.subscribe<TextFieldEvent>(
      list.read(cx.app()).search_field,
      [](SettingsView& v, const ui::Entity<TextField>& f, const TextFieldEvent& e,
         ui::Context<SettingsView>& c) { v.on_text_field_event(f, e, c); });
  return {std::move(list), std::move(sub)};
}

ui::AnyElement render_section(SettingsView& view, ui::Context<SettingsView>& cx) {
  ui::App& app = cx.app();
  const bool en = english(app);
  ui::Div c = card::card();
  c.flex_none();  // the page scrolls; its cards keep their height
  // A row without an entry in the settings search table is left out.
  if (const SettingsRow* row = settings_search::row_entry("resetShortcuts")) {
    ui::Div b = button::button("shortcuts-reset-defaults",
                               msg(en, MessageId::SettingsResetDefaults), true, false);
    b.on_click(cx.listener<ui::ClickEvent>(
        [](SettingsView& v, const ui::ClickEvent&, ui::Window&, ui::Context<SettingsView>& c) {
          // The message goes together with the bindings, since a conflict with an old binding
          // would mean nothing after the reset.
          settings_service::reset_setting(c.app(), SettingId::ShortcutBindings);
          v.clear_shortcut_message(c.app());
        }));
    c.child(view.setting_row(
        row->key,
        card::row(msg(en, row->title),
                  row->subtitle ? std::optional(msg(en, *row->subtitle)) : std::nullopt,
                  std::move(b)),
        app));
  }
  // The same test governs the footer below, so the note never appears without a list entry.
  const bool has_list = settings_search::row_entry("shortcutList") != nullptr;
  if (has_list && view.shortcut_list()) {
    ui::Div holder = ui::div();
    holder.flex().flex_col().child(*view.shortcut_list());
    c.child(view.setting_row("shortcutList", std::move(holder), app));
  }
  ui::Div page = settings::section_page();
  page.child(card::section_title(msg(en, MessageId::SettingsSectionKeyboardShortcuts)))
      .child(std::move(c));
  if (has_list)
    page.child(ui::div()
                   .pl(px(2))
                   .text_size(10)
                   .text_color(theme::text_muted())
                   .child(msg(en, MessageId::SettingsShortcutsFooter)));
  return page;
}

}  // namespace shortcuts
}  // namespace korvik
