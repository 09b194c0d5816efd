/*
 * Holds the small state of two pairing surfaces and draws their frames. For the phone dialog it
 * keeps the open flag, the host identity and the sign-in state, and passes trust decisions to the
 * hooks given at creation. For `PairingPanel` it keeps the picker flag and answers link lookups
 * from `links_` and `pending_`. State changes return early when nothing would change; otherwise
 * they end with a redraw.
 */
#include "app/src/pairing/pairing_panel.h"
#include "app/src/pairing/phone_pairing_dialog.h"
#include "app/src/services/services.h"
#include "app/src/widgets/layer_frame.h"
#include "app/src/widgets/theme_colors.h"
#include "link/relay/host_services.h"
#include "model/i18n/messages.h"

namespace korvik {

namespace {

// English is the default while no `Services` global is set.
bool english_of(ui::App& app) {
  return !app.has_global<Services>() || app.global<Services>().english;
}

}  // namespace

ui::Entity<PhonePairingDialog> PhonePairingDialog::create(ui::App& app, TrustPhoneHook trust,
                                                          UntrustPhoneHook untrust,
                                                          std::uint64_t now_unix) {
  return app.new_entity<PhonePairingDialog>([&](ui::Context<PhonePairingDialog>&) {
    return PhonePairingDialog(std::move(trust), std::move(untrust), now_unix);
  });
}

void PhonePairingDialog::open_for(std::optional<HostIdentity> identity, bool signed_in,
                                  ui::Window& window, ui::Context<PhonePairingDialog>& cx) {
  // A second call while open is ignored, identity included; `set_host_identity` is the way to
  // change it then.
  if (open) return;
  open = true;
  ++generation_;
  identity_ = std::move(identity);
  signed_in_ = signed_in;
  reset_for_host();
  window.focus(focus_);
  cx.notify();
}

void PhonePairingDialog::set_host_identity(std::optional<HostIdentity> identity, bool signed_in,
                                           ui::Context<PhonePairingDialog>& cx) {
  // Compares both values, so signing in or out counts as a change even with the same identity.
  // While closed, nothing is stored: `open_for` brings current values.
  if (!open || (identity == identity_ && signed_in == signed_in_)) return;
  identity_ = std::move(identity);
  signed_in_ = signed_in;
  reset_for_host();
  cx.notify();
}

void PhonePairingDialog::approve(const crypto::Bytes32& key, const PendingPhone& phone) {
  // Trust is tied to a host identity, so without one the hook isn't called and the approval has no
  // effect. `remove` follows the same rule.
  if (identity_) trust_(*identity_, key, phone);
}

void PhonePairingDialog::remove(const crypto::Bytes32& key) {
  if (identity_) untrust_(*identity_, key);
}

// Records when the host state last started over and counts it; called for each real opening and
// each identity change.
void PhonePairingDialog::reset_for_host() {
  reset_at_ = link_host::unix_now();
  ++resets_;
}

void PhonePairingDialog::close(ui::Context<PhonePairingDialog>& cx) {
  if (!open) return;
  // Cleared before the event goes out, so a second `close` returns early and emits nothing.
  open = false;
  cx.emit(PhonePairingDialogEvent{});
  cx.notify();
}

ui::AnyElement PhonePairingDialog::render(ui::Window&, ui::Context<PhonePairingDialog>& cx) {
  return layers::heading_card(
      "phone-pairing-dialog", focus_,
      std::string(i18n::text(english_of(cx), i18n::MessageId::PairPhoneTitle)));
}

namespace links {
// Linear search; the first entry wins if an id occurs twice. The pointer refers into the vector
// and is valid only until that vector changes. Null means not found.
const RemoteLink* find(const std::vector<RemoteLink>& links, std::string_view machine_id) {
  for (const RemoteLink& l : links)
    if (l.machine_id == machine_id) return &l;
  return nullptr;
}
}  // namespace links

ui::Entity<PairingPanel> PairingPanel::create(ui::App& app, std::shared_ptr<CoreApi> core) {
  return app.new_entity<PairingPanel>(
      [&](ui::Context<PairingPanel>&) { return PairingPanel(std::move(core)); });
}

void PairingPanel::set_picker_open(bool open, ui::Context<PairingPanel>& cx) {
  if (picker_open_ == open) return;
  picker_open_ = open;
  cx.notify();
}

std::optional<MachineLinkState> PairingPanel::machine_link_state(
    std::string_view machine_id) const {
  // A stored link wins over a pending request for the same machine, so the pending text disappears
  // once the link exists.
  if (links::find(links_, machine_id)) return MachineLinkState{MachineLinkState::Kind::Linked, {}};
  // `pending_` uses the default comparator, which can't look up a `string_view`, hence the
  // temporary string.
  if (auto it = pending_.find(std::string(machine_id)); it != pending_.end())
    return MachineLinkState{MachineLinkState::Kind::Pending, it->second};
  return std::nullopt;
}

void PairingPanel::close(ui::Context<PairingPanel>& cx) {
  if (!open_) return;
  open_ = false;
  cx.emit(PairingPanelEvent{PairingPanelEvent::Closed{}});
  cx.notify();
}

void PairingPanel::request_access(const std::string&, const std::string&, ui::Window&,
                                  ui::Context<PairingPanel>& cx) {
  // No pairing service yet: there is nothing to request, so only the picker closes.
  set_picker_open(false, cx);
}

ui::AnyElement PairingPanel::render(ui::Window&, ui::Context<PairingPanel>& cx) {
  return ui::div()
      .id("pairing-panel")
      .track_focus(focus_)
      .w_full()
      .p(ui::px(12))
      .bg(theme::surface())
      .border_t(1)
      .border_color(theme::border_subtle())
      .text_color(theme::text())
      .child(std::string(i18n::text(english_of(cx), i18n::MessageId::RequestAccess)));
}

}  // namespace korvik
