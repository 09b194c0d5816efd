// A child program for the crash tests: installs the panic hook and the crash filter as
// the program entry does (its logs folder, the real korvik-desktop as reporter), prints
// the id of each thread that is about to fail and then fails as its mode says.
//
//   crash_child MODE LOGS_FOLDER LOG_FOLDER REPORTER SCRATCH_FILE
#include <dirent.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "app/src/build_identity.h"
#include "app/src/crash/native_capture.h"
#include "app/src/crash/panic_hook.h"
#include "app/src/diagnose/probe_scope.h"
#include "app/tests/crash_child/provoke.h"
#include "model/logger.h"
#include "platform/os/panic.h"
#include "platform/os/thread.h"

namespace {

using namespace korvik;

// Flushed at once because the process is about to die, and text still in the stdio buffer would be
// lost with it.
void say_thread() {
  std::printf("thread: %d\n", static_cast<int>(::gettid()));
  std::fflush(stdout);
}

// A thread the program would start, failing as `fail` does; joined, which it never ends.
template <typename F>
void on_thread(F fail) {
  // Without the join, main would run on to the unknown-mode exit while the thread was still
  // failing.
  std::thread([fail] {
    os::prepare_thread("crash-child");
    say_thread();
    fail();
  }).join();
}

// Linux keeps at most 15 characters of a thread name, and "crash-reporter" has 14, so it fits
// whole. A thread that ends during the walk leaves `name` empty and is not counted.
int watcher_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("crash-reporter")) ++count;
  }
  return count;
}

// An exception leaving `f` meets the noexcept boundary and ends in std::terminate, so no handler
// further out can catch it.
void rethrow_through_noexcept(void (*f)()) noexcept { f(); }

}  // namespace

int main(int argc, char** argv) {
  // The program name plus five arguments; the scratch file is required even in modes that do not
  // use it.
  if (argc < 6) return 2;
  const std::string_view mode = argv[1];
  app::BuildIdentity identity = app::build_identity();
  // Both paths must be replaced before the identity is stored and handed to the crash filter
  // below.
  identity.logs_folder = argv[2];
  identity.executable = argv[4];
  app::mark_main_thread();
  app::store_identity(identity);
  const bool quiet = mode == "quiet";
  crash::install_panic_hook(quiet);
  log::FileLog::install(argv[3]);
  crash::install_crash_filter(identity, quiet);
  if (mode == "twice") {
    crash::install_crash_filter(identity, quiet);
    // The watcher names itself once it runs.
    for (int i = 0; i < 200 && watcher_threads() == 0; ++i) usleep(10000);
    // Printed after a wait of at most 200 x 10 ms, about two seconds, so a watcher that never
    // appears shows as 0. Control then goes on to the fault below.
    std::printf("watchers: %d\n", watcher_threads());
  }

  // "logs-file" has no setup of its own here, so it differs from "segv" only through the arguments
  // passed in.
  if (mode == "segv" || mode == "quiet" || mode == "twice" || mode == "logs-file") {
    say_thread();
    crash_child::write_to_address_8();
  }
  if (mode == "segv-thread") on_thread(crash_child::write_to_address_8);
  if (mode == "overflow") {
    say_thread();
    crash_child::overflow_the_stack();
  }
  if (mode == "overflow-thread") on_thread(crash_child::overflow_the_stack);
  if (mode == "bus") {
    say_thread();
    crash_child::read_truncated_mapping(argv[5]);
  }
  if (mode == "trap") {
    say_thread();
    crash_child::trap();
  }
  if (mode == "fpe") {
    say_thread();
    crash_child::divide_by_zero();
  }
  if (mode == "abort") {
    say_thread();
    std::abort();
  }
  if (mode == "call-0x10") {
    say_thread();
    crash_child::call_address_0x10();
  }
  if (mode == "two-threads") {
    static std::atomic<int> ready{0};
    auto fail = [] {
      os::prepare_thread("crash-child");
      say_thread();
      // Each thread checks in and spins until both have, so the two faults come as close together
      // as possible. Otherwise the first could end the process before the second had printed its
      // id.
      ready.fetch_add(1);
      while (ready.load() < 2) {}
      crash_child::write_to_address_8();
    };
    std::thread a(fail), b(fail);
    a.join();
    b.join();
  }
  if (mode == "fault-after-panic") {
    say_thread();
    const os::PanicPayload payload = os::PanicPayload::of_static("a panic first");
    // Runs the hook directly instead of panicking, so that control can continue to the real fault
    // on the next line.
    os::run_panic_hook({payload, {"crash_child.cpp", 1, 1}});
    crash_child::write_to_address_8();
  }
  if (mode == "panic" || mode == "panic-unwritable") {
    say_thread();
    os::panic("a panic on the main thread\nsecond line");
  }
  if (mode == "panic-thread") on_thread([] { os::panic("a panic on another thread"); });
  if (mode == "panic-42") {
    say_thread();
    // A plain int that nothing in main catches, so it covers an exception that did not come from
    // os::panic.
    throw 42;
  }
  if (mode == "probe-then-outside") {
    say_thread();
    auto caught = diagnose::catch_probe([] {
      os::panic("a panic in a probe");
      return 0;
    });
    // The caught panic comes back as a value at index 1 of the result, and the program carries on
    // to panic again outside the probe.
    std::printf("probe: %s\n", diagnose::panic_payload_text(std::get<1>(caught)).c_str());
    std::fflush(stdout);
    os::panic("a panic outside");
  }
  if (mode == "probe-noexcept") {
    say_thread();
    diagnose::catch_probe([] {
      // The noexcept frame lies between the panic and catch_probe, so unwinding stops before the
      // probe can catch it.
      rethrow_through_noexcept([] { os::panic("a panic that cannot unwind"); });
      return 0;
    });
  }
  // Also reached if a chosen failure returns, so exit code 2 means the child did not die as asked.
  std::fprintf(stderr, "crash_child: unknown mode %s\n", argv[1]);
  return 2;
}
