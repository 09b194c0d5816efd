/*
 * Feeds escape sequences to a Terminal and reads back its state, its reply bytes and its text, and
 * also checks how result codes become VtError texts. Replies arrive through on_reply while feed
 * runs, so a test can compare them on the next line. The terminal tests build their own instances
 * through make_terminal, so screen state does not carry over between them.
 */
#include "ghostty-vt/terminal.h"

#include <gtest/gtest.h>

#include "ghostty-vt/tests/support.h"

namespace korvik::ghostty {
namespace {

using testing::make_terminal;

// Unlisted codes, negative or positive, share Kind::Unknown but keep their raw number in both code
// and text.
TEST(VtError, TextsPerResult) {
  const std::pair<int, std::string> cases[] = {
      {-1, "libghostty-vt: out of memory"},    {-2, "libghostty-vt: invalid value"},
      {-3, "libghostty-vt: buffer too small"}, {-4, "libghostty-vt: no value"},
      {-9, "libghostty-vt: unknown error -9"}, {7, "libghostty-vt: unknown error 7"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(VtError::from_code(code).text(), text) << code;
    EXPECT_EQ(VtError::from_code(code).code, code);
  }
  EXPECT_EQ(VtError::from_code(-9).kind, VtError::Kind::Unknown);
  EXPECT_TRUE(check(0).has_value());
}

// A zero dimension is raised to one on creation and on resize alike.
TEST(Terminal, ZeroSizeBecomesOneByOneAndIdsGrow) {
  Terminal a = make_terminal(0, 0);
  EXPECT_EQ(a.cols(), 1);
  EXPECT_EQ(a.rows(), 1);
  Terminal b = make_terminal();
  EXPECT_GT(b.id(), a.id());
  ASSERT_TRUE(b.resize(0, 0, 8, 16).has_value());
  EXPECT_EQ(b.cols(), 1);
  EXPECT_EQ(b.rows(), 1);
}

TEST(Terminal, FreshGettersAreNeutral) {
  Terminal t = make_terminal(20, 5);
  EXPECT_EQ(t.cols(), 20);
  EXPECT_EQ(t.rows(), 5);
  EXPECT_EQ(t.cursor_position(), (std::pair<std::uint16_t, std::uint16_t>{0, 0}));
  EXPECT_FALSE(t.is_alternate_screen());
  EXPECT_FALSE(t.mouse_tracking());
  EXPECT_FALSE(t.title());
  EXPECT_FALSE(t.pwd());
  EXPECT_EQ(t.scrollback_rows(), 0u);
  EXPECT_EQ(t.mouse_modes(), 0);
  EXPECT_EQ(t.mouse_format(), 0);
  EXPECT_EQ(t.history_generation(), 0u);
  EXPECT_EQ(t.mouse_generation(), 0u);
  EXPECT_FALSE(t.has_scrollback_top());
  EXPECT_FALSE(t.cursor_shape_set());
  ASSERT_TRUE(t.palette().has_value());
}

TEST(Terminal, TitlePwdModesAndInvalidUtf8) {
  Terminal t = make_terminal();
  // OSC 2 sets the title, OSC 7 the working directory, mode 2004 bracketed paste and mode 1049 the
  // alternate screen. The byte 0xff can't occur in UTF-8, so it comes back as U+FFFD, the bytes EF
  // BF BD.
  t.feed("\x1b]2;hi \xff there\x07\x1b]7;file:///home/u\x07\x1b[?2004h\x1b[?1049h");
  EXPECT_EQ(t.title(), "hi \xEF\xBF\xBD there");
  ASSERT_TRUE(t.pwd());
  EXPECT_NE(t.pwd()->find("/home/u"), std::string::npos);
  EXPECT_TRUE(t.mode(2004));
  EXPECT_TRUE(t.mode(2004 | 0x8000)) << "only the low 15 bits count";
  EXPECT_TRUE(t.is_alternate_screen());
  // An empty title reads back as no title, not as an empty string.
  t.feed("\x1b]2;\x07");
  EXPECT_FALSE(t.title());
}

TEST(Terminal, RepliesReachTheHandlerAndNotAfterDrop) {
  std::string replies;
  int calls = 0;
  {
    // The handler writes to variables declared outside this block, so they outlive the terminal
    // and can be read after its destruction.
    TerminalCallbacks cb;
    cb.on_reply = [&](std::span<const std::uint8_t> b) {
      replies.append(b.begin(), b.end());
      ++calls;
    };
    Terminal t = make_terminal(20, 5, 1000, std::move(cb));
    // Two characters move the cursor to zero-based column 2, which the report counts from 1 as
    // column 3.
    t.feed("ab\x1b[6n");
    EXPECT_EQ(replies, "\x1b[1;3R");
  }
  EXPECT_EQ(calls, 1);
}

// What the app tells of the window answers the window reports; until then they are
// zeros, as xterm answers what it cannot know.
TEST(Terminal, WindowReportsAnswerTheGeometryGiven) {
  std::string replies;
  TerminalCallbacks cb;
  cb.on_reply = [&](std::span<const std::uint8_t> b) { replies.append(b.begin(), b.end()); };
  Terminal t = make_terminal(80, 24, 1000, std::move(cb));
  ASSERT_TRUE(t.resize(80, 24, 6, 13).has_value());
  t.feed("\x1b[13t\x1b[15t\x1b[19t");
  EXPECT_EQ(replies, "\x1b[3;0;0t\x1b[5;0;0t\x1b[9;0;0t");
  replies.clear();
  // The values are the window position (-5, 40), its size 484 by 316, the text area position (0,
  // 64) and the screen size 1920 by 1080.
  t.set_window_geometry({-5, 40, 484, 316, 0, 64, 1920, 1080});
  t.feed("\x1b[13t\x1b[13;2t\x1b[14;2t\x1b[15t\x1b[19t");
  // Sizes are reported height first. The last report is the screen in cells of 6 by 13 pixels:
  // 1080 / 13 gives 83 rows, rounded down, and 1920 / 6 gives 320 columns.
  EXPECT_EQ(replies, "\x1b[3;-5;40t\x1b[3;0;64t\x1b[4;316;484t\x1b[5;1080;1920t\x1b[9;83;320t");
}

TEST(Terminal, ScrollbarScrollingAndSelectionText) {
  Terminal t = make_terminal(10, 3);
  // Six lines plus the empty row holding the cursor make 7 rows; 3 are visible, which leaves 4 in
  // scrollback.
  for (int i = 0; i < 6; ++i) t.feed("line" + std::to_string(i) + "\r\n");
  EXPECT_EQ(t.scrollback_rows(), 4u);
  auto sb = t.scrollbar();
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->total, 7u);
  EXPECT_EQ(sb->len, 3u);
  EXPECT_EQ(sb->offset, 4u);
  // Scrolling up by 2 moves the offset from 4 to 2, so the selection, which counts from the
  // visible top, starts at line2.
  t.scroll_by(-2);
  EXPECT_EQ(t.scrollbar()->offset, 2u);
  EXPECT_EQ(t.selection_text(0, 0, 9, 1), "line2\nline3");
  t.scroll_to_bottom();
  EXPECT_EQ(t.scrollbar()->offset, 4u);
  EXPECT_FALSE(t.selection_text(0, 0, 0, 50)) << "an unresolvable point gives none";
}

// The pin sits on row 0, the oldest one, and has to survive a change of both width and height.
TEST(Terminal, ResizeKeepsAPinOnTheOldestRow) {
  Terminal t = make_terminal(10, 3);
  for (int i = 0; i < 6; ++i) t.feed("l" + std::to_string(i) + "\r\n");
  EXPECT_TRUE(t.has_scrollback_top());
  EXPECT_EQ(t.scrollback_top_row(), 0u);
  ASSERT_TRUE(t.resize(12, 4, 8, 16).has_value());
  EXPECT_EQ(t.cols(), 12);
  EXPECT_TRUE(t.has_scrollback_top());
}

}  // namespace
}  // namespace korvik::ghostty
