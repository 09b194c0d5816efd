// What an opaque rectangle hides: the renderer leaves out the pixels of anything drawn
// before it that it covers, and the frame must be the one painted primitive by primitive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "platform/ui/pixel_blend.h"
#include "platform/ui/renderer.h"
#include "platform/ui/text_system.h"

namespace korvik::ui {
namespace {

uint32_t premultiplied(Rgba c) {
  const uint32_t a = static_cast<uint32_t>(std::clamp(c.a, 0.f, 1.f) * 255 + 0.5f);
  auto ch = [&](float v) {
    return static_cast<uint32_t>(std::clamp(v, 0.f, 1.f) * static_cast<float>(a) + 0.5f);
  };
  return (a << 24) | (ch(c.r) << 16) | (ch(c.g) << 8) | ch(c.b);
}

struct Px {
  int x0, y0, x1, y1;
};

// A plain rectangle painted over the image inside `area`, as the renderer fills one:
// rounded to device pixels, cut to its clip, replacing when opaque, else blended.
void paint(Image& img, const Primitive& p, float scale, Px area) {
  const auto& q = std::get<QuadPrim>(p.kind);
  Px r{static_cast<int>(std::lround(q.bounds.left() * scale)),
       static_cast<int>(std::lround(q.bounds.top() * scale)),
       static_cast<int>(std::lround(q.bounds.right() * scale)),
       static_cast<int>(std::lround(q.bounds.bottom() * scale))};
  if (p.clip) {
    r.x0 = std::max(r.x0, static_cast<int>(std::floor(p.clip->left() * scale)));
    r.y0 = std::max(r.y0, static_cast<int>(std::floor(p.clip->top() * scale)));
    r.x1 = std::min(r.x1, static_cast<int>(std::ceil(p.clip->right() * scale)));
    r.y1 = std::min(r.y1, static_cast<int>(std::ceil(p.clip->bottom() * scale)));
  }
  Rgba c = q.background.to_rgba();
  c.a *= p.opacity;
  const uint32_t src = premultiplied(c);
  for (int y = std::max(r.y0, area.y0); y < std::min(r.y1, area.y1); ++y)
    for (int x = std::max(r.x0, area.x0); x < std::min(r.x1, area.x1); ++x) {
      auto* px = reinterpret_cast<uint32_t*>(img.data() + y * img.stride()) + x;
      *px = (src >> 24) == 255 ? src : pixel_blend::over(*px, src, 255);
    }
}

bool same(const Image& a, const Image& b) {
  return std::memcmp(a.data(), b.data(), static_cast<size_t>(a.stride() * a.height())) == 0;
}

Primitive quad(Bounds b, Hsla color, float opacity = 1, std::optional<Bounds> clip = {}) {
  return Primitive{QuadPrim{b, color, {}, {}, {}}, clip, opacity};
}

// Random stacks of rectangles, opaque and not (translucent, faded, clipped), nested and
// overlapping as a window's boxes are, against the painter's order pixel for pixel; whole
// frames and damaged parts, at two scales.
TEST(RenderOcclusion, RectanglesDrawAsPaintedOneAfterAnother) {
  auto renderer = make_cairo_renderer(make_fixed_text_system());
  std::mt19937 rng(11);
  auto coord = [&](int most) { return static_cast<float>(rng() % (most * 4)) / 4.f; };
  const Hsla clear = rgb(0x102030);
  for (int round = 0; round < 300; ++round) {
    const float scale = round % 3 == 2 ? 1.5f : 1.f;
    const int w = 64, h = 40;
    const int dw = static_cast<int>(std::ceil(w * scale)),
              dh = static_cast<int>(std::ceil(h * scale));
    Scene scene;
    const int count = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) {
      const float x = coord(w), y = coord(h);
      const Bounds b{{x, y}, {coord(w) + 1, coord(h) + 1}};
      Hsla color = hsla(static_cast<float>(rng() % 100) / 100.f, 0.6f, 0.5f, 1);
      float opacity = 1;
      std::optional<Bounds> clip;
      switch (rng() % 6) {
        case 0:
          color = color.with_alpha(0.5f);
          break;
        case 1:
          opacity = 0.97f;
          break;
        case 2:
          clip = Bounds{{coord(w), coord(h)}, {coord(w) + 1, coord(h) + 1}};
          break;
        case 3:  // the whole frame or nearly: a window's or a pane's background
          scene.push(quad(
              {{rng() % 2 ? 0.f : 1.f, 0}, {static_cast<float>(w), static_cast<float>(h)}}, color));
          continue;
        default:
          break;
      }
      scene.push(quad(b, color, opacity, clip));
    }
    std::optional<std::vector<Bounds>> damage;
    Px area{0, 0, dw, dh};
    if (round % 2) {
      const Bounds d{{coord(w / 2), coord(h / 2)}, {coord(w / 2) + 1, coord(h / 2) + 1}};
      damage = std::vector<Bounds>{d};
      area = {static_cast<int>(std::floor(d.left() * scale)),
              static_cast<int>(std::floor(d.top() * scale)),
              std::min(dw, static_cast<int>(std::ceil(d.right() * scale))),
              std::min(dh, static_cast<int>(std::ceil(d.bottom() * scale)))};
    }
    Image drawn(dw, dh), want(dw, dh);
    for (Image* img : {&drawn, &want}) img->clear({0.5f, 0.25f, 0.75f, 1});
    renderer->draw(scene, drawn, scale, clear, damage);
    paint(want, quad({{0, 0}, {static_cast<float>(dw), static_cast<float>(dh)}}, clear), 1, area);
    for (const Primitive& p : scene.primitives()) paint(want, p, scale, area);
    ASSERT_TRUE(same(drawn, want)) << "round " << round;
  }
}

// Shapes other than plain rectangles under an opaque one: hidden where it covers them,
// shown where they reach past it, including a glyph whose ink lies outside the bounds its
// run gives. The frame equals the one drawn without the rectangle, then the rectangle
// painted over it.
TEST(RenderOcclusion, WhatAnOpaqueRectangleDoesNotCoverStillShows) {
  auto ts = make_system_text_system();
  auto renderer = make_cairo_renderer(ts);
  const FontId font = ts->resolve_font(Font{"DejaVu Sans", {}, 400, FontStyle::Normal});
  GlyphRunPrim text;
  text.font = font;
  text.size = 20;
  text.color = rgb(0xffffff);
  for (int i = 0; i < 5; ++i)
    text.glyphs.push_back(
        {static_cast<uint32_t>(36 + i * 7), {6 + 12.f * static_cast<float>(i), 28}});
  GlyphRunPrim narrow = text;  // bounds around the glyphs' origins only
  narrow.bounds = {{6, 24}, {50, 4}};
  text.bounds = {{0, 6}, {72, 30}};
  Primitive rounded{
      QuadPrim{{{8, 6}, {40, 24}}, rgb(0xcc3300), {2, 2, 2, 2}, rgb(0x00ff00), {6, 6, 6, 6}},
      std::nullopt, 1};
  const Primitive shapes[] = {Primitive{text, std::nullopt, 1}, Primitive{narrow, std::nullopt, 1},
                              rounded};
  const Bounds covers[] = {{{0, 0}, {80, 40}},
                           {{4, 4}, {60, 30}},
                           {{0, 20}, {80, 12}},
                           {{10, 10}, {20, 10}},
                           {{30, 0}, {50, 40}}};
  for (std::size_t s = 0; s < std::size(shapes); ++s)
    for (std::size_t c = 0; c < std::size(covers); ++c) {
      Scene under, over;
      for (Scene* scene : {&under, &over}) {
        scene->push(quad({{0, 0}, {80, 40}}, rgb(0x223344)));
        scene->push(shapes[s]);
      }
      const Primitive cover = quad(covers[c], rgb(0x445566));
      over.push(cover);
      Image drawn(80, 40), want(80, 40);
      renderer->draw(under, want, 1, rgb(0), std::nullopt);
      paint(want, cover, 1, {0, 0, 80, 40});
      renderer->draw(over, drawn, 1, rgb(0), std::nullopt);
      EXPECT_TRUE(same(drawn, want)) << "shape " << s << ", cover " << c;
    }
}

}  // namespace
}  // namespace korvik::ui
