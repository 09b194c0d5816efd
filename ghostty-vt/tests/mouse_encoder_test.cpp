/*
 * Checks that the mouse encoder follows the modes a program has set in its terminal. Each test
 * feeds mode sequences to a terminal, then either probes it for a format or fingerprint, or syncs
 * the encoder and compares the encoded bytes. Encoding takes its modes from the last sync, so a
 * mode change needs another sync first.
 */
#include "ghostty-vt/mouse_encoder.h"

#include <gtest/gtest.h>

#include "ghostty-vt/tests/support.h"

namespace korvik::ghostty {
namespace {

using testing::make_terminal;
using testing::text_of;

TEST(MouseEncoder, ProbeFindsEveryReportFormat) {
  struct Case {
    const char* modes;
    MouseFormat format;
  };
  // Mode 1000 turns reports on and the second mode picks their format; with no second mode the
  // format is X10.
  const Case cases[] = {
      {"\x1b[?1000h", kMouseFormatX10},
      {"\x1b[?1000h\x1b[?1005h", kMouseFormatUtf8},
      {"\x1b[?1000h\x1b[?1006h", kMouseFormatSgr},
      {"\x1b[?1000h\x1b[?1015h", kMouseFormatUrxvt},
      {"\x1b[?1000h\x1b[?1016h", kMouseFormatSgrPixels},
  };
  for (const Case& c : cases) {
    Terminal t = make_terminal();
    t.feed(c.modes);
    // The + 1 skips the leading ESC, keeping it out of the failure message.
    EXPECT_EQ(t.mouse_format(), c.format) << c.modes + 1;
    auto m = MouseEncoder::create();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->probe_format(t), c.format);
  }
}

TEST(MouseEncoder, FingerprintsFollowTheModes) {
  Terminal a = make_terminal(), b = make_terminal();
  a.feed("\x1b[?1002h\x1b[?1006h");
  b.feed("\x1b[?1002h\x1b[?1006h");
  auto m = MouseEncoder::create();
  ASSERT_TRUE(m);
  const MouseFingerprint fa = m->fingerprint(a);
  EXPECT_EQ(fa, m->fingerprint(b));
  EXPECT_EQ(fa, a.mouse_fingerprint());
  EXPECT_GT(fa.total, 20);  // five probe records at least
  b.feed("\x1b[?1006l");
  EXPECT_NE(fa, m->fingerprint(b));
  Terminal off = make_terminal();
  const MouseFingerprint none = m->fingerprint(off);
  EXPECT_EQ(none.total, 20) << "no reports: five four-byte records";
  // An FNV hash still at its offset has taken in no bytes, so total counts the empty records while
  // the hash ignores them.
  EXPECT_EQ(none.hash, MouseFingerprint::kFnvOffset);
}

TEST(MouseEncoder, EncodesSgrAndX10) {
  Terminal t = make_terminal();
  t.feed("\x1b[?1000h\x1b[?1006h");
  auto m = MouseEncoder::create();
  ASSERT_TRUE(m);
  m->sync_from_terminal(t);
  MouseEventSpec press;
  press.x = 20;
  press.y = 40;
  press.screen_width = 800;
  press.screen_height = 600;
  press.cell_width = 8;
  press.cell_height = 16;
  press.button = 0;
  press.action = 0;
  press.any_button_pressed = true;
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(m->encode(press, out));
  // Cells are counted from one: x 20 / 8 is column 2, sent as 3, and y 40 / 16 is row 2, also sent
  // as 3.
  EXPECT_EQ(text_of(out), "\x1b[<0;3;3M");
  MouseEventSpec release = press;
  release.action = 1;
  release.any_button_pressed = false;
  ASSERT_TRUE(m->encode(release, out));
  // The encoder appends to out, so the press is still in front; SGR marks a release with a final
  // m.
  EXPECT_EQ(text_of(out), "\x1b[<0;3;3M\x1b[<0;3;3m");
  EXPECT_EQ(m->size_sends(), 1u) << "the same size is sent once";

  t.feed("\x1b[?1006l");
  m->sync_from_terminal(t);
  out.clear();
  ASSERT_TRUE(m->encode(press, out));
  // X10 sends one byte per value, each offset by 32: button 0, column 3, row 3.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x1b, '[', 'M', 32, 32 + 3, 32 + 3}));
}

TEST(MouseEncoder, SyncIsSkippedUntilTheGenerationMoves) {
  Terminal t = make_terminal();
  auto m = MouseEncoder::create();
  ASSERT_TRUE(m);
  m->sync_from_terminal(t);
  m->sync_from_terminal(t);
  EXPECT_EQ(m->sync_calls(), 1u);
  t.feed("\x1b[?1003h");
  m->sync_from_terminal(t);
  EXPECT_EQ(m->sync_calls(), 2u);
  // A terminal that was never fed still needs its own sync.
  Terminal other = make_terminal();
  m->sync_from_terminal(other);
  EXPECT_EQ(m->sync_calls(), 3u);
}

TEST(MouseEncoder, ZeroCellSizeIsSentAsOne) {
  Terminal t = make_terminal();
  t.feed("\x1b[?1000h\x1b[?1016h");
  auto m = MouseEncoder::create();
  ASSERT_TRUE(m);
  m->sync_from_terminal(t);
  // The cell size is left at its default here. In pixel format x 5 and y 7 come out one-based, as
  // 6 and 8.
  MouseEventSpec spec;
  spec.x = 5;
  spec.y = 7;
  spec.screen_width = 100;
  spec.screen_height = 100;
  spec.button = 0;
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(m->encode(spec, out));
  EXPECT_EQ(text_of(out), "\x1b[<0;6;8M");
}

}  // namespace
}  // namespace korvik::ghostty
