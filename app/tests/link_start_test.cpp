// The application start's link host step, in a fresh process each: with a data folder the
// start makes its "link" folder and starts the host, whose request channel reaches the
// root view; without one it logs why the phone link is off and runs without a host.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/src/app_start.h"
#include "app/src/link_host/link_host.h"
#include "app/src/services/services.h"
#include "model/core_api/scripted_core.h"
#include "model/logger.h"
#include "platform/ui/test_app.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

namespace fs = std::filesystem;

std::string read_log_file(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Exits with 0 when every check held, else with the number of the one that failed.
[[noreturn]] void start_with(bool data_folder) {
  {
    korvik::testing::TempFolder dir{"korvik-link-start"};
    fs::path base = dir.path();
    if (!data_folder) {
      // A plain file where the data folder's parent should be: nothing can be made in it.
      base = dir / "file";
      std::ofstream(base) << "x";
    }
    ::setenv("LOCALAPPDATA", base.c_str(), 1);
    ::setenv("KORVIK_SHELL", "/bin/sh", 1);
    if (!log::FileLog::install(dir / "logs")) std::_Exit(2);
    ui::TestApp t;
    app::start(t.app(), std::make_shared<ScriptedCore>());
    t.run_until_idle();
    const std::shared_ptr<LinkHost>& host = t.app().global<Services>().link_host;
    log::flush();
    const std::string log = read_log_file(dir / "logs" / "korvik.log");
    if (data_folder) {
      if (!host) std::_Exit(3);
      if (!fs::is_directory(base / "Korvik" / "native" / "link")) std::_Exit(4);
      if (host->record()->state_dir != base / "Korvik" / "native" / "link") std::_Exit(5);
      // The host's sessions reach the root view through the bridge.
      if (!host->record()->surfaces) std::_Exit(6);
      if (log.find("phone link is off") != std::string::npos) std::_Exit(7);
    } else {
      if (host) std::_Exit(8);
      if (log.find("WARN korvik_desktop::ui::app: phone link is off: no state folder (") ==
          std::string::npos) {
        std::fputs(log.c_str(), stderr);
        std::_Exit(9);
      }
    }
    std::_Exit(0);
  }
}

class LinkStart : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LinkStart, WithADataFolderTheHostStarts) {
  EXPECT_EXIT(start_with(true), ::testing::ExitedWithCode(0), "");
}

TEST_F(LinkStart, WithoutOneThePhoneLinkIsOff) {
  EXPECT_EXIT(start_with(false), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvik
