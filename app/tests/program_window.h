// The base of the tests that run the real program under an X server of their own: a
// temporary folder with "run" in it (the program's XDG_RUNTIME_DIR), the server started
// in SetUp (the test is skipped when none starts), and the program's and the server's
// process groups ended in TearDown. A fixture that adds to SetUp calls this one first and
// returns when it skipped.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "app/tests/window_process.h"
#include "testing/temp_folder.h"

namespace korvik::window_process {

class ProgramWindowTest : public ::testing::Test {
 protected:
  // `folder` prefixes the temporary folder's name; `screen` is the server's geometry.
  explicit ProgramWindowTest(std::string_view folder, std::string screen = "1280x800x24")
      : temp_(folder), screen_(std::move(screen)) {}

  void SetUp() override {
    std::filesystem::create_directories(dir_ / "run");
    std::tie(display_, xvfb_) = start_xvfb(screen_);
    if (display_.empty()) GTEST_SKIP() << "no X server could be started";
  }
  void TearDown() override {
    end_group(program_);
    end_group(xvfb_);
  }
  // Whether a derived SetUp should stop after this one's.
  bool set_up_stopped() const { return IsSkipped() || HasFatalFailure(); }

  korvik::testing::TempFolder temp_;
  const std::filesystem::path& dir_ = temp_.path();
  std::string display_;
  pid_t xvfb_ = 0, program_ = 0;

 private:
  std::string screen_;
};

}  // namespace korvik::window_process
