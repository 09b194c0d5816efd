// The active theme's colour accessors, the HSLA conversion, the state styles' colours,
// and readers of the active theme while it is replaced from another thread.
#include "app/src/widgets/theme_colors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "model/theme/theme_composition.h"
#include "model/theme/theme_store.h"
#include "platform/ui/test_app.h"

namespace korvik {
namespace {

// Each row pairs a colour with its expected HSLA, hue given as a fraction of a full turn from 0 to
// 1. The greys, black and white have no hue or saturation, so both must come out as 0 and not as
// the result of a division by zero.
TEST(ThemeColors, RgbToHslaTable) {
  struct Case {
    RgbColor in;
    ui::Hsla out;
  };
  // In the last row red, green and blue are 96, 165 and 250, so max + min is 346 and max - min is
  // 154. Lightness is 346 / 510 = 0.678, saturation 154 / (510 - 346) = 0.939, and hue, in the
  // blue branch, (4 + (96 - 165) / 154) / 6 = 0.592.
  const Case cases[] = {
      {RgbColor::hex(0x808080), {0, 0, 128 / 255.f, 1}},
      {RgbColor::hex(0x000000), {0, 0, 0, 1}},
      {RgbColor::hex(0xffffff), {0, 0, 1, 1}},
      {RgbColor::hex(0xff00ff), {5 / 6.f, 1, 0.5f, 1}},
      {RgbColor::hex(0xff0000), {0, 1, 0.5f, 1}},
      // Red and green both at the maximum: the red branch, hue (1 - 0) / 1 / 6.
      {RgbColor::hex(0xffff00), {1 / 6.f, 1, 0.5f, 1}},
      {RgbColor::hex(0x0000ff), {4 / 6.f, 1, 0.5f, 1}},
      {RgbColor::hex(0x60a5fa).with_alpha(0.12f), {0.5919913f, 0.9390244f, 0.6784314f, 0.12f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.to_hex());
    const ui::Hsla h = theme::to_hsla(c.in);
    EXPECT_NEAR(h.h, c.out.h, 1e-5);
    EXPECT_NEAR(h.s, c.out.s, 1e-5);
    EXPECT_NEAR(h.l, c.out.l, 1e-5);
    // Alpha takes no part in the conversion, so it must match exactly where the others may round.
    EXPECT_EQ(h.a, c.out.a);
  }
}

TEST(ThemeColors, AccessorsAndStylesReadTheActiveTheme) {
  ActiveTheme active = theme::default_active_theme();
  active.palette.accent_tint = RgbColor::hex(0x123456).with_alpha(0.2f);
  active.palette.danger = RgbColor::hex(0xcc0000).with_alpha(0.3f);
  active.palette.sidebar_text = RgbColor::hex(0xabcdef);
  active.palette.sidebar_selected_text = RgbColor::hex(0x010203);
  active.palette.sidebar_text_muted = RgbColor::hex(0x445566);
  // The accessors below take no theme argument and read the process-wide one, so the edited copy
  // has no effect until it is set here.
  theme::set_active(active);
  EXPECT_EQ(theme::accent_tint(), theme::to_hsla(active.palette.accent_tint));
  EXPECT_EQ(theme::accent_tint().a, 0.2f);
  EXPECT_EQ(theme::background(), theme::to_hsla(active.palette.background));
  EXPECT_EQ(theme::sidebar_border_subtle(), theme::to_hsla(active.palette.sidebar_border_subtle));

  auto [text, muted] = theme::sidebar_row_text(std::nullopt, false);
  EXPECT_EQ(text, theme::to_hsla(active.palette.sidebar_text));
  EXPECT_EQ(muted, theme::to_hsla(active.palette.sidebar_text_muted));
  EXPECT_EQ(theme::sidebar_row_text(std::nullopt, true).first,
            theme::to_hsla(active.palette.sidebar_selected_text));

  // The close button's hover shows danger at 0.9 whatever the palette's alpha.
  ui::TestApp t;
  // The button fills the top left 40 x 40 px over opaque white, which makes the blended colour
  // under the pointer predictable.
  struct Root {
    ui::AnyElement render(ui::Window&, ui::Context<Root>&) {
      return ui::div()
          .size_full()
          .bg(ui::white())
          .child(style::hover_close_button(ui::div().id("close").w(ui::px(40)).h(ui::px(40))));
    }
  };
  auto root = t.app().new_entity<Root>([](ui::Context<Root>&) { return Root{}; });
  auto w = t.open_window({100, 100}, [root](ui::Window&, ui::App&) { return ui::AnyView(root); });
  w.simulate_mouse_move({20, 20});
  const ui::Rgba px = w.window().frame().pixel(20, 20);
  // Red is 0.9 * 204 + 0.1 * 255 = 209.1 and green 25.5. With the palette's own alpha of 0.3 green
  // would be about 178, far outside the tolerance.
  EXPECT_NEAR(px.r * 255, 0.9 * 0xcc + 0.1 * 255, 2);
  EXPECT_NEAR(px.g * 255, 0.1 * 255, 2);
  // The active theme outlives the test, so the default goes back for whatever runs next in this
  // process.
  theme::set_active(theme::default_active_theme());
}

TEST(ThemeColors, ReadersSeeWholeThemesWhileTheyAreReplaced) {
  ActiveTheme a = theme::default_active_theme();
  ActiveTheme b = a;
  b.theme.name = "Other";
  b.palette.background = RgbColor::hex(0x010101);
  b.palette.text = RgbColor::hex(0xfefefe);
  const ui::Hsla a_bg = theme::to_hsla(a.palette.background),
                 b_bg = theme::to_hsla(b.palette.background);
  theme::set_active(a);
  // Read after the first set_active, so that only the writes of the loop count towards the final
  // total.
  const auto start = theme::change_count();
  constexpr int kWrites = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      while (!done) {
        const ActiveTheme t = theme::current();
        const bool is_b = t.theme.name == "Other";
        // Name and background differ between the two themes, so one from each in a single copy
        // means a mixed read.
        if (is_b != (t.palette.background == b.palette.background)) ++torn;
        // This is a separate read and a write may fall between it and the copy above, so either
        // theme's background is right.
        const ui::Hsla bg = theme::background();
        if (!(bg == a_bg || bg == b_bg)) ++torn;
        const uint64_t n = theme::change_count();
        if (n < last) ++torn;
        last = n;
      }
    });
  }
  // Even steps set b and odd ones a. The last step is 1999, which leaves a active for the checks
  // at the end.
  for (int i = 0; i < kWrites; ++i) theme::set_active(i % 2 ? a : b);
  done = true;
  // Joining first makes the total in torn final before it is read.
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(theme::change_count(), start + kWrites);
  EXPECT_EQ(theme::current(), a);
  EXPECT_EQ(theme::background(), a_bg);
}

}  // namespace
}  // namespace korvik
