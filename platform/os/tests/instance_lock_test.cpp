/*
 * Takes one named lock twice in this process and once from a forked child, expecting only the
 * first attempt to create it. XDG_RUNTIME_DIR points at a temporary folder meanwhile and is put
 * back at the end.
 */
#include "platform/os/instance_lock.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/temp_folder.h"

namespace korvik::os {
namespace {

namespace fs = std::filesystem;

TEST(InstanceLock, SecondHolderSeesTheFirst) {
  korvik::testing::TempFolder temp("korvik-lock");
  const fs::path& dir = temp.path();
  const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
  // Copied before setenv, which may invalidate the pointer getenv returned. An empty optional
  // records that the variable was unset.
  std::optional<std::string> saved =
      old_runtime ? std::optional<std::string>(old_runtime) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  const std::string name = "KorvikNative-TEST-LOCK";
  EXPECT_EQ(acquire_named_lock(name, dir).outcome, NamedLockResult::Outcome::Created);
  // A second open file description in this process conflicts like another process.
  EXPECT_EQ(acquire_named_lock(name, dir).outcome, NamedLockResult::Outcome::AlreadyExists);
  pid_t child = ::fork();
  if (child == 0) {
    // The verdict travels in the exit code, as the child's memory is its own. _exit keeps the
    // child from running the rest of the test.
    _exit(acquire_named_lock(name, dir).outcome == NamedLockResult::Outcome::AlreadyExists ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace korvik::os
