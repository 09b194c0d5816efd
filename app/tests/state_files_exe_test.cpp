// Hostile start-up files and closed output pipes, through the built korvik-desktop with
// a data folder of its own. The window cannot open here (no display), so a start reads
// "render.json" and "starting.json", decides its render mode and ends; every run must
// end by itself with an exit code, never by a signal or a stall.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvik::testing::read_file;
using korvik::testing::write_file;

constexpr const char* kSwitch = "KORVIK_UI_DISABLE_DIRECT_COMPOSITION";

struct Exit {
  bool exited = false;  // false: ended by a signal, or killed after the time limit
  int code = -1;
  std::chrono::milliseconds took{};
};

enum class Output { File, ClosedPipe };

class StateFilesExe : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(temp_.path() / "run"); }

  fs::path data() const { return temp_.path() / "Korvik" / "native"; }
  std::string log_text() const { return read_file(data() / "logs" / "korvik.log"); }

  // Runs the program with only the environment it needs; no display, so no window.
  Exit run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
           Output output = Output::File) {
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "LOCALAPPDATA=" + temp_.path().string(),
        "XDG_RUNTIME_DIR=" + (temp_.path() / "run").string(),
        "TMPDIR=" + temp_.path().string(),
        "SDL_VIDEODRIVER=korvik-no-display",
    };
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    env.insert(env.end(), extra_env.begin(), extra_env.end());

    std::vector<std::string> argv_text = {KORVIK_DESKTOP_EXE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int pipe_fds[2] = {-1, -1};
    if (output == Output::ClosedPipe) {
      EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
      ::close(pipe_fds[0]);  // nobody reads: every write fails
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    } else {
      const std::string out = (temp_.path() / "out").string(),
                        err = (temp_.path() / "err").string();
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
      posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    // The test process may ignore SIGPIPE; the program must not depend on inheriting it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    Exit result;
    if (rc != 0) {
      ADD_FAILURE() << "spawn failed: " << rc;
      return result;
    }
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() - start > kLimit) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "still running after " << kLimit.count() << " s";
        return result;
      }
      std::this_thread::sleep_for(5ms);
    }
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    result.exited = WIFEXITED(status);
    result.code = result.exited ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
  }

  // A start takes well under a second when measured. Under the sanitizers on a loaded
  // machine starts took 4-12 s and one passed 20 s; a start that stalls never ends, so a
  // generous limit still catches it.
  static constexpr std::chrono::seconds kLimit{60};
  korvik::testing::TempFolder temp_;
};

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(StateFilesExe, VersionIntoAClosedPipeExitsZero) {
  Exit r = run({"--version"}, {}, Output::ClosedPipe);
  EXPECT_TRUE(r.exited) << "ended by signal " << -r.code;
  EXPECT_EQ(r.code, 0);
}

// Each hostile "starting.json" reads as an unreadable marker: the start takes it for a
// start that died and picks the compatible mode (which never relaunches), and the next
// start runs as usual.
TEST_F(StateFilesExe, HostileStartMarkerIsUnreadableNotFatal) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"nested 100,000 deep", [](const fs::path& p) { write_file(p, nested(100000)); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"1 MB", [](const fs::path& p) { write_file(p, std::string(1 << 20, ' ')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    fs::create_directories(data());
    const fs::path marker = data() / "starting.json";
    c.plant(marker);

    Exit first = run({});
    EXPECT_TRUE(first.exited) << "ended by signal " << -first.code;
    EXPECT_EQ(first.code, 1);
    EXPECT_NE(log_text().find("render mode: compatible (previous start died before its first "
                              "frame)"),
              std::string::npos)
        << log_text();
    // The start replaced the marker with its own and cleared it on the way out.
    EXPECT_FALSE(fs::exists(fs::symlink_status(marker)));

    // The switch keeps the next start compatible too, so a window failure never relaunches.
    Exit next = run({}, {std::string(kSwitch) + "=1"});
    EXPECT_TRUE(next.exited) << "ended by signal " << -next.code;
    EXPECT_EQ(next.code, first.code);
    EXPECT_FALSE(fs::exists(fs::symlink_status(marker)));
  }
}

// A hostile "render.json" reads as no remembered mode and is left for a later write to
// replace; every start reads it again without harm. The switch keeps these starts
// compatible, so a window failure never relaunches.
TEST_F(StateFilesExe, HostileRenderFileIsIgnored) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"nested 100,000 deep", [](const fs::path& p) { write_file(p, nested(100000)); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(data());
    fs::create_directories(data());
    plant(data() / "render.json");
    for (int start = 0; start < 2; ++start) {
      Exit r =
          run({}, {std::string(kSwitch) + "=1"}, start == 0 ? Output::File : Output::ClosedPipe);
      EXPECT_TRUE(r.exited) << "ended by signal " << -r.code;
      EXPECT_EQ(r.code, 1);
    }
    EXPECT_NE(log_text().find("render mode: compatible (set by " + std::string(kSwitch) + ")"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(fs::symlink_status(data() / "render.json")));
  }
}

// A data folder left open to others is closed when a start writes into it.
TEST_F(StateFilesExe, LooseDataFolderIsTightened) {
  fs::create_directories(data());
  ASSERT_EQ(::chmod(data().c_str(), 0755), 0);
  Exit r = run({}, {std::string(kSwitch) + "=1"});
  EXPECT_TRUE(r.exited);
  struct stat st {};
  ASSERT_EQ(::stat(data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
