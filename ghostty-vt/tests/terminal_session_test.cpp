/*
 * Drives a TerminalSession over a RecordingIo and checks both directions: what keys, pastes and
 * terminal replies write out, and what fed bytes do to the rendered screen. Test and session share
 * the RecordingIo, so written bytes add up until clear() is called. The last test covers the
 * stored scrollback setting, which outlives a single test.
 */
#include "ghostty-vt/terminal_session.h"

#include <gtest/gtest.h>

#include "ghostty-vt/recording_io.h"
#include "ghostty-vt/terminal_settings.h"
#include "ghostty-vt/tests/support.h"

namespace korvik::ghostty {
namespace {

// Palette entry i is {i, 2i, 0x77}, so a colour read back reveals its index: entry 15 is {15, 30,
// 0x77}.
TerminalColors sample_colors() {
  TerminalColors c{{0xd0, 0xd1, 0xd2}, {0x10, 0x11, 0x12}, {0xe0, 0x20, 0x30}, {}};
  for (std::uint8_t i = 0; i < 16; ++i) c.palette[i] = {i, static_cast<std::uint8_t>(i * 2), 0x77};
  return c;
}

// Members are initialised in declaration order and the session's initialiser uses io, so io must
// stay first.
struct SessionFixture {
  std::shared_ptr<RecordingIo> io = std::make_shared<RecordingIo>();
  TerminalSession session =
      std::move(*TerminalSession::create(io, 20, 5, true, 100'000, sample_colors()));
};

TEST(TerminalSession, KeysAndPastes) {
  SessionFixture f;
  EXPECT_FALSE(f.session.encode_key("ctrl+"));
  EXPECT_EQ(f.session.encode_key("enter"), (std::vector<std::uint8_t>{'\r'}));
  EXPECT_TRUE(f.session.send_key("shift+c"));
  EXPECT_EQ(f.io->written(), "C");
  f.io->clear();
  f.session.paste("");
  EXPECT_TRUE(f.io->written().empty());
  // Mode 2004 is bracketed paste: from here a paste is wrapped in ESC[200~ and ESC[201~. The
  // newline goes out as a carriage return.
  f.session.terminal().feed("\x1b[?2004h");
  f.session.paste("ls\n");
  EXPECT_EQ(f.io->written(), "\x1b[200~ls\r\x1b[201~");
}

TEST(TerminalSession, RepliesOnlyWhenAsked) {
  SessionFixture on;
  // ESC[6n asks for the cursor position, which is reported counting from 1, so the home position
  // reads 1;1.
  on.session.terminal().feed("\x1b[6n");
  EXPECT_EQ(on.io->written(), "\x1b[1;1R");
  auto io = std::make_shared<RecordingIo>();
  auto off = TerminalSession::create(io, 20, 5, false, 100'000, sample_colors());
  ASSERT_TRUE(off);
  off->terminal().feed("\x1b[6n");
  EXPECT_TRUE(io->written().empty());
}

TEST(TerminalSession, ResizeRules) {
  SessionFixture f;
  // The grid has a floor of 2 columns and 1 row, so 1 by 0 becomes 2 by 1.
  ASSERT_TRUE(f.session.resize(1, 0, 8, 16));
  EXPECT_EQ(f.session.size(), (std::pair<std::uint16_t, std::uint16_t>{2, 1}));
  EXPECT_EQ(f.io->resizes().size(), 1u);
  ASSERT_TRUE(f.session.resize(2, 1, 9, 18));
  EXPECT_EQ(f.io->resizes().size(), 1u) << "same grid, other cell size: nothing";

  // After a failed io resize, size() and applied_size() differ, and that difference lets the same
  // request go out again.
  f.io->fail_resizes(true);
  auto failed = f.session.resize(30, 6, 8, 16);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "resize failed: peer gone");
  EXPECT_EQ(f.session.size(), (std::pair<std::uint16_t, std::uint16_t>{30, 6}))
      << "the terminal already resized";
  EXPECT_EQ(f.session.applied_size(), (std::pair<std::uint16_t, std::uint16_t>{2, 1}));
  f.io->fail_resizes(false);
  // Three calls in all: the first resize, the failed attempt and this retry.
  ASSERT_TRUE(f.session.resize(30, 6, 8, 16));
  EXPECT_EQ(f.io->resizes().size(), 3u) << "the failed size is tried again";
}

TEST(TerminalSession, StartColoursAndRendering) {
  SessionFixture f;
  const TerminalColors colors = sample_colors();
  // SGR 31 selects palette entry 1 and SGR 97 the bright white entry 15, giving cells 2 and 3
  // their own foregrounds.
  f.session.terminal().feed("hi\x1b[31mr\x1b[97mw");
  auto snap = f.session.render_screen();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->background, colors.background);
  EXPECT_EQ(snap->foreground, colors.foreground);
  EXPECT_EQ(snap->cursor_color, colors.cursor);
  ASSERT_TRUE(snap->cells[0][2].fg);
  EXPECT_EQ(*snap->cells[0][2].fg, colors.palette[1]);
  ASSERT_TRUE(snap->cells[0][3].fg);
  EXPECT_EQ(*snap->cells[0][3].fg, colors.palette[15]);
  auto texts = f.session.render_row_texts();
  ASSERT_TRUE(texts);
  EXPECT_EQ((*texts)[0], "hirw");
}

TEST(TerminalSettings, ScrollbackDefaultsUntilStored) {
  EXPECT_EQ(terminal_settings::scrollback_bytes(), 50'000'000u);
  terminal_settings::set_scrollback_bytes(7'000'000);
  EXPECT_EQ(terminal_settings::scrollback_bytes(), 7'000'000u);
  // Puts the unset marker back so that the stored value does not reach tests run later in the same
  // process.
  terminal_settings::set_scrollback_bytes(terminal_settings::kUnsetScrollback);
}

}  // namespace
}  // namespace korvik::ghostty
