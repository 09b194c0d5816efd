// Output processing: every chunk of program output passes through here on its way into
// the engine.
#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#include <tmmintrin.h>
#endif

#include "ghostty-vt/terminal.h"

namespace korvik::ghostty {

namespace {

constexpr std::uint8_t kEsc = 0x1b;

bool executed_c0(std::uint8_t b) { return b <= 0x17 || b == 0x19 || (b >= 0x1c && b <= 0x1f); }
bool final_byte(std::uint8_t b) { return b >= 0x40 && b <= 0x7e; }
bool intermediate(std::uint8_t b) { return b >= 0x20 && b <= 0x2f; }
bool param_marker(std::uint8_t b) { return b == '<' || b == '=' || b == '>' || b == '?'; }
bool param_byte(std::uint8_t b) { return (b >= '0' && b <= '9') || b == ';' || param_marker(b); }

// The C1 controls that introduce strings become their 7-bit forms, so the engine and
// the scanners after this one see one spelling. Continuation bytes of a UTF-8 character
// are never taken for C1 controls.
std::uint8_t seven_bit_form(std::uint8_t b) {
  switch (b) {
    case 0x90:
      return 'P';
    case 0x98:
      return 'X';
    case 0x9c:
      return '\\';
    case 0x9d:
      return ']';
    case 0x9e:
      return '^';
    case 0x9f:
      return '_';
    default:
      return 0;
  }
}

constexpr std::uint8_t kEmptyKitty[] = {kEsc, '_', 'G', kEsc, '\\'};

bool contains_empty_kitty(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (end - p >= 5) {
    p = static_cast<const std::uint8_t*>(std::memchr(p, kEsc, static_cast<std::size_t>(end - p)));
    if (!p || end - p < 5) return false;
    if (std::memcmp(p, kEmptyKitty, 5) == 0) return true;
    ++p;
  }
  return false;
}

std::vector<std::uint8_t> without_empty_kitty(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (i + 5 <= bytes.size() && std::memcmp(bytes.data() + i, kEmptyKitty, 5) == 0) {
      i += 5;
    } else {
      out.push_back(bytes[i++]);
    }
  }
  return out;
}

// Per lead byte: the length of its character (0: never starts one) and the range its
// second byte must be in (well-formed UTF-8: no overlong forms, surrogates or code
// points past U+10FFFF). ASCII accepts any byte after it.
struct LeadTables {
  std::uint8_t length[256];
  std::uint8_t lo[256];
  std::uint8_t hi[256];
};

constexpr LeadTables make_lead_tables() {
  LeadTables t{};
  for (int b = 0; b < 256; ++b) {
    std::uint8_t n = 0, lo = 0x80, hi = 0xbf;
    if (b < 0x80) {
      n = 1;
      lo = 0;
      hi = 0xff;
    } else if (b >= 0xc2 && b <= 0xdf) {
      n = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      n = 3;
      lo = b == 0xe0 ? 0xa0 : 0x80;
      hi = b == 0xed ? 0x9f : 0xbf;
    } else if (b >= 0xf0 && b <= 0xf4) {
      n = 4;
      lo = b == 0xf0 ? 0x90 : 0x80;
      hi = b == 0xf4 ? 0x8f : 0xbf;
    }
    t.length[b] = n;
    t.lo[b] = lo;
    t.hi[b] = hi;
  }
  return t;
}

constexpr LeadTables kLead = make_lead_tables();
// The third and fourth bytes of a character of each length must be continuation bytes.
constexpr std::uint32_t kTailMask[5] = {0, 0, 0, 0x00c00000u, 0xc0c00000u};
constexpr std::uint32_t kTailWant[5] = {0, 0, 0, 0x00800000u, 0x80800000u};

// The length of the character at `p` when it is ASCII (not ESC while ESC ends the run)
// or a whole, well-formed UTF-8 character, else 0. Checked without branching on its
// kind: on a mix of ASCII, CJK and emoji a branch per kind is mispredicted often
// enough to cost more than the whole check. A character cut off by the end of the chunk
// reads zero bytes past it and fails.
inline std::size_t quiet_character(const std::uint8_t* p, const std::uint8_t* end, bool esc_ends) {
  std::uint32_t w = 0;
  if (end - p >= 4) {
    std::memcpy(&w, p, 4);
  } else {
    for (std::ptrdiff_t i = 0; i < end - p; ++i) w |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  }
  const std::uint8_t b = static_cast<std::uint8_t>(w);
  const std::uint8_t n = kLead.length[b];
  const std::uint8_t second = static_cast<std::uint8_t>(w >> 8);
  const bool ok = n != 0 && second >= kLead.lo[b] && second <= kLead.hi[b] &&
                  (w & kTailMask[n]) == kTailWant[n] && !(esc_ends && b == kEsc);
  return ok ? n : 0;
}

#if defined(__SSE2__)
// The first byte from `p` that is not ASCII, or is ESC while ESC ends the run. With
// fewer than sixteen bytes left it stops there, for the caller to finish singly.
[[gnu::always_inline]] inline const std::uint8_t* ascii_stop(const std::uint8_t* p,
                                                             const std::uint8_t* end,
                                                             bool esc_ends) {
  const __m128i esc = _mm_set1_epi8(static_cast<char>(kEsc));
  // The high bit set in each byte that stops the run.
  auto stops = [&](const std::uint8_t* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return esc_ends ? _mm_or_si128(v, _mm_cmpeq_epi8(v, esc)) : v;
  };
  // Sixteen bytes first, so a short run between two sequences costs one load.
  if (end - p >= 16) {
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(stops(p)));
    if (m != 0) return p + std::countr_zero(m);
    p += 16;
  }
  while (end - p >= 64) {
    const __m128i a = stops(p), b = stops(p + 16), c = stops(p + 32), d = stops(p + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
      const std::uint64_t m = static_cast<std::uint64_t>(_mm_movemask_epi8(a)) |
                              static_cast<std::uint64_t>(_mm_movemask_epi8(b)) << 16 |
                              static_cast<std::uint64_t>(_mm_movemask_epi8(c)) << 32 |
                              static_cast<std::uint64_t>(_mm_movemask_epi8(d)) << 48;
      return p + std::countr_zero(m);
    }
    p += 64;
  }
  while (end - p >= 16) {
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(stops(p)));
    if (m != 0) return p + std::countr_zero(m);
    p += 16;
  }
  return p;
}

