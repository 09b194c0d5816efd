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
#include "ghostty-vt/session_io.h"
#include "model/account/account_model.h"
#include "model/account/run_command.h"
#include "model/core_api/core_api.h"

namespace korvik::smoke {

// A SessionIo that keeps every write as one entry.
class RecordingIo final : public SessionIo {
 public:
  void write(std::span<const std::uint8_t> bytes) override;
  std::expected<void, ghostty::SessionError> resize(std::uint16_t, std::uint16_t, std::uint32_t,
                                                    std::uint32_t) override {
    return {};
  }
  bool has_exited() override { return false; }
  std::vector<std::vector<std::uint8_t>> writes() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::vector<std::uint8_t>> writes_;
};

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
