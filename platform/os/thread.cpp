/*
 * Names threads and gives each one that asks an alternate signal stack, held by a thread_local
 * object that unmaps it at thread exit.
 */
#include "platform/os/thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <algorithm>
#include <cstddef>
#include <string>

namespace korvik::os {

namespace {

// Room for the crash handler's buffers (a few KiB) and a sanitizer's frames around them.
constexpr std::size_t kSignalStackSize = 128 * 1024;

class SignalStack {
 public:
  void ensure() {
    if (memory_ != nullptr) return;
    stack_t current{};
    // Only a query. If a stack is already set, memory_ stays null, so the destructor leaves that
    // stack alone.
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    const std::size_t size = std::max<std::size_t>(kSignalStackSize, SIGSTKSZ);
    void* memory =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size;
    if (::sigaltstack(&stack, nullptr) != 0) {
      ::munmap(memory, size);
      return;
    }
    memory_ = memory;
    size_ = size;
  }
  ~SignalStack() {
    if (memory_ == nullptr) return;
    stack_t off{};
    // Disabled before the unmapping, so the kernel never holds a pointer to freed memory.
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(memory_, size_);
  }

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
};

thread_local SignalStack t_signal_stack;

}  // namespace

void prepare_thread(std::string_view name) {
  // Linux rejects names over 15 bytes plus the terminator instead of cutting them. The copy also
  // supplies the terminator that a string_view may lack.
  std::string shortened(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), shortened.c_str());
  ensure_signal_stack();
}

void ensure_signal_stack() { t_signal_stack.ensure(); }

}  // namespace korvik::os