#if defined(__SSSE3__)
constexpr bool kSsse3 = true;
#else
const bool kSsse3 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

#if defined(__AVX2__)
constexpr bool kAvx2 = true;
#else
const bool kAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// The nibble lookups of the UTF-8 check: a byte's error bits are those its own high
// nibble and the previous byte's two nibbles agree on.
struct Utf8Nibbles {
  char byte1_high[16], byte1_low[16], byte2_high[16];
};

constexpr Utf8Nibbles make_utf8_nibbles() {
  constexpr char kTooShort = 1 << 0, kTooLong = 1 << 1, kOverlong3 = 1 << 2, kTooLarge = 1 << 3,
                 kSurrogate = 1 << 4, kOverlong2 = 1 << 5, kTooLarge1000 = 1 << 6,
                 kOverlong4 = 1 << 6;
  constexpr char kTwoConts = static_cast<char>(0x80);
  constexpr char kCarry = kTooShort | kTooLong | kTwoConts;
  constexpr char kLarge = kCarry | kTooLarge | kTooLarge1000;
  constexpr char kCont = kTooLong | kOverlong2 | kTwoConts;
  return {
      {kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts,
       kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
       kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4},
      {kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
       kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
       kLarge | kSurrogate, kLarge, kLarge},
      {kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
       kCont | kOverlong3 | kTooLarge1000 | kOverlong4, kCont | kOverlong3 | kTooLarge,
       kCont | kSurrogate | kTooLarge, kCont | kSurrogate | kTooLarge, kTooShort, kTooShort,
       kTooShort, kTooShort},
  };
}

constexpr Utf8Nibbles kUtf8Nibbles = make_utf8_nibbles();

// Back from the end of the last whole block to the start of a character it left open,
// or of a lead byte at its end that starts none.
const std::uint8_t* open_character_start(const std::uint8_t* p, const std::uint8_t* start) {
  for (std::ptrdiff_t i = 1; i <= 3 && p - i >= start; ++i) {
    const std::uint8_t b = p[-i];
    if ((b & 0xc0) == 0x80) continue;
    if (b >= 0x80 && (kLead.length[b] == 0 || kLead.length[b] > i)) p -= i;
    break;
  }
  return p;
}

// Well-formed UTF-8 from `p` (a character boundary), sixteen bytes at a time, by nibble
// lookups, and a byte two or three after a lead of a long character must be a
// continuation. A raw C1 control is never a continuation there, so it fails the check
// like any other misplaced byte. Returns where the bytes stop being whole characters for
// certain: at ESC when ESC ends the run, else at the start of the character that the
// first failing block (or the last sixteen bytes) holds; the caller finishes from there
// one character at a time.
__attribute__((target("ssse3"))) const std::uint8_t* utf8_blocks(const std::uint8_t* p,
                                                                 const std::uint8_t* end,
                                                                 bool esc_ends) {
  auto table = [](const char* t) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t)); };
  const __m128i byte1_high = table(kUtf8Nibbles.byte1_high);
  const __m128i byte1_low = table(kUtf8Nibbles.byte1_low);
  const __m128i byte2_high = table(kUtf8Nibbles.byte2_high);
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const __m128i zero = _mm_setzero_si128();
  const __m128i esc = _mm_set1_epi8(static_cast<char>(kEsc));
  // Nonzero where a character of the block runs past its end.
  const __m128i open_max =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xef),
                    static_cast<char>(0xdf), static_cast<char>(0xbf));
  const std::uint8_t* const start = p;
  __m128i prev = zero, prev_open = zero;
  while (end - p >= 16) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned escs =
        esc_ends ? static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(in, esc))) : 0;
    if (_mm_movemask_epi8(in) == 0) {
      // ASCII: whole unless a character of the block before is left open.
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(prev_open, zero)) != 0xffff) break;
      if (escs != 0) return p + std::countr_zero(escs);
      prev_open = zero;
    } else {
      const __m128i prev1 = _mm_alignr_epi8(in, prev, 15);
      const __m128i hi1 = _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble);
      const __m128i lo1 = _mm_and_si128(prev1, nibble);
      const __m128i hi2 = _mm_and_si128(_mm_srli_epi16(in, 4), nibble);
      const __m128i special = _mm_and_si128(
          _mm_and_si128(_mm_shuffle_epi8(byte1_high, hi1), _mm_shuffle_epi8(byte1_low, lo1)),
          _mm_shuffle_epi8(byte2_high, hi2));
      const __m128i third = _mm_subs_epu8(_mm_alignr_epi8(in, prev, 14), _mm_set1_epi8(0x60));
      const __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(in, prev, 13), _mm_set1_epi8(0x70));
      const __m128i must_continue =
          _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
      const __m128i error = _mm_xor_si128(must_continue, special);
      const unsigned errors =
          ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(error, zero))) & 0xffffu;
      if ((errors | escs) != 0) {
        // A character cut short by ESC fails at the ESC itself, so an ESC before the
        // first error has only whole characters before it.
        if (escs != 0 && std::countr_zero(escs) < std::countr_zero(errors | 0x10000u))
          return p + std::countr_zero(escs);
        break;
      }
      prev_open = _mm_subs_epu8(in, open_max);
    }
    prev = in;
    p += 16;
  }
  return open_character_start(p, start);
}

