// The caught-panic depth: while a CaughtPanicScope is open on a thread, a failure there
// is caught by the scope's owner, and the crash reporter starts for none of it. The
// depth saturates at both ends.
#pragma once

#include <cstdint>

namespace korvik::os {

class CaughtPanicScope {
 public:
  CaughtPanicScope();
  ~CaughtPanicScope();
  CaughtPanicScope(const CaughtPanicScope&) = delete;
  CaughtPanicScope& operator=(const CaughtPanicScope&) = delete;
};
std::uint32_t caught_panic_depth();

}  // namespace korvik::os
