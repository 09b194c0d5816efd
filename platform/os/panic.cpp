#include "platform/os/panic.h"

#include <limits>

namespace korvik::os {

namespace {
thread_local std::uint32_t t_depth = 0;
}  // namespace

CaughtPanicScope::CaughtPanicScope() {
  if (t_depth < std::numeric_limits<std::uint32_t>::max()) ++t_depth;
}

CaughtPanicScope::~CaughtPanicScope() {
  if (t_depth > 0) --t_depth;
}

std::uint32_t caught_panic_depth() { return t_depth; }

}  // namespace korvik::os