// The same thirty-two bytes at a time, where the CPU has AVX2: CJK and emoji text is
// checked in half the steps.
__attribute__((target("avx2"))) const std::uint8_t* utf8_blocks_32(const std::uint8_t* p,
                                                                   const std::uint8_t* end,
                                                                   bool esc_ends) {
  const __m256i byte1_high = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kUtf8Nibbles.byte1_high)));
  const __m256i byte1_low = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kUtf8Nibbles.byte1_low)));
  const __m256i byte2_high = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kUtf8Nibbles.byte2_high)));
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i esc = _mm256_set1_epi8(static_cast<char>(kEsc));
  const __m256i open_max =
      _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xef),
                       static_cast<char>(0xdf), static_cast<char>(0xbf));
  const std::uint8_t* const start = p;
  __m256i prev = zero, prev_open = zero;
  while (end - p >= 32) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const std::uint64_t escs =
        esc_ends ? static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(in, esc))) : 0;
    if (_mm256_movemask_epi8(in) == 0) {
      if (!_mm256_testz_si256(prev_open, prev_open)) break;
      if (escs != 0) return p + std::countr_zero(escs);
      prev_open = zero;
    } else {
      // The bytes before each of the block's, across the middle of the vector too.
      const __m256i before = _mm256_permute2x128_si256(prev, in, 0x21);
      const __m256i prev1 = _mm256_alignr_epi8(in, before, 15);
      const __m256i hi1 = _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble);
      const __m256i lo1 = _mm256_and_si256(prev1, nibble);
      const __m256i hi2 = _mm256_and_si256(_mm256_srli_epi16(in, 4), nibble);
      const __m256i special =
          _mm256_and_si256(_mm256_and_si256(_mm256_shuffle_epi8(byte1_high, hi1),
                                            _mm256_shuffle_epi8(byte1_low, lo1)),
                           _mm256_shuffle_epi8(byte2_high, hi2));
      const __m256i third =
          _mm256_subs_epu8(_mm256_alignr_epi8(in, before, 14), _mm256_set1_epi8(0x60));
      const __m256i fourth =
          _mm256_subs_epu8(_mm256_alignr_epi8(in, before, 13), _mm256_set1_epi8(0x70));
      const __m256i must_continue = _mm256_and_si256(_mm256_or_si256(third, fourth),
                                                     _mm256_set1_epi8(static_cast<char>(0x80)));
      const __m256i error = _mm256_xor_si256(must_continue, special);
      const std::uint64_t errors =
          ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(error, zero))) &
          0xffffffffu;
      if ((errors | escs) != 0) {
        if (escs != 0 &&
            std::countr_zero(escs) < std::countr_zero(errors | (std::uint64_t{1} << 32)))
          return p + std::countr_zero(escs);
        break;
      }
      prev_open = _mm256_subs_epu8(in, open_max);
    }
    prev = in;
    p += 32;
  }
  return open_character_start(p, start);
}
#endif

// The rest of a quiet run once it meets a high byte or nears the end of the chunk:
// whole characters checked in blocks, then one at a time.
const std::uint8_t* quiet_rest(const std::uint8_t* p, const std::uint8_t* end, bool esc_ends,
                               bool wide) {
#if defined(__SSE2__)
  if (*p >= 0x80) {
    if (kAvx2 && wide)
      p = utf8_blocks_32(p, end, esc_ends);
    else if (kSsse3)
      p = utf8_blocks(p, end, esc_ends);
  }
#endif
  while (p < end) {
    const std::size_t n = quiet_character(p, end, esc_ends);
    if (n == 0) break;
    p += n;
  }
  return p;
}

// Inlined into the scan: most runs end at an ESC the ASCII step finds.
[[gnu::always_inline]] inline const std::uint8_t* quiet_run_inline(const std::uint8_t* p,
                                                                   const std::uint8_t* end,
                                                                   bool esc_ends,
                                                                   bool wide = true) {
#if defined(__SSE2__)
  p = ascii_stop(p, end, esc_ends);
  if (p == end || (esc_ends && *p == kEsc)) return p;
#endif
  return quiet_rest(p, end, esc_ends, wide);
}

}  // namespace

const std::uint8_t* quiet_run(const std::uint8_t* p, const std::uint8_t* end, bool esc_ends,
                              bool wide) {
  return quiet_run_inline(p, end, esc_ends, wide);
}

// ---- PendingSequence ----

void PendingSequence::empty() {
  capture.clear();
  if (capture.capacity() > 4096) capture.shrink_to_fit();
  overflow = false;
}

void PendingSequence::append(std::uint8_t b) {
  if (overflow) return;
  if (executed_c0(b) && state != State::DcsPassthrough) return;
  if (capture.size() >= kMaxCapture) {
    capture.clear();
    capture.shrink_to_fit();
    overflow = true;
    return;
  }
  capture.push_back(b);
}

void PendingSequence::advance(std::uint8_t b) {
  if (b == kEsc) {
    state = State::Escape;
    string_utf8 = 0;
    return;
  }
  if (b == 0x18 || b == 0x1a) {
    state = State::Ground;
    return;
  }
  // Strings carry UTF-8 text: inside them only the 8-bit string terminator ends the
  // string, and continuation bytes are never taken for C1 controls.
  if (in_string()) {
    if (string_utf8 > 0 && b >= 0x80 && b <= 0xbf) {
      --string_utf8;
      return;
    }
    string_utf8 = (b >= 0xc2 && b <= 0xdf)   ? 1
                  : (b >= 0xe0 && b <= 0xef) ? 2
                  : (b >= 0xf0 && b <= 0xf4) ? 3
                                             : 0;
    if (b == 0x9c || (state == State::OscString && b == 0x07)) state = State::Ground;
    return;
  }
  // An 8-bit introducer is honoured in ground too (when no UTF-8 character is open),
  // so an 8-bit CSI split over two chunks is still captured whole.
  if (b >= 0x90 && b <= 0x9f) string_utf8 = 0;
  switch (b) {
    case 0x90:
      state = State::DcsEntry;
      return;
    case 0x9b:
      state = State::CsiEntry;
      return;
    case 0x9d:
      state = State::OscString;
      return;
    case 0x98:
    case 0x9e:
    case 0x9f:
      state = State::String;
      return;
    case 0x91:
    case 0x92:
    case 0x93:
    case 0x94:
    case 0x95:
    case 0x96:
    case 0x97:
    case 0x99:
    case 0x9a:
    case 0x9c:
      state = State::Ground;
      return;
    default:
      break;
  }
  switch (state) {
    case State::Ground:
      next_lo = 0x80;
      next_hi = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) {
        utf8_left = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        utf8_left = 2;
        if (b == 0xE0) next_lo = 0xA0;
        if (b == 0xED) next_hi = 0x9F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        utf8_left = 3;
        if (b == 0xF0) next_lo = 0x90;
        if (b == 0xF4) next_hi = 0x8F;
      }
      break;
    case State::Escape:
      if (intermediate(b))
        state = State::EscapeIntermediate;
      else if (b == 'P')
        state = State::DcsEntry;
      else if (b == '[')
        state = State::CsiEntry;
      else if (b == ']')
        state = State::OscString;
      else if (b == 'X' || b == '^' || b == '_')
        state = State::String;
      else if ((b >= 0x30 && b <= 0x4f) || (b >= 'Q' && b <= 'W') || b == 'Y' || b == 'Z' ||
               b == '\\' || (b >= 0x60 && b <= 0x7e))
        state = State::Ground;
      break;
    case State::EscapeIntermediate:
      if (b >= 0x30 && b <= 0x7e) state = State::Ground;
      break;
    case State::CsiEntry:
      if (final_byte(b))
        state = State::Ground;
      else if (b == ':')
        state = State::CsiIgnore;
      else if (intermediate(b))
        state = State::CsiIntermediate;
      else if (param_byte(b))
        state = State::CsiParam;
      break;
    case State::CsiIntermediate:
      if (final_byte(b))
        state = State::Ground;
      else if (b >= 0x30 && b <= 0x3f)
        state = State::CsiIgnore;
      break;
    case State::CsiParam:
      if (final_byte(b))
        state = State::Ground;
      else if (param_marker(b))
        state = State::CsiIgnore;
      else if (intermediate(b))
        state = State::CsiIntermediate;
      break;
    case State::CsiIgnore:
      if (final_byte(b)) state = State::Ground;
      break;
    case State::DcsEntry:
      if (intermediate(b))
        state = State::DcsIntermediate;
      else if (b == ':')
        state = State::DcsIgnore;
      else if (param_byte(b))
        state = State::DcsParam;
      else if (final_byte(b))
        state = State::DcsPassthrough;
      break;
    case State::DcsParam:
      if (b == ':' || param_marker(b))
        state = State::DcsIgnore;
      else if (intermediate(b))
        state = State::DcsIntermediate;
      else if (final_byte(b))
        state = State::DcsPassthrough;
      break;
    case State::DcsIntermediate:
      if (b >= 0x30 && b <= 0x3f)
        state = State::DcsIgnore;
      else if (final_byte(b))
        state = State::DcsPassthrough;
      break;
    default:
      break;
  }
}

