/*
 * Gathers the facts that identify the running program and keeps one copy for the life of the
 * process. build_identity collects them, store_identity publishes the first set it is given, and
 * stored_identity hands out a pointer to it, or null before that. The main-thread mark and the
 * chosen crash test are kept beside it, independent of the identity.
 */
#include "app/src/build_identity.h"

#include <link.h>
#include <unistd.h>
#include <atomic>
#include <cctype>
#include <mutex>

#include "app/build_revision.h"
#include "app/src/services/sysinfo.h"
#include "model/data_folder.h"
#include "platform/os/system_facts.h"

namespace korvik::app {

namespace {

std::once_flag g_identity_once;
std::optional<BuildIdentity> g_identity;
std::atomic<bool> g_identity_ready{false};
thread_local bool t_main_thread = false;
std::atomic<std::uint8_t> g_crash_test{0};

// The executable's load base: the first object dl_iterate_phdr reports is the program.
std::optional<std::uintptr_t> executable_base() {
  std::optional<std::uintptr_t> base;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        *static_cast<std::optional<std::uintptr_t>*>(data) = info->dlpi_addr;
        // A non-zero result ends the iteration, so later objects cannot overwrite the base.
        return 1;
      },
      &base);
  return base;
}

}  // namespace

std::string checked_revision(std::string_view value) {
  if (value.size() != 40) return "unknown";
  // Either letter case passes. The cast is needed because isxdigit is undefined for negative char
  // values.
  for (char c : value) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "unknown";
  }
  return std::string(value);
}

std::string source_revision() { return checked_revision(kBuildRevision); }

BuildIdentity build_identity() {
  BuildIdentity identity;
  identity.module_handle = executable_base();
  identity.logs_folder = paths::logs_dir();
  if (auto exe = os::executable_path()) identity.executable = *exe;
  identity.version = std::string(kVersion);
  identity.revision = source_revision();
  identity.profile = std::string(kBuildProfile);
  identity.windows_version = sysinfo::windows_version();
  // Records the calling thread, so the field is right only when build_identity runs on the main
  // thread.
  identity.main_thread_id = static_cast<std::uint32_t>(::gettid());
  return identity;
}

void store_identity(const BuildIdentity& identity) {
  // The identity is written before the flag is released, so a reader that sees true also sees the
  // whole value. Later calls change nothing, which keeps pointers already handed out valid.
  std::call_once(g_identity_once, [&] {
    g_identity = identity;
    g_identity_ready.store(true, std::memory_order_release);
  });
}

const BuildIdentity* stored_identity() {
  return g_identity_ready.load(std::memory_order_acquire) ? &*g_identity : nullptr;
}

void mark_main_thread() { t_main_thread = true; }
bool is_main_thread() { return t_main_thread; }

CrashTestKind crash_test_kind_from(std::string_view value) {
  if (value == "panic") return CrashTestKind::Panic;
  if (value == "native") return CrashTestKind::Native;
  if (value == "window") return CrashTestKind::Window;
  return CrashTestKind::None;
}

void store_crash_test_kind(CrashTestKind kind) {
  g_crash_test.store(static_cast<std::uint8_t>(kind), std::memory_order_relaxed);
}

CrashTestKind crash_test_kind() {
  return static_cast<CrashTestKind>(g_crash_test.load(std::memory_order_relaxed));
}

}  // namespace korvik::app
