// Hostile state files in the data folder: deep nesting, huge files, special files in a
// state file's place, writes past what the reader accepts and temporary files left by
// dead writers. None may crash, stall or grow without bound.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "model/data_folder.h"
#include "model/file_store.h"
#include "model/logger.h"
#include "model/settings/settings_store.h"
#include "model/settings/ui_state.h"
#include "model/shell/shell_catalogue.h"
#include "model/tests/settings_test_support.h"
#include "testing/scoped_env.h"
#include "testing/thread_cpu_clock.h"

namespace korvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::ScopedDataFolder;
using testing::TempFolder;
using testing::write_file;

std::string nested(std::size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}
std::string nested_object(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  return text + "1" + std::string(depth, '}');
}

// A process id that no process holds: a child that has exited and been reaped.
pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

using settings_store::Invalid;
using settings_store::InvalidKind;

InvalidKind invalid_kind(const settings_store::ReadResult& result) {
  const auto* invalid = std::get_if<Invalid>(&result);
  return invalid ? invalid->kind : static_cast<InvalidKind>(-1);
}

// Every reader refuses each input quickly: well under a second each when measured,
// bounded at ten times more for a loaded machine.
TEST(HostileStateFiles, ReadersRefuseEachInputQuickly) {
  ScopedDataFolder folder;
  fs::create_directories(folder.data());
  const fs::path settings_file = folder.data() / "settings.json";
  const fs::path ui_file = folder.data() / "ui-state.json";

  struct Case {
    std::string name;
    std::string bytes;
    InvalidKind settings;  // what settings_store::read says
  };
  const std::vector<Case> cases = {
      // 64 KB of arrays 32,000 deep: the file that once made a write take a minute.
      {"deep arrays", nested(32000), InvalidKind::TooDeep},
      {"deep objects", nested_object(9000), InvalidKind::TooDeep},
      {"129 levels", nested(129), InvalidKind::TooDeep},
      {"deep and unclosed", std::string(60000, '['), InvalidKind::TooDeep},
      {"200 KB deep", nested(100000), InvalidKind::TooLarge},
      {"1 MB object", "{\"a\":\"" + std::string(1 << 20, 'x') + "\"}", InvalidKind::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(settings_file, c.bytes);
    write_file(ui_file, c.bytes);
    auto start = testing::ThreadCpuClock::now();
    EXPECT_EQ(invalid_kind(settings_store::read(settings_file)), c.settings);
    EXPECT_EQ(ui_state::load(), ui_state::UiState{});
    EXPECT_EQ(ui_state::parse(c.bytes), ui_state::UiState{});
    EXPECT_EQ(invalid_kind(settings_store::parse(c.bytes)), c.settings);
    EXPECT_LT(testing::ThreadCpuClock::now() - start, 2s);
  }

  // 128 levels is still a file.
  write_file(settings_file, "{\"x\":" + nested(127) + "}");
  EXPECT_TRUE(
      std::holds_alternative<settings_store::Document>(settings_store::read(settings_file)));
  write_file(ui_file, "{\"settingsSection\":\"about\",\"x\":" + nested(127) + "}");
  EXPECT_EQ(ui_state::load().settings_section, "about");
}

// A deep settings file is moved aside by the next write, which then starts afresh.
TEST(HostileStateFiles, DeepSettingsFileIsQuarantinedByTheNextWrite) {
  ScopedDataFolder folder;
  fs::create_directories(folder.data());
  const fs::path file = folder.data() / "settings.json";
  const std::string deep = "{\"app\":" + nested(32000) + "}";
  write_file(file, deep);
  folder.capture_log();

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(settings_store::write(file, {{"app.language", settings_store::Json("vi")}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(read_file(file), "{\n  \"app\": {\n    \"language\": \"vi\"\n  }\n}");
  std::vector<fs::path> moved;
  for (const auto& entry : fs::directory_iterator(folder.data()))
    if (entry.path().filename().string().starts_with("settings.json.bad-"))
      moved.push_back(entry.path());
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(read_file(moved[0]), deep);
  EXPECT_NE(folder.log_text().find("settings.json is nested more than 128 levels deep; moved it"),
            std::string::npos);
}

// No write leaves a file the reader would refuse.
TEST(HostileStateFiles, SettingsWriteNeverOutgrowsTheReader) {
  TempFolder tmp;
  const fs::path file = tmp.path() / "settings.json";
  const std::string near_limit = "{\"keep\":\"" + std::string(60000, 'k') + "\"}";
  write_file(file, near_limit);
  auto big = settings_store::write(
      file, {{"terminalConfig.font-family", settings_store::Json(std::string(8000, 'f'))}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, std::errc::file_too_large);
  EXPECT_EQ(read_file(file), near_limit);
  EXPECT_TRUE(settings_store::write(file, {{"app.language", settings_store::Json("vi")}}));
  EXPECT_TRUE(std::holds_alternative<settings_store::Document>(settings_store::read(file)));
}

// A FIFO or a device in a state file's place is unusable, at once.
TEST(HostileStateFiles, SpecialFilesNeverBlockAReader) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDataFolder folder;
    fs::create_directories(folder.data());
    const fs::path settings_file = folder.data() / "settings.json";
    c.plant(settings_file);
    c.plant(folder.data() / "ui-state.json");
    const fs::path bashrc = folder.data() / "shell-integration" / "bashrc";
    fs::create_directories(bashrc.parent_path());
    c.plant(bashrc);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(file_store::read_bounded(settings_file, 100).status,
              file_store::FileRead::Status::NotRegular);
    EXPECT_EQ(invalid_kind(settings_store::read(settings_file)), InvalidKind::NotRegularFile);
    EXPECT_EQ(ui_state::load(), ui_state::UiState{});
    // The write moves the special file aside and puts a real file in its place.
    ASSERT_TRUE(
        settings_store::write(settings_file, {{"app.language", settings_store::Json("vi")}}));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(settings_file)));
    ui_state::UiState{.settings_section = "about", .settings_frame = std::nullopt}.save();
    EXPECT_EQ(ui_state::load().settings_section, "about");
    // The shell rc file is written afresh in its place.
    EXPECT_TRUE(shell::ShellEnvironment::read().integration_dir);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(bashrc)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

TEST(HostileStateFiles, StaleTemporaryFilesOfDeadWritersGoOnTheNextWrite) {
  TempFolder tmp;
  const std::string dead = std::to_string(dead_pid());
  const std::string self = std::to_string(::getpid());
  const std::vector<std::string> removed = {
      "settings.json.tmp" + dead + "-0",
      "settings.json.tmp" + dead + "-17",
      "ui-state.json.tmp" + dead,
  };
  const std::vector<std::string> kept = {
      "settings.json.tmp" + self + "-3",  // a write of this process in progress
      "render.json.tmp",                  // no writer named
      "notes.txt",
      "settings.json.tmp" + dead + "-x",
      "settings.json.tmp" + dead + "x",
      "tmp" + dead,
  };
  for (const auto& name : removed) write_file(tmp.path() / name, "partial");
  for (const auto& name : kept) write_file(tmp.path() / name, "partial");
  // A link is never followed or removed.
  fs::create_symlink(tmp.path() / "notes.txt", tmp.path() / ("ui-state.json.tmp" + dead + "-1"));

  ASSERT_TRUE(file_store::write_atomically(tmp.path() / "ui-state.json", "{}",
                                           file_store::TempName::pid_only(), false));
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(tmp.path() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(tmp.path() / name)) << name;
  EXPECT_TRUE(fs::is_symlink(tmp.path() / ("ui-state.json.tmp" + dead + "-1")));
}

// With no data folder the log goes to a temporary folder of this user's own, and a link
// planted where the log file goes is not followed.
TEST(HostileStateFiles, LogWithoutDataFolderStaysInAFolderOfOurs) {
  ScopedDataFolder none(false);
  TempFolder temp;
  testing::ScopedEnv tmpdir("TMPDIR", temp.path().string());
  const fs::path victim = temp.path() / "victim";
  write_file(victim, "keep");
  fs::create_directories(temp.path() / "Korvik" / "logs");
  fs::permissions(temp.path() / "Korvik", fs::perms::all);
  fs::create_symlink(victim, temp.path() / "Korvik" / "logs" / "korvik.log");

  const fs::path logs = paths::logs_dir();
  EXPECT_NE(logs.parent_path(), temp.path() / "Korvik");
  EXPECT_EQ(logs.parent_path().parent_path(), temp.path());
  EXPECT_FALSE(log::FileLog::install(temp.path() / "Korvik" / "logs"));
  EXPECT_EQ(read_file(victim), "keep");
}

}  // namespace
}  // namespace korvik