void PendingSequence::scan(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) step(b);
}

void PendingSequence::step(std::uint8_t b) {
  const bool after_c2 = std::exchange(sequence_c2, false);
  if (state == State::Ground && utf8_left > 0) {
    if (b >= next_lo && b <= next_hi) {
      next_lo = 0x80;
      next_hi = 0xBF;
      if (--utf8_left == 0) {
        empty();
      } else {
        append(b);
      }
      return;
    }
    // The character is abandoned; b starts afresh in ground.
    utf8_left = 0;
    next_lo = 0x80;
    next_hi = 0xBF;
  }
  if (b == kEsc || state == State::Ground) empty();
  append(b);
  // Inside a sequence a 0xC2 moves nothing; the C1 control it may start is dropped.
  if (after_c2 && b >= 0x80 && b <= 0x9f) return;
  if (b == 0xc2 && in_sequence()) sequence_c2 = true;
  advance(b);
}

void PendingSequence::settle_bulk(std::span<const std::uint8_t> tail, bool took_csi) {
  empty();
  for (std::uint8_t b : tail) append(b);
  if (took_csi) string_utf8 = 0;
  next_lo = 0x80;
  next_hi = 0xBF;
}

// ---- ControlScanner ----

void ControlScanner::finish(std::uint8_t f, bool& mouse) {
  if (colon_) return;  // the engine takes sub-parameters for SGR alone
  if (has_digit_ || params_ > 0) {
    if (params_ == 0) {
      first_ = value_;
      first_given_ = has_digit_;
    }
    ++params_;
  }
  const bool mouse_param =
      mouse_param_ ||
      (has_digit_ && (value_ == 9 || value_ == 1000 || value_ == 1002 || value_ == 1003 ||
                      value_ == 1005 || value_ == 1006 || value_ == 1015 || value_ == 1016));
  if (private_marker_ && !other_marker_ && intermediate_ == 0 &&
      (f == 'h' || f == 'l' || f == 'r') && mouse_param)
    mouse = true;
  if (!private_marker_ && !other_marker_ && intermediate_ == '!' && !many_intermediates_ &&
      f == 'p' && params_ == 0)
    mouse = true;
  if (!private_marker_ && !other_marker_ && intermediate_ == ' ' && !many_intermediates_ &&
      f == 'q') {
    const std::uint32_t p = (params_ == 0 || !first_given_) ? 0 : first_;
    if (p == 0)
      cursor_shape_set = false;
    else if (p <= 6)
      cursor_shape_set = true;
  }
}

void ControlScanner::start_csi() {
  state_ = State::Csi;
  private_marker_ = other_marker_ = false;
  intermediate_ = 0;
  many_intermediates_ = false;
  value_ = 0;
  has_digit_ = false;
  params_ = 0;
  first_ = 0;
  first_given_ = false;
  mouse_param_ = false;
  colon_ = false;
}

// An 8-bit control outside a UTF-8 character: the engine's transitions from any state.
void ControlScanner::c1(std::uint8_t b) {
  string_utf8_ = 0;
  switch (b) {
    case 0x9b:
      start_csi();
      return;
    case 0x90:
      state_ = State::Dcs;
      dcs_phase_ = 0;
      return;
    case 0x9d:
      state_ = State::OscString;
      return;
    case 0x98:
    case 0x9e:
    case 0x9f:
      state_ = State::String;
      return;
    default:
      state_ = State::Ground;
      return;
  }
}

