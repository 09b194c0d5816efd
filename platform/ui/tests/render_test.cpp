// A small view rendered by the cairo renderer into a PNG, checked by pixel probes,
// the damage that a one-box change causes, and frames paced to the display's refresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "platform/ui/pixel_blend.h"
#include "platform/ui/renderer.h"
#include "platform/ui/test_app.h"

namespace korvik::ui {
namespace {

struct Card {
  Hsla swatch = rgb(0x00aa00);
  AnyElement render(Window&, Context<Card>&) {
    return div()
        .size_full()
        .bg(rgb(0xffffff))
        .flex_col()
        .p(px(10))
        .gap(px(10))
        .font_family("DejaVu Sans")
        .text_color(rgb(0x000000))
        .text_size(24)
        .child(div()
                   .id("box")
                   .w(px(100))
                   .h(px(60))
                   .bg(rgb(0xff0000))
                   .border(4)
                   .border_color(rgb(0x0000ff))
                   .rounded(px(16)))
        .child(div().id("label").child("Korvik"))
        .child(
            div()
                .flex_row()
                .gap(px(10))
                .child(svg().path("add_plus.svg").size(px(32)).text_color(rgb(0x008800)))
                .child(div().id("swatch").size(px(20)).bg(swatch))
                .child(div().id("logo").child(
                    svg().path("logo.svg").own_colors().size(px(32)).text_color(rgb(0x008800)))));
  }
};

Rgba probe(const TestWindow& w, float x, float y, float scale = 1) {
  return w.window().frame().pixel(static_cast<int>(x * scale), static_cast<int>(y * scale));
}
bool close(Rgba c, uint32_t hex, float tol = 0.08f) {
  const float r = ((hex >> 16) & 0xff) / 255.f, g = ((hex >> 8) & 0xff) / 255.f,
              b = (hex & 0xff) / 255.f;
  return std::abs(c.r - r) < tol && std::abs(c.g - g) < tol && std::abs(c.b - b) < tol;
}

TEST(Render, SmallViewToPngWithPixelProbes) {
  TestApp t(TestApp::Text::System);
  set_asset_source(t.app(),
                   directory_asset_source(std::string(KORVIK_SOURCE_DIR) + "/assets/icons"));
  auto card = t.app().new_entity<Card>([](Context<Card>&) { return Card{}; });
  auto w = t.open_window({240, 200}, [&](Window&, App&) { return AnyView(card); });
  for (float scale : {1.f, 2.f}) {
    SCOPED_TRACE(scale);
    w.simulate_resize({240, 200}, scale);
    EXPECT_EQ(w.window().frame().width(), static_cast<int>(240 * scale));
    EXPECT_TRUE(close(probe(w, 60, 40, scale), 0xff0000));    // fill
    EXPECT_TRUE(close(probe(w, 60, 12, scale), 0x0000ff));    // top border
    EXPECT_TRUE(close(probe(w, 11, 11, scale), 0xffffff));    // cut off by the rounded corner
    EXPECT_TRUE(close(probe(w, 200, 100, scale), 0xffffff));  // background

    // The label: some dark ink inside its bounds, none above it.
    auto label = *w.bounds_of("label");
    int ink = 0;
    for (float y = label.top(); y < label.bottom(); y += 1)
      for (float x = label.left(); x < label.left() + 90; x += 1)
        ink += probe(w, x, y, scale).r < 0.3f;
    EXPECT_GT(ink, 40);
    // The icon, tinted with the text colour set on it.
    auto sw = *w.bounds_of("swatch");
    int green = 0;
    for (float y = sw.top(); y < sw.top() + 32; y += 1)
      for (float x = 10; x < 42; x += 1) {
        Rgba c = probe(w, x, y, scale);
        green += c.g > 0.3f && c.r < 0.2f && c.b < 0.2f;
      }
    EXPECT_GT(green, 10);
    // The logo in its own colours: blue, none of the text colour.
    auto logo = *w.bounds_of("logo");
    int blue = 0, tinted = 0;
    for (float y = logo.top(); y < logo.top() + 32; y += 1)
      for (float x = logo.left(); x < logo.left() + 32; x += 1) {
        Rgba c = probe(w, x, y, scale);
        blue += c.b > 0.45f && c.r < 0.45f && c.b > c.g;
        tinted += c.g > 0.3f && c.r < 0.2f && c.b < 0.2f;
      }
    EXPECT_GT(blue, 32 * 32 / 3);
    EXPECT_EQ(tinted, 0);
  }
  const auto path = std::filesystem::path(testing::TempDir()) / "korvik-ui-card.png";
  ASSERT_TRUE(w.save_png(path.string()).has_value());
  EXPECT_GT(std::filesystem::file_size(path), 500u);
}

TEST(Render, OnlyTheChangedRegionIsRedrawn) {
  TestApp t(TestApp::Text::System);
  auto card = t.app().new_entity<Card>([](Context<Card>&) { return Card{}; });
  auto w = t.open_window({240, 200}, [&](Window&, App&) { return AnyView(card); });
  const int frames = w.platform_window().presented();
  EXPECT_FALSE(w.window().draw());  // nothing changed, nothing drawn
  EXPECT_EQ(w.platform_window().presented(), frames);

  card.update(t.app(), [](Card& c, Context<Card>& cx) {
    c.swatch = rgb(0xff00ff);
    cx.notify();
  });
  t.run_until_idle();
  auto sw = *w.bounds_of("swatch");
  ASSERT_EQ(w.window().last_damage().size(), 1u);
  const Bounds d = w.window().last_damage()[0];
  EXPECT_LE(d.size.width * d.size.height, (sw.size.width + 2) * (sw.size.height + 2));
  EXPECT_TRUE(close(probe(w, sw.center().x, sw.center().y), 0xff00ff));
  EXPECT_TRUE(close(probe(w, 60, 40), 0xff0000));  // the rest is still there
}

// A window whose whole colour changes with every step, so each frame shows something new.
struct Swatch {
  int step = 0;
  Duration cost{0};              // of the virtual clock, for each render
  bool held_when_early = false;  // costs nothing in a frame drawn early for another part
  uint32_t grey() const { return static_cast<uint32_t>(step % 200 + 20); }
  AnyElement render(Window& window, Context<Swatch>& cx) {
    auto& clock = static_cast<TestPlatform&>(cx.app().platform());
    if (!(held_when_early && window.drawing_early())) clock.set_now(clock.now() + cost);
    return div().size_full().bg(rgb(grey() * 0x010101));
  }
};

struct PacedWindow {
  TestApp t;
  Entity<Swatch> swatch = t.app().new_entity<Swatch>([](Context<Swatch>&) { return Swatch{}; });
  TestWindow w = t.open_window({32, 32}, [this](Window&, App&) { return AnyView(swatch); });
  const Duration interval = w.platform_window().refresh_interval();
  Duration last_frame_start{};

