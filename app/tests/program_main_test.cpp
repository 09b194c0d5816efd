// Runs the built korvik-desktop as a child process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/os/system_facts.h"
#include "testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
  int exit_code = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProgramMain : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "tmp");
  }

  // Without a display (and no SDL video driver): an interactive run cannot open its
  // window. `env` adds variables.
  Outcome run(const std::string& args, const std::string& env = "") {
    std::string command =
        "env -u KORVIK_RENDER_RETRY -u KORVIK_UI_DISABLE_DIRECT_COMPOSITION -u DISPLAY "
        "-u WAYLAND_DISPLAY SDL_VIDEODRIVER=none " +
        env + " LOCALAPPDATA='" + dir_.string() + "' TMPDIR='" + (dir_ / "tmp").string() +
        "' XDG_RUNTIME_DIR='" + (dir_ / "run").string() + "' '" + KORVIK_DESKTOP_EXE + "' " + args +
        " >'" + (dir_ / "out").string() + "' 2>'" + (dir_ / "err").string() + "' </dev/null";
    int status = std::system(command.c_str());
    Outcome r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(dir_ / "out");
    r.err = slurp(dir_ / "err");
    return r;
  }
  fs::path data() const { return dir_ / "Korvik" / "native"; }

  korvik::testing::TempFolder temp_{"korvik-entry"};
  fs::path dir_;
};

TEST_F(ProgramMain, ConsoleModes) {
  struct Case {
    const char* args;
    int exit_code;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"--version", 0, "korvik-desktop 1.7.3\n", ""},
      {"--smoke --version", 0, "korvik-desktop 1.7.3\n", ""},
      {"--smoke --smoke-ui-assets", 0,
       "smoke-ui-assets: 28 icons, 73 strings x 2 languages\nsmoke-ui-assets: PASS\n", ""},
      {"--report-window w.txt --report-crash", 0, "",
       "Korvik ran into a problem\n\nKorvik ran into a problem and saved the details to:\n\n\n"
       "Open the folder that contains it? Send the file to the Korvik team to get help.\n"},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
  EXPECT_FALSE(fs::exists(data() / "logs" / "korvik.log")) << "console modes start no logger";
}

// Compatible mode by the switch, so the failed window is reported rather than relaunched.
constexpr const char* kSwitch = "KORVIK_UI_DISABLE_DIRECT_COMPOSITION=1";

TEST_F(ProgramMain, CapitalisedOptionStartsTheInteractiveRun) {
  Outcome r = run("--Version", kSwitch);
  EXPECT_EQ(r.exit_code, 1) << "the window cannot open without a display";
  EXPECT_EQ(r.out, "");
  std::string log = slurp(data() / "logs" / "korvik.log");
  EXPECT_NE(log.find(" INFO korvik_desktop: Korvik 1.7.3 starting on Linux " +
                     *korvik::os::kernel_release() + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("the window could not be opened: the display could not be opened"),
            std::string::npos)
      << log;
  // The marker is cleared, so the next start is not taken for a crash.
  EXPECT_FALSE(fs::exists(data() / "starting.json"));
  run("", kSwitch);
  log = slurp(data() / "logs" / "korvik.log");
  EXPECT_EQ(log.find("previous start died"), std::string::npos) << log;
}

// With no display at all SDL would take a driver that shows nothing, and the program ran
// on unseen with a shell. Only a real display counts: the window's open fails, a standard
// start relaunches once in compatible mode and a compatible one reports, saying so on
// standard error.
TEST_F(ProgramMain, NoDisplayFailsTheWindowInsteadOfRunningUnseen) {
  const std::string any_driver = "SDL_VIDEODRIVER=";  // SDL picks one itself
  Outcome r = run("", any_driver + " " + kSwitch);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("korvik-desktop: the window could not be opened: the display could not "
                       "be opened: no display"),
            std::string::npos)
      << r.err;
  std::string log = slurp(data() / "logs" / "korvik.log");
  EXPECT_EQ(log.find("first frame drawn"), std::string::npos) << log;

  fs::remove_all(data());
  r = run("", any_driver);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  log = slurp(data() / "logs" / "korvik.log");
  const std::string relaunch = "relaunched in compatible display mode";
  const auto first = log.find(relaunch);
  ASSERT_NE(first, std::string::npos) << log;
  // The relaunched run fails its window too, without a second relaunch.
  const std::string failed = "the window could not be opened: the display could not be opened";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline &&
         slurp(data() / "logs" / "korvik.log").find(failed, log.find(failed) + 1) ==
             std::string::npos)
    std::this_thread::sleep_for(20ms);
  log = slurp(data() / "logs" / "korvik.log");
  EXPECT_NE(log.find(failed, log.find(failed) + 1), std::string::npos) << log;
  EXPECT_EQ(log.find(relaunch, first + 1), std::string::npos) << "only one relaunch";
}

// On a full disk (a 64 KiB file system of its own, filled) a start leaves no temporary
// file behind and says what failed: the log cannot take it, so standard error does.
TEST_F(ProgramMain, FullDiskLeavesNoTemporaryFileAndSaysSo) {
  const fs::path full = dir_ / "full";
  fs::create_directories(full);
  const std::string script =
      "mount -t tmpfs -o size=64k none \"$0\" || exit 99; mkdir -p \"$0/Korvik/native\"; "
      "dd if=/dev/zero of=\"$0/fill\" bs=4k 2>/dev/null; "
      "env -u DISPLAY -u WAYLAND_DISPLAY -u KORVIK_RENDER_RETRY SDL_VIDEODRIVER=none " +
      std::string(kSwitch) + " LOCALAPPDATA=\"$0\" XDG_RUNTIME_DIR=\"$1\" '" + KORVIK_DESKTOP_EXE +
      "' 2>\"$2\" </dev/null; ls -a \"$0/Korvik/native\" >\"$3\"";
  std::string quoted;
  for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  const int status = std::system(("unshare -rm sh -c '" + quoted + "' '" + full.string() + "' '" +
                                  (dir_ / "run").string() + "' '" + (dir_ / "err").string() +
                                  "' '" + (dir_ / "ls").string() + "' 2>/dev/null")
                                     .c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 99 || !fs::exists(dir_ / "ls"))
    GTEST_SKIP() << "no file system of its own can be mounted here";
  const std::string listing = slurp(dir_ / "ls");
  EXPECT_EQ(listing.find(".tmp"), std::string::npos) << listing;
  const std::string err = slurp(dir_ / "err");
  EXPECT_NE(err.find("korvik-desktop: the log cannot be written: No space left on device"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("the start marker could not be written: No space left on device"),
            std::string::npos)
      << err;
}

TEST_F(ProgramMain, LeftoverMarkerSwitchesToCompatible) {
  fs::create_directories(data());
  std::ofstream(data() / "starting.json") << "{\"pid\":1,\"mode\":\"standard\"}";
  run("");
  std::string log = slurp(data() / "logs" / "korvik.log");
  EXPECT_NE(log.find("render mode: compatible (previous start died before its first frame)"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(data() / "starting.json"));
}

TEST_F(ProgramMain, UnwritableDataFolderIsReported) {
  fs::create_directories(dir_ / "Korvik");
  std::ofstream(dir_ / "Korvik" / "native") << "a file in the way";
  Outcome r = run("", kSwitch);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("the log could not be opened"), std::string::npos) << r.err;
}

}  // namespace
