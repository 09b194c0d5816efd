#include "model/theme/theme_store.h"

#include <mutex>
#include <shared_mutex>

#include "model/theme/theme_composition.h"

namespace korvik::theme {

namespace {

// Readers copy under the shared lock; the writer is the settings service alone.
struct Shared {
  std::shared_mutex lock;
  ActiveTheme value = default_active_theme();
  std::uint64_t changes = 0;
};

Shared& shared() {
  static Shared instance;
  return instance;
}

}  // namespace

ActiveTheme current() {
  Shared& s = shared();
  std::shared_lock guard(s.lock);
  return s.value;
}

void set_active(const ActiveTheme& theme) {
  Shared& s = shared();
  std::unique_lock guard(s.lock);
  s.value = theme;
  ++s.changes;
}

std::uint64_t change_count() {
  Shared& s = shared();
  std::shared_lock guard(s.lock);
  return s.changes;
}

}  // namespace korvik::theme
