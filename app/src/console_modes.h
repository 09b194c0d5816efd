// The diagnostics report and the self-tests as the program entry calls them
// (diagnose/diagnostics_run.h, smoke/).
#pragma once

#include <expected>

#include "model/chain_error.h"

namespace korvik::smoke {

std::expected<void, ChainError> check_ui_assets();
std::expected<void, ChainError> run_smoke_panes();
std::expected<void, ChainError> run_smoke();

}  // namespace korvik::smoke

namespace korvik::diagnose {

// Writes the diagnostics report; the process exit code (diagnostics_run.h).
int run_diagnostics(bool open_report);

}  // namespace korvik::diagnose
