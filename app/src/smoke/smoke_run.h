// "--smoke": the UI assets, the core API, the account against a closed port, the Mac
// pairing flow against a scripted core, the remote scenarios, the input paths, a real
// local shell and the pane model, one line per check; the first failure ends the run.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/src/console_modes.h"
#include "model/account/account_model.h"
#include "model/account/run_command.h"
#include "model/core_api/core_api.h"

namespace korvik::smoke {

// Runs one event through the model to its end on this thread, commands in order.
void drive_account(CoreApi& core, const AccountDevice& device, AccountModel& model,
                   AccountEvent event);
std::expected<CoreSetup, CoreErr> offline_core_config();
bool font_headers_ok(const std::vector<std::span<const std::uint8_t>>& fonts);
// The debug form of an account state ("LoggedOut", "Error(CoreErr { code: ... })").
std::string state_text(const AccountState& state);

std::expected<void, ChainError> check_core_api();
std::expected<void, ChainError> check_account();
std::expected<void, ChainError> check_pairing();
std::expected<void, ChainError> check_input();
std::expected<void, ChainError> run_remote_reconnect_check();
std::expected<void, ChainError> run_remote_tabs_check();

}  // namespace korvik::smoke