  void change() {
    swatch.update(t.app(), [](Swatch& s, Context<Swatch>& cx) {
      ++s.step;
      cx.notify();
    });
  }
  // One turn of the loop at `at`, the way the desktop loop runs it.
  void turn_at(Duration at) {
    t.platform().set_now(at);
    const int before = shown();
    t.app().tick();
    if (shown() > before) last_frame_start = at;
  }
  int shown() const { return w.platform_window().presented(); }
  bool shows_latest() {
    const Rgba c = w.window().frame().pixel(16, 16);
    const uint32_t want = swatch.read(t.app()).grey();
    return std::abs(c.r * 255 - static_cast<float>(want)) < 1.5f;
  }
};

// A part of the window that changes now and then, beside a flooding one.
struct Mark {
  int flips = 0;
  AnyElement render(Window&, Context<Mark>&) {
    return div().size_full().bg(rgb(flips % 2 ? 0x00ff00 : 0x0000ff));
  }
};

// A flooding part on the left half, another on the right.
template <typename Left = Swatch, typename Right = Mark>
struct Pair {
  Entity<Left> left;
  Entity<Right> right;
  AnyElement render(Window&, Context<Pair>&) {
    return div()
        .size_full()
        .flex_row()
        .child(div().w(px(16)).h_full().child(left))
        .child(div().w(px(16)).h_full().child(right));
  }
};

// A pane whose cells, like a terminal's, are read when its element prepaints and paints:
// its output leaves its elements as they were. An odd first cell asks for one more
// hitbox: output that registers other than the last frame did.
struct Cells {
  std::vector<uint32_t> colors = std::vector<uint32_t>(12, 0x202020);
  AnyElement render(Window&, Context<Cells>& cx) {
    auto cells = cx.weak_entity();
    auto hitbox = std::make_shared<size_t>(0);
    return canvas(
               [hitbox, cells](Bounds b, Window& w, App& app) {
                 *hitbox = w.insert_hitbox(b, false);
                 auto e = cells.upgrade();
                 if (e && e->read(app).colors[0] % 2) w.insert_hitbox(b.inset(2), false);
               },
               [cells, hitbox](Bounds b, Window& w, App& app) {
                 auto e = cells.upgrade();
                 if (!e) return;
                 const auto& c = e->read(app).colors;
                 const float h = b.size.height / static_cast<float>(c.size());
                 for (size_t i = 0; i < c.size(); ++i)
                   if (c[i] >= 0x202020)  // dark cells paint nothing: rows of other lengths
                     w.paint_quad({{{b.origin.x, b.origin.y + h * static_cast<float>(i)},
                                    {b.size.width * (w.is_hovered(*hitbox) ? 0.5f : 1.f), h}},
                                   rgb(c[i]),
                                   {},
                                   {},
                                   {}});
               })
        .size_full();
  }
};

// Chrome around the pane: a list that changes with notify, hover styles, a label.
struct Chrome {
  Entity<Cells> pane, pane2;
  int items = 3;
  int selected = 0;
  std::map<uint64_t, int> renders;                   // by window
  std::shared_ptr<std::map<uint64_t, int>> paints =  // the label's, by window
      std::make_shared<std::map<uint64_t, int>>();
  AnyElement render(Window& w, Context<Chrome>&) {
    ++renders[w.id()];
    Div list = div();
    list.id("list").w(px(60)).h_full().flex_col().gap(px(2));
    for (int i = 0; i < items; ++i)
      list.child(div()
                     .id(ElementId("item", i))
                     .h(px(12))
                     .bg(rgb(i == selected ? 0x3355ff : 0xdddddd))
                     .hover([](StyleRefinement& r) { r.bg(rgb(0xff8800)); })
                     .focusable()
                     .focus([](StyleRefinement& r) { r.bg(rgb(0x00aa00)); })
                     .on_click([](const ClickEvent&, Window&, App&) {}));
    return div()
        .size_full()
        .flex_row()
        .bg(rgb(0xffffff))
        .font_family("DejaVu Sans")
        .text_size(10)
        .child(std::move(list))
        .child(
            div()
                .flex_col()
                .flex_grow()
                .child(div().id("label").child("title").child(
                    canvas([](Bounds, Window&, App&) {},
                           [paints = paints](Bounds, Window& win, App&) { ++(*paints)[win.id()]; })
                        .size(px(4))))
                .child(div().id("pane").flex_grow().child(AnyView(pane)))
                .child(div().id("pane2").h(px(24)).child(AnyView(pane2))));
  }
};

bool same_frame(const Window& a, const Window& b) {
  const auto &pa = a.scene().primitives(), &pb = b.scene().primitives();
  if (pa.size() != pb.size()) return false;
  for (size_t i = 0; i < pa.size(); ++i)
    if (!same_primitive(pa[i], pb[i])) return false;
  const Image &fa = a.frame(), &fb = b.frame();
  if (fa.width() != fb.width() || fa.height() != fb.height()) return false;
  for (int y = 0; y < fa.height(); ++y)
    if (std::memcmp(fa.data() + static_cast<ptrdiff_t>(y) * fa.stride(),
                    fb.data() + static_cast<ptrdiff_t>(y) * fb.stride(),
                    static_cast<size_t>(fa.width()) * 4) != 0)
      return false;
  return true;
}

TEST(KeptFrames, AFramePaintedFromTheKeptTreeEqualsOneFromScratch) {
  // Window a sees output as output and paints its last tree again, or only the pane whose
  // output it was; window b is made to build every frame afresh. Through random output
  // (some of it registering more or fewer hitboxes, some the chrome's own), list changes,
  // hovers, clicks, tabs and resizes both show the same primitives and pixels, and a
  // renders the chrome only when something other than output changed, and paints it
  // again for the pane's output only where the pane registers other than before.
  TestApp t;
  auto pane = t.app().new_entity<Cells>([](Context<Cells>&) { return Cells{}; });
  auto pane2 = t.app().new_entity<Cells>([](Context<Cells>&) { return Cells{}; });
  auto chrome = t.app().new_entity<Chrome>([&](Context<Chrome>&) {
    return Chrome{pane, pane2, 3, 0, {}};
  });
  TestWindow a = t.open_window({200, 120}, [&](Window&, App&) { return AnyView(chrome); });
  TestWindow b = t.open_window({200, 120}, [&](Window&, App&) { return AnyView(chrome); });
  t.run_until_idle();
  auto renders = [&](const TestWindow& w) {
    return chrome.read(t.app()).renders.at(w.window().id());
  };
  auto paints = [&](const TestWindow& w) {
    return (*chrome.read(t.app()).paints)[w.window().id()];
  };
  std::mt19937 rng(11);
  int kept = 0, pane_only = 0, registered_other = 0;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    const int before = renders(a), painted_before = paints(a);
    const int what = static_cast<int>(rng() % 11);
    const bool output = what < 6 || what == 10;
    bool other_hitboxes = false;
    if (what < 6) {
      (rng() % 2 ? pane : pane2).update(t.app(), [&](Cells& c, Context<Cells>& cx) {
        const uint32_t first = c.colors[0];
        c.colors[rng() % c.colors.size()] = 0x010101u * (rng() % 256);
        other_hitboxes = first % 2 != c.colors[0] % 2;
        cx.notify_output(OutputKind::Flood);
      });
    } else if (what == 10) {
      chrome.update(t.app(),
                    [](Chrome&, Context<Chrome>& cx) { cx.notify_output(OutputKind::Flood); });
    } else if (what == 6) {
      chrome.update(t.app(), [&](Chrome& c, Context<Chrome>& cx) {
        c.items = 1 + static_cast<int>(rng() % 6);
        c.selected = static_cast<int>(rng() % 6);
        cx.notify();
      });
    } else if (what == 7 || what == 8) {
      const Point at{static_cast<float>(rng() % 200), static_cast<float>(rng() % 120)};
      const bool tab = what == 8 && rng() % 2;
      for (TestWindow* w : {&a, &b}) {
        // Tab moves the focus through handles the window keeps for the items.
        if (tab)
          w->simulate_keystroke("tab");
        else if (what == 8)
          w->simulate_click(at);
        else
          w->simulate_mouse_move(at);
      }
    } else {
      const Size size{static_cast<float>(150 + rng() % 100), static_cast<float>(100 + rng() % 60)};
      for (TestWindow* w : {&a, &b}) w->simulate_resize(size);
    }
    b.window().refresh();
    t.run_until_idle();
    ASSERT_TRUE(same_frame(a.window(), b.window()));
    if (output) {
      EXPECT_EQ(renders(a), before) << "output alone renders nothing";
      ++kept;
    }
    if (what < 6 && !other_hitboxes) {
      EXPECT_EQ(paints(a), painted_before) << "the pane's output paints the pane alone";
      ++pane_only;
    }
    if (what < 6 && other_hitboxes) {
      EXPECT_EQ(paints(a), painted_before + 1) << "registered otherwise: the whole tree paints";
      ++registered_other;
    }
    if (what == 10) EXPECT_EQ(paints(a), painted_before + 1);
  }
  EXPECT_GT(kept, 150);
  EXPECT_GT(pane_only, 100);
  EXPECT_GT(registered_other, 5);
  EXPECT_GT(renders(b), 400);
}

TEST(FramePacing, AFloodWithinOneRefreshDrawsOnceAndTheDueFrameShowsTheLatest) {
  PacedWindow p;
  // After a quiet spell the first change draws in the same turn.
  Duration at = p.t.platform().now() + 10 * p.interval;
  const int before = p.shown();
  p.change();
  p.turn_at(at);
  EXPECT_EQ(p.shown(), before + 1);
  const Duration first = at;
  for (int i = 0; i < 40; ++i) {
    at += p.interval / 50;
    p.change();
    p.turn_at(at);
  }
  EXPECT_EQ(p.shown(), before + 1) << "changes inside one refresh wait for the next";
  ASSERT_TRUE(p.t.app().next_frame_deadline());
  EXPECT_EQ(*p.t.app().next_frame_deadline(), first + p.interval);
  p.turn_at(first + p.interval);
  EXPECT_EQ(p.shown(), before + 2);
  EXPECT_TRUE(p.shows_latest());
  EXPECT_FALSE(p.t.app().next_frame_deadline());

  // Headless tests do not move the clock: a held-back frame is drawn once all is idle.
  p.change();
  p.t.app().tick();
  EXPECT_EQ(p.shown(), before + 2);
  p.t.run_until_idle();
  EXPECT_EQ(p.shown(), before + 3);
  EXPECT_TRUE(p.shows_latest());
}

TEST(FramePacing, ASteadyFloodShowsOneFramePerRefresh) {
  // A change every 0.3 ms for one second, as a flood of output makes them.
  PacedWindow p;
  Duration at = p.t.platform().now() + 10 * p.interval;
  const Duration end = at + std::chrono::seconds(1);
  const int before = p.shown();
  for (; at < end; at += std::chrono::microseconds(300)) {
    p.change();
    p.turn_at(at);
  }
  const int frames = p.shown() - before;
  const int refreshes = static_cast<int>(std::chrono::seconds(1) / p.interval);
  EXPECT_GE(frames, refreshes - 1) << "a due frame is never put off";
  EXPECT_LE(frames, refreshes + 1) << "at most one frame per refresh";
}

TEST(FramePacing, AFrameThatChangedNothingDoesNotHoldBackTheNext) {
  // A key redraws the window without a visible change; the shell's echo a millisecond
  // later must not wait for the next refresh.
  PacedWindow p;
  Duration at = p.t.platform().now() + 10 * p.interval;
  const int before = p.shown();
  p.w.window().refresh();
  p.turn_at(at);
  EXPECT_EQ(p.shown(), before);
  p.change();
  p.turn_at(at + std::chrono::milliseconds(1));
  EXPECT_EQ(p.shown(), before + 1);
  EXPECT_TRUE(p.shows_latest());
}

TEST(FramePacing, AFrameSlowerThanHalfARefreshIsFollowedByAsLongWithoutDrawing) {
  // Output keeps being handled while frames are dear: drawing takes at most half the time.
  PacedWindow p;
  const Duration at = p.t.platform().now() + 10 * p.interval;
  const int before = p.shown();
  p.swatch.update(p.t.app(), [&](Swatch& s, Context<Swatch>&) { s.cost = 2 * p.interval; });
  p.change();
  p.turn_at(at);
  EXPECT_EQ(p.shown(), before + 1);
  p.swatch.update(p.t.app(), [](Swatch& s, Context<Swatch>&) { s.cost = {}; });
  p.change();
  p.turn_at(at + 2 * p.interval);
  EXPECT_EQ(p.shown(), before + 1);
  EXPECT_EQ(p.t.app().next_frame_deadline(), at + 4 * p.interval);
  p.turn_at(at + 4 * p.interval);
  EXPECT_EQ(p.shown(), before + 2);
}

TEST(FramePacing, ALongFloodOfDearFramesDrawsATenthOfTheTime) {
  // A cat of a big file: frames as dear as a refresh, a change every 0.3 ms for two
  // seconds. After a fifth of a second of frames back to back drawing takes a tenth of the time.
  PacedWindow p;
  p.swatch.update(p.t.app(), [&](Swatch& s, Context<Swatch>&) { s.cost = p.interval; });
  Duration at = p.t.platform().now() + 10 * p.interval;
  const Duration end = at + std::chrono::seconds(2);
  int last_second = 0;
  for (; at < end; at += std::chrono::microseconds(300)) {
    const int before = p.shown();
    p.change();
    p.turn_at(at);
    if (p.shown() > before && at >= end - std::chrono::seconds(1)) ++last_second;
  }
  EXPECT_GE(last_second, 4) << "a flood still shows its progress";
  EXPECT_LE(last_second * p.interval, std::chrono::milliseconds(100) + p.interval);

  // After the flood, the first change of a quiet spell draws at once.
  const int before = p.shown();
  p.change();
  p.turn_at(end + std::chrono::seconds(2));
  EXPECT_EQ(p.shown(), before + 1);
}

// A terminal's flood as its window sees it: output only, read when the pane paints, each
// frame as dear as `cost` of the virtual clock, and, like a terminal, its last state shown
// again in a frame drawn early for another pane.
struct HeldFlood {
  int step = 0;
  Duration cost{0};
  std::shared_ptr<int> shown = std::make_shared<int>(0);
  AnyElement render(Window&, Context<HeldFlood>& cx) {
    auto self = cx.weak_entity();
    auto shown_step = shown;
    return canvas(
               [self, shown_step](Bounds, Window& w, App& app) {
                 auto e = self.upgrade();
                 if (!e) return;
                 auto& clock = static_cast<TestPlatform&>(app.platform());
                 clock.set_now(clock.now() + e->read(app).cost);
                 if (!w.drawing_early()) *shown_step = e->read(app).step;
               },
               [shown_step](Bounds b, Window& w, App&) {
                 const auto grey = static_cast<uint32_t>(*shown_step % 200 + 20);
                 w.paint_quad({b, rgb(grey * 0x010101), {}, {}, {}});
               })
        .size_full();
  }
};

TEST(FramePacing, AFloodDrawsATwentiethOfTheTimeWhileKeysCome) {
  // Keys typed beside a cat: a key that comes while the flood's frame is drawn waits for
  // it, so while keys come those frames take half their usual share of the loop; a second
  // without keys gives it back.
  TestApp t;
  auto pane = t.app().new_entity<HeldFlood>([](Context<HeldFlood>&) { return HeldFlood{}; });
  TestWindow w = t.open_window({32, 32}, [&](Window&, App&) { return AnyView(pane); });
  const Duration interval = w.platform_window().refresh_interval();
  pane.update(t.app(), [&](HeldFlood& f, Context<HeldFlood>&) { f.cost = interval; });
  Duration at = t.platform().now() + 10 * interval;
  const Duration typing_to = at + std::chrono::seconds(3);
  const Duration end = at + std::chrono::seconds(5);
  Duration next_key = at + std::chrono::seconds(1);
  int typing_frames = 0, after_frames = 0;
  for (; at < end; at += std::chrono::microseconds(300)) {
    t.platform().set_now(at);
    if (at >= next_key && at < typing_to) {
      // Straight to the window, as the loop hands it on: no frames drawn on the way.
      w.platform_window().callbacks().input(KeyDownEvent{parse_keystroke("a"), false});
      next_key += std::chrono::milliseconds(150);
    }
    pane.update(t.app(), [](HeldFlood& f, Context<HeldFlood>& cx) {
      ++f.step;
      cx.notify_output(OutputKind::Flood);
    });
    const int before = w.platform_window().presented();
    t.app().tick();
    if (w.platform_window().presented() == before) continue;
    if (at >= typing_to - std::chrono::seconds(1) && at < typing_to) ++typing_frames;
    if (at >= end - std::chrono::seconds(1)) ++after_frames;
  }
  EXPECT_GE(typing_frames, 2) << "a flood still shows its progress while keys come";
  EXPECT_LE(typing_frames * interval, std::chrono::milliseconds(50) + interval);
  EXPECT_GE(after_frames * interval, std::chrono::milliseconds(100) - interval)
      << "a second after the last key the flood draws a tenth of the time again";
}

TEST(FramePacing, ADearFrameInAFloodHoldsTheScreenAQuarterSecondAtMost) {
  // Frames of five refreshes each: ten times that would freeze the screen for most of a
  // second between frames.
  PacedWindow p;
  const Duration cost = 5 * p.interval;
  p.swatch.update(p.t.app(), [&](Swatch& s, Context<Swatch>&) { s.cost = cost; });
  Duration at = p.t.platform().now() + 10 * p.interval;
  const Duration end = at + std::chrono::seconds(3);
  const Duration step = std::chrono::microseconds(300);
  std::optional<Duration> previous;
  Duration longest{};
  for (; at < end; at += step) {
    const int before = p.shown();
    p.change();
    p.turn_at(at);
    if (p.shown() == before) continue;
    if (previous) longest = std::max(longest, p.last_frame_start - *previous);
    previous = p.last_frame_start;
  }
  EXPECT_GT(longest, 2 * cost + p.interval) << "the flood still draws less than half the time";
  EXPECT_LE(longest, std::chrono::milliseconds(250) + step);
}

TEST(FramePacing, AFloodThatStopsShowsItsLastStateWithinARefresh) {
  // The end of a cat: the flood's long gap must not hold back the last screen, but half
  // the loop may still draw, so a dear frame keeps its own gap.
  struct Case {
    int cost_in_refreshes;
    Duration after_a_frame;  // how long the flood goes on after its last frame
  };
  using namespace std::chrono_literals;
  for (const Case c : {Case{1, 100ms}, Case{3, 1ms}}) {
    SCOPED_TRACE(c.cost_in_refreshes);
    PacedWindow p;
    const Duration cost = c.cost_in_refreshes * p.interval;
    p.swatch.update(p.t.app(), [&](Swatch& s, Context<Swatch>&) { s.cost = cost; });
    const Duration step = std::chrono::microseconds(300);
    Duration at = p.t.platform().now() + 10 * p.interval;
    Duration last_change{};
    auto flood_until = [&](auto&& done) {
      for (; !done(); at += step) {
        p.t.platform().set_now(at);
        p.change();
        p.turn_at(at);
        last_change = at;
      }
    };
    const Duration end = at + std::chrono::seconds(1);
    flood_until([&] { return at >= end; });
    const int frames = p.shown();
    flood_until([&] { return p.shown() > frames; });
    const Duration tail = at + c.after_a_frame;
    flood_until([&] { return at >= tail; });
    ASSERT_FALSE(p.shows_latest()) << "the flood's last change waits";

    const Duration due = std::max(last_change + p.interval, p.last_frame_start + 2 * cost);
    const Duration tick = std::chrono::milliseconds(1);
    for (; !p.shows_latest() && at <= due + 2 * p.interval; at += tick) p.turn_at(at);
    ASSERT_TRUE(p.shows_latest());
    EXPECT_GE(p.last_frame_start, due);
    EXPECT_LE(p.last_frame_start, due + tick);
  }
}

// A window whose left half floods with frames as dear as a refresh (held in frames drawn
// early) beside a mark, as a pane typed into beside one running cat.
struct FloodBeside {
  TestApp t;
  Entity<Swatch> swatch = t.app().new_entity<Swatch>([](Context<Swatch>&) { return Swatch{}; });
  Entity<Mark> mark = t.app().new_entity<Mark>([](Context<Mark>&) { return Mark{}; });
  TestWindow w = t.open_window({32, 32}, [this](Window&, App&) {
    return AnyView(t.app().new_entity<Pair<>>([&](Context<Pair<>>&) {
      return Pair<>{swatch, mark};
    }));
  });
  Duration interval = w.platform_window().refresh_interval();
  Duration step = std::chrono::microseconds(300);
  Duration at = t.platform().now() + 10 * interval;
  FloodBeside() {
    swatch.update(t.app(), [&](Swatch& s, Context<Swatch>&) {
      s.cost = interval;
      s.held_when_early = true;
    });
  }
  void flood_turn() {
    swatch.update(t.app(), [](Swatch& s, Context<Swatch>& cx) {
      ++s.step;
      cx.notify();
    });
    t.platform().set_now(at);
    t.app().tick();
    at += step;
  }
};

// A prompt beside a flood, whose output is a prompt change.
struct PromptCell {
  int flips = 0;
  AnyElement render(Window&, Context<PromptCell>& cx) {
    auto self = cx.weak_entity();
    return canvas(
               [](Bounds, Window&, App&) {},
               [self](Bounds b, Window& w, App& app) {
                 auto e = self.upgrade();
                 if (!e) return;
                 w.paint_quad({b, rgb(e->read(app).flips % 2 ? 0x00ff00 : 0x0000ff), {}, {}, {}});
               })
        .size_full();
  }
};

// A terminal's flood on the left, frames as dear as a refresh, beside a prompt.
struct FloodAndPrompt {
  TestApp t;
  Entity<HeldFlood> flood =
      t.app().new_entity<HeldFlood>([](Context<HeldFlood>&) { return HeldFlood{}; });
  Entity<PromptCell> prompt =
      t.app().new_entity<PromptCell>([](Context<PromptCell>&) { return PromptCell{}; });
  TestWindow w = t.open_window({32, 32}, [this](Window&, App& app) {
    return AnyView(
        app.new_entity<Pair<HeldFlood, PromptCell>>([&](Context<Pair<HeldFlood, PromptCell>>&) {
          return Pair<HeldFlood, PromptCell>{flood, prompt};
        }));
  });
  Duration interval = w.platform_window().refresh_interval();
  FloodAndPrompt() {
    flood.update(t.app(), [&](HeldFlood& f, Context<HeldFlood>&) { f.cost = interval; });
  }
};

TEST(FramePacing, TheEndOfAFloodShowsWhenAnEchoBesideItCameJustAfter) {
  // The flood's last output, then at once an echo in the other pane: the echo's early frame
  // shows the flood's last state again, and the flood's own frame must still come with
  // its end, as it would without the echo.
  FloodAndPrompt fp;
  auto& [t, flood, prompt, w, interval] = fp;
  Duration at = t.platform().now() + 10 * interval;
  auto turn = [&] {
    t.platform().set_now(at);
    t.app().tick();
    at += std::chrono::microseconds(300);
  };
  const Duration flood_end = at + std::chrono::seconds(1);
  int last = 0;
  while (at < flood_end) {
    flood.update(t.app(), [&](HeldFlood& f, Context<HeldFlood>& cx) {
      last = ++f.step;
      cx.notify_output(OutputKind::Flood);
    });
    turn();
  }
  prompt.update(t.app(), [](PromptCell& p, Context<PromptCell>& cx) {
    ++p.flips;
    cx.notify_output(OutputKind::Trickle);
  });
  const Duration quiet_end = at + std::chrono::seconds(1);
  while (at < quiet_end) turn();
  EXPECT_NEAR(w.window().frame().pixel(8, 16).r * 255, static_cast<float>(last % 200 + 20), 1.5f)
      << "the flood's last state shows";
  EXPECT_GT(w.window().frame().pixel(24, 16).g, 0.5f) << "the echo shows";
}

TEST(FramePacing, WhileKeysComeAFloodsFramesGoRightAfterTheirEchoes) {
  // Keys typed beside a cat, each echoed 2 ms later. A flood's frame, as dear as a
  // refresh, that started between a key and its echo would hold the echo for all of it,
  // and one that starts at any other time holds the keys that come meanwhile: so while
  // keys come the flood's frames follow an echo's own frame shortly, and still come.
  FloodAndPrompt fp;
  auto& [t, flood, prompt, w, interval] = fp;
  const std::shared_ptr<int> shown = flood.read(t.app()).shown;
  Duration at = t.platform().now() + 10 * interval;
  const Duration flood_end = at + std::chrono::seconds(1);
  const Duration typing_end = flood_end + std::chrono::seconds(3);
  Duration next_key = flood_end;
  std::optional<Duration> echo_at;
  Duration echoed_at{};
  int flood_frames = 0;
  for (; at < typing_end; at += std::chrono::microseconds(300)) {
    if (at >= next_key && at < typing_end) {
      w.platform_window().callbacks().input(KeyDownEvent{parse_keystroke("a"), false});
      echo_at = at + std::chrono::milliseconds(2);
      next_key += std::chrono::milliseconds(37);
    }
    if (echo_at && at >= *echo_at) {
      echo_at.reset();
      echoed_at = at;
      prompt.update(t.app(), [](PromptCell& p, Context<PromptCell>& cx) {
        ++p.flips;
        cx.notify_output(OutputKind::Trickle);
      });
    }
    flood.update(t.app(), [](HeldFlood& f, Context<HeldFlood>& cx) {
      ++f.step;
      cx.notify_output(OutputKind::Flood);
    });
    const int before = *shown;
    t.platform().set_now(at);
    t.app().tick();
    if (at < flood_end || *shown == before) continue;
    ++flood_frames;
    ASSERT_FALSE(echo_at) << "a flood's frame between a key and its echo, " << flood_frames;
    ASSERT_LE(at - echoed_at, std::chrono::milliseconds(3))
        << "long after the echo, " << flood_frames;
  }
  EXPECT_GE(flood_frames, 6) << "a flood still shows its progress while keys come";
}

TEST(FramePacing, APromptChangeBesideAFloodShowsWithinARefresh) {
  // A key's echo in one pane while the other floods with frames as dear as a refresh
  // (and is held in frames drawn early): the echo gets a frame of its own a refresh
  // after the last one at the latest, and the flood keeps its tenth of the loop and its
  // own frames.
  FloodBeside f;
  auto& [t, swatch, mark, w, interval, step, at] = f;
  auto flood_turn = [&] { f.flood_turn(); };
  auto mark_shown = [&](int flips) {
    const Rgba c = w.window().frame().pixel(24, 16);
    return (c.g > 0.5f) == (flips % 2 == 1);
  };
  const Duration flood_end = at + std::chrono::seconds(1);
  while (at < flood_end) flood_turn();

  const int before = w.platform_window().presented();
  const Duration end = at + std::chrono::seconds(1);
  int flips = 0;
  Duration slowest{};
  while (at < end) {
    const Duration flipped = at;
    mark.update(t.app(), [&](Mark& m, Context<Mark>& cx) {
      flips = ++m.flips;
      cx.notify_prompt();
    });
    while (!mark_shown(flips) && at < flipped + 10 * interval) flood_turn();
    ASSERT_TRUE(mark_shown(flips)) << "flip " << flips;
    slowest = std::max(slowest, at - flipped);
    EXPECT_TRUE(w.window().is_dirty()) << "the flood's frame is still to come";
    while (at < flipped + std::chrono::milliseconds(50)) flood_turn();
  }
  EXPECT_LE(slowest, interval + 2 * step);
  // Twenty frames for the flips; the flood's own frames at a tenth of the loop besides.
  const int frames = w.platform_window().presented() - before;
  EXPECT_LE(frames, flips + static_cast<int>(std::chrono::milliseconds(100) / interval) + 2);
  EXPECT_GE(frames, flips + 2);
}

TEST(FramePacing, AnEchoPostedDuringAFloodsFeedShowsBeforeTheFeedGoesOn) {
  // The flood's feed gives the loop a turn on a timer; an echo posted meanwhile is drawn
  // before that timer runs, and long work sees that something waits while it does.
  FloodBeside f;
  auto& [t, swatch, mark, w, interval, step, at] = f;
  auto flood_turn = [&] { f.flood_turn(); };
  const Duration flood_end = at + std::chrono::seconds(1);
  while (at < flood_end) flood_turn();
  swatch.update(t.app(), [](Swatch& s, Context<Swatch>& cx) {
    ++s.step;
    cx.notify();
  });
  EXPECT_FALSE(t.app().work_waiting()) << "the flood's own change waits for its pacing";

  auto shown = [&] { return w.window().frame().pixel(24, 16).g > 0.5f; };
  ASSERT_FALSE(shown());
  std::optional<bool> shown_when_fed;
  auto feed = t.app().set_timeout(Duration(0), [&](App&) { shown_when_fed = shown(); });
  t.app().post([&](App& app) {
    mark.update(app, [](Mark& m, Context<Mark>& cx) {
      ++m.flips;
      cx.notify_prompt();
    });
  });
  EXPECT_TRUE(t.app().work_waiting()) << "a posted task waits";
  // Past the flood's last frame and the loop's share after it: the echo's frame is due.
  at += 2 * interval;
  t.platform().set_now(at);
  t.app().tick();
  ASSERT_TRUE(shown_when_fed.has_value());
  EXPECT_TRUE(*shown_when_fed) << "the echo's frame came before the feed went on";
  EXPECT_TRUE(shown());

  // A prompt change whose frame is due is work that waits, until that frame is drawn.
  mark.update(t.app(), [](Mark& m, Context<Mark>& cx) {
    ++m.flips;
    cx.notify_prompt();
  });
  at += 3 * interval;
  t.platform().set_now(at);
  EXPECT_TRUE(t.app().work_waiting());
  t.app().tick();
  EXPECT_FALSE(shown());
  EXPECT_FALSE(t.app().work_waiting());
}

TEST(Render, PngImagesDecodeAndDrawScaled) {
  // A 2x1 PNG made by the renderer itself: left half cyan, right half yellow.
  Image src(2, 1);
  src.clear({0, 1, 1, 1});
  src.data()[4] = 0, src.data()[5] = 255, src.data()[6] = 255;  // BGRA of the second pixel: yellow
  const auto path = std::filesystem::path(testing::TempDir()) / "korvik-ui-2x1.png";
  ASSERT_TRUE(src.write_png(path.string()).has_value());
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto decoded = Image::decode_png(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(Image::decode_png(std::vector<uint8_t>{1, 2, 3}).has_value());
  auto image = std::make_shared<const Image>(std::move(*decoded));

  struct Pic {
    std::shared_ptr<const Image> image;
    AnyElement render(Window&, Context<Pic>&) {
      return div().size_full().bg(rgb(0xffffff)).child(img(image).w(px(100)).h(px(40)));
    }
  };
  TestApp t;
  auto pic = t.app().new_entity<Pic>([&](Context<Pic>&) { return Pic{image}; });
  auto w = t.open_window({200, 100}, [&](Window&, App&) { return AnyView(pic); });
  EXPECT_TRUE(close(probe(w, 10, 20), 0x00ffff));
  EXPECT_TRUE(close(probe(w, 90, 20), 0xffff00));
  EXPECT_TRUE(close(probe(w, 150, 20), 0xffffff));
}

// Rows of boxes; the middle row gains boxes, so the display list changes length.
struct Rows {
  int extra = 0;
  AnyElement render(Window&, Context<Rows>&) {
    auto row = [](int n, uint32_t color) {
      std::vector<AnyElement> boxes;
      for (int i = 0; i < n; ++i) boxes.emplace_back(div().w(px(8)).h(px(8)).bg(rgb(color)));
      Div r = div();
      r.flex_row().gap(px(2)).h(px(10)).children(std::move(boxes));
      return r;
    };
    return div()
        .size_full()
        .bg(rgb(0xffffff))
        .flex_col()
        .gap(px(4))
        .child(row(5, 0x112233))
        .child(row(2 + extra, 0xaa0000))
        .child(row(6, 0x0000aa));
  }
};

// A display list of another length redraws only the part between the common head and
// tail, and the frame equals one drawn whole.
TEST(Render, AListOfAnotherLengthRedrawsOnlyWhatChanged) {
  TestApp t(TestApp::Text::Fixed);
  auto rows = t.app().new_entity<Rows>([](Context<Rows>&) { return Rows{}; });
  auto w = t.open_window({120, 60}, [&](Window&, App&) { return AnyView(rows); });
  for (int extra : {3, 1, 4}) {
    rows.update(t.app(), [&](Rows& r, Context<Rows>& cx) {
      r.extra = extra;
      cx.notify();
    });
    t.run_until_idle();
    ASSERT_FALSE(w.window().last_damage().empty());
    for (const Bounds& d : w.window().last_damage()) {  // the middle row lies in 14..24
      EXPECT_GE(d.top(), 12.f) << "extra " << extra;
      EXPECT_LE(d.bottom(), 26.f) << "extra " << extra;
    }
    auto whole = t.app().new_entity<Rows>([&](Context<Rows>&) { return Rows{extra}; });
    auto fresh = t.open_window({120, 60}, [&](Window&, App&) { return AnyView(whole); });
    const Image &a = w.window().frame(), &b = fresh.window().frame();
    ASSERT_EQ(a.height(), b.height());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), static_cast<size_t>(a.stride() * a.height())), 0)
        << "extra " << extra;
  }
}

