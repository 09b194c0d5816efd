// The probes' pure rules as tables, and the probes that read files, start programs or
// ask the core against real folders, scripts and the test account server.
#include "app/src/diagnose/probes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/src/core/core_hook.h"
#include "core/core_service.h"
#include "model/core_api/typed_client.h"
#include "testing/account_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"
#include "testing/test_ca.h"

namespace korvik::diagnose {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_file;
using V = std::vector<std::string>;

// An accepted name has one of three lower-case prefixes, a stamp of eight digits, a dash and six
// digits, an optional number and a lower-case ".txt".
TEST(DiagnoseProbes, CrashFileNames) {
  struct Case {
    const char* name;
    bool crash;
  } cases[] = {
      {"crash.20250101-093000.7.txt", true},        {"crash-native.20250101-093000.7.txt", true},
      {"start-failed.20250101-093000.7.txt", true}, {"crash.20250101-093000.txt", true},
      {"crash.20250101-093000.7.TXT", false},       {"crash.20250101093000.7.txt", false},
      {"crash.2025010-1093000.7.txt", false},       {"diagnostics.20250101-093000.7.txt", false},
      {"Crash.20250101-093000.7.txt", false},       {"crash.2025010a-093000.7.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_crash_file_name(c.name), c.crash) << c.name;

  TempFolder logs{"korvik-crash-logs"};
  // The loop makes stamps ending in 00 to 24. With the crash-native file below that is 26 crash
  // files, six more than the list may hold.
  for (int i = 0; i < 25; ++i) {
    write_file(logs / ("crash.20250101-0930" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
                       ".7.txt"),
               "x");
  }
  write_file(logs / "crash-native.20250101-093024.7.txt", "x");
  // An ordinary log in the same folder must not take one of the twenty places.
  write_file(logs / "korvik.log", "x");
  auto names = crash_file_names(logs.path());
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(names[0], "crash-native.20250101-093024.7.txt");  // '-' sorts before '.'
  EXPECT_EQ(names[1], "crash.20250101-093024.7.txt");
  // Place 0 is the crash-native file and places 1 to 19 run from second 24 down to 06, so the
  // oldest files are the ones dropped.
  EXPECT_EQ(names[19], "crash.20250101-093006.7.txt");

  TempFolder temp{"korvik-crash-temp"};
  write_file(temp / "start-failed.20250102-000000.9.txt", "x");
  auto both = crash_files_in(logs.path(), temp.path());
  // The limit holds for each folder by itself: 20 names from the logs and then one from the temp
  // folder, marked as such.
  ASSERT_EQ(both.size(), 21u);
  EXPECT_EQ(both[20], "start-failed.20250102-000000.9.txt (in the temp folder)");
  // The same folder written with extra slashes is still recognised, so its files are not listed a
  // second time.
  EXPECT_EQ(crash_files_in(logs.path(), logs.path().string() + "//").size(), 20u);
  // Folders that do not exist give an empty list and no error.
  EXPECT_EQ(crash_files_in(logs / "missing", temp / "none"), V{});
}

// The one crash file sits among 100000 other entries, so a listing that gave up after a fixed
// number of entries could miss it.
TEST(DiagnoseProbes, ManyFilesGiveTheirTwentyNamesQuickly) {
  TempFolder logs{"korvik-crash-many"};
  for (int i = 0; i < 100000; ++i) {
    std::ofstream(logs / ("other-" + std::to_string(i)));
  }
  write_file(logs / "crash.20250101-093000.7.txt", "x");
  // The clock starts after the files are made, so only the listing counts towards the ten seconds.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(crash_file_names(logs.path()), V{"crash.20250101-093000.7.txt"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The newest device line is the anchor, and the nearest earlier line with a non-blank adapter name
// gives the result, trimmed. An adapter named on the device line itself does not count, which is
// why that case answers "old".
TEST(DiagnoseProbes, GpuFromLog) {
  struct Case {
    const char* name;
    V lines;
    // No value means that no adapter could be tied to a device line, as with an empty log or a
    // device line that comes first.
    std::optional<std::string> gpu;
  } cases[] = {
      {"empty", {}, std::nullopt},
      {"device line first", {"Created device with Direct3D 11"}, std::nullopt},
      {"adapter before device",
       {"Using GPU: Intel UHD ", "x", "Created device with Direct3D"},
       "Intel UHD"},
      {"adapter in the device line only",
       {"Using GPU: old", "Using GPU: new Created device with Direct3D"},
       "old"},
      {"blank adapter skipped",
       {"Using GPU: A", "Using GPU:   ", "Created device with Direct3D"},
       "A"},
      {"newest device line counts",
       {"Using GPU: A", "Created device with Direct3D", "Using GPU: B",
        "Created device with Direct3D"},
       "B"},
      {"no adapter line", {"a", "Created device with Direct3D"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gpu_from_log(c.lines), c.gpu) << c.name;
}

TEST(DiagnoseProbes, TypingToolsRefreshPeriodAndCpuName) {
  // Names are compared without regard to case and the first spelling is kept, so "unikey.exe" adds
  // nothing after "UniKey.exe".
  EXPECT_EQ(typing_tools({"bash", "UniKey.exe", "unikey.exe", "unikey64.exe", "EVKey64.exe"}),
            (V{"UniKey.exe", "EVKey64.exe"}));
  EXPECT_EQ(typing_tools({}), V{});

  // 166667 ticks at 10000000 per second are 16666 us, rounded down. 5000 ticks would be 500 us, so
  // the 60/1 rate is used instead: 1000000 / 60 = 16666, with the flag set. A 1000/1 rate gives
  // 1000 us and stands, while 2000/1 would give 500 and ends at 16666. The zero denominator must
  // not be divided by.
  struct Case {
    std::uint64_t qpc, frequency;
    std::uint32_t numerator, denominator;
    RefreshPeriod period;
  } cases[] = {
      {166667, 10'000'000, 60, 1, {16666, false}},
      {5000, 10'000'000, 60, 1, {16666, true}},
      {5000, 10'000'000, 2'000'000, 1, {16666, false}},
      {166667, 999'999, 60, 1, {16666, true}},
      {0, 999'999, 0, 0, {16666, true}},
      {0, 999'999, 1, 2, {16666, true}},
      {0, 999'999, 1000, 1, {1000, true}},
      {0, 999'999, 2000, 1, {16666, true}},
      {0, 0, 144, 1, {6944, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refresh_period_us(c.qpc, c.frequency, c.numerator, c.denominator), c.period)
        << c.qpc << " " << c.frequency << " " << c.numerator << "/" << c.denominator;
  }
  EXPECT_EQ(dwm_timing_line(), "unknown: 0x80004001");
  // Failure to get a factory is itself returned as one adapter line with empty driver and feature
  // level, so the report can show the reason.
  EXPECT_EQ(probe_gpus(),
            (std::vector<AdapterLine>{{"no DXGI factory: not implemented (0x80004001)", "", ""}}));

  // The first "model name" entry wins, and the blanks around its value are removed.
  EXPECT_EQ(cpu_model_name("processor\t: 0\nmodel name\t:  Test CPU @ 3 GHz \nmodel name: two"),
            "Test CPU @ 3 GHz");
  EXPECT_EQ(cpu_model_name("processor: 0\n"), "");
  // The real processor differs from machine to machine, so only the set of possible feature names
  // is checked; an empty list passes too.
  auto cpu = probe_cpu();
  for (const auto& f : cpu.features) {
    EXPECT_TRUE(f == "sse4.2" || f == "avx" || f == "avx2" || f == "fma" || f == "bmi2" ||
                f == "avx512f")
        << f;
  }
}

TEST(DiagnoseProbes, FirstWindowLayoutsAndInputMethods) {
  // The work area is given as w by h and the full monitor is 40 taller, so a rule that used the
  // monitor's height by mistake would give other numbers.
  auto monitor = [](std::int32_t w, std::int32_t h, std::uint32_t dpi) {
    return os::MonitorRecord{"m", {0, 0, w, h + 40}, {0, 0, w, h}, true, dpi};
  };
  // Centred in the work area: (1920 - 1200) / 2 = 360 and (1040 - 760) / 2 = 140.
  EXPECT_EQ(first_window_text(monitor(1920, 1040, 96)), "1200x760 at 360,140, maximized no");
  // 120 dpi is a scale of 1.25, so the area is 1366 / 1.25 = 1092 by 728 / 1.25 = 582 after
  // rounding down. The wanted 1200x760 does not fit and is cut to that.
  EXPECT_EQ(first_window_text(monitor(1366, 728, 120)), "1092x582 at 0,0, maximized no");
  EXPECT_EQ(first_window_text(monitor(800, 600, 96)), "800x600 at 0,0, maximized no");
  // At 800x600 the window is only cut to size, but at 700x500 it also starts maximized.
  EXPECT_EQ(first_window_text(monitor(700, 500, 96)), "700x500 at 0,0, maximized yes");
  // With no monitor, or one with an empty work area, the default size is kept at 0,0 and the
  // window is maximized.
  EXPECT_EQ(first_window_text(std::nullopt), "1200x760 at 0,0, maximized yes");
  EXPECT_EQ(first_window_text(monitor(0, 0, 96)), "1200x760 at 0,0, maximized yes");

  // Rectangles are left, top, right, bottom, so the work height is 1440 - 32 = 1408. The scale is
  // 144 / 96 = 150%.
  EXPECT_EQ(display_info({"DP-1", {0, 0, 2560, 1440}, {0, 32, 2560, 1440}, true, 144}),
            (DisplayInfo{"DP-1 (primary)", 0, 32, 2560, 1408, 2560, 1440, 150}));

  // Layouts and variants are paired by position. The empty first variant leaves "us" bare, and the
  // second one goes with "vn".
  EXPECT_EQ(layout_entries("us,vn", ",telex"), (V{"us", "vn(telex)"}));
  EXPECT_EQ(layout_entries("us", ""), V{"us"});
  EXPECT_EQ(layout_entries("", ""), V{});

  auto env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "GTK_IM_MODULE") return "ibus";
    if (std::string_view(name) == "XMODIFIERS") return "@im=ibus";
    return std::nullopt;
  };
  EXPECT_EQ(input_method_lines(env), (V{"GTK_IM_MODULE: ibus", "XMODIFIERS: @im=ibus"}));
}

TEST(DiagnoseProbes, ShellListingTexts) {
  shells::ShellSummary status;
  status.detected = {shell::ShellEntry::make(shell::ShellKind::Pwsh, "/usr/bin/pwsh")};
  shells::LaunchCommands commands{PtyCommand{"/usr/bin/pwsh", {}, {}, "PowerShell 7", {}},
                                  std::nullopt, std::nullopt};
  auto listing = shell_listing(status, commands);
  EXPECT_EQ(listing.found, V{"PowerShell 7: /usr/bin/pwsh"});
  EXPECT_EQ(listing.chosen, "automatic; new tabs start PowerShell 7 (/usr/bin/pwsh)");

  // The override is kept in the status and the replaced name in the commands; the text needs both
  // to say what was asked for and what starts instead.
  status.shell_override = "nothing-here";
  commands.replaced = "nothing-here";
  EXPECT_EQ(shell_listing(status, commands).chosen,
            "automatic, overridden by KORVIK_SHELL; new tabs start PowerShell 7 (/usr/bin/pwsh) "
            "instead of nothing-here");
  // When no shell can start, the plan holds an error, and its kind selects the reason given in
  // brackets.
  shells::LaunchPlan refused =
      std::unexpected(shell::ResolveError{shell::ResolveError::Kind::Override, {}});
  EXPECT_EQ(shell_listing(status, refused).chosen,
            "automatic, overridden by KORVIK_SHELL; new tabs start no shell (KORVIK_SHELL cannot "
            "start)");
  // The override is cleared first because the text would otherwise name it and not only the user's
  // choice.
  status.shell_override.reset();
  status.choice = shell::ShellChoice::custom("/opt/x/fish");
  refused = std::unexpected(shell::ResolveError{shell::ResolveError::Kind::Choice, {}});
  EXPECT_EQ(shell_listing(status, refused).chosen,
            "custom command line; new tabs start no shell (the custom command line cannot start)");
  status.choice = shell::ShellChoice::known(shell::ShellKind::Cmd);
  // A default-made error names neither the override nor the choice, and reads "none found".
  refused = std::unexpected(shell::ResolveError{});
  EXPECT_EQ(shell_listing(status, refused).chosen,
            "Command Prompt; new tabs start no shell (none found)");
  // A refused plan still gives one failed check, without a time, so the report's shell part is not
  // empty; the reason is left to the chosen line.
  EXPECT_EQ(
      shell_checks(refused),
      (std::vector<ProbeCheck>{{std::nullopt, "new tab", "no shell starts (see chosen)", false}}));

  // A first command that cannot start is followed by the second one's checks.
  shells::LaunchCommands two{PtyCommand{"/korvik/none", {}, {}, "none", {}},
                             PtyCommand{"/bin/sh", {"-i"}, {{"PS1", "$ "}}, "sh", {}},
                             std::nullopt};
  auto checks = shell_checks(two);
  // Guards the indexes below. The failed command adds a single check, so the checks of "sh" begin
  // at index 1.
  ASSERT_GE(checks.size(), 3u);
  EXPECT_EQ(checks[0].name, "none start");
  EXPECT_FALSE(checks[0].passed);
  EXPECT_EQ(checks[1].name, "sh start");
  EXPECT_TRUE(checks[2].passed) << checks[2].name << ": " << checks[2].detail;
}

TEST(DiagnoseProbes, StartMarkerOverDataFolders) {
  TempFolder tmp{"korvik-start-probe"};
  auto data = tmp / "data";
  auto logs = data / "logs";
  // Without a data folder the mode falls back to standard, and a missing log is stated in words.
  EXPECT_EQ(start_marker_text(std::nullopt, logs),
            "remembered standard, no start marker, last start: not in the log");
  EXPECT_EQ(probe_log_tail(logs), V{});
  EXPECT_EQ(probe_last_run_log(logs), "unknown (no log)");

  fs::create_directories(logs);
  write_file(data / "render.json", R"({"mode":"compatible"})");
  write_file(data / "starting.json", R"({"pid":1,"mode":"standard"})");
  // The mode is in the older file and the first frame in the newer one, so the answer below is
  // right only if both are read as one log, oldest first.
  write_file(logs / "korvik.log.1", "a render mode: standard (default)\nb\n");
  write_file(logs / "korvik.log", "first frame drawn at 3 ms\n");
  EXPECT_EQ(start_marker_text(data, logs),
            "remembered compatible, start marker present, last start: standard (default), first "
            "frame drawn");
  // The newer start now has a mode line of its own, which must win over the one in the older file.
  // The blanks at its end are trimmed.
  write_file(logs / "korvik.log", "render mode: compatible (remembered)  \n");
  EXPECT_EQ(start_marker_text(data, logs),
            "remembered compatible, start marker present, last start: compatible (remembered), no "
            "first frame logged");

  // A FIFO as render.json neither stalls nor counts.
  fs::remove(data / "render.json");
  // A plain open for reading on a FIFO waits for a writer, and none comes here.
  ASSERT_EQ(::mkfifo((data / "render.json").c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(start_marker_text(data, logs).starts_with("remembered standard, "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  std::string many;
  for (int i = 1; i <= 250; ++i) many += "line " + std::to_string(i) + "\n";
  write_file(logs / "korvik.log", many);
  // Without the older file the tail comes from korvik.log alone.
  fs::remove(logs / "korvik.log.1");
  auto tail = probe_log_tail(logs);
  ASSERT_EQ(tail.size(), 200u);
  // Of 250 lines the last 200 are kept, so the first one left is 250 - 200 + 1 = 51.
  EXPECT_EQ(tail.front(), "line 51");
}

TEST(DiagnoseProbes, StateFolder) {
  TempFolder tmp{"korvik-state-probe"};
  // The probe finds its folder through this variable, so it works in the temporary folder for the
  // length of the test.
  ScopedEnv base("LOCALAPPDATA", tmp.path().string());
  auto ok = probe_state_dir();
  EXPECT_TRUE(ok.passed) << ok.detail;
  EXPECT_EQ(ok.name, "state dir");
  EXPECT_TRUE(ok.elapsed_ms.has_value());
  EXPECT_EQ(ok.detail, (tmp / "Korvik" / "native" / "core").string());
  // The probe creates the folder but must leave no file of its own behind in it.
  EXPECT_TRUE(fs::is_empty(tmp / "Korvik" / "native" / "core"));

  // The core folder made unusable by a file in its place (works as root too).
  fs::remove_all(tmp / "Korvik" / "native" / "core");
  write_file(tmp / "Korvik" / "native" / "core", "x");
  auto failed = probe_state_dir();
  EXPECT_FALSE(failed.passed);
  // A failed check has to carry a reason, though its wording depends on the system and is not
  // compared.
  EXPECT_FALSE(failed.detail.empty());
}

// The core probes against the test account server, through a core set up as the
// program's own but aimed at it.
struct CoreProbes {
  // Members are built in order and destroyed in reverse, so the trust is in place before the
  // server starts and is dropped last.
  testing::ScopedTrust trust{testing::shared_test_ca()};
  testing::AccountServer server;
  TempFolder tmp{"korvik-core-probes"};
  // Each call builds a new core over the same folder, so a sign-in made through one core can be
  // seen by the next. The lambdas hold this object's address; it must stay in place and outlive
  // the cores.
  CoreMaker maker = [this]() -> std::unique_ptr<CoreApi> {
    return std::make_unique<CoreHook>(
        std::make_unique<CoreService>(), [this]() -> std::expected<CoreSetup, CoreErr> {
          return CoreSetup{server.base_url(), (tmp / "core").string(), "1.7.3", "6.1", "Desk"};
        });
  };
};

TEST(DiagnoseProbes, CoreProbesAgainstTheTestServer) {
  CoreProbes f;
  auto version = probe_version_check(f.maker);
  EXPECT_TRUE(version.passed) << version.detail;
  EXPECT_TRUE(version.detail.starts_with("status ")) << version.detail;
  EXPECT_TRUE(version.elapsed_ms.has_value());
  EXPECT_EQ(probe_sign_in(f.maker), "signed out");
  // Signed out there is no account to count phones for, so there is no value, which is different
  // from zero.
  EXPECT_EQ(probe_phones(f.maker, f.tmp.path()), std::nullopt);

  f.server.add_account("a@x.io", "pw-pw-pw-pw", "user-1");
  auto core = f.maker();
  // The login goes through a core of the test's own; the probes below make theirs and must find
  // the session by themselves.
  auto login = core->call("auth.login", {{"email", "a@x.io"}, {"password", "pw-pw-pw-pw"}});
  ASSERT_TRUE(login) << login.error().message;
  EXPECT_EQ(probe_sign_in(f.maker), "signed in with password");
  // Signed in and with no trust file yet, the count is a real zero.
  EXPECT_EQ(probe_phones(f.maker, f.tmp.path()), "trusted 0");
  EXPECT_EQ(probe_phones(f.maker, std::nullopt), std::nullopt);
  fs::create_directories(f.tmp / "link");
  // The file name ends in the account's id, "user-1". A list that cannot be read must give no
  // value, not a false zero, and must not disturb the sign-in text.
  write_file(f.tmp / "link" / "trusted-clients.user-1", "not a trust list");
  EXPECT_EQ(probe_phones(f.maker, f.tmp.path()), std::nullopt);
  EXPECT_EQ(probe_sign_in(f.maker), "signed in with password");
}

TEST(DiagnoseProbes, VersionCheckWithoutAServiceKeepsTheCodeAndTime) {
  TempFolder tmp{"korvik-core-closed"};
  CoreMaker closed = [&]() -> std::unique_ptr<CoreApi> {
    return std::make_unique<CoreHook>(
        std::make_unique<CoreService>(), [&]() -> std::expected<CoreSetup, CoreErr> {
          // The address is a loopback port on which this test runs no server, so the check is
          // expected to fail at the connection.
          return CoreSetup{"http://127.0.0.1:9", (tmp / "core").string(), "1.7.3", "6.1", "Desk"};
        });
  };
  auto check = probe_version_check(closed);
  EXPECT_FALSE(check.passed);
  // An error message would contain blanks, so a detail without any shows that just the code was
  // kept.
  EXPECT_EQ(check.detail.find(' '), std::string::npos) << "the code alone: " << check.detail;
  EXPECT_FALSE(check.detail.empty());
  // The time is reported for a failed check too, since it tells a quick refusal from a slow one.
  EXPECT_TRUE(check.elapsed_ms.has_value());
}

TEST(DiagnoseProbes, ErrorEventRunnerDrainsBothStreams) {
  TempFolder tmp{"korvik-events"};
  // Writes an executable script and returns its path, so each case below can act as the event tool
  // with its own output and exit code.
  auto script = [&](const std::string& name, const std::string& body) {
    auto path = tmp / name;
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  };
  // 4 MiB on each stream, written alternately: a reader of one stream at a time would
  // leave the tool blocked on the other.
  auto loud = script("loud",
                     "head -c 4194304 /dev/zero | tr '\\0' x >&2 & "
                     "head -c 4194304 /dev/zero | tr '\\0' y; wait; exit 3\n");
  auto ran = run_command_capture(loud, {});
  ASSERT_TRUE(ran) << ran.error();
  // The script waits for its background writer before it exits with 3, so the code arrives only
  // after both streams are complete.
  EXPECT_EQ(ran->exit_code, 3);
  EXPECT_EQ(ran->out.size(), 4194304u);
  EXPECT_EQ(ran->err.size(), 4194304u);

  auto events = script("events",
                       "printf '<Event><System><TimeCreated SystemTime=\"t1\"/>"
                       "</System><Data>korvik-desktop.exe</Data></Event>'\n");
  // Each event becomes one line: its time, a blank and its data.
  EXPECT_EQ(error_events_from(events), ErrorEventOutcome(V{"t1 korvik-desktop.exe"}));
  auto none = script("none", "exit 0\n");
  // Success with no output means no events, an empty list that must stay distinct from an error.
  EXPECT_EQ(error_events_from(none), ErrorEventOutcome(V{}));
  auto fails = script("fails", "printf '\\n  \\n  access denied  \\nmore\\n' >&2; exit 5\n");
  // The reason is the first non-blank line of the error output, trimmed; the line after it is left
  // out.
  EXPECT_EQ(error_events_from(fails),
            ErrorEventOutcome(std::unexpected(std::string("wevtutil exit 5: access denied"))));
  auto missing = error_events_from((tmp / "missing").string());
  ASSERT_FALSE(missing);
  // The text names wevtutil whichever path was tried, and ends with the system's message for the
  // failed start.
  EXPECT_EQ(missing.error(), "could not start wevtutil: No such file or directory");

  EXPECT_EQ(windows_folder(std::nullopt), "C:\\Windows");
  // Blanks around the value and backslashes at its end are removed, so a path can be joined to it.
  EXPECT_EQ(windows_folder(" D:\\WINDOWS\\\\ "), "D:\\WINDOWS");
  // A relative or empty value is replaced by the default folder, while a network path, as below,
  // is accepted.
  EXPECT_EQ(windows_folder("Windows"), "C:\\Windows");
  EXPECT_EQ(windows_folder(""), "C:\\Windows");
  EXPECT_EQ(windows_folder("\\\\server\\share"), "\\\\server\\share");
  // Unsetting the variable makes the probe use the default Windows folder, where this system has
  // no such tool to start.
  ScopedEnv root("SystemRoot", std::nullopt);
  EXPECT_EQ(probe_error_events(), ErrorEventOutcome(std::unexpected(std::string(
                                      "could not start wevtutil: No such file or directory"))));
}

}  // namespace
}  // namespace korvik::diagnose
