/*
 * Tests how a start picks standard or compatible rendering and what it leaves on disk for the next
 * start. The table tests feed the decision rule, the parsers of the two state files and the log
 * line directly; the fixture tests run settle against a temporary folder, so the files are really
 * written, read and removed. settle decides and writes the marker, and on_first_frame clears it
 * and may store the mode. A marker still there at the next settle, with no other instance running,
 * is taken for a start that died, which flips the mode.
 */
#include "app/src/startup.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "testing/temp_folder.h"

namespace korvik::startup {
namespace {

namespace fs = std::filesystem;
constexpr auto S = RenderMode::Standard;
constexpr auto C = RenderMode::Compatible;

TEST(Startup, RenderModeRules) {
  struct Case {
    const char* name;
    bool retry, switch_set, another;
    std::optional<RenderMode> marker;
    RenderMode remembered;
    Decision expected;
  };
  // The rows fix the precedence. A retry beats the switch, another instance and a marker, and is
  // the one case here that owns the marker although another instance runs. The switch beats the
  // remembered mode. A marker flips the mode it holds: a dead compatible start gives standard even
  // though compatible is remembered.
  const Case cases[] = {
      {"first start", false, false, false, std::nullopt, S, {S, true, RenderReason::Default}},
      {"remembered compatible",
       false,
       false,
       false,
       std::nullopt,
       C,
       {C, true, RenderReason::Remembered}},
      {"retry wins", true, true, true, S, S, {C, true, RenderReason::StandardFailed}},
      {"switch", false, true, false, std::nullopt, S, {C, true, RenderReason::SetBySwitch}},
      {"switch with another instance",
       false,
       true,
       true,
       std::nullopt,
       S,
       {C, false, RenderReason::SetBySwitch}},
      {"another instance",
       false,
       false,
       true,
       std::nullopt,
       C,
       {C, false, RenderReason::Remembered}},
      {"standard start died",
       false,
       false,
       false,
       S,
       S,
       {C, true, RenderReason::PreviousStartDied}},
      {"compatible start died",
       false,
       false,
       false,
       C,
       C,
       {S, true, RenderReason::PreviousStartDied}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose(c.retry, c.switch_set, c.another, c.marker, c.remembered), c.expected)
        << c.name;
  }
}

TEST(Startup, StateFileReading) {
  struct Case {
    std::optional<std::string> text;
    std::optional<RenderMode> marker_mode;
    RenderMode render_mode;
  };
  // The same text goes through both parsers. No file means no marker, but a file that can't be
  // read still counts as a standard marker. The marker needs a pid that fits 32 bits, so
  // 4294967295 passes and 4294967296 does not, while the render parser takes the mode whatever the
  // pid says. Both accept an array in place of an object.
  const Case cases[] = {
      {std::nullopt, std::nullopt, S},
      {"{\"pid\":4242,\"mode\":\"compatible\"}", C, C},
      {"[4242,\"compatible\"]", C, S},
      {"{\"mode\":\"compatible\"}", S, C},
      {"[\"compatible\"]", S, C},
      {"{\"mode\":\"compatible\",\"extra\":1}", S, C},
      {"{\"mode\":\"compatible\",\"mode\":\"standard\"}", S, S},  // repeated key
      {"{\"mode\":\"Compatible\"}", S, S},
      {"{\"pid\":-1,\"mode\":\"compatible\"}", S, C},
      {"{\"pid\":1.5,\"mode\":\"compatible\"}", S, C},
      {"{\"pid\":4294967296,\"mode\":\"compatible\"}", S, C},
      {"{\"pid\":4294967295,\"mode\":\"compatible\"}", C, C},
      {"{\"mode\":\"compatible\"} x", S, S},
      {"", S, S},
      {"garbage\xff", S, S},
  };
  for (const Case& c : cases) {
    const char* shown = c.text ? c.text->c_str() : "(none)";
    EXPECT_EQ(start_marker::mode_of(c.text), c.marker_mode) << shown;
    EXPECT_EQ(RenderFile::parse(c.text), c.render_mode) << shown;
  }
  EXPECT_TRUE(start_marker::names_process("{\"pid\":7,\"mode\":\"standard\"}", 7));
  EXPECT_FALSE(start_marker::names_process("{\"pid\":7,\"mode\":\"standard\"}", 8));
  // The extra parentheses stop the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ((StartMarker{4242, C}.to_json()), "{\"pid\":4242,\"mode\":\"compatible\"}");
  EXPECT_EQ(RenderFile{S}.to_json(), "{\"mode\":\"standard\"}");
}

TEST(Startup, RenderModeLine) {
  EXPECT_EQ(render_mode_line(C, true, RenderReason::PreviousStartDied),
            "render mode: compatible (previous start died before its first frame)");
  // Not owning the marker adds its note inside the same brackets, after the reason.
  EXPECT_EQ(render_mode_line(S, false, RenderReason::Default),
            "render mode: standard (default; another Korvik is running)");
  EXPECT_EQ(render_mode_line(C, true, RenderReason::SetBySwitch),
            std::string("render mode: compatible (set by ") + kCompatibleDisplaySwitch + ")");
}

class StartupFiles : public ::testing::Test {
 protected:
  // The "data" folder is not created here, so on a first start settle has to make it before it can
  // write the marker.
  void SetUp() override {
    dir_ = temp_.path();
    paths_ = StatePaths{dir_ / "data" / "starting.json", dir_ / "data" / "render.json"};
  }
  static std::optional<std::string> read(const fs::path& p) { return read_marker(p); }
  void put(const fs::path& p, const std::string& text) {
    // The temporary stream closes at the end of its statement, so the text is on disk before the
    // test goes on.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  korvik::testing::TempFolder temp_{"korvik-startup"};
  fs::path dir_;
  StatePaths paths_;
};

TEST_F(StartupFiles, FirstStartWritesAndClearsTheMarker) {
  auto state = settle(paths_, false, false, false);
  EXPECT_EQ(state->decision, (Decision{S, true, RenderReason::Default}));
  EXPECT_TRUE(
      start_marker::names_process(read(paths_.marker), static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(fs::exists(paths_.marker.string() + ".tmp"));
  state->on_first_frame();
  EXPECT_FALSE(fs::exists(paths_.marker));
  EXPECT_FALSE(fs::exists(paths_.render));  // a default choice is never remembered
}

TEST_F(StartupFiles, DeadStandardStartSwitchesAndRemembers) {
  put(paths_.marker, "{\"pid\":1,\"mode\":\"standard\"}");
  auto state = settle(paths_, false, false, false);
  EXPECT_EQ(state->decision, (Decision{C, true, RenderReason::PreviousStartDied}));
  state->on_first_frame();
  // A second call finds nothing left to clear and must change nothing.
  state->on_first_frame();
  EXPECT_FALSE(fs::exists(paths_.marker));
  EXPECT_EQ(read(paths_.render), "{\"mode\":\"compatible\"}");
}

TEST_F(StartupFiles, CorruptMarkerCountsAsStandard) {
  put(paths_.marker, "\x00\x01garbage");
  put(paths_.render, "not json");
  auto state = settle(paths_, false, false, false);
  // The unreadable marker counts as a standard start that died, so the choice flips to compatible;
  // the unreadable render file leaves standard as the remembered mode.
  EXPECT_EQ(state->decision, (Decision{C, true, RenderReason::PreviousStartDied}));
  EXPECT_EQ(state->remembered, S);
}

TEST_F(StartupFiles, SecondInstanceLeavesTheFirstMarker) {
  const std::string other = "{\"pid\":1,\"mode\":\"standard\"}";
  put(paths_.marker, other);
  // The last flag says another instance is running, so the marker belongs to a live start: it is
  // not read as a death, overwritten or removed.
  auto state = settle(paths_, false, false, true);
  EXPECT_EQ(state->decision, (Decision{S, false, RenderReason::Default}));
  state->on_first_frame();
  EXPECT_EQ(read(paths_.marker), other);
}

TEST_F(StartupFiles, MarkerOfAnotherProcessStays) {
  auto state = settle(paths_, false, false, false);
  const std::string other = "{\"pid\":1,\"mode\":\"standard\"}";
  // The file changes hands after settle wrote it. Clearing has to check the pid in the file, not
  // just that this start once owned a marker.
  put(paths_.marker, other);
  state->clear_start_marker();
  EXPECT_EQ(read(paths_.marker), other);
}

TEST_F(StartupFiles, UnwritableFolderIsNoFailure) {
  // A regular file where the folder should be makes the write fail for root too, which permission
  // bits would not.
  put(dir_ / "blocker", "x");
  StatePaths blocked{dir_ / "blocker" / "starting.json", dir_ / "blocker" / "render.json"};
  auto state = settle(blocked, false, false, false);
  // Owning the marker is part of the decision and holds even if the write fails; marker_written
  // tells whether the file exists.
  EXPECT_TRUE(state->decision.owns_marker);
  EXPECT_FALSE(state->marker_written.load());
  state->on_first_frame();
}

TEST(Startup, RetryVariableIsAlwaysRemoved) {
  ::setenv(kRetryVariable, "yes", 1);
  ::setenv(kCompatibleDisplaySwitch, "true", 1);
  // The retry variable goes even when its value is not accepted, because processes started later
  // would inherit it. Here "1" sets retry and "true" sets the switch, while "yes" sets neither.
  EnvFlags flags = read_env_flags();
  EXPECT_FALSE(flags.retry);
  EXPECT_TRUE(flags.switch_set);
  EXPECT_EQ(std::getenv(kRetryVariable), nullptr);
  ::setenv(kRetryVariable, "1", 1);
  ::setenv(kCompatibleDisplaySwitch, "yes", 1);
  flags = read_env_flags();
  EXPECT_TRUE(flags.retry);
  EXPECT_FALSE(flags.switch_set);
  ::unsetenv(kCompatibleDisplaySwitch);
}

}  // namespace
}  // namespace korvik::startup
