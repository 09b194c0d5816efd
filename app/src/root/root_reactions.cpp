// The root view's reactions to the account service, the settings view, the dialogs and
// the pairing panel.
#include "app/src/link_host/link_host.h"
#include "app/src/root/root_view.h"
#include "app/src/services/services.h"

namespace korvik {

namespace {

// The pointer is borrowed from the Services global, which keeps ownership. It is null when that
// global was not installed or holds no link host, so callers test it before use.
LinkHost* link_host_of(ui::App& app) {
  return app.has_global<Services>() ? app.global<Services>().link_host.get() : nullptr;
}

}  // namespace

std::optional<HostIdentity> RootView::host_identity(ui::App& app) const {
  LinkHost* host = link_host_of(app);
  return host ? host->identity() : std::nullopt;
}

// The workspace is cleaned of the old account's remote panes before the link host and the pairing
// dialog learn of the new state. The identity for the dialog is read after `set_account`, so it
// comes from a host that already knows this account.
void RootView::on_account_changed(ui::Window& win, ui::Context<RootView>& cx) {
  ui::App& app = cx.app();
  const AccountService& account = account_service_.read(app);

  // A settings window that was closed meanwhile does not count as showing.
  const bool settings_showing = settings_host_->panel_open() ||
                                (settings_host_->window() && app.window(*settings_host_->window()));
  if (settings_showing && Overlays::of(*this, app).is_open(Overlays::Layer::UpdateRequired))
    settings_host_->close(app);
  if (update_required(app)) {
    dismiss_popovers(cx);
    focus_top_layer(win, app);
  }

  // Only a sign-out after a sign-in, or another machine id, resets the workspace.
  bool machine_changed = false;
  // With "a" stored, an incoming "b" is a change, while "a" again or a first id after none is not.
  // When the service has no id but is not in the logged-out state, neither branch runs and the
  // stored id stays for the next comparison.
  if (auto id = account.machine_id()) {
    machine_changed = account_machine_id_ && *account_machine_id_ != *id;
    account_machine_id_ = std::move(*id);
  } else if (account.model().state.is<AccountState::LoggedOut>()) {
    // Clearing the stored id makes the next sign-in count as a first one, so a sign-out and the
    // sign-in after it reset the workspace once and not twice.
    machine_changed = account_machine_id_.has_value();
    account_machine_id_.reset();
  }

  remote_tabs_.prune_sessions();
  remote_tabs_.sync_online(account.machines());

  // The remote panes belonged to the old account; local shells stay.
  if (machine_changed) {
    remote_tabs_.close_all();
    bool closed = false;
    // A pane without a source is left alone like a local one. The views are synced once after the
    // loop, and not at all when no pane was closed.
    for (PaneId pane : tabs_.pane_ids()) {
      const PaneSource* source = tabs_.pane_source(pane);
      if (!source || source->is_local()) continue;
      tabs_.close_pane(pane);
      closed = true;
    }
    if (closed) sync_panes(win, cx, true);
  }

  const bool signed_in = account.logged_in();
  if (LinkHost* host = link_host_of(app))
    host->set_account(signed_in, signed_in ? account.machine_id() : std::nullopt,
                      account.link_slot());
  std::optional<HostIdentity> identity = host_identity(app);
  phone_pairing_dialog_.update(app,
                               [&](PhonePairingDialog& d, ui::Context<PhonePairingDialog>& dcx) {
                                 d.set_host_identity(std::move(identity), signed_in, dcx);
                               });
  // The sidebar shows the machines and the update pill.
  cx.notify();
}

void RootView::on_settings_event(const SettingsViewEvent& event, ui::Window& win,
                                 ui::Context<RootView>& cx) {
  ui::App& app = cx.app();
  std::visit(
      [&]<typename E>(const E& e) {
        if constexpr (std::is_same_v<E, SettingsViewEvent::Close>) {
          settings_host_->close(app);
          focus_changed(win, cx);
        } else if constexpr (std::is_same_v<E, SettingsViewEvent::SignIn>) {
          win.activate();
          open_sign_in(e.switch_to_google, win, cx);
        } else if constexpr (std::is_same_v<E, SettingsViewEvent::CheckForUpdates>) {
          account_service_.update(app, [](AccountService& a, ui::Context<AccountService>& acx) {
            a.request_version_check(acx);
          });
        } else {
          // This branch takes the events not named above and opens the phone pairing dialog.
          // Popovers close even when a layer of higher priority then keeps the dialog shut.
          win.activate();
          dismiss_popovers(cx);
          if (!Overlays::of(*this, app).allows(Overlays::Layer::PhonePairing)) return;
          const bool signed_in = account_service_.read(app).logged_in();
          std::optional<HostIdentity> identity = host_identity(app);
          phone_pairing_dialog_.update(
              app, [&](PhonePairingDialog& d, ui::Context<PhonePairingDialog>& dcx) {
                d.open(std::move(identity), signed_in, win, dcx);
              });
        }
      },
      event.value);
}

// An event other than Open changes no workspace, but focus still has to be settled again because
// the panel may have held it.
void RootView::on_mac_pairing_panel_event(const MacPairingPanelEvent& event, ui::Window& win,
                                          ui::Context<RootView>& cx) {
  if (const auto* open = std::get_if<MacPairingPanelEvent::Open>(&event.value))
    open_remote_workspace(open->machine_id, win, cx);  // syncs the panes with focus
  else
    focus_changed(win, cx);
}

}  // namespace korvik
