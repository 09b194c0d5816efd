// Panics: the hook sees the text and the caller's place, a caught-panic scope turns the
// panic into an exception and restores its depth, and everything else ends the process
// with the hook's word on what it was.
#include "platform/os/panic.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/thread.h"

namespace korvik::os {
namespace {

// recording_hook captures nothing, so it hands its results to the test through this global, which
// the test clears first.
std::vector<std::string> g_seen;

void recording_hook(const PanicInfo& info) {
  g_seen.push_back(info.payload.text() + " @" + std::string(info.location.file) + ":" +
                   std::to_string(info.location.line));
}

// An exception leaving f hits the noexcept boundary and calls std::terminate, which is how the
// death cases below get there.
void throw_through_noexcept(void (*f)()) noexcept { f(); }

TEST(Panic, InsideAScopeTheHookRunsAndThePanicUnwinds) {
  g_seen.clear();
  PanicHook previous = set_panic_hook(&recording_hook);
  int line = 0;
  std::string caught;
  {
    CaughtPanicScope outer;
    {
      CaughtPanicScope inner;
      EXPECT_EQ(caught_panic_depth(), 2u);
    }
    try {
      // Must stay directly above the panic call: __LINE__ + 1 is the line the hook is expected to
      // report.
      line = __LINE__ + 1;
      panic("the slot has a stack");
    } catch (const Panic& p) {
      caught = p.what();
      EXPECT_EQ(p.payload().kind, PanicPayload::Kind::OwnedText);
    }
    EXPECT_EQ(caught_panic_depth(), 1u);
  }
  EXPECT_EQ(caught_panic_depth(), 0u);
  set_panic_hook(previous);
  EXPECT_EQ(caught, "the slot has a stack");
  // ASSERT rather than EXPECT, because the next check indexes g_seen[0].
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0], "the slot has a stack @" __FILE__ ":" + std::to_string(line));
}

TEST(Panic, PayloadTexts) {
  EXPECT_EQ(PanicPayload::of_static("static").text(), "static");
  EXPECT_EQ(PanicPayload::of_owned("owned").text(), "owned");
  EXPECT_EQ(PanicPayload::other().text(), "<non-string panic payload>");
}

TEST(PanicDeathTest, EndsTheProcessWithTheHooksReport) {
  // The threadsafe style runs the test binary afresh for each death test instead of going on from
  // a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // provoke runs in the dying child, so a hook it sets does not reach this process; expected is a
  // regular expression matched against the child's stderr.
  struct Case {
    void (*provoke)();
    const char* expected;
  };
  const Case cases[] = {
      {[] { panic("outside any scope"); },
       "panic at .*panic_test.cpp:[0-9]+:[0-9]+: outside any scope"},
      {[] {
         set_panic_hook(&default_panic_hook);
         throw_through_noexcept([] { throw std::runtime_error("escaped"); });
       },
       "panic at unknown:0:0: escaped"},
      {[] {
         // An int carries no message, so the report falls back to the text for non-string
         // payloads.
         set_panic_hook(&default_panic_hook);
         throw_through_noexcept([] { throw 42; });
       },
       "panic at unknown:0:0: <non-string panic payload>"},
      {[] {
         set_panic_hook(&default_panic_hook);
         // The scope turns the panic into an exception, but noexcept stops it before the scope
         // could be reached, so two reports are expected: the panic, then the termination.
         CaughtPanicScope scope;
         throw_through_noexcept([] { panic("first"); });
       },
       "first\npanic at unknown:0:0: panic in a function that cannot unwind"},
  };
  for (const Case& c : cases) EXPECT_DEATH(c.provoke(), c.expected);
}

TEST(PrepareThread, NamesTheThreadAndGivesItASignalStack) {
  std::string name;
  bool on = false;
  // A fresh thread keeps the test runner's own name and signal stack unchanged; join makes the
  // captured locals ready to read.
  std::thread([&] {
    prepare_thread("a-rather-long-thread-name");
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    stack_t stack{};
    // With a null first argument sigaltstack only reports the current stack.
    on = sigaltstack(nullptr, &stack) == 0 && !(stack.ss_flags & SS_DISABLE) &&
         stack.ss_size >= static_cast<std::size_t>(MINSIGSTKSZ);
  }).join();
  EXPECT_EQ(name, "a-rather-long-t");
  EXPECT_TRUE(on);
}

}  // namespace
}  // namespace korvik::os
