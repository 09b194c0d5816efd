// Blending premultiplied ARGB pixels, as the software renderer draws glyphs and
// rectangles into a frame: dst = src * cov + dst * (1 - src.a * cov) with exact
// division by 255. The mask blender does the same four pixels at a time where SSE2 is
// there, and whole glyph masks eight at a time where the processor has AVX2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define KORVIK_BLEND_AVX2 1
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

// Which kernel draws whole masks; tests pin each one in turn.
enum class Kernel : uint8_t { Auto, Scalar, Sse2, Avx2 };

inline bool has_avx2() {
#ifdef KORVIK_BLEND_AVX2
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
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

  // A whole mask whose rows are `blocks` groups of eight coverages (zero past the ink):
  // `rows` rows of dst, `dst_stride` pixels apart, each with room for blocks * 8 pixels.
  void mask(uint32_t* dst, std::ptrdiff_t dst_stride, const uint8_t* cov, std::ptrdiff_t cov_stride,
            int rows, int blocks, Kernel kernel = Kernel::Auto) const {
    if (kernel == Kernel::Auto) kernel = has_avx2() ? Kernel::Avx2 : Kernel::Sse2;
#ifdef KORVIK_BLEND_AVX2
    if (kernel == Kernel::Avx2 && has_avx2()) {
      if (opaque_)
        mask_avx2<true>(dst, dst_stride, cov, cov_stride, rows, blocks);
      else
        mask_avx2<false>(dst, dst_stride, cov, cov_stride, rows, blocks);
      return;
    }
#endif
    for (int y = 0; y < rows; ++y, dst += dst_stride, cov += cov_stride) {
#ifdef __SSE2__
      if (kernel != Kernel::Scalar) {
        for (int b = 0; b < blocks; ++b) {
          uint64_t c8;
          std::memcpy(&c8, cov + b * 8, 8);
          if (c8 == 0) continue;
          four(dst + b * 8, static_cast<uint32_t>(c8));
          four(dst + b * 8 + 4, static_cast<uint32_t>(c8 >> 32));
        }
        continue;
      }
#endif
      for (int x = 0; x < blocks * 8; ++x)
        if (cov[x]) dst[x] = over(dst[x], src_, cov[x]);
    }
  }

 private:
#ifdef __SSE2__
  // Exact rounded v / 255 for v <= 255 * 255 in each 16-bit lane, as `scale_pairs` does:
  // ((v + 128) * 257) >> 16 equals ((v + 128) + ((v + 128) >> 8)) >> 8 there.
  static __m128i div255(__m128i v) {
    return _mm_mulhi_epu16(_mm_add_epi16(v, _mm_set1_epi16(0x80)), _mm_set1_epi16(0x101));
  }
  // Two pixels in 16-bit lanes, each coverage repeated over its four channels. The sum
  // stays within 255: premultiplied channels never exceed their alpha. An opaque colour
  // scaled by the coverage has the coverage itself as alpha.
  __m128i blend2(__m128i d, __m128i cov) const {
    const __m128i s = div255(_mm_mullo_epi16(src16_, cov));
    const __m128i sa = opaque_ ? cov : _mm_shufflehi_epi16(_mm_shufflelo_epi16(s, 0xff), 0xff);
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

#ifdef KORVIK_BLEND_AVX2
  __attribute__((target("avx2"), always_inline)) static inline __m256i div255_avx2(__m256i v) {
    return _mm256_mulhi_epu16(_mm256_add_epi16(v, _mm256_set1_epi16(0x80)),
                              _mm256_set1_epi16(0x101));
  }
  template <bool Opaque>
  __attribute__((target("avx2"), always_inline)) static inline __m256i blend_avx2(__m256i src16,
                                                                                  __m256i d,
                                                                                  __m256i c) {
    const __m256i s = div255_avx2(_mm256_mullo_epi16(src16, c));
    const __m256i sa = Opaque ? c : _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(s, 0xff), 0xff);
    return _mm256_add_epi16(
        s, div255_avx2(_mm256_mullo_epi16(d, _mm256_sub_epi16(_mm256_set1_epi16(255), sa))));
  }
  // Eight pixels per step. The byte shuffles spread the coverages in the order the
  // in-lane unpacks lay out pixels: 0,1 | 4,5 for the low half, 2,3 | 6,7 for the high.
  template <bool Opaque>
  __attribute__((target("avx2"))) void mask_avx2(uint32_t* dst, std::ptrdiff_t dst_stride,
                                                 const uint8_t* cov, std::ptrdiff_t cov_stride,
                                                 int rows, int blocks) const {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i src16 = _mm256_unpacklo_epi8(_mm256_set1_epi32(static_cast<int>(src_)), zero);
    const __m256i src8 = _mm256_set1_epi32(static_cast<int>(src_));
    constexpr char z = -1;
    const __m256i spread_lo = _mm256_setr_epi8(0, z, 0, z, 0, z, 0, z, 1, z, 1, z, 1, z, 1, z,  //
                                               4, z, 4, z, 4, z, 4, z, 5, z, 5, z, 5, z, 5, z);
    const __m256i spread_hi = _mm256_setr_epi8(2, z, 2, z, 2, z, 2, z, 3, z, 3, z, 3, z, 3, z,  //
                                               6, z, 6, z, 6, z, 6, z, 7, z, 7, z, 7, z, 7, z);
    for (int y = 0; y < rows; ++y, dst += dst_stride, cov += cov_stride) {
      for (int b = 0; b < blocks; ++b) {
        long long c8;
        std::memcpy(&c8, cov + b * 8, 8);
        if (c8 == 0) continue;
        auto* at = reinterpret_cast<__m256i*>(dst + b * 8);
        if (Opaque && c8 == -1) {
          _mm256_storeu_si256(at, src8);
          continue;
        }
        const __m256i cb = _mm256_set1_epi64x(c8);
        const __m256i d = _mm256_loadu_si256(at);
        const __m256i lo = blend_avx2<Opaque>(src16, _mm256_unpacklo_epi8(d, zero),
                                              _mm256_shuffle_epi8(cb, spread_lo));
        const __m256i hi = blend_avx2<Opaque>(src16, _mm256_unpackhi_epi8(d, zero),
                                              _mm256_shuffle_epi8(cb, spread_hi));
        _mm256_storeu_si256(at, _mm256_packus_epi16(lo, hi));
      }
    }
  }
#endif

  uint32_t src_;
  bool opaque_;
};

}  // namespace korvik::ui::pixel_blend
