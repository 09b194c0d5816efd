// The account service as the main window sees it: the account's state, its machines,
// the link slot, the local time's offset and the update status, each change followed by
// a notification. Sign-in and its background jobs are not built yet: the service starts
// signed out, and the jobs it would start (a machine listing, a registration, a version
// check) are only marked as running and counted. The `script_*` operations stand in for
// the jobs' outcomes and the sign-in flow, so the views can be driven through every state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/core_api/core_api.h"
#include "model/core_api/records.h"
#include "model/core_api/update_status.h"
#include "platform/ui/app.h"

namespace korvik {

enum class AccountState : std::uint8_t { Unknown, LoggedOut, LoggingIn, LoggedIn, Error };

// The two requests the main window makes of the account model.
enum class AccountEvent : std::uint8_t {
  RefreshMachines,  // fetch the machine list again
  RegisterAgain,    // register this machine again while signed in
};

// What the service tells the server about this PC.
struct AccountDevice {
  std::string windows_version;
  std::string device_name;
};

class AccountService {
 public:
  static ui::Entity<AccountService> create(ui::App& app, std::shared_ptr<CoreApi> core,
                                           AccountDevice device);

  AccountState state() const { return state_; }
  bool logged_in() const { return state_ == AccountState::LoggedIn; }
  // The machine id of a signed-in account.
  const std::optional<std::string>& machine_id() const { return machine_id_; }
  const std::vector<MachineInfo>& machines() const { return machines_; }
  std::int32_t utc_offset() const { return utc_offset_; }
  const std::optional<std::string>& link_slot() const { return link_slot_; }
  const UpdateStatus& update_status() const { return update_status_; }
  bool version_check_running() const { return version_check_running_; }
  bool session_expired() const { return session_expired_; }
  const AccountDevice& device() const { return device_; }

  // Jobs started so far, and whether one of each kind is running.
  struct Jobs {
    std::uint32_t listings = 0;
    std::uint32_t registrations = 0;
    std::uint32_t version_checks = 0;
    bool listing = false;
    bool registering = false;
    ui::Duration listing_requested_at{0};
  };
  const Jobs& jobs() const { return jobs_; }

  // RefreshMachines starts a listing unless one runs; RegisterAgain starts a registration
  // only while signed in and none runs.
  void apply(AccountEvent event, ui::Context<AccountService>& cx);
  // Queues one version check unless one runs.
  void start_version_check(ui::Context<AccountService>& cx);
  // The version status as a finished check leaves it; observers are notified.
  void set_update_status(UpdateStatus status, ui::Context<AccountService>& cx);

  // ---- outcomes of the sign-in flow and of the jobs, each followed by a notification
  // LoggedIn takes the machine id; LoggedOut also clears the link slot.
  void script_state(AccountState state, std::optional<std::string> machine_id,
                    ui::Context<AccountService>& cx);
  // A finished listing.
  void script_machines(std::vector<MachineInfo> machines, ui::Context<AccountService>& cx);
  // A finished registration with the link slot it returned.
  void script_registered(std::optional<std::string> link_slot, ui::Context<AccountService>& cx);
  void script_session_expired(bool expired, ui::Context<AccountService>& cx);

 private:
  AccountService(std::shared_ptr<CoreApi> core, AccountDevice device)
      : core_(std::move(core)), device_(std::move(device)) {}

  std::shared_ptr<CoreApi> core_;
  AccountDevice device_;
  AccountState state_ = AccountState::LoggedOut;
  std::optional<std::string> machine_id_;
  std::vector<MachineInfo> machines_;
  std::int32_t utc_offset_ = 0;
  std::optional<std::string> link_slot_;
  UpdateStatus update_status_;
  bool version_check_running_ = false;
  bool session_expired_ = false;
  Jobs jobs_;
};

}  // namespace korvik
