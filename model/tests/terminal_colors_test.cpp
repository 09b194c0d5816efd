/*
 * Checks that a new terminal session takes its colours from the active theme and that activating a
 * theme raises the change count. The active theme is shared state, so both tests save current()
 * first and put it back.
 */
#include "model/theme/terminal_colors.h"

#include <gtest/gtest.h>

#include <memory>

#include "ghostty-vt/terminal_session.h"
#include "model/tests/null_io.h"
#include "model/theme/theme_store.h"

namespace korvik::theme {
namespace {

using test_io::NullIo;

GhosttyColorRgb rgb(const RgbColor& c) { return {c.red, c.green, c.blue}; }

// A pane's session takes the colours of the theme active when it is created.
TEST(TerminalColours, NewSessionsStartWithTheActiveTheme) {
  const ActiveTheme before = current();
  ActiveTheme changed = before;
  changed.theme.foreground = RgbColor::hex(0x102030);
  changed.theme.background = RgbColor::hex(0xfafbfc);
  changed.theme.cursor_color = RgbColor::hex(0xaa0055);
  // Gives each palette entry its own grey, so a wrong index shows: entry 1 is 0x020202 and entry
  // 14 is 0x0f0f0f.
  for (std::size_t i = 0; i < 16; ++i)
    changed.theme.palette[i] = RgbColor::hex(0x010101 * static_cast<std::uint32_t>(i + 1));
  set_active(changed);

  auto session = ghostty::TerminalSession::create(std::make_shared<NullIo>(), 10, 2, false, 100'000,
                                                  active_terminal_colors());
  // Restored before the first ASSERT, which could leave the test early. The session must keep the
  // colours it was created with.
  set_active(before);
  ASSERT_TRUE(session);
  // SGR 31 selects palette entry 1, and 96 selects bright entry 8 + 6 = 14.
  session->terminal().feed("\x1b[31ma\x1b[96mb");
  auto snap = session->render_screen();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->foreground, rgb(changed.theme.foreground));
  EXPECT_EQ(snap->background, rgb(changed.theme.background));
  EXPECT_EQ(snap->cursor_color, rgb(changed.theme.cursor_color));
  ASSERT_TRUE(snap->cells[0][0].fg && snap->cells[0][1].fg);
  EXPECT_EQ(*snap->cells[0][0].fg, rgb(changed.theme.palette[1]));
  EXPECT_EQ(*snap->cells[0][1].fg, rgb(changed.theme.palette[14]));
}

TEST(ActiveTheme, SetActiveCountsChanges) {
  // The count is compared with a starting value because other set_active calls raise it too.
  const auto before = change_count();
  const ActiveTheme saved = current();
  ActiveTheme t = saved;
  t.theme.name = "changed";
  set_active(t);
  EXPECT_EQ(change_count(), before + 1);
  EXPECT_EQ(current().theme.name, "changed");
  set_active(saved);
}

}  // namespace
}  // namespace korvik::theme
