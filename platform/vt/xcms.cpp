#include "platform/vt/xcms.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <numbers>

namespace korvik::vt {

namespace {

// Xlib's stand-in profile: the intensity each 8-bit level of red, green and
// blue gives, and its RGB intensity to CIE XYZ matrix, whose white is below.
constexpr float kIntensity[3][256] = {
#include "platform/vt/xcms_intensity.inc"
};
constexpr double kXyzToRgb[3][3] = {
    {3.483404812744, -1.521763749506, -0.559231333655},
    {-1.071527513323, 1.965937952123, 0.036736913452},
    {0.063511797932, -0.200205010007, 0.810709420309},
};
constexpr double kWhite[3] = {0.9496644, 1.0, 1.4060403};

struct Xyz {
  double x, y, z;
};

// The level whose intensity is nearest, as Xlib interpolates between the
// levels in 16 bits and keeps the top 8, rounding half a step down.
uint8_t level(int channel, double intensity) {
  const float* t = kIntensity[channel];
  if (intensity <= 0) return 0;
  if (intensity >= 1) return 255;
  const float* hi =
      std::lower_bound(t, t + 256, intensity, [](float a, double b) { return a < b; });
  const auto h = static_cast<int>(hi - t);
  if (*hi == intensity) return static_cast<uint8_t>(h);
  const double f = (intensity - t[h - 1]) / (t[h] - t[h - 1]);
  return static_cast<uint8_t>(h - 1 + (std::floor(f * 256 + 0.5) >= 129 ? 1 : 0));
}

Rgb from_intensities(const double (&v)[3]) {
  return {level(0, v[0]), level(1, v[1]), level(2, v[2])};
}

Rgb from_xyz(Xyz c) {
  double v[3];
  for (int i = 0; i < 3; ++i)
    v[i] = kXyzToRgb[i][0] * c.x + kXyzToRgb[i][1] * c.y + kXyzToRgb[i][2] * c.z;
  return from_intensities(v);
}

Xyz from_uv(double u, double v, double y) {
  if (v == 0) return {0, y, 0};
  return {9 * u * y / (4 * v), y, (12 - 3 * u - 20 * v) * y / (4 * v)};
}

// Below this lightness Y is linear in it.
constexpr double kLinearBelow = 7.99953624;
double lightness_to_y(double l) {
  if (l < kLinearBelow) return l / 903.29;
  const double f = (l + 16) / 116;
  return f * f * f;
}

// The white's u'v'.
constexpr double kWhiteU = 4 * kWhite[0] / (kWhite[0] + 15 * kWhite[1] + 3 * kWhite[2]);
constexpr double kWhiteV = 9 * kWhite[1] / (kWhite[0] + 15 * kWhite[1] + 3 * kWhite[2]);

// Xlib takes a* and b* at a hundred times their size above its linear part
// and Y at a hundred times its size within it; what it gives, this gives.
Xyz from_lab(double l, double a, double b) {
  if (l < kLinearBelow) {
    const double y = l / 9.03292;
    return {kWhite[0] * (y + a / (500 * 7.787)), y, kWhite[2] * (y - b / (200 * 7.787))};
  }
  const double fy = (l + 16) / 116, fx = fy + a / 5, fz = fy - b / 2;
  return {kWhite[0] * fx * fx * fx, fy * fy * fy, kWhite[2] * fz * fz * fz};
}

// u* and v* are read against L* in hundredths, as Xlib does.
Xyz from_luv(double l, double u, double v) {
  if (l == 0) return {0, 0, 0};
  return from_uv(u / (13 * l / 100) + kWhiteU, v / (13 * l / 100) + kWhiteV, lightness_to_y(l));
}

// Tektronix HVC: hue in degrees from the best red, value 0-100, chroma.
Xyz from_tek_hvc(double h, double v, double c) {
  if (v == 0) return {0, 0, 0};
  const double offset = std::atan((0.4931 - kWhiteV) / (0.7127 - kWhiteU));
  const double angle = h * std::numbers::pi / 180 + offset, scale = c / (v * 7.50725);
  return from_uv(kWhiteU + std::cos(angle) * scale, kWhiteV + std::sin(angle) * scale,
                 lightness_to_y(v));
}

// Three numbers split by '/', each read as far as it is a number (as Xlib
// does: "0x1" reads 0); anything after the third is ignored.
bool numbers(std::string_view s, double (&out)[3]) {
  for (int i = 0; i < 3; ++i) {
    const size_t slash = s.find('/');
    if (i < 2 && slash == std::string_view::npos) return false;
    std::string_view field = s.substr(0, slash);
    while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    const auto r = std::from_chars(field.data(), field.data() + field.size(), out[i]);
    if (r.ec != std::errc{} || !std::isfinite(out[i])) return false;
    s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash + 1);
  }
  return true;
}

bool prefix(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if ((s[i] | 0x20) != (p[i] | 0x20)) return false;
  return true;
}

}  // namespace

std::optional<Rgb> parse_device_independent(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.size() > 128) return std::nullopt;
  const std::string_view form = text.substr(0, colon + 1);
  double v[3];
  if (!numbers(text.substr(colon + 1), v)) return std::nullopt;
  auto in = [](double x, double lo, double hi) { return x >= lo && x <= hi; };
  if (form.size() == 5 && prefix(form, "rgbi:")) return from_intensities(v);
  if (form.size() != 7) return std::nullopt;
  if (prefix(form, "CIEXYZ:") && in(v[1], 0, 1)) return from_xyz({v[0], v[1], v[2]});
  if (prefix(form, "CIEuvY:") && in(v[2], 0, 1)) return from_xyz(from_uv(v[0], v[1], v[2]));
  if (prefix(form, "CIExyY:") && in(v[0], 0, 1) && in(v[1], 0, 1) && in(v[2], 0, 1)) {
    const double x = v[0], y = v[1], big_y = v[2];
    return from_xyz(y == 0 ? Xyz{0, big_y, 0} : Xyz{x * big_y / y, big_y, (1 - x - y) * big_y / y});
  }
  if (prefix(form, "CIELab:") && in(v[0], 0, 100)) return from_xyz(from_lab(v[0], v[1], v[2]));
  if (prefix(form, "CIELuv:") && in(v[0], 0, 100)) return from_xyz(from_luv(v[0], v[1], v[2]));
  if (prefix(form, "TekHVC:") && in(v[1], 0, 100) && v[2] >= 0)
    return from_xyz(from_tek_hvc(v[0], v[1], v[2]));
  return std::nullopt;
}

}  // namespace korvik::vt
