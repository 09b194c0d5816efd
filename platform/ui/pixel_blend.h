// Blending premultiplied ARGB pixels, as the software renderer draws glyphs and
// rectangles into a frame: dst = src * cov + dst * (1 - src.a * cov) with exact
// division by 255. The mask blender does the same four pixels at a time where SSE2 is there.
#pragma once

#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace korvik::ui::pixel_blend {

// Two 8-bit channels in the low bytes of each 16-bit half, times k / 255, rounded.
inline uint32_t scale_pairs(uint32_t pairs, uint32_t k) {
  const uint32_t x = pairs * k + 0x00800080u;
  return ((x + ((x >> 8) & 0x00ff00ffu)) >> 8) & 0x00ff00ffu;
}

// src over dst at coverage 0..255.
inline uint32_t over(uint32_t dst, uint32_t src, uint32_t cov) {
  const uint32_t s =
      scale_pairs(src & 0x00ff00ffu, cov) | (scale_pairs((src >> 8) & 0x00ff00ffu, cov) << 8);
  const uint32_t inv = 255 - (s >> 24);
  return s +
         (scale_pairs(dst & 0x00ff00ffu, inv) | (scale_pairs((dst >> 8) & 0x00ff00ffu, inv) << 8));
}

// One colour through rows of coverages: dst[i] = over(dst[i], src, mask[i]), bit for bit.
class MaskBlender {
 public:
  explicit MaskBlender(uint32_t src) : src_(src), opaque_((src >> 24) == 255) {
#ifdef __SSE2__
    src16_ = _mm_unpacklo_epi8(_mm_set1_epi32(static_cast<int>(src)), _mm_setzero_si128());
    src4_ = _mm_set1_epi32(static_cast<int>(src));
#endif
  }

  // `n` pixels; `room` (at least n) pixels may be read and written back unchanged from
  // dst, so a short tail goes through the four-pixel path with coverage 0 past n.
  void row(uint32_t* dst, const uint8_t* mask, int n, int room) const {
    int x = 0;
#ifdef __SSE2__
    for (; x + 4 <= n; x += 4) {
      uint32_t cov4;
      std::memcpy(&cov4, mask + x, 4);
      four(dst + x, cov4);
    }
    if (x < n && x + 4 <= room) {
      uint32_t cov4 = 0;
      std::memcpy(&cov4, mask + x, static_cast<size_t>(n - x));
      four(dst + x, cov4);
      return;
    }
#else
    (void)room;
#endif
    for (; x < n; ++x) {
      const uint32_t cov = mask[x];
      if (cov == 0) continue;
      dst[x] = (cov == 255 && opaque_) ? src_ : over(dst[x], src_, cov);
    }
  }

 private:
#ifdef __SSE2__
  // Exact v / 255 for v <= 255 * 255 in each 16-bit lane, as `scale_pairs` does.
  static __m128i div255(__m128i v) {
    v = _mm_add_epi16(v, _mm_set1_epi16(0x80));
    return _mm_srli_epi16(_mm_add_epi16(v, _mm_srli_epi16(v, 8)), 8);
  }
  // Two pixels in 16-bit lanes, each coverage repeated over its four channels. The sum
  // stays within 255: premultiplied channels never exceed their alpha.
  __m128i blend2(__m128i d, __m128i cov) const {
    const __m128i s = div255(_mm_mullo_epi16(src16_, cov));
    const __m128i sa = _mm_shufflehi_epi16(_mm_shufflelo_epi16(s, 0xff), 0xff);
    return _mm_add_epi16(s, div255(_mm_mullo_epi16(d, _mm_sub_epi16(_mm_set1_epi16(255), sa))));
  }
  void four(uint32_t* dst, uint32_t cov4) const {
    if (cov4 == 0) return;
    auto* at = reinterpret_cast<__m128i*>(dst);
    if (cov4 == 0xffffffffu && opaque_) {
      _mm_storeu_si128(at, src4_);
      return;
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i c16 = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(cov4)), zero);
    const __m128i c2 = _mm_unpacklo_epi16(c16, c16);
    const __m128i d = _mm_loadu_si128(at);
    const __m128i lo = blend2(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi32(c2, c2));
    const __m128i hi = blend2(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi32(c2, c2));
    _mm_storeu_si128(at, _mm_packus_epi16(lo, hi));
  }
  __m128i src16_, src4_;
#endif
  uint32_t src_;
  bool opaque_;
};

}  // namespace korvik::ui::pixel_blend
