/*
 * Checks which shell a new terminal gets while shells are looked up in the background, and how a
 * choice is stored and read back. The fixture builds its states over one temporary settings.json
 * and one SlowMachine, whose file test can sleep, so a test decides how long a lookup takes. Once
 * the first terminal's wait is used up, a test calls wait_settled before it relies on a newer
 * lookup.
 */
#include "model/shell/shell_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "model/settings/settings_store.h"
#include "testing/temp_folder.h"

namespace korvik::shells {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::ShellKind;

// A machine with PowerShell 7 and bash whose detection can be held back.
struct SlowMachine {
  std::set<std::string> files{"/usr/bin/pwsh", "/bin/bash", "/bin/sh"};
  // Atomic because the test changes it while a lookup reads it on another thread. The file set has
  // no such protection and must stay unchanged while lookups run.
  std::atomic<int> delay_ms{0};
  shell::FileTest test() {
    return [this](const std::string& p) {
      // Read again for each file test, so setting it to 0 also speeds up a lookup already running;
      // a sleep that has begun still runs out.
      if (int d = delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
      return files.contains(p);
    };
  }
};

class ShellStateTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = temp.path(); }

  // Each call makes a new state over the same settings file and machine, so a later state reads
  // what an earlier one stored.
  std::shared_ptr<ShellState> make(std::optional<std::string> override_line = std::nullopt,
                                   std::chrono::milliseconds wait = 2000ms) {
    ShellState::Config config;
    config.environment.path = "/usr/bin";
    config.environment.login_shell = "/bin/bash";
    config.settings_path = dir / "settings.json";
    config.shell_override = std::move(override_line);
    config.first_wait = wait;
    config.file_test = machine.test();
    return ShellState::create(std::move(config));
  }
  void wait_settled(ShellState& s) {
    for (int i = 0; i < 500; ++i) {
      auto c = s.counters();
      // No pending lookup is not enough: a requested restart means another is still owed, and an
      // older published generation means the newest result is not out yet.
      if (c.pending == 0 && !c.restart_requested && c.published_generation == c.generation) return;
      std::this_thread::sleep_for(5ms);
    }
    // FAIL leaves only this helper; the calling test goes on with the failure recorded. The limit
    // is 500 rounds of 5 ms, about 2.5 s.
    FAIL() << "lookups did not settle";
  }

  testing::TempFolder temp{"korvik-shell-state"};
  fs::path dir;
  SlowMachine machine;
};

TEST_F(ShellStateTest, FirstTerminalWaitsForTheLookupOnce) {
  auto state = make();
  auto start = std::chrono::steady_clock::now();
  auto plan = launch_command_for_new_terminal(*state);
  // The limit lies below the 2000 ms first wait, so sleeping through the whole wait would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "the wait ends at the publication";
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->command.kind, ShellKind::Pwsh);
  ASSERT_TRUE(plan->fallback);
  EXPECT_EQ(plan->fallback->program, "/bin/bash");
}

TEST_F(ShellStateTest, SlowDetectionStartsTheFallbackWithoutWaitingTwice) {
  machine.delay_ms = 600;  // per file test: detection takes well over the first wait
  auto state = make(std::nullopt, 300ms);
  auto first = launch_command_for_new_terminal(*state);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->command.program, "/bin/bash") << "no detection yet: the login shell";
  EXPECT_EQ(first->fallback->program, "/bin/sh");
  auto start = std::chrono::steady_clock::now();
  auto second = launch_command_for_new_terminal(*state);
  // A second full wait would take 300 ms and a single file test 600 ms, so the limit also shows
  // that the fallback is chosen without testing files on this thread.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms) << "only the first terminal waits";
  EXPECT_EQ(second->command.program, "/bin/bash");
  // Dropped before settling, since a few file tests at 600 ms each would outlast wait_settled.
  machine.delay_ms = 0;
  wait_settled(*state);
  EXPECT_EQ(launch_command_for_new_terminal(*state)->command.kind, ShellKind::Pwsh);
}

