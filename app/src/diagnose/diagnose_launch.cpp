/*
 * Looks up this executable's path and spawns it detached; a failed lookup is returned before
 * anything is started.
 */
#include "app/src/diagnose/diagnose_launch.h"

#include "platform/os/process_launch.h"
#include "platform/os/system_facts.h"

namespace korvik::diagnose {

std::expected<void, os::IoError> launch_diagnose() {
  auto exe = os::executable_path();
  if (!exe) return std::unexpected(exe.error());
  return os::spawn_detached(*exe, {"--diagnose"}, {});
}

}  // namespace korvik::diagnose
