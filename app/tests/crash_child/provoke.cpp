/*
 * Each entry function provokes one fault, and all but trap end in abort, so that a fault that
 * fails to come still ends the process, by another signal.
 */
#include "app/tests/crash_child/provoke.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cstdint>
#include <cstdlib>

namespace korvik::crash_child {

namespace {

__attribute__((noinline)) int recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  // The addition reads pad after the call returns, so this is no tail call and the frames pile up.
  return recurse(depth + 1) + pad[0];
}

}  // namespace

void write_to_address_8() {
  *reinterpret_cast<volatile char*>(8) = 1;
  std::abort();
}

void overflow_the_stack() {
  recurse(0);
  std::abort();
}

void read_truncated_mapping(const char* scratch_file) {
  int fd = ::open(scratch_file, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::ftruncate(fd, 4096) != 0) std::abort();
  auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  if (page == MAP_FAILED || ::ftruncate(fd, 0) != 0) std::abort();
  // The page now lies past the end of the file, so this read raises SIGBUS.
  char c = page[0];
  (void)c;
  std::abort();
}

void trap() { __builtin_trap(); }

void divide_by_zero() {
  volatile int zero = 0, seven = 7;
  volatile int result = seven / zero;
  (void)result;
  std::abort();
}

void call_address_0x10() {
  using Function = void (*)();
  volatile std::uintptr_t address = 0x10;
  reinterpret_cast<Function>(address)();
  std::abort();
}

}  // namespace korvik::crash_child