// Random bytes and premultiplied pixels (channels never above their alpha).
struct RandomPixels {
  explicit RandomPixels(unsigned seed) : rng(seed) {}
  uint32_t byte() { return static_cast<uint32_t>(rng() & 0xff); }
  uint32_t premultiplied(uint32_t a) {
    auto ch = [&] { return a == 0 ? 0u : byte() % (a + 1); };
    return (a << 24) | (ch() << 16) | (ch() << 8) | ch();
  }
  std::mt19937 rng;
};

// The four-at-a-time mask blender against the one-pixel blend, on random premultiplied
// colours, masks heavy in 0 and 255 (the shortcuts), every length and start offset, with
// and without room for a four-pixel tail.
TEST(Render, MaskRowBlendsLikeThePixelBlend) {
  RandomPixels px(11);
  auto& rng = px.rng;
  auto byte = [&] { return px.byte(); };
  auto premultiplied = [&](uint32_t a) { return px.premultiplied(a); };
  for (int round = 0; round < 400; ++round) {
    const int n = round % 37, offset = round % 3;
    const uint32_t src = premultiplied(round % 4 == 0 ? 255 : byte());
    std::vector<uint8_t> mask(static_cast<size_t>(n + offset));
    for (auto& m : mask) {
      const uint32_t pick = rng() % 4;
      m = static_cast<uint8_t>(pick == 0 ? 0 : pick == 1 ? 255 : byte());
    }
    std::vector<uint32_t> dst(mask.size());
    for (auto& d : dst) d = premultiplied(byte());
    std::vector<uint32_t> want = dst;
    for (int i = 0; i < n; ++i)
      want[static_cast<size_t>(offset + i)] = pixel_blend::over(
          dst[static_cast<size_t>(offset + i)], src, mask[static_cast<size_t>(offset + i)]);
    // With room past the end the tail goes through the four-pixel path too; the pixels
    // after it must come back unchanged.
    const int room = round % 2 ? n : n + 3;
    dst.resize(static_cast<size_t>(offset + room));
    want.resize(dst.size());
    for (size_t i = static_cast<size_t>(offset + n); i < dst.size(); ++i)
      dst[i] = want[i] = premultiplied(byte());
    pixel_blend::MaskBlender(src).row(dst.data() + offset, mask.data() + offset, n, room);
    ASSERT_EQ(dst, want) << "round " << round;
  }
}

