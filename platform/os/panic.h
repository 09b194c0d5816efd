// Panics: the program's own unrecoverable errors. `os::panic` runs the process-wide
// panic hook with the text and the caller's location; inside a CaughtPanicScope it then
// throws `Panic` for the scope's owner to catch, elsewhere it aborts. An exception that
// reaches std::terminate is a panic too: the hook gets its what(), a thrown string or
// "<non-string panic payload>", and a Panic that already ran the hook on this thread
// and then met a function that cannot unwind comes back as "panic in a function that
// cannot unwind".
//
//   if (!slot) os::panic("the focused pane is always in a stack");
#pragma once

#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace korvik::os {

inline constexpr std::string_view kNonStringPayload = "<non-string panic payload>";
inline constexpr std::string_view kCannotUnwind = "panic in a function that cannot unwind";

// What a panic carries: a text that lives for the whole run, a text of its own, or
// anything else (a thrown number, an object that is no exception).
struct PanicPayload {
  enum class Kind : std::uint8_t { StaticText, OwnedText, Other };
  Kind kind = Kind::Other;
  std::string_view static_text;
  std::string owned_text;

  static PanicPayload of_static(std::string_view text) { return {Kind::StaticText, text, {}}; }
  static PanicPayload of_owned(std::string text) { return {Kind::OwnedText, {}, std::move(text)}; }
  static PanicPayload other() { return {}; }
  // The text; "<non-string panic payload>" for anything else.
  std::string text() const;
};

struct PanicLocation {
  std::string_view file = "unknown";
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct PanicInfo {
  const PanicPayload& payload;
  PanicLocation location;
};

using PanicHook = void (*)(const PanicInfo&);

// Prints "panic at FILE:LINE:COLUMN: TEXT" on standard error.
void default_panic_hook(const PanicInfo& info);
// Installs `hook` and answers the one it replaces (default_panic_hook at first). The
// first call also installs the terminate handler.
PanicHook set_panic_hook(PanicHook hook);
// Runs the installed hook.
void run_panic_hook(const PanicInfo& info);

// The thrown form of a panic inside a CaughtPanicScope; the hook has run for it.
class Panic : public std::exception {
 public:
  Panic(PanicPayload payload, std::uint32_t thread)
      : payload_(std::move(payload)), thread_(thread) {}
  const char* what() const noexcept override;
  const PanicPayload& payload() const { return payload_; }
  // The thread whose hook reported it.
  std::uint32_t thread() const { return thread_; }

 private:
  PanicPayload payload_;
  std::uint32_t thread_;
  mutable std::string what_;
};

[[noreturn]] void panic(std::string_view text,
                        std::source_location where = std::source_location::current());
// A panic whose payload is no text, as a thrown number would carry.
[[noreturn]] void panic_with(PanicPayload payload,
                             std::source_location where = std::source_location::current());

// While one is open on a thread, a panic there unwinds to the scope's owner instead of
// aborting, and no crash reporter starts for it. The depth saturates at both ends.
class CaughtPanicScope {
 public:
  CaughtPanicScope();
  ~CaughtPanicScope();
  CaughtPanicScope(const CaughtPanicScope&) = delete;
  CaughtPanicScope& operator=(const CaughtPanicScope&) = delete;
};
std::uint32_t caught_panic_depth();

// The thread id of a thread that aborts to end a panic (0 for none): that SIGABRT is
// no second crash. Lock-free, read by the signal handler.
std::uint32_t panic_abort_thread();

}  // namespace korvik::os
