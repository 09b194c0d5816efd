// The Keyboard Shortcuts section: one recorder per bindable action, a search over the
// action labels in both languages and a Detect Shortcut recorder that filters by a
// pressed stroke. The list owns no bindings: it asks the key map for the stored form of
// a change (or the action already using the stroke) and hands the new map to the
// settings service, which saves it and rebuilds the key map the window routes with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/src/widgets/recorder.h"
#include "app/src/widgets/text_field.h"
#include "model/keymap/keymap.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"

namespace korvik {

class SettingsView;

// The one refusal or conflict shown, under the row of `action`.
struct ShortcutMessage {
  enum class Kind : std::uint8_t { Verdict = 0, Conflict = 1 };
  Action action = Action::OpenSettings;
  Kind kind = Kind::Verdict;
  ShortcutVerdict verdict = ShortcutVerdict::NeedsModifier;  // Verdict
  Action other = Action::OpenSettings;                       // Conflict
  bool operator==(const ShortcutMessage&) const = default;
};

class ShortcutList {
 public:
  static ui::Entity<ShortcutList> create(ui::App& app);

  // Blank text (Unicode white space only) with no detected stroke is no search.
  bool searching() const;
  void update_query(ui::Context<ShortcutList>& cx);
  void remember_recorded(const RecorderEvent& event, ui::Context<ShortcutList>& cx);
  void apply_binding_change(Action action, const RecorderEvent& event,
                            ui::Context<ShortcutList>& cx);
  // Drops the message; re-renders only when one was shown.
  void clear_message(ui::Context<ShortcutList>& cx);
  ui::AnyElement render(ui::Window& window, ui::Context<ShortcutList>& cx);

  const ui::Entity<Recorder>& recorder(Action action) const;

  std::string query;
  std::vector<std::pair<Action, ui::Entity<Recorder>>> recorders;
  std::vector<ui::Subscription> subscriptions;
  std::optional<KeyStroke> detected_stroke;
  ui::Entity<TextField> search_field;
  ui::Entity<Recorder> detect_recorder;
  std::optional<ShortcutMessage> message;

 private:
  ShortcutList(ui::Entity<TextField> search, ui::Entity<Recorder> detect)
      : search_field(std::move(search)), detect_recorder(std::move(detect)) {}
};

namespace shortcuts {
// The list, and the view's subscription to its search field's events.
std::pair<ui::Entity<ShortcutList>, ui::Subscription> new_shortcut_list(
    ui::Context<SettingsView>& cx);
// The section body: the reset row, the list and the note under the card.
ui::AnyElement render_section(SettingsView& view, ui::Context<SettingsView>& cx);
}  // namespace shortcuts

}  // namespace korvik
