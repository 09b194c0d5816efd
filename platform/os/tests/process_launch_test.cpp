#include "platform/os/process_launch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "testing/temp_folder.h"

namespace korvik::os {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <typename F>
bool wait_for(F done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return done();
}

// A started program that ends is reaped: its process entry goes, rather than staying
// a zombie until this process exits.
TEST(SpawnDetached, AChildThatEndsLeavesNoZombie) {
  korvik::testing::TempFolder dir("korvik-spawn");
  const fs::path pid_file = dir.path() / "pid";
  ASSERT_TRUE(spawn_detached("/bin/sh", {"-c", "echo $$ > '" + pid_file.string() + "'"}, {}));
  std::string pid;
  ASSERT_TRUE(wait_for(
      [&] {
        std::ifstream in(pid_file);
        return static_cast<bool>(std::getline(in, pid)) && !pid.empty();
      },
      5s));
  EXPECT_TRUE(wait_for([&] { return !fs::exists("/proc/" + pid); }, 5s))
      << "the child stayed as a zombie";
}

}  // namespace
}  // namespace korvik::os