// Whole masks through each kernel the machine has, against the one-pixel blend: random
// block counts and rows, masks heavy in 0 and 255 and whole blocks of either, opaque and
// translucent colours, rows with pixels between them that must stay as they were.
TEST(Render, WholeMaskBlendsLikeThePixelBlend) {
  RandomPixels px(5);
  auto& rng = px.rng;
  auto byte = [&] { return px.byte(); };
  auto premultiplied = [&](uint32_t a) { return px.premultiplied(a); };
  std::vector<pixel_blend::Kernel> kernels{pixel_blend::Kernel::Scalar, pixel_blend::Kernel::Sse2};
  if (pixel_blend::has_avx2()) kernels.push_back(pixel_blend::Kernel::Avx2);
  for (const auto kernel : kernels) {
    for (int round = 0; round < 300; ++round) {
      const int blocks = 1 + round % 3, rows = 1 + round % 13, pitch = blocks * 8;
      const int stride = pitch + 5;
      const uint32_t src = premultiplied(round % 3 == 0 ? 255 : byte());
      std::vector<uint8_t> cov(static_cast<size_t>(pitch * rows));
      for (size_t i = 0; i < cov.size(); i += 8) {
        const uint32_t block = rng() % 6;  // whole blocks of 0 or 255 take shortcuts
        for (size_t j = i; j < i + 8; ++j) {
          const uint32_t pick = block < 2 ? block : rng() % 4;
          cov[j] = static_cast<uint8_t>(pick == 0 ? 0 : pick == 1 ? 255 : byte());
        }
      }
      std::vector<uint32_t> dst(static_cast<size_t>(stride * rows));
      for (auto& d : dst) d = premultiplied(byte());
      std::vector<uint32_t> want = dst;
      for (int y = 0; y < rows; ++y)
        for (int x = 0; x < pitch; ++x) {
          auto& w = want[static_cast<size_t>(y * stride + x)];
          w = pixel_blend::over(w, src, cov[static_cast<size_t>(y * pitch + x)]);
        }
      pixel_blend::MaskBlender(src).mask(dst.data(), stride, cov.data(), pitch, rows, blocks,
                                         kernel);
      ASSERT_EQ(dst, want) << "kernel " << static_cast<int>(kernel) << " round " << round;
    }
  }
}

