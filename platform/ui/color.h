// Colours: Hsla (hue, saturation, lightness in 0..1, alpha) as views store them, Rgba
// for drawing. The conversion round-trips RGB.
#pragma once

#include <cmath>
#include <cstdint>

namespace korvik::ui {

struct Rgba {
  float r = 0, g = 0, b = 0, a = 1;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct Hsla {
  float h = 0, s = 0, l = 0, a = 0;

  Rgba to_rgba() const {
    // One colour channel as a piecewise ramp over the hue circle. A single wrap of t is enough
    // because callers pass h shifted by at most a third, with h in 0..1.
    auto hue = [](float p, float q, float t) {
      if (t < 0) t += 1;
      if (t > 1) t -= 1;
      if (t < 1.f / 6) return p + (q - p) * 6 * t;
      if (t < 0.5f) return q;
      if (t < 2.f / 3) return p + (q - p) * (2.f / 3 - t) * 6;
      return p;
    };
    if (s == 0) return {l, l, l, a};
    // q is the highest channel value and p the lowest. Pure red, h 0, s 1, l 0.5, gives q = 1 and
    // p = 0; red samples t = 1/3 and gets q, green samples t = 0 and gets p.
    const float q = l < 0.5f ? l * (1 + s) : l + s - l * s;
    const float p = 2 * l - q;
    return {hue(p, q, h + 1.f / 3), hue(p, q, h), hue(p, q, h - 1.f / 3), a};
  }
  static Hsla from_rgba(Rgba c) {
    const float mx = std::fmax(c.r, std::fmax(c.g, c.b)), mn = std::fmin(c.r, std::fmin(c.g, c.b));
    const float l = (mx + mn) / 2;
    // Greys must leave here: d would be 0 below, and for black or white so would the divisor of
    // the saturation.
    if (mx == mn) return {0, 0, l, c.a};
    const float d = mx - mn;
    const float s = l > 0.5f ? d / (2 - mx - mn) : d / (mx + mn);
    float h;
    // The hue is counted in sixths of the circle from the strongest channel. Adding 6 keeps it
    // from going negative: magenta (1, 0, 1) gives -1 + 6 = 5, stored as 5/6.
    if (mx == c.r)
      h = (c.g - c.b) / d + (c.g < c.b ? 6 : 0);
    else if (mx == c.g)
      h = (c.b - c.r) / d + 2;
    else
      h = (c.r - c.g) / d + 4;
    return {h / 6, s, l, c.a};
  }
  Hsla with_alpha(float alpha) const { return {h, s, l, alpha}; }
  Hsla opacity(float factor) const { return {h, s, l, a * factor}; }
  bool is_transparent() const { return a <= 0; }
  friend bool operator==(const Hsla&, const Hsla&) = default;
};

inline Hsla hsla(float h, float s, float l, float a) { return {h, s, l, a}; }
// 0xRRGGBB, opaque.
inline Hsla rgb(uint32_t hex) {
  return Hsla::from_rgba(
      {((hex >> 16) & 0xff) / 255.f, ((hex >> 8) & 0xff) / 255.f, (hex & 0xff) / 255.f, 1});
}
// 0xRRGGBBAA.
inline Hsla rgba(uint32_t hex) {
  return Hsla::from_rgba({((hex >> 24) & 0xff) / 255.f, ((hex >> 16) & 0xff) / 255.f,
                          ((hex >> 8) & 0xff) / 255.f, (hex & 0xff) / 255.f});
}
inline Hsla transparent_black() { return {0, 0, 0, 0}; }
inline Hsla black() { return {0, 0, 0, 1}; }
inline Hsla white() { return {0, 0, 1, 1}; }

}  // namespace korvik::ui