void ControlScanner::sequence_byte(std::uint8_t b, bool& mouse) {
  switch (state_) {
    case State::Escape:
      if (b == '[') {
        start_csi();
      } else if (b == 'c') {
        cursor_shape_set = false;
        mouse = true;
        state_ = State::Ground;
      } else if (b == ']') {
        string_utf8_ = 0;
        state_ = State::OscString;
      } else if (b == 'P') {
        state_ = State::Dcs;
        dcs_phase_ = 0;
      } else if (b == '_' || b == 'X' || b == '^') {
        string_utf8_ = 0;
        state_ = State::String;
      } else if (intermediate(b)) {
        state_ = State::EscapeIntermediate;
      } else {
        state_ = State::Ground;
      }
      break;
    case State::EscapeIntermediate:
      if (!intermediate(b)) state_ = State::Ground;
      break;
    case State::Csi:
      if (b >= 0x30 && b <= 0x3f && intermediate_ != 0) {
        state_ = State::Ignore;
      } else if (b >= '0' && b <= '9') {
        has_digit_ = true;
        value_ = std::min<std::uint32_t>(value_ * 10 + (b - '0'), 100000);
      } else if (b == ';' || b == ':') {
        if (params_ == 0) {
          first_ = value_;
          first_given_ = has_digit_;
        }
        if (has_digit_ && (value_ == 9 || value_ == 1000 || value_ == 1002 || value_ == 1003 ||
                           value_ == 1005 || value_ == 1006 || value_ == 1015 || value_ == 1016))
          mouse_param_ = true;
        ++params_;
        // The engine keeps 32 parameters and marks the colons between them.
        if (b == ':' && params_ < 32) colon_ = true;
        value_ = 0;
        has_digit_ = false;
      } else if (param_marker(b)) {
        if (params_ == 0 && !has_digit_ && !private_marker_ && !other_marker_) {
          if (b == '?')
            private_marker_ = true;
          else
            other_marker_ = true;
        } else {
          state_ = State::Ignore;
        }
      } else if (intermediate(b)) {
        if (intermediate_ != 0) many_intermediates_ = true;
        intermediate_ = b;
      } else {
        finish(b, mouse);
        state_ = State::Ground;
      }
      break;
    case State::Ignore:
      if (final_byte(b)) state_ = State::Ground;
      break;
    case State::Dcs:
      // Parameters and intermediates up to the final byte, then the data string; a
      // misplaced byte turns the rest into a string the engine ignores, as a string.
      if (dcs_phase_ == 0) {
        dcs_phase_ = 1;
        if (param_marker(b)) break;
      }
      if (dcs_phase_ == 1 && ((b >= '0' && b <= '9') || b == ';' || b == ':')) break;
      if (intermediate(b)) {
        dcs_phase_ = 2;
        break;
      }
      string_utf8_ = 0;
      state_ = State::String;
      break;
    default:
      break;
  }
}

bool ControlScanner::scan(std::span<const std::uint8_t> bytes) {
  bool mouse = false;
  for (std::uint8_t b : bytes) mouse |= step(b);
  return mouse;
}

bool ControlScanner::operator==(const ControlScanner& o) const {
  // The working fields of a sequence mean nothing outside it.
  const bool same = cursor_shape_set == o.cursor_shape_set && state_ == o.state_ &&
                    utf8_left_ == o.utf8_left_ && utf8_lo_ == o.utf8_lo_ &&
                    utf8_hi_ == o.utf8_hi_ && string_utf8_ == o.string_utf8_ &&
                    sequence_c2_ == o.sequence_c2_;
  if (!same) return false;
  if (state_ == State::Dcs) return dcs_phase_ == o.dcs_phase_;
  if (state_ != State::Csi) return true;
  return private_marker_ == o.private_marker_ && other_marker_ == o.other_marker_ &&
         intermediate_ == o.intermediate_ && many_intermediates_ == o.many_intermediates_ &&
         value_ == o.value_ && has_digit_ == o.has_digit_ && params_ == o.params_ &&
         colon_ == o.colon_ && first_ == o.first_ && first_given_ == o.first_given_ &&
         mouse_param_ == o.mouse_param_;
}

bool ControlScanner::step(std::uint8_t b) {
  bool mouse = false;
  // A 0xC2 held inside a sequence acts before ESC, CAN and SUB as its 7-bit form, which
  // changes nothing that they do not reset.
  const bool after_c2 = std::exchange(sequence_c2_, false);
  if (b == kEsc) {
    state_ = State::Escape;
    drop_utf8();
    return false;
  }
  if (b == 0x18 || b == 0x1a) {
    state_ = State::Ground;
    drop_utf8();
    return false;
  }
  switch (state_) {
    case State::Ground:
      if (utf8_left_ > 0) {
        if (b >= utf8_lo_ && b <= utf8_hi_) {
          --utf8_left_;
          utf8_lo_ = 0x80;
          utf8_hi_ = 0xbf;
          break;
        }
        drop_utf8();  // the character is abandoned; b starts afresh
      }
      if (b >= 0x80 && b <= 0x9f) {
        c1(b);
      } else if (b >= 0xc2 && b <= 0xf4) {
        utf8_left_ = b < 0xe0 ? 1 : b < 0xf0 ? 2 : 3;
        utf8_lo_ = b == 0xe0 ? 0xa0 : b == 0xf0 ? 0x90 : 0x80;
        utf8_hi_ = b == 0xed ? 0x9f : b == 0xf4 ? 0x8f : 0xbf;
      }
      break;
    case State::String:
    case State::OscString:
      // Data up to the terminator; UTF-8 continuation bytes are never C1 controls.
      if (b == 0x07 && state_ == State::OscString) {
        state_ = State::Ground;
      } else if (string_utf8_ > 0 && b >= 0x80 && b <= 0xbf) {
        --string_utf8_;
      } else if (b == 0x9c) {
        string_utf8_ = 0;
        state_ = State::Ground;
      } else {
        string_utf8_ = (b >= 0xc2 && b <= 0xf4) ? (b < 0xe0 ? 1 : b < 0xf0 ? 2 : 3) : 0;
      }
      break;
    default:
      // Inside a sequence: C0 controls act in place, C1 controls start afresh, DEL is
      // ignored and high bytes count as their 7-bit form; a C1 control written in UTF-8
      // is dropped, and before any other byte its 0xC2 counts as it did alone.
      if (after_c2) {
        if (b >= 0x80 && b <= 0x9f) break;
        sequence_byte(0x42, mouse);
        if (state_ == State::Ground || state_ == State::String || state_ == State::OscString)
          return step(b) || mouse;
      } else if (b == 0xc2) {
        sequence_c2_ = true;
        break;
      }
      if (b < 0x20 || b == 0x7f) break;
      if (b >= 0x80 && b <= 0x9f) {
        c1(b);
        break;
      }
      sequence_byte(b >= 0xa0 ? static_cast<std::uint8_t>(b & 0x7f) : b, mouse);
      break;
  }
  return mouse;
}

