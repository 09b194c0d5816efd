// Carrying out one account command with one blocking typed core call, and the outcome
// as the event that returns it to the model. Runs only off the UI thread.
#pragma once

#include <optional>
#include <string>

#include "model/account/account_model.h"
#include "model/core_api/core_api.h"

namespace korvik {

// What the machine registration says about this PC and program.
struct AccountDevice {
  std::string os_version;
  std::string device_name;
  std::string app_version;
};

namespace account {
// None for the commands that return nothing to the model (WakeAt, OpenUrl, GoogleCancel).
std::optional<AccountEvent> run_command(CoreApi& core, const AccountDevice& device,
                                        AccountCommand command);
}  // namespace account

}  // namespace korvik