// Glyph runs through the renderer against the plain path, each glyph's bitmap blended
// pixel by pixel: random glyphs, sizes, sub-pixel offsets, opaque and translucent
// colours, clips, and glyphs at the frame's edges (no room for whole blocks).
TEST(Render, GlyphRunsDrawLikeThePlainBlend) {
  auto ts = make_system_text_system();
  const FontId font = ts->resolve_font(Font{"DejaVu Sans"});
  auto renderer = make_cairo_renderer(ts);
  std::mt19937 rng(3);
  auto unit = [&] { return static_cast<float>(rng() % 1000) / 1000.f; };
  for (const float scale : {1.f, 1.5f}) {
    Image frame(97, 41), want(97, 41);
    const Hsla clear = rgb(0x203040);
    Scene empty;
    renderer->draw(empty, want, scale, clear, std::nullopt);
    Scene scene;
    for (int run = 0; run < 40; ++run) {
      GlyphRunPrim g;
      g.font = font;
      g.size = 8 + static_cast<float>(rng() % 14);
      g.color = hsla(unit(), unit(), unit(), run % 3 ? 1.f : unit());
      for (int i = 0; i < 6; ++i)
        g.glyphs.push_back({static_cast<uint32_t>(3 + rng() % 90), {unit() * 70, unit() * 30}});
      g.bounds = {{0, 0}, {70, 30}};
      Primitive p{g};
      if (run % 4 == 1) p.clip = Bounds{{unit() * 30, unit() * 10}, {unit() * 40, unit() * 20}};
      scene.push(p);

      // The plain path.
      Rgba c = g.color.to_rgba();
      const uint32_t a = static_cast<uint32_t>(std::clamp(c.a, 0.f, 1.f) * 255 + 0.5f);
      auto ch = [&](float v) {
        return static_cast<uint32_t>(std::clamp(v, 0.f, 1.f) * static_cast<float>(a) + 0.5f);
      };
      const uint32_t src = (a << 24) | (ch(c.r) << 16) | (ch(c.g) << 8) | ch(c.b);
      int cx0 = 0, cy0 = 0, cx1 = want.width(), cy1 = want.height();
      if (p.clip) {
        cx0 = std::max(cx0, static_cast<int>(std::floor(p.clip->left() * scale)));
        cy0 = std::max(cy0, static_cast<int>(std::floor(p.clip->top() * scale)));
        cx1 = std::min(cx1, static_cast<int>(std::ceil(p.clip->right() * scale)));
        cy1 = std::min(cy1, static_cast<int>(std::ceil(p.clip->bottom() * scale)));
      }
      for (const GlyphPrim& gp : g.glyphs) {
        const float gx = gp.origin.x * scale, fx = std::floor(gx);
        const GlyphBitmap* bm =
            ts->rasterize(font, gp.id, g.size * scale, static_cast<int>((gx - fx) * 4) & 3);
        ASSERT_NE(bm, nullptr);
        const int x0 = static_cast<int>(fx) + bm->left,
                  y0 = static_cast<int>(std::lround(gp.origin.y * scale)) + bm->top;
        for (int y = std::max(y0, cy0); y < std::min(y0 + bm->height, cy1); ++y)
          for (int x = std::max(x0, cx0); x < std::min(x0 + bm->width, cx1); ++x) {
            auto* px = reinterpret_cast<uint32_t*>(want.data() + y * want.stride()) + x;
            *px = pixel_blend::over(
                *px, src, bm->pixels[static_cast<size_t>((y - y0) * bm->stride + (x - x0))]);
          }
      }
    }
    renderer->draw(scene, frame, scale, clear, std::nullopt);
    EXPECT_EQ(
        std::memcmp(frame.data(), want.data(), static_cast<size_t>(want.stride() * want.height())),
        0)
        << "scale " << scale;
  }
}