namespace {

std::uint8_t utf8_continuations(std::uint8_t b) {
  return (b >= 0xc2 && b <= 0xdf)   ? 1
         : (b >= 0xe0 && b <= 0xef) ? 2
         : (b >= 0xf0 && b <= 0xf4) ? 3
                                    : 0;
}

struct ScanStop {
  std::size_t consumed;
  bool mouse;
};

// The end of the CSI sequence at `p` (ESC [ included) when it holds only parameter bytes
// without a private marker and is short (SGR, cursor moves, erases): such a sequence
// touches none of the tracked modes. Null for any other.
inline const std::uint8_t* plain_csi_end(const std::uint8_t* p, const std::uint8_t* end) {
  if (end - p < 3 || p[1] != '[' || p[2] == '?') return nullptr;
  const std::uint8_t* f = p + 2;
#if defined(__SSE2__)
  if (end - f >= 16) {
    // The parameter bytes 0x30-0x3f are the ones whose high nibble is 3.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f));
    const __m128i nibble = _mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xf0)));
    const unsigned other =
        ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(nibble, _mm_set1_epi8(0x30)))) &
        0xffffu;
    if (other != 0) {
      f += std::countr_zero(other);
      return final_byte(*f) ? f + 1 : nullptr;
    }
    f += 16;
  }
#endif
  const std::uint8_t* const limit = p + std::min<std::ptrdiff_t>(end - p, 64);
  while (f < limit && *f >= 0x30 && *f <= 0x3f) ++f;
  return f < limit && final_byte(*f) ? f + 1 : nullptr;
}

#if defined(__SSE2__)
// `plain_csi_end` for an ESC with sixteen bytes or more from it, from one load.
inline const std::uint8_t* plain_csi_end16(const std::uint8_t* e, const std::uint8_t* end) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e));
  // ESC and '[' in front, and no '?' after them, from one compare.
  const __m128i head = _mm_setr_epi8(kEsc, '[', '?', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  if ((static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, head))) & 7u) != 3u)
    return nullptr;
  const unsigned params = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(
      _mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xf0))), _mm_set1_epi8(0x30))));
  const unsigned other = ~params & 0xfffcu;
  if (other == 0) [[unlikely]]
    return plain_csi_end(e, end);  // a long one
  const std::uint8_t* f = e + static_cast<unsigned>(std::countr_zero(other));
  return final_byte(*f) ? f + 1 : nullptr;
}
#endif

#if defined(__SSE2__)
// Bulk steps over whole 64-byte windows of ASCII text and plain CSI sequences: one mask
// finds a window's ESC bytes and each is checked as a plain CSI on its own, so no step
// waits for the end of the one before it (a full-screen redraw has two CSI sequences
// per row), and the next window starts 64 bytes on whatever the last sequence's
// length. They stop at a window's first high byte, or at an ESC that starts any other
// sequence, for the steps below.
// A window is taken with sixteen bytes after it, so each of its ESC bytes has the
// sixteen its CSI check loads.
constexpr std::ptrdiff_t kWindowSpan = 64 + 16;

// Up to two sequences in a window are checked one by one for less than the byte classes
// of the whole window cost (a full-screen redraw has two per row).
inline bool few_escs(std::uint64_t escs) {
  const std::uint64_t rest = escs & (escs - 1);
  return (rest & (rest - 1)) == 0;
}

struct Windows {
  const std::uint8_t* begin;
  // The last plain CSI taken. It may run into the next window, whose mask then sees its
  // last bytes as text, which they may be taken for: none is ESC or high.
  const std::uint8_t* last_esc = nullptr;
  const std::uint8_t* last_end = nullptr;
  const std::uint8_t* stop = nullptr;

  // The window at `p` with the given ESC and high bytes; false where it stops.
  bool take(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t escs,
            std::uint64_t highs) {
    if (highs != 0) {
      const int high = std::countr_zero(highs);
      stop = p + high;
      escs &= (std::uint64_t{1} << high) - 1;
    }
    // Each ESC starts a sequence of its own: a plain CSI holds no ESC.
    while (escs != 0) {
      const std::uint8_t* e = p + static_cast<unsigned>(std::countr_zero(escs));
      escs &= escs - 1;
      const std::uint8_t* f = plain_csi_end16(e, end);
      if (!f) [[unlikely]] {
        stop = e;
        break;
      }
      last_esc = e;
      last_end = f;
    }
    return stop == nullptr;
  }

  // The window checked from its byte classes at once, for a window of text and plain
  // CSI sequences: each ESC needs '[' after it and no '?' next, and adding each
  // sequence's first parameter position to the parameter mask carries through its run
  // of parameters and lands on the byte after them, which must be a final byte. The last
  // ESC may run past the window and is checked on its own. On any failure `take` finds
  // where the window stops. `finals` may hold the parameter bytes too: no landing is one.
  bool take_classes(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t escs,
                    std::uint64_t brackets, std::uint64_t params, std::uint64_t questions,
                    std::uint64_t finals) {
    const int top = 63 - std::countl_zero(escs);
    std::uint64_t inner = escs;
    std::uint64_t starts = inner << 2;
    std::uint64_t sum = params + starts;
    // Only the last sequence's run can reach past bit 63: an ESC is no parameter.
    const bool open_top = top >= 62 || sum < params;
    if (open_top) {
      inner &= ~(std::uint64_t{1} << top);
      starts = inner << 2;
      sum = params + starts;
    }
    const std::uint64_t landings = sum & ~params;
    if ((((inner << 1) & ~brackets) | (starts & questions) | (landings & ~finals)) != 0)
      return take(p, end, escs, 0);
    const std::uint8_t* f;
    if (open_top) {
      f = plain_csi_end16(p + top, end);
      if (!f) [[unlikely]]
        return take(p, end, escs, 0);
    } else {
      f = p + (64 - std::countl_zero(landings));
    }
    last_esc = p + top;
    last_end = f;
    return true;
  }

