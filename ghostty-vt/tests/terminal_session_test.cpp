#include "ghostty-vt/terminal_session.h"

#include <gtest/gtest.h>

#include "ghostty-vt/terminal_settings.h"
#include "ghostty-vt/tests/support.h"
#include "model/theme/theme_store.h"

namespace korvik::ghostty {
namespace {

using testing::RecordingIo;

struct SessionFixture {
  std::shared_ptr<RecordingIo> io = std::make_shared<RecordingIo>();
  TerminalSession session = std::move(*TerminalSession::create(io, 20, 5, true, 100'000));
};

TEST(TerminalSession, KeysAndPastes) {
  SessionFixture f;
  EXPECT_FALSE(f.session.encode_key("ctrl+"));
  EXPECT_EQ(f.session.encode_key("enter"), (std::vector<std::uint8_t>{'\r'}));
  EXPECT_TRUE(f.session.send_key("shift+c"));
  EXPECT_EQ(f.io->written, "C");
  f.io->written.clear();
  f.session.paste("");
  EXPECT_TRUE(f.io->written.empty());
  f.session.terminal().feed("\x1b[?2004h");
  f.session.paste("ls\n");
  EXPECT_EQ(f.io->written, "\x1b[200~ls\r\x1b[201~");
}

TEST(TerminalSession, RepliesOnlyWhenAsked) {
  SessionFixture on;
  on.session.terminal().feed("\x1b[6n");
  EXPECT_EQ(on.io->written, "\x1b[1;1R");
  auto io = std::make_shared<RecordingIo>();
  auto off = TerminalSession::create(io, 20, 5, false, 100'000);
  ASSERT_TRUE(off);
  off->terminal().feed("\x1b[6n");
  EXPECT_TRUE(io->written.empty());
}

TEST(TerminalSession, ResizeRules) {
  SessionFixture f;
  ASSERT_TRUE(f.session.resize(1, 0, 8, 16));
  EXPECT_EQ(f.session.size(), (std::pair<std::uint16_t, std::uint16_t>{2, 1}));
  EXPECT_EQ(f.io->resizes.size(), 1u);
  ASSERT_TRUE(f.session.resize(2, 1, 9, 18));
  EXPECT_EQ(f.io->resizes.size(), 1u) << "same grid, other cell size: nothing";

  f.io->fail_resize = true;
  auto failed = f.session.resize(30, 6, 8, 16);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "resize failed: peer gone");
  EXPECT_EQ(f.session.size(), (std::pair<std::uint16_t, std::uint16_t>{30, 6}))
      << "the terminal already resized";
  EXPECT_EQ(f.session.applied_size(), (std::pair<std::uint16_t, std::uint16_t>{2, 1}));
  f.io->fail_resize = false;
  ASSERT_TRUE(f.session.resize(30, 6, 8, 16));
  EXPECT_EQ(f.io->resizes.size(), 3u) << "the failed size is tried again";
}

TEST(TerminalSession, ThemeColoursAndRendering) {
  SessionFixture f;
  const TerminalTheme theme = theme::current().theme;
  f.session.terminal().feed("hi\x1b[31mr");
  auto snap = f.session.render_screen();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->background,
            (GhosttyColorRgb{theme.background.red, theme.background.green, theme.background.blue}));
  EXPECT_EQ(snap->foreground,
            (GhosttyColorRgb{theme.foreground.red, theme.foreground.green, theme.foreground.blue}));
  ASSERT_TRUE(snap->cells[0][2].fg);
  EXPECT_EQ(*snap->cells[0][2].fg,
            (GhosttyColorRgb{theme.palette[1].red, theme.palette[1].green, theme.palette[1].blue}));
  auto texts = f.session.render_row_texts();
  ASSERT_TRUE(texts);
  EXPECT_EQ((*texts)[0], "hir");
}

TEST(TerminalSettings, ScrollbackDefaultsUntilStored) {
  EXPECT_EQ(terminal_settings::scrollback_bytes(), 50'000'000u);
  terminal_settings::set_scrollback_bytes(7'000'000);
  EXPECT_EQ(terminal_settings::scrollback_bytes(), 7'000'000u);
  terminal_settings::set_scrollback_bytes(terminal_settings::kUnsetScrollback);
}

TEST(ActiveTheme, SetActiveCountsChanges) {
  const auto before = theme::change_count();
  ActiveTheme t = theme::current();
  t.theme.name = "changed";
  theme::set_active(t);
  EXPECT_EQ(theme::change_count(), before + 1);
  EXPECT_EQ(theme::current().theme.name, "changed");
}

}  // namespace
}  // namespace korvik::ghostty
