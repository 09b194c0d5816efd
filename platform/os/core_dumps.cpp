/*
 * Lowers only the soft core limit; the hard limit stays as it was, so a forked child may raise the
 * soft one back to the saved value.
 */
#include "platform/os/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <atomic>

namespace korvik::os {
namespace {

rlimit g_inherited{};
std::atomic<bool> g_saved{false};

}  // namespace

bool disable_core_dumps() {
  bool ok = true;
  rlimit current{};
  if (::getrlimit(RLIMIT_CORE, &current) == 0) {
    // A second call would read the already lowered limit, so only the first reading is kept.
    if (!g_saved.load()) {
      g_inherited = current;
      g_saved.store(true);
    }
    current.rlim_cur = 0;
    ok = ::setrlimit(RLIMIT_CORE, &current) == 0;
  } else {
    ok = false;
  }
  return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && ok;
}

void restore_core_limit_in_child() {
  if (g_saved.load()) ::setrlimit(RLIMIT_CORE, &g_inherited);
}

}  // namespace korvik::os
