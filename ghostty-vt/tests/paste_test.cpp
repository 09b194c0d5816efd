/*
 * Checks the bytes a paste sends to the terminal, when it counts as unsafe, how its lines are
 * counted and which keys answer the confirmation bar. The first three tests run tables whose rows
 * print their input on failure.
 */
#include "ghostty-vt/paste.h"

#include <gtest/gtest.h>

namespace korvik::paste {
namespace {

std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

TEST(Paste, Payload) {
  struct Case {
    std::string in;
    bool bracketed;
    std::string out;
  };
  // Markers are removed until none is left: the fifth row loses 201~, then the 201~ its neighbours
  // close up to, then 200~, and an emptied paste gets no wrapper.
  const Case cases[] = {
      {"a\r\nb\nc\rd", false, "a\rb\rc\rd"},
      {"a\x1b[201~b", true, "\x1b[200~ab\x1b[201~"},
      {"x\x1b[200~y\x1b[201~", false, "xy"},
      // Removing the inner marker forms a new one, which goes too.
      {"\x1b[20\x1b[200~1~", false, ""},
      {"\x1b[20\x1b[20\x1b[201~1~0~", true, ""},
      {"a\x1b[20\x1b[200~1~b", true, "\x1b[200~ab\x1b[201~"},
      {"", true, ""},
      {"\x1b[200~\x1b[201~", true, ""},
      {"ls", true, "\x1b[200~ls\x1b[201~"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(payload(c.in, c.bracketed)), c.out) << c.in;
}

TEST(Paste, UnsafeAndConfirmation) {
  struct Case {
    std::string in;
    bool bracketed;
    bool unsafe;
  };
  // Only a line break followed by visible text is unsafe, and only unbracketed; the C2 A0 and E3
  // 80 80 bytes are Unicode spaces, so they count as blank.
  const Case cases[] = {
      {"ls\n", false, false},     {"ls\nrm x", false, true},
      {"ls\nrm x", true, false},  {"\n\n", false, false},
      {"a\n \t\n", false, false}, {"a\r\n\xc2\xa0\xe3\x80\x80", false, false},
      {"a\rb", false, true},      {"one line", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_unsafe(c.in, c.bracketed), c.unsafe) << c.in;
  EXPECT_FALSE(needs_confirmation("a\nb", false, false));
  EXPECT_TRUE(needs_confirmation("a\nb", false, true));
}

TEST(Paste, LineCounts) {
  // A final break ends its line without starting another, so "a\n" is 1 while "\n\n" is 2.
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 1},           {"a", 1},  {"a\n", 1},  {"a\nb", 2},
      {"a\r\nb\r\n", 2}, {"\n", 1}, {"\n\n", 2}, {"a\rb\nc", 3},
  };
  for (const auto& [in, n] : cases) EXPECT_EQ(line_count(in), n) << in;
  EXPECT_EQ(PendingPaste::make("a\nb").line_count, 2u);
}

TEST(Paste, BarKeys) {
  EXPECT_EQ(confirm_bar_key("Enter", false, false, false, false), PasteBarKey::Paste);
  EXPECT_EQ(confirm_bar_key("ENTER", false, false, false, false), PasteBarKey::Paste);
  EXPECT_EQ(confirm_bar_key("escape", false, false, false, false), PasteBarKey::Cancel);
  EXPECT_EQ(confirm_bar_key("escape", false, false, true, false), PasteBarKey::Ignore);
  EXPECT_EQ(confirm_bar_key("enter", true, false, false, false), PasteBarKey::Ignore);
  EXPECT_EQ(confirm_bar_key("space", false, false, false, false), PasteBarKey::Ignore);
}

}  // namespace
}  // namespace korvik::paste
