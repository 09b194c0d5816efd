/*
 * Sends a panic through one process-wide hook and then throws or aborts, depending on a per-thread
 * count of open scopes. panic wraps its text for panic_with, which runs the hook before it throws,
 * so a catcher need not report the panic again. Exceptions that reach std::terminate go to
 * on_terminate, which runs the same hook and aborts, but only once set_panic_hook has installed
 * it.
 */
#include "platform/os/panic.h"

#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace korvik::os {

namespace {

std::atomic<PanicHook> g_hook{&default_panic_hook};
std::atomic<bool> g_terminate_installed{false};
std::atomic<std::uint32_t> g_abort_thread{0};
thread_local std::uint32_t t_depth = 0;

std::uint32_t this_thread() { return static_cast<std::uint32_t>(::gettid()); }

[[noreturn]] void abort_after_panic() {
  // Stored before the abort, so a SIGABRT handler can already read it.
  g_abort_thread.store(this_thread());
  std::abort();
}

PanicPayload payload_of(std::exception_ptr current, bool& reported_here) {
  reported_here = false;
  if (!current) return PanicPayload::other();
  try {
    std::rethrow_exception(current);
  } catch (const Panic& panic) {
    // A Panic rethrown on another thread does not match, so its own text is reported there.
    reported_here = panic.thread() == this_thread();
    return panic.payload();
  } catch (const std::exception& e) {
    return PanicPayload::of_owned(e.what());
  } catch (const std::string& text) {
    return PanicPayload::of_owned(text);
  } catch (const char* text) {
    return PanicPayload::of_owned(text ? text : "");
  } catch (...) {
    return PanicPayload::other();
  }
}

[[noreturn]] void on_terminate() {
  bool reported_here = false;
  PanicPayload payload = payload_of(std::current_exception(), reported_here);
  if (reported_here) payload = PanicPayload::of_static(kCannotUnwind);
  run_panic_hook({payload, {}});
  abort_after_panic();
}

PanicLocation location_of(const std::source_location& where) {
  return {where.file_name(), where.line(), where.column()};
}

}  // namespace

std::string PanicPayload::text() const {
  switch (kind) {
    case Kind::StaticText:
      return std::string(static_text);
    case Kind::OwnedText:
      return owned_text;
    case Kind::Other:
      break;
  }
  return std::string(kNonStringPayload);
}

const char* Panic::what() const noexcept {
  if (what_.empty()) what_ = payload_.text();
  return what_.c_str();
}

void default_panic_hook(const PanicInfo& info) {
  std::string text = info.payload.text();
  std::fprintf(stderr, "panic at %.*s:%u:%u: %s\n", static_cast<int>(info.location.file.size()),
               info.location.file.data(), info.location.line, info.location.column, text.c_str());
  std::fflush(stderr);
}

PanicHook set_panic_hook(PanicHook hook) {
  // exchange returns the old flag, so just the first of several callers installs the handler.
  if (!g_terminate_installed.exchange(true)) std::set_terminate(on_terminate);
  // A null hook puts default_panic_hook back, so run_panic_hook has no null pointer to call.
  return g_hook.exchange(hook ? hook : &default_panic_hook);
}

void run_panic_hook(const PanicInfo& info) { g_hook.load()(info); }

void panic(std::string_view text, std::source_location where) {
  panic_with(PanicPayload::of_owned(std::string(text)), where);
}

void panic_with(PanicPayload payload, std::source_location where) {
  run_panic_hook({payload, location_of(where)});
  if (t_depth > 0) throw Panic(std::move(payload), this_thread());
  abort_after_panic();
}

CaughtPanicScope::CaughtPanicScope() {
  // Without the cap a wrap to 0 would make panics abort although scopes are open.
  if (t_depth < std::numeric_limits<std::uint32_t>::max()) ++t_depth;
}

CaughtPanicScope::~CaughtPanicScope() {
  if (t_depth > 0) --t_depth;
}

std::uint32_t caught_panic_depth() { return t_depth; }

std::uint32_t panic_abort_thread() { return g_abort_thread.load(); }

}  // namespace korvik::os
