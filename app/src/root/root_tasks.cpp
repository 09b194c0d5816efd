// What the root view hands the link host: the notifier, whose notices the notice task
// applies on the UI thread in order, one at a time, and the phone trust hooks.
#include "app/src/link_host/link_host.h"
#include "app/src/root/root_view.h"
#include "app/src/services/services.h"
#include "link/relay/host_services.h"

namespace korvik {

namespace {
constexpr int kNoticesPerTurn = 16;
}  // namespace

bool RootView::apply_link_notice(const ui::WeakEntity<RootView>& root, ui::App& app,
                                 LinkNotice notice) {
  return root.update(app, [&](RootView& r, ui::Context<RootView>& cx) {
    const bool signed_in = r.account_service_.read(app).logged_in();
    std::optional<HostIdentity> identity = r.host_identity(app);
    r.phone_pairing_dialog_.update(
        app, [&](PhonePairingDialog& d, ui::Context<PhonePairingDialog>& dcx) {
          d.set_host_identity(std::move(identity), signed_in, dcx);
        });
    std::optional<AccountEvent> event;
    if (notice == LinkNotice::RegisterMachine) event = AccountEvent::RegisterAgain{};
    if (notice == LinkNotice::RefreshMachines) event = AccountEvent::RefreshMachines{};
    if (event)
      r.account_service_.update(app, [&](AccountService& a, ui::Context<AccountService>& acx) {
        a.apply(std::move(*event), acx);
      });
    cx.notify();
  });
}

namespace root {

LinkHost::UiNotifier ui_notifier(ui::Channel<LinkNotice>::Sender notices) {
  // The channel is unbounded, so the host's thread never waits; a closed one drops it.
  return [notices = std::move(notices)](LinkNotice notice) mutable { notices.send(notice); };
}

ui::Task<void> link_notice_task(ui::Channel<LinkNotice>::Receiver notices,
                                ui::WeakEntity<RootView> root, ui::App& app) {
  for (int applied = 1;; ++applied) {
    std::optional<LinkNotice> notice = co_await notices.recv();
    if (!notice) co_return;
    if (!RootView::apply_link_notice(root, app, *notice)) co_return;
    // A burst of notices lets frames and input through between turns of the loop.
    if (applied % kNoticesPerTurn == 0) co_await app.timer(ui::Duration{0});
  }
}

TrustPhoneHook trust_phone_hook(std::shared_ptr<LinkHost> host) {
  return [host = std::move(host)](const HostIdentity& identity, const crypto::Bytes32& key,
                                  const PendingPhone& pending) {
    link::TrustedPhone phone;
    phone.key = key;
    phone.name = pending.device_name;
    phone.paired_at = link_host::unix_now();
    host->trust_phone(identity.account_id, identity.link_slot, std::move(phone));
  };
}

UntrustPhoneHook untrust_phone_hook(std::shared_ptr<LinkHost> host) {
  return [host = std::move(host)](const HostIdentity& identity, const crypto::Bytes32& key) {
    host->untrust_phone(identity.account_id, identity.link_slot, key);
  };
}

void trust_phone_noop(const HostIdentity&, const crypto::Bytes32&, const PendingPhone&) {}
void untrust_phone_noop(const HostIdentity&, const crypto::Bytes32&) {}

ui::Task<void> connect_link_host(LinkHost& host, ui::Context<RootView>& cx) {
  auto [sender, receiver] = ui::channel<LinkNotice>();
  host.set_ui_notifier(ui_notifier(std::move(sender)));
  return cx.spawn(
      [receiver = std::move(receiver)](ui::WeakEntity<RootView> root, ui::App& app) mutable {
        return link_notice_task(std::move(receiver), std::move(root), app);
      });
}

}  // namespace root
}  // namespace korvik