  // Where the steps end, with `tail` and `took_csi` as for the steps below.
  const std::uint8_t* finish(const std::uint8_t* p, std::span<const std::uint8_t>& tail,
                             bool& took_csi) {
    if (!stop) stop = last_end && last_end > p ? last_end : p;
    if (stop == begin) return stop;
    if (last_end == stop) {
      tail = std::span(last_esc, last_end);
    } else {
      tail = std::span(stop - 1, stop);
    }
    took_csi |= last_end != nullptr;
    return stop;
  }
};

const std::uint8_t* window_steps_16(const std::uint8_t* p, const std::uint8_t* end,
                                    std::span<const std::uint8_t>& tail, bool& took_csi) {
  const __m128i esc = _mm_set1_epi8(static_cast<char>(kEsc));
  auto mask64 = [](__m128i a, __m128i b, __m128i c, __m128i d) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(a))) |
           static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(b))) << 16 |
           static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(c))) << 32 |
           static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(d))) << 48;
  };
  Windows w{p};
  for (; end - p >= kWindowSpan; p += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    const __m128i ea = _mm_cmpeq_epi8(a, esc), eb = _mm_cmpeq_epi8(b, esc);
    const __m128i ec = _mm_cmpeq_epi8(c, esc), ed = _mm_cmpeq_epi8(d, esc);
    const __m128i high_any = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
    if (_mm_movemask_epi8(
            _mm_or_si128(high_any, _mm_or_si128(_mm_or_si128(ea, eb), _mm_or_si128(ec, ed)))) == 0)
      continue;  // text only
    const std::uint64_t escs = mask64(ea, eb, ec, ed);
    if (_mm_movemask_epi8(high_any) != 0) {
      if (!w.take(p, end, escs, mask64(a, b, c, d))) break;
      continue;
    }
    if (few_escs(escs)) {
      if (!w.take(p, end, escs, 0)) break;
      continue;
    }
    auto eq = [&](__m128i v) { return _mm_cmpeq_epi8(v, _mm_set1_epi8('[')); };
    auto question = [&](__m128i v) { return _mm_cmpeq_epi8(v, _mm_set1_epi8('?')); };
    auto param = [&](__m128i v) {
      return _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xf0))),
                            _mm_set1_epi8(0x30));
    };
    // 0x30-0x7e: a window without high bytes wraps only DEL past 0x7f.
    auto final = [&](__m128i v) {
      return _mm_cmpgt_epi8(_mm_add_epi8(v, _mm_set1_epi8(1)), _mm_set1_epi8(0x30));
    };
    if (!w.take_classes(p, end, escs, mask64(eq(a), eq(b), eq(c), eq(d)),
                        mask64(param(a), param(b), param(c), param(d)),
                        mask64(question(a), question(b), question(c), question(d)),
                        mask64(final(a), final(b), final(c), final(d))))
      break;
  }
  return w.finish(p, tail, took_csi);
}

// The same with 32-byte vectors, where the CPU has them.
__attribute__((target("avx2"))) const std::uint8_t* window_steps_32(
    const std::uint8_t* p, const std::uint8_t* end, std::span<const std::uint8_t>& tail,
    bool& took_csi) {
  const __m256i esc = _mm256_set1_epi8(static_cast<char>(kEsc));
  auto mask64 = [](__m256i a, __m256i b) __attribute__((target("avx2"))) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(a))) |
           static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(b))) << 32;
  };
  Windows w{p};
  for (; end - p >= kWindowSpan; p += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i ea = _mm256_cmpeq_epi8(a, esc), eb = _mm256_cmpeq_epi8(b, esc);
    const __m256i high_any = _mm256_or_si256(a, b);
    const __m256i any = _mm256_or_si256(high_any, _mm256_or_si256(ea, eb));
    if (_mm256_movemask_epi8(any) == 0) continue;  // text only
    const std::uint64_t escs = mask64(ea, eb);
    const bool high = _mm256_movemask_epi8(high_any) != 0;
    if (high || few_escs(escs)) {
      if (!w.take(p, end, escs, high ? mask64(a, b) : 0)) break;
      continue;
    }
    const __m256i bracket = _mm256_set1_epi8('['), question = _mm256_set1_epi8('?');
    const __m256i high_nibble = _mm256_set1_epi8(static_cast<char>(0xf0));
    const __m256i three = _mm256_set1_epi8(0x30);
    const __m256i one = _mm256_set1_epi8(1);
    const std::uint64_t params = mask64(_mm256_cmpeq_epi8(_mm256_and_si256(a, high_nibble), three),
                                        _mm256_cmpeq_epi8(_mm256_and_si256(b, high_nibble), three));
    // 0x30-0x7e: a window without high bytes wraps only DEL past 0x7f.
    const std::uint64_t finals = mask64(_mm256_cmpgt_epi8(_mm256_add_epi8(a, one), three),
                                        _mm256_cmpgt_epi8(_mm256_add_epi8(b, one), three));
    if (!w.take_classes(
            p, end, escs, mask64(_mm256_cmpeq_epi8(a, bracket), _mm256_cmpeq_epi8(b, bracket)),
            params, mask64(_mm256_cmpeq_epi8(a, question), _mm256_cmpeq_epi8(b, question)), finals))
      break;
  }
  return w.finish(p, tail, took_csi);
}

inline const std::uint8_t* window_steps(const std::uint8_t* p, const std::uint8_t* end,
                                        std::span<const std::uint8_t>& tail, bool& took_csi,
                                        bool wide) {
  if (end - p < kWindowSpan) return p;
  return kAvx2 && wide ? window_steps_32(p, end, tail, took_csi)
                       : window_steps_16(p, end, tail, took_csi);
}
#endif

// Bulk steps from `p` while the scanners are in ground: quiet runs and plain CSI
// sequences, up to the first byte that must be stepped singly. `tail` becomes what the
// last step leaves captured: a run ending in ASCII leaves that byte, one ending in a
// whole character nothing, a sequence the whole sequence.
inline const std::uint8_t* bulk_steps(const std::uint8_t* p, const std::uint8_t* end,
                                      std::span<const std::uint8_t>& tail, bool& took_csi,
                                      bool wide) {
  while (p < end) {
#if defined(__SSE2__)
    p = window_steps(p, end, tail, took_csi, wide);
    if (p == end) break;
#endif
    if (*p != kEsc) {
      const std::uint8_t* q = quiet_run_inline(p, end, true, wide);
      if (q == p) break;
      tail = q[-1] < 0x80 ? std::span(q - 1, q) : std::span(q, q);
      p = q;
      if (p == end || *p != kEsc) break;
    }
    const std::uint8_t* f = plain_csi_end(p, end);
    if (!f) break;
    tail = std::span(p, f);
    took_csi = true;
    p = f;
  }
  return p;
}

