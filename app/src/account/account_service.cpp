#include "app/src/account/account_service.h"

namespace korvik {

ui::Entity<AccountService> AccountService::create(ui::App& app, std::shared_ptr<CoreApi> core,
                                                  AccountDevice device) {
  // No version check is queued at creation: nothing would run it, and a flag that stays
  // set would refuse every later check.
  return app.new_entity<AccountService>([&](ui::Context<AccountService>&) {
    return AccountService(std::move(core), std::move(device));
  });
}

void AccountService::apply(AccountEvent event, ui::Context<AccountService>& cx) {
  switch (event) {
    case AccountEvent::RefreshMachines:
      if (jobs_.listing) return;
      jobs_.listing = true;
      jobs_.listing_requested_at = cx.app().now();
      ++jobs_.listings;
      break;
    case AccountEvent::RegisterAgain:
      if (state_ != AccountState::LoggedIn || jobs_.registering) return;
      jobs_.registering = true;
      ++jobs_.registrations;
      break;
  }
  cx.notify();
}

void AccountService::start_version_check(ui::Context<AccountService>& cx) {
  if (version_check_running_) return;
  version_check_running_ = true;
  ++jobs_.version_checks;
  cx.notify();
}

void AccountService::set_update_status(UpdateStatus status, ui::Context<AccountService>& cx) {
  version_check_running_ = false;
  update_status_ = std::move(status);
  cx.notify();
}

void AccountService::script_state(AccountState state, std::optional<std::string> machine_id,
                                  ui::Context<AccountService>& cx) {
  state_ = state;
  if (state == AccountState::LoggedIn) {
    machine_id_ = std::move(machine_id);
  } else if (state == AccountState::LoggedOut) {
    machine_id_.reset();
    link_slot_.reset();
    machines_.clear();
  }
  cx.notify();
}

void AccountService::script_machines(std::vector<MachineInfo> machines,
                                     ui::Context<AccountService>& cx) {
  jobs_.listing = false;
  machines_ = std::move(machines);
  cx.notify();
}

void AccountService::script_registered(std::optional<std::string> link_slot,
                                       ui::Context<AccountService>& cx) {
  jobs_.registering = false;
  link_slot_ = std::move(link_slot);
  cx.notify();
}

void AccountService::script_session_expired(bool expired, ui::Context<AccountService>& cx) {
  session_expired_ = expired;
  cx.notify();
}

}  // namespace korvik
