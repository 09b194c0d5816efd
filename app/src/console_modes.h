// The crash path, the diagnostics report and the self-tests as the program entry and
// the start-up state call them. Their bodies come with the crash-reporting work; until
// then console_modes_unbuilt.cpp answers each one with "not available in this build"
// (a failure, never a fake success).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/src/build_identity.h"
#include "model/chain_error.h"

namespace korvik::crash {

enum class ReportViewKind { Crash, Window };

// Shows a report file to the user; false when that cannot be done.
bool show_crash_report(ReportViewKind kind, const std::filesystem::path& report);
// The panic hook (std::terminate) and the native crash filter (fatal signals).
void install_panic_hook(bool quiet);
void install_crash_filter(const app::BuildIdentity& identity, bool quiet);
// Writes the start-failure report; its path, or nullopt when none was written.
std::optional<std::filesystem::path> write_start_failure_report(
    const app::BuildIdentity& identity, const ChainError& error,
    const std::string& render_mode_line);
void launch_crash_reporter(const std::filesystem::path& executable, ReportViewKind kind,
                           const std::filesystem::path& report);
// Set by atomic exchange by whoever starts the reporter; true when it was already set.
bool claim_reporter_start();

}  // namespace korvik::crash

namespace korvik::smoke {

std::expected<void, ChainError> check_ui_assets();
std::expected<void, ChainError> run_smoke_panes();
std::expected<void, ChainError> run_smoke();

}  // namespace korvik::smoke

namespace korvik::diagnose {

// Writes the diagnostics report; the process exit code.
int run_diagnostics(bool open_report);

}  // namespace korvik::diagnose
