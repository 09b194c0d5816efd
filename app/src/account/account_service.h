// The UI entity through which the window signs in and out and learns about its account.
// It owns the account model and is the only caller of its reducer: every user action,
// timer expiry and core outcome reaches the model as an event applied at the model
// clock's time, and the service carries out the commands the reducer returns. Core calls
// run on a worker thread of their own ("account-worker"), one at a time in the order
// they were queued; each Google finish, which blocks up to the flow's deadline, runs on
// a thread of its own ("google-finish"). Outcomes come back to the UI thread as posted
// tasks that hold only a weak handle, so dropping the service ends its jobs' effects.
//
// Beside the model the service keeps the last version check's status, whether Google
// sign-in is offered, the link slot of the last registration and the local offset from
// UTC. After every change it notifies its observers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/account/account_model.h"
#include "model/account/run_command.h"
#include "model/core_api/core_api.h"
#include "model/core_api/update_status.h"
#include "platform/ui/app.h"

namespace korvik {

class AccountService {
 public:
  // The model clock's "now" at creation is 0; it counts whole milliseconds of App::now.
  static ui::Entity<AccountService> create(ui::App& app, std::shared_ptr<CoreApi> core,
                                           AccountDevice device);
  ~AccountService();
  AccountService(AccountService&&) noexcept;
  AccountService& operator=(AccountService&&) noexcept;

  const AccountModel& model() const { return model_; }
  const UpdateStatus& update_status() const { return update_status_; }
  const std::string& os_version() const { return device_.os_version; }
  const std::string& device_name() const { return device_.device_name; }
  const std::optional<std::string>& link_slot() const { return link_slot_; }
  std::int32_t utc_offset_secs() const { return utc_offset_secs_; }
  bool version_check_running() const { return version_check_running_; }
  bool has_version_result() const { return has_version_result_; }
  bool google_check_running() const { return google_check_running_; }
  std::optional<bool> google_available() const { return google_available_; }
  // Milliseconds since creation on the app's clock.
  std::uint64_t now_ms(const ui::App& app) const;

  // Shorthands of the model that the main window reads.
  bool logged_in() const { return model_.state.logged_in(); }
  std::optional<std::string> machine_id() const { return model_.state.machine_id(); }
  const std::vector<MachineInfo>& machines() const { return model_.machines; }

  // The only way events reach the model; notifies even when nothing changed.
  void apply(AccountEvent event, ui::Context<AccountService>& cx);
  // A failed or unreadable check never hides a required update.
  void set_update_status(UpdateStatus status, ui::Context<AccountService>& cx);
  // Queues a version check unless one is queued or running.
  void request_version_check(ui::Context<AccountService>& cx);
  // Queues an availability check while none is known and none runs.
  void request_google_check(ui::Context<AccountService>& cx);
  // None (a failed check) keeps the known value.
  void set_google_availability(std::optional<bool> value, ui::Context<AccountService>& cx);

  struct Worker;

 private:
  AccountService(std::shared_ptr<CoreApi> core, AccountDevice device, ui::Duration started);
  void carry_out(AccountCommand command, ui::Context<AccountService>& cx);

  AccountModel model_ = AccountModel::make();
  UpdateStatus update_status_;
  AccountDevice device_;
  std::optional<std::string> link_slot_;
  ui::Duration started_{0};
  std::shared_ptr<Worker> worker_;
  std::shared_ptr<CoreApi> core_;
  std::int32_t utc_offset_secs_ = 0;
  bool version_check_running_ = false;
  bool has_version_result_ = false;
  bool google_check_running_ = true;
  std::optional<bool> google_available_;
  ui::Timer version_timer_;
};

}  // namespace korvik
