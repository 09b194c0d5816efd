/*
 * Keeps the scrollback limit in one process-wide atomic; storing kUnsetScrollback itself makes
 * reads return the default again.
 */
#include "ghostty-vt/terminal_settings.h"

#include <atomic>

namespace korvik::terminal_settings {

namespace {
std::atomic<std::uint64_t> stored{kUnsetScrollback};
}

std::uint64_t scrollback_bytes() {
  const std::uint64_t v = stored.load();
  return v == kUnsetScrollback ? kDefaultScrollbackBytes : v;
}

void set_scrollback_bytes(std::uint64_t bytes) { stored.store(bytes); }

}  // namespace korvik::terminal_settings
