/*
 * Checks how the settings window's frame and section are kept in ui-state.json. Loading treats the
 * two fields separately and leaves a field empty when it cannot be used, and saving replaces the
 * file by a rename, so a failure leaves no temporary file behind. Each test sets up its data
 * folder first, because load and save locate it themselves.
 */
#include "model/settings/ui_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "model/tests/settings_test_support.h"

namespace korvik::ui_state {
namespace {

namespace fs = std::filesystem;

using Frame = std::array<float, 4>;

TEST(UiStateFile, LoadsWhatIsUsable) {
  struct Case {
    std::string content;
    std::optional<Frame> frame;
    std::optional<std::string> section;
  };
  // A frame needs exactly four numbers that fit a float, with width and height above zero; 1e300
  // is too large. A bad frame does not cost the section, but text that is not a valid JSON object
  // loses both.
  const Case cases[] = {
      {R"({"settingsFrame": [10, 20, 800, 600], "settingsSection": "themes"})",
       Frame{10, 20, 800, 600}, "themes"},
      {R"({"settingsFrame": [-10.5, 20, 800.25, 600], "other": 1})",
       Frame{-10.5f, 20, 800.25f, 600}, std::nullopt},
      {R"({"settingsFrame": [10, 20, 0, 600], "settingsSection": "about"})", std::nullopt, "about"},
      {R"({"settingsFrame": [10, 20, 800, -1], "settingsSection": "about"})", std::nullopt,
       "about"},
      {R"({"settingsFrame": [10, 20, 800], "settingsSection": "about"})", std::nullopt, "about"},
      {R"({"settingsFrame": [10, 20, 800, 600, 1]})", std::nullopt, std::nullopt},
      {R"({"settingsFrame": [10, "20", 800, 600], "settingsSection": "about"})", std::nullopt,
       "about"},
      {R"({"settingsFrame": [10, 20, 1e300, 600]})", std::nullopt, std::nullopt},
      {R"({"settingsFrame": [10, 20, 800, 600], "settingsSection": 5})", Frame{10, 20, 800, 600},
       std::nullopt},
      {R"([{"settingsSection": "themes"}])", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"{\"settingsSection\": \"th", std::nullopt, std::nullopt},
      {"{\"settingsSection\": \"\xff\"}", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    testing::ScopedDataFolder data;
    fs::create_directories(data.data());
    testing::write_file(data.data() / "ui-state.json", c.content);
    auto state = load();
    EXPECT_EQ(state.settings_frame, c.frame);
    EXPECT_EQ(state.settings_section, c.section);
  }
}

TEST(UiStateFile, MissingFileOrFolder) {
  {
    // The inner block ends this folder's lifetime before the next object sets up the case without
    // one.
    testing::ScopedDataFolder data;
    EXPECT_EQ(load(), UiState{});
  }
  testing::ScopedDataFolder none(false);
  EXPECT_EQ(load(), UiState{});
}

TEST(UiStateFile, SavesCompactJson) {
  testing::ScopedDataFolder data;
  const auto file = data.data() / "ui-state.json";
  UiState{}.save();  // also creates the data folder
  // Empty fields are left out of the file instead of being written as null.
  EXPECT_EQ(testing::read_file(file), "{}");
  UiState{"about", std::nullopt}.save();
  EXPECT_EQ(testing::read_file(file), R"({"settingsSection":"about"})");
  UiState state{"themes", Frame{10.5f, -20, 800, 600.1f}};
  state.save();
  // Floats are written in their short form: 600.1f widened to double would read 600.0999755859375.
  // Whole values keep .0, as in -20.0.
  EXPECT_EQ(testing::read_file(file),
            R"({"settingsFrame":[10.5,-20.0,800.0,600.1],"settingsSection":"themes"})");
  EXPECT_EQ(load(), state);
  EXPECT_FALSE(fs::exists(data.data() / fmt::format("ui-state.json.tmp{}", ::getpid())));
}

TEST(UiStateFile, FailedSaveIsLogged) {
  testing::ScopedDataFolder data;
  data.capture_log();
  // A non-empty folder in the file's place cannot be replaced by the rename.
  const auto in_the_way = data.data() / "ui-state.json";
  fs::create_directories(in_the_way / "keep");
  UiState{"themes", std::nullopt}.save();
  EXPECT_TRUE(fs::is_directory(in_the_way / "keep"));
  // The temporary file, named after the process id, is removed even when the rename fails.
  EXPECT_FALSE(fs::exists(data.data() / fmt::format("ui-state.json.tmp{}", ::getpid())));
  // The expected text stops at the bracket because the system's reason for the failure follows it.
  EXPECT_NE(data.log_text().find(
                " WARN korvik_desktop::ui_state: korvik: ui-state.json was not written ("),
            std::string::npos);

  testing::ScopedDataFolder none(false);
  none.capture_log();
  UiState{"about", std::nullopt}.save();
  EXPECT_NE(none.log_text().find("korvik: ui-state.json was not written (LOCALAPPDATA is not set)"),
            std::string::npos);
}

}  // namespace
}  // namespace korvik::ui_state
