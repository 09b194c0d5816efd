// The account service as the main window sees it: the account's state, its machines,
// the link slot, the local time's offset and the update status, each change followed by
// a notification. Sign-in and the server client are not built yet, so the service stays
// signed out with no machines, no link slot and an unrecognised update status.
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

  // The version status as a finished check leaves it; observers are notified.
  void set_update_status(UpdateStatus status, ui::Context<AccountService>& cx);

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
};

}  // namespace korvik
