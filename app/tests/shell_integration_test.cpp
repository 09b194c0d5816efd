/*
 * Runs a real bash in a pseudo-terminal and checks that the directory it reports becomes a local
 * path. A reader thread moves the shell's output into a channel, wait_for_screen passes it to the
 * terminal session until a condition holds or time runs out, and the terminal's last URL is then
 * converted. The environment has to be overridden before ShellEnvironment::read, and ScopedEnv
 * puts the old values back when the test ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/src/diagnose/shell_probe.h"
#include "model/shell/cwd.h"
#include "model/theme/terminal_colors.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable for one test.
struct ScopedEnv {
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may overwrite the storage getenv points into. An empty old_
    // means the variable was unset, so the destructor removes it instead of setting it to an empty
    // string.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

// bash started as the login shell runs the user's own rc file and reports its
// directory through OSC 7, which becomes the pane's path; another host's URL does not.
TEST(ShellIntegration, BashReportsItsDirectoryThroughOsc7) {
  testing::TempFolder temp("korvik-shell-int");
  const fs::path& root = temp.path();
  fs::create_directories(root / "home");
  // The space checks that the path survives the trip through a URL, which can't hold a raw space.
  fs::create_directories(root / "work dir");
  std::ofstream(root / "home/.bashrc") << "KORVIK_USER_RC=loaded\n";
  ScopedEnv data("LOCALAPPDATA", (root / "data").string());
  ScopedEnv home("HOME", (root / "home").string());
  ScopedEnv shell_var("SHELL", "/bin/bash");

  auto env = shell::ShellEnvironment::read();
  ASSERT_TRUE(env.integration_dir);
  auto command = PtyCommand::from_entry(shell::ShellEntry::login(env));
  auto spawned = local_pty::spawn(command, {}, 100, 30, (root / "work dir").string());
  ASSERT_TRUE(spawned) << spawned.error().text();
  auto session = ghostty::TerminalSession::create_with_replies(spawned->pty, 100, 30,
                                                               theme::active_terminal_colors());
  ASSERT_TRUE(session);
  auto [sink, channel] = ChunkChannel::make();
  local_pty::spawn_reader_thread(std::move(spawned->reader), std::move(sink));
  PtyOutput output{channel};

  auto path_now = [&]() -> std::optional<std::string> {
    auto url = session->terminal().pwd();
    return url ? cwd::osc7_url_to_path(*url) : std::nullopt;
  };
  bool reported = local_pty::wait_for_screen(5s, output, *session, [&](const auto&) {
    return path_now() == (root / "work dir").string();
  });
  EXPECT_TRUE(reported) << "pwd: " << session->terminal().pwd().value_or("(none)");

  // The carriage return is what the Enter key sends. The typed command is echoed on the screen
  // too, so the rows are compared whole: only the shell's own output is exactly "rc=loaded".
  std::string line = "echo rc=$KORVIK_USER_RC\r";
  spawned->pty->write({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
  EXPECT_TRUE(local_pty::wait_for_screen(5s, output, *session,
                                         [](const std::vector<std::string>& rows) {
                                           return std::any_of(rows.begin(), rows.end(),
                                                              [](const std::string& r) {
                                                                return r == "rc=loaded";
                                                              });
                                         }))
      << "the user's own rc file ran";

  // Fed straight to the terminal, without the shell. The earlier local path must not linger after
  // this report.
  session->terminal().feed(std::string_view("\x1b]7;file://elsewhere.example/etc\x1b\\"));
  EXPECT_EQ(path_now(), std::nullopt) << "a URL naming another machine is not a local path";
}

}  // namespace
}  // namespace korvik
