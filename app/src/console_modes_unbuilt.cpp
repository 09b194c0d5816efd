// Placeholders for the crash path, the diagnostics report and the self-tests until they
// are built. Delete this file when the real definitions land.
#include <atomic>
#include <cstdio>

#include "app/src/console_modes.h"

namespace korvik {

namespace {

constexpr const char* kUnbuilt = "not available in this build";

std::atomic<bool> g_reporter_started{false};

std::expected<void, ChainError> unbuilt() { return std::unexpected(ChainError{kUnbuilt, {}}); }

}  // namespace

namespace crash {

bool show_crash_report(ReportViewKind, const std::filesystem::path&) {
  std::fprintf(stderr, "korvik-desktop: the crash report viewer is %s\n", kUnbuilt);
  return false;
}

void install_panic_hook(bool) {}
void install_crash_filter(const app::BuildIdentity&, bool) {}

std::optional<std::filesystem::path> write_start_failure_report(const app::BuildIdentity&,
                                                                const ChainError&,
                                                                const std::string&) {
  return std::nullopt;
}

void launch_crash_reporter(const std::filesystem::path&, ReportViewKind,
                           const std::filesystem::path&) {}

bool claim_reporter_start() { return g_reporter_started.exchange(true); }

}  // namespace crash

namespace smoke {

std::expected<void, ChainError> check_ui_assets() { return unbuilt(); }
std::expected<void, ChainError> run_smoke_panes() { return unbuilt(); }
std::expected<void, ChainError> run_smoke() { return unbuilt(); }

}  // namespace smoke

namespace diagnose {

int run_diagnostics(bool) {
  std::fprintf(stderr, "diagnose: %s\n", kUnbuilt);
  return 1;
}

}  // namespace diagnose

}  // namespace korvik