// The one pass over a chunk. With `c1_pending` it also follows the C1 normalisation and
// stops before the first byte that normalisation would change or where an empty kitty
// command may start, so everything before the stop reaches the engine as it is.
ScanStop scan_pass(KittyTracker& tracker, PendingSequence& pending, ControlScanner& controls,
                   std::span<const std::uint8_t> bytes, std::uint8_t* c1_pending,
                   bool wide = true) {
  bool mouse = false;
  const std::uint8_t* const begin = bytes.data();
  const std::uint8_t* p = begin;
  const std::uint8_t* const end = p + bytes.size();
  // Bulk steps leave all three scanners in ground; the pending capture is settled only
  // when a byte is stepped singly or the pass ends, from the last bulk step's tail.
  bool bulk = false, took_csi = false;
  std::span<const std::uint8_t> tail;
  auto settle = [&] {
    if (!bulk) return;
    pending.settle_bulk(tail, took_csi);
    bulk = took_csi = false;
  };
  while (p < end) {
    if ((bulk || (tracker.ground() && pending.ground() && controls.ground())) &&
        (!c1_pending || *c1_pending == 0)) {
      const std::uint8_t* q = bulk_steps(p, end, tail, took_csi, wide);
      if (q != p) {
        bulk = true;
        p = q;
        if (p == end) break;
      }
    }
    const std::uint8_t b = *p;
    if (c1_pending) {
      if (*c1_pending > 0 && b >= 0x80 && b <= 0xbf) {
        --*c1_pending;
      } else if (seven_bit_form(b) != 0 ||
                 (b == kEsc && (end - p < 3 || (p[1] == '_' && p[2] == 'G')))) {
        break;
      } else {
        *c1_pending = utf8_continuations(b);
      }
    }
    settle();
    ++p;
    tracker.step(b);
    pending.step(b);
    mouse |= controls.step(b);
  }
  settle();
  return {static_cast<std::size_t>(p - begin), mouse};
}

}  // namespace

bool scan_output(KittyTracker& tracker, PendingSequence& pending, ControlScanner& controls,
                 std::span<const std::uint8_t> bytes, bool wide) {
  return scan_pass(tracker, pending, controls, bytes, nullptr, wide).mouse;
}

// ---- Terminal::process_output ----

std::span<const std::uint8_t> Terminal::process_output(std::span<const std::uint8_t> chunk) {
  if (chunk.empty() || !raw()) return chunk;

  place_scrollback_top();
  const std::uint32_t rows_before = scrollback_rows();
  const bool missing_top = rows_before > 0 && !scrollback_top_;

  // One pass scans and checks the chunk. Only where normalisation changes a byte or an
  // empty kitty command may start does the rest take the slower steps below.
  const ScanStop stop = scan_pass(tracker_, pending_, scanner_, chunk, &c1_pending_);
  bool mouse_touched = stop.mouse;
  std::span<const std::uint8_t> bytes = chunk;
  if (stop.consumed < chunk.size()) {
    // C1 normalisation of the rest; the chunk is copied at the first change only.
    bool copied = false;
    const std::uint8_t* const begin = chunk.data();
    const std::uint8_t* const end = begin + chunk.size();
    for (std::size_t i = stop.consumed; i < chunk.size(); ++i) {
      if (c1_pending_ == 0) {
        // ASCII and whole characters pass unchanged.
        const std::size_t run =
            static_cast<std::size_t>(quiet_run_inline(begin + i, end, false) - begin);
        if (run != i) {
          if (copied) altered_.insert(altered_.end(), begin + i, begin + run);
          i = run;
          if (i == chunk.size()) break;
        }
      }
      const std::uint8_t b = chunk[i];
      if (c1_pending_ > 0 && b >= 0x80 && b <= 0xbf) {
        --c1_pending_;
        if (copied) altered_.push_back(b);
        continue;
      }
      c1_pending_ = 0;
      if (const std::uint8_t seven = seven_bit_form(b)) {
        if (!copied) {
          altered_.assign(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(i));
          copied = true;
        }
        altered_.push_back(kEsc);
        altered_.push_back(seven);
      } else if (copied) {
        altered_.push_back(b);
      }
      c1_pending_ = utf8_continuations(b);
    }
    if (copied) bytes = altered_;

    // The part already scanned holds no empty command, nor the start of one.
    if (contains_empty_kitty(bytes.subspan(stop.consumed))) {
      altered_ = without_empty_kitty(bytes);
      bytes = altered_;
    }
    mouse_touched |= scan_output(tracker_, pending_, scanner_, bytes.subspan(stop.consumed));
  }

  kvt_terminal_write(raw(), bytes.data(), bytes.size());

  const std::uint32_t rows_after = scrollback_rows();
  const bool top_lost = scrollback_top_ && !kvt_pin_valid(scrollback_top_);
  if (rows_after < rows_before || missing_top || top_lost) ++history_generation_;
  if (rows_after > 0 && !top_lost) {
    place_scrollback_top();
  } else {
    drop_scrollback_top();
    place_scrollback_top();
  }

  if (mouse_touched) check_mouse_encoding();
  return bytes;
}

void Terminal::check_mouse_encoding() {
  const std::uint8_t modes = mouse_modes();
  const std::uint8_t tracking = modes & 0x0f;
  const std::uint8_t formats = modes >> 4;
  const bool single = std::popcount(tracking) <= 1 && std::popcount(formats) <= 1;
  if (single && modes == mouse_modes_) return;
  const MouseFingerprint fp = mouse_->fingerprint(raw());
  if (modes != mouse_modes_ || !(fp == mouse_fingerprint_)) ++mouse_generation_;
  mouse_modes_ = modes;
  mouse_fingerprint_ = fp;
  const MouseFormat format = mouse_->probe_format(raw());
  if (format != kMouseFormatUnknown) mouse_format_ = format;
}

}  // namespace korvik::ghostty
