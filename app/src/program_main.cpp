/*
 * Sorts a run by its arguments and returns the exit code of the branch it took. The order of steps
 * carries the logic: the report viewers return before any identity, panic hook or log exists, the
 * version and self-test modes return with the hook installed but without a log file, and
 * diagnostics end the process themselves. The interactive start is what remains, and it opens the
 * log, takes the mutex, settles the render mode and its environment variable, and only then enters
 * run_ui.
 */
#include "app/src/program_main.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "app/src/app_start.h"
#include "app/src/build_identity.h"
#include "app/src/console_modes.h"
#include "app/src/crash/native_capture.h"
#include "app/src/crash/panic_hook.h"
#include "app/src/crash/reporter.h"
#include "app/src/startup.h"
#include "model/logger.h"
#include "platform/codec/utf8.h"
#include "platform/os/console.h"
#include "platform/os/core_dumps.h"
#include "platform/os/environment.h"
#include "platform/os/folders.h"
#include "platform/os/panic.h"
#include "platform/os/system_facts.h"

namespace korvik::app {

namespace {

std::vector<std::string> g_arguments;

// Options match whole arguments, case-sensitively, at any position; the first counts.
class Arguments {
 public:
  explicit Arguments(const std::vector<std::string>& args) : args_(args) {}
  bool has(std::string_view option) const { return find(option) != args_.end(); }
  // The argument after the first `option`: nullopt without the option, empty when it is last.
  std::optional<std::string> value_after(std::string_view option) const {
    auto it = find(option);
    if (it == args_.end()) return std::nullopt;
    // The increment comes before the end test, so the end iterator is not dereferenced.
    // {"--report-crash", "a"} gives "a"; {"--report-crash"} alone gives an empty string, which
    // still counts as present in the caller's condition.
    return ++it == args_.end() ? std::string() : *it;
  }

 private:
  std::vector<std::string>::const_iterator find(std::string_view option) const {
    return std::find(args_.begin(), args_.end(), option);
  }
  // Held by reference, so the vector must outlive this object; program_main passes g_arguments,
  // which lasts as long as the process.
  const std::vector<std::string>& args_;
};

// The result becomes the exit code: 0 on success, 1 on failure with the reason on stderr.
int run_self_test(const char* name, std::expected<void, ChainError> (*test)()) {
  auto result = test();
  if (result) return 0;
  std::fprintf(stderr, "%s: FAIL: %s\n", name, result.error().text().c_str());
  return 1;
}

}  // namespace

const std::vector<std::string>& process_arguments() { return g_arguments; }

int program_main(int argc, char** argv, std::shared_ptr<CoreApi> core) {
  // Before anything holds user data; a refusal leaves the process as it was.
  os::disable_core_dumps();
  // With argc 0 the start is not moved, so the range is empty instead of beginning past its end.
  // With argc 3 the two arguments after the program name are copied.
  g_arguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  const Arguments args(g_arguments);

  if (auto report = args.value_after("--report-crash")) {
    crash::show_crash_report(crash::ReportViewKind::Crash, *report);
    return 0;
  }
  if (auto report = args.value_after("--report-window")) {
    crash::show_crash_report(crash::ReportViewKind::Window, *report);
    return 0;
  }

  const bool console_mode = args.has("--version") || args.has("--smoke-ui-assets") ||
                            args.has("--smoke-panes") || args.has("--smoke");
  const bool diagnose = args.has("--diagnose");
  const bool no_open = args.has("--no-open");
  if ((console_mode || diagnose) && !os::has_usable_stdout()) os::attach_parent_console();

  const BuildIdentity identity = build_identity();
  mark_main_thread();
  store_identity(identity);

  // Plain --diagnose is not quiet; it becomes so only together with --no-open.
  const bool quiet = console_mode || (diagnose && no_open);
  crash::install_panic_hook(quiet);

  auto crash_test = args.value_after("--crash-test");
  // A missing option and a value that is not valid UTF-8 both store None, so the parser sees
  // well-formed text only.
  store_crash_test_kind(crash_test && codec::is_valid_utf8(*crash_test)
                            ? crash_test_kind_from(*crash_test)
                            : CrashTestKind::None);

  if (args.has("--version")) {
    std::fputs(fmt::format("korvik-desktop {}\n", kVersion).c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (args.has("--smoke-ui-assets"))
    return run_self_test("smoke-ui-assets", smoke::check_ui_assets);
  if (args.has("--smoke-panes")) return run_self_test("smoke-panes", smoke::run_smoke_panes);
  if (args.has("--smoke")) return run_self_test("smoke", smoke::run_smoke);
  if (diagnose) {
    crash::install_crash_filter(identity, quiet);
    const int code = diagnose::run_diagnostics(!no_open);
    // Probes that still hang must never meet the static destructors.
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit runs no exit handlers and need not flush stdio, so both streams are flushed before it.
    std::_Exit(code);
  }

  if (!log::FileLog::install(identity.logs_folder)) {
    // A failed log does not stop the start. Creating the folder here finds the reason: if that
    // works, the log file itself was the trouble, otherwise the folder's error is printed.
    auto made = os::create_private_dirs(identity.logs_folder);
    std::string reason = made ? "korvik.log cannot be written" : made.error().text();
    std::fprintf(stderr, "korvik-desktop: the log could not be opened in %s: %s\n",
                 identity.logs_folder.c_str(), reason.c_str());
  }
  log::info("korvik_desktop", "{} starting on Linux {}", fmt::format("Korvik {}", kVersion),
            os::kernel_release().value_or(identity.windows_version));

  // A second instance is not turned away here; the answer is an input of the render decision, so
  // it must be known first.
  const bool another_instance = startup::acquire_mutex();
  const startup::EnvFlags flags = startup::read_env_flags();
  startup::decide_render_mode(startup::paths(), flags.switch_set, flags.retry, another_instance);
  startup::StartupState* state = startup::stored_state();
  // A switch already set in the environment is left alone. Otherwise Compatible mode sets it
  // before run_ui and notes in the state that this process did so; if setting fails, the start
  // ends in a panic.
  if (state && state->decision.mode == startup::RenderMode::Compatible && !flags.switch_set) {
    if (!os::set_env(startup::kCompatibleDisplaySwitch, "1")) {
      os::panic(fmt::format("{} could not be set", startup::kCompatibleDisplaySwitch));
    }
    state->switch_set_by_us.store(true);
  }

  crash::install_crash_filter(identity, false);
  return run_ui(std::move(core));
}

}  // namespace korvik::app
