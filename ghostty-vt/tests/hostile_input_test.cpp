// Crafted output and pastes that once stalled the UI thread or fooled the binding: each
// runs in linear time (the bound is ten times and more what a loaded two-core machine
// needs) and gives the result a well-behaved input would.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "ghostty-vt/paste.h"
#include "ghostty-vt/tests/support.h"

namespace korvik::ghostty {
namespace {

using testing::make_terminal;

struct HostileCase {
  const char* name;
  std::function<std::string()> make;
  // Runs the input and checks its result.
  std::function<void(const std::string&)> run;
  std::chrono::milliseconds bound;
};

// Markers nested so that removing one forms the next: "\e[20" ... "\e[200~" ... "0~".
std::string nested_paste_markers(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "\x1b[20";
  s += "\x1b[200~";
  for (std::size_t i = 0; i < depth; ++i) s += "0~";
  return s;
}

TEST(HostileInput, RunsInLinearTimeWithTheRightResult) {
  const HostileCase cases[] = {
      {"nested bracketed-paste markers (750 KB)",
       [] { return nested_paste_markers(125'000) + "ls"; },
       [](const std::string& in) {
         const auto out = paste::payload(in, true);
         EXPECT_EQ(std::string(out.begin(), out.end()), "\x1b[200~ls\x1b[201~");
       },
       std::chrono::milliseconds(2000)},
      {"8-bit CSI inside OSC strings (256 KB)",
       [] {
         std::string s;
         while (s.size() < 256'000)
           s += "\x1b]0;\x9b"
                "2 q\x9b?1000h\x07";
         return s;
       },
       [](const std::string& in) {
         Terminal t = make_terminal(200, 60);
         t.feed(in);
         EXPECT_FALSE(t.cursor_shape_set());
         EXPECT_EQ(t.mouse_modes(), 0);
         EXPECT_EQ(t.stored_mouse_modes(), 0);
       },
       std::chrono::milliseconds(3000)},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = c.make();
    const auto start = std::chrono::steady_clock::now();
    c.run(input);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, c.bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                             << " ms";
  }
}

}  // namespace
}  // namespace korvik::ghostty