TEST_F(ShellStateTest, ChoiceIsStoredResolvedAndReadBack) {
  // Unknown members of settings.json stay.
  std::ofstream(dir / "settings.json") << R"({"app":{"language":"vi"}})";
  auto state = make();
  wait_settled(*state);
  (void)launch_command_for_new_terminal(*state);
  wait_settled(*state);
  ASSERT_TRUE(set_shell_choice(*state, ShellChoice::custom("/bin/sh -l")));
  // std::get throws unless the file reads as a Document, so this line also checks that the write
  // left a readable file.
  auto doc = std::get<settings_store::Document>(settings_store::read(dir / "settings.json")).object;
  EXPECT_EQ(doc["shell"]["kind"], "custom");
  EXPECT_EQ(doc["app"]["language"], "vi");
  wait_settled(*state);
  auto plan = launch_command_for_new_terminal(*state);
  EXPECT_EQ(plan->command.program, "/bin/sh");
  EXPECT_EQ(plan->command.args, std::vector<std::string>{"-l"});

  // A new state reads the stored choice.
  EXPECT_EQ(make()->choice(), ShellChoice::custom("/bin/sh -l"));
}

TEST_F(ShellStateTest, MissingCustomProgramIsReplacedByTheAutomaticPick) {
  auto state = make();
  // Storing a choice does not require its program to exist; the missing program shows up only at
  // launch.
  ASSERT_TRUE(set_shell_choice(*state, ShellChoice::custom("/opt/none/zsh -l")));
  wait_settled(*state);
  auto plan = launch_command_for_new_terminal(*state);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->command.kind, ShellKind::Pwsh);
  EXPECT_EQ(plan->replaced, "zsh");

  // The custom choice stored above is still in settings.json, but the override is tried first, so
  // it is the one named as replaced. That name is trimmed, while the summary keeps the line as
  // given.
  auto over = make(std::string("  korvik-missing  "));
  auto over_plan = launch_command_for_new_terminal(*over);
  ASSERT_TRUE(over_plan);
  EXPECT_EQ(over_plan->replaced, "korvik-missing");
  EXPECT_EQ(over->summary().shell_override, "  korvik-missing  ");
}

TEST_F(ShellStateTest, OverlappingLookupsKeepTheNewestChoice) {
  auto state = make();
  // Keeps the first lookup running while the next two choices arrive; without the delay it could
  // finish early and no restart would be requested.
  machine.delay_ms = 60;
  ASSERT_TRUE(set_shell_choice(*state, ShellChoice::automatic()));  // starts a slow lookup
  ASSERT_TRUE(set_shell_choice(*state, ShellChoice::known(ShellKind::Pwsh)));
  ASSERT_TRUE(set_shell_choice(*state, ShellChoice::known(ShellKind::GitBash)));
  auto c = state->counters();
  EXPECT_EQ(c.generation, 3u);
  EXPECT_TRUE(c.restart_requested);
  machine.delay_ms = 0;
  wait_settled(*state);
  // Generation 3 came from the three choices. The one restart makes it 4 and covers both later
  // choices, instead of a lookup for each.
  EXPECT_EQ(state->counters().generation, 4u) << "exactly one lookup follows";
  EXPECT_EQ(state->choice(), ShellChoice::known(ShellKind::GitBash));
  auto summary = state->summary();
  // Two layers: whether a lookup has published anything, and whether that result holds an entry.
  ASSERT_TRUE(summary.resolution && *summary.resolution);
  EXPECT_EQ((*summary.resolution)->entry.kind, ShellKind::Pwsh)
      << "Git Bash is not here: the automatic pick";
}

TEST_F(ShellStateTest, WithoutADataFolderChoicesFailAndStayInMemory) {
  // Built by hand because make() always sets a settings path, and this test needs none.
  ShellState::Config config;
  config.environment.login_shell = "/bin/bash";
  config.file_test = machine.test();
  auto state = ShellState::create(std::move(config));
  auto result = set_shell_choice(*state, ShellChoice::known(ShellKind::Pwsh));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("LOCALAPPDATA is not set"), std::string::npos);
  // A choice that could not be stored is not taken up: the state still reports the automatic one.
  EXPECT_EQ(state->choice(), ShellChoice::automatic());
}

// The user's label wins over the program name, and "PowerShell" is the last resort. Both are
// trimmed, and a blank label counts as none.
TEST(ShellLabels, DefaultLabel) {
  EXPECT_EQ(label_or_default(std::string("  vim  "), true), "vim");
  EXPECT_EQ(label_or_default(std::string("   "), false), "PowerShell");
  EXPECT_EQ(label_or_default(std::nullopt, true), "PowerShell");
  EXPECT_EQ(label_or_default(std::nullopt, true, "bash"), "bash");
  EXPECT_EQ(label_or_default(std::string(" "), false, " zsh "), "zsh");
  EXPECT_EQ(label_or_default(std::string("vim"), true, "bash"), "vim");
}

}  // namespace
}  // namespace korvik::shells