// Drawing starts at a rectangle that fills the region opaque, without clearing: the frame
// equals the one drawn from its two halves (which cover nothing alone, so everything is
// drawn), and rectangles that let anything through (translucent, faded, clipped) do not
// hide what lies under them. Whole frames and a damaged part.
TEST(Render, AnOpaqueRectangleOverTheRegionHidesOnlyWhatItCovers) {
  auto renderer = make_cairo_renderer(make_fixed_text_system());
  struct Case {
    Hsla color;
    float opacity;
    std::optional<Bounds> clip;
  };
  const Case cases[] = {{rgb(0x336699), 1, std::nullopt},
                        {rgb(0x336699).with_alpha(0.98f), 1, std::nullopt},
                        {rgb(0x336699), 0.99f, std::nullopt},
                        {rgb(0x336699), 1, Bounds{{2, 3}, {50, 20}}}};
  for (const auto& damage : {std::optional<std::vector<Bounds>>{},
                             std::optional<std::vector<Bounds>>{{Bounds{{5, 5}, {20, 10}}}}}) {
    for (std::size_t k = 0; k < std::size(cases); ++k) {
      const Case& c = cases[k];
      auto quad = [&](Bounds b, Hsla color, float opacity, std::optional<Bounds> clip) {
        return Primitive{QuadPrim{b, color, {}, {}, {}}, clip, opacity};
      };
      Scene under;
      under.push(quad({{4, 4}, {30, 12}}, rgb(0xaa0000), 1, std::nullopt));
      under.push(quad({{10, 8}, {40, 20}}, rgb(0x00aa00).with_alpha(0.5f), 1, std::nullopt));
      Scene one = under, halves = under;
      one.push(quad({{0, 0}, {64, 32}}, c.color, c.opacity, c.clip));
      halves.push(quad({{0, 0}, {30, 32}}, c.color, c.opacity, c.clip));
      halves.push(quad({{30, 0}, {34, 32}}, c.color, c.opacity, c.clip));
      for (Scene* s : {&one, &halves})
        s->push(quad({{20, 10}, {8, 8}}, rgb(0xffffff).with_alpha(0.4f), 1, std::nullopt));
      Image a(64, 32), b(64, 32);
      for (Image* img : {&a, &b}) img->clear({0.5f, 0.5f, 0.5f, 1});
      renderer->draw(one, a, 1, rgb(0x101010), damage);
      renderer->draw(halves, b, 1, rgb(0x101010), damage);
      EXPECT_EQ(std::memcmp(a.data(), b.data(), static_cast<size_t>(a.stride() * a.height())), 0)
          << "case " << k << (damage ? " damaged" : " whole");
    }
  }
}

}  // namespace
}  // namespace korvik::ui
