// The named single-instance lock standing in for a Windows named mutex: an advisory
// lock (flock) on a file of that name in the runtime folder ($XDG_RUNTIME_DIR, else the
// given fallback folder). The lock is held until the process ends; it is not passed to
// child processes.
#pragma once

#include <filesystem>
#include <string>

namespace korvik::os {

struct NamedLockResult {
  enum class Outcome {
    Created,        // this process holds the lock
    AlreadyExists,  // another process holds it
    Failed,         // the lock file could not be opened or locked
  };
  Outcome outcome = Outcome::Failed;
  int error = 0;  // errno of a failure
};

// Takes the lock `name` for the rest of the process. `fallback_folder` is used when
// there is no runtime folder (and is created when missing).
NamedLockResult acquire_named_lock(const std::string& name,
                                   const std::filesystem::path& fallback_folder);

}  // namespace korvik::os
