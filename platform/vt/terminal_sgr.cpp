// SGR: the pen's colours and attributes, with 256-colour, direct-colour and
// colon sub-parameter forms.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/vt/terminal.h"

namespace korvik::vt {

namespace {

uint8_t clamp8(uint16_t v) { return static_cast<uint8_t>(std::min<uint16_t>(v, 255)); }

// The colour of 38, 48 or 58 at j, whose own sub-parameters end at `end`:
// the index after the colour's parameters, with *out set when they name one.
// Without sub-parameters a malformed colour swallows the rest of the sequence.
size_t ext_color(const Sequence& s, size_t j, size_t end, Color* out) {
  const uint16_t* v = s.params;
  const size_t n = s.count;
  if (end > j + 1) {
    // Colon form: 38:5:n or 38:2:[cs]:r:g:b
    const size_t m = end - j - 1;
    if (v[j + 1] == 5 && m >= 2) {
      *out = Color::palette(clamp8(v[j + 2]));
    } else if (v[j + 1] == 2 && m >= 4) {
      const size_t o = m >= 5 ? j + 3 : j + 2;
      *out = Color::direct({clamp8(v[o]), clamp8(v[o + 1]), clamp8(v[o + 2])});
    }
    return end;
  }
  if (j + 2 < n && v[j + 1] == 5) {
    *out = Color::palette(clamp8(v[j + 2]));
    return j + 3;
  }
  if (j + 4 < n && v[j + 1] == 2) {
    *out = Color::direct({clamp8(v[j + 2]), clamp8(v[j + 3]), clamp8(v[j + 4])});
    return j + 5;
  }
  return n;
}

void clear_flags(Style& pen, uint16_t flags) { pen.flags &= static_cast<uint16_t>(~flags); }

// The basic colours: 30-37 and 40-47, and their bright forms 90-97 and 100-107.
Color basic_color(unsigned p, unsigned first, uint8_t base) {
  return Color::palette(static_cast<uint8_t>(p - first + base));
}

void reset_pen(Style& pen) {
  const uint32_t link = pen.hyperlink;
  pen = Style{};
  pen.hyperlink = link;
}

// What one parameter without sub-parameters does, for every parameter but
// 38, 48 and 58 (whose colours read the parameters after them).
[[gnu::always_inline]] inline void apply_simple(Style& pen, unsigned p) {
  switch (p) {
    case 0:
      reset_pen(pen);
      break;
    case 1:
      pen.flags |= kBold;
      break;
    case 2:
      pen.flags |= kFaint;
      break;
    case 3:
      pen.flags |= kItalic;
      break;
    case 4:
      pen.underline = 1;
      break;
    case 5:
    case 6:
      pen.flags |= kBlink;
      break;
    case 7:
      pen.flags |= kInverse;
      break;
    case 8:
      pen.flags |= kInvisible;
      break;
    case 9:
      pen.flags |= kStrike;
      break;
    case 21:
      pen.underline = 2;
      break;
    case 22:
      clear_flags(pen, kBold | kFaint);
      break;
    case 23:
      clear_flags(pen, kItalic);
      break;
    case 24:
      pen.underline = 0;
      break;
    case 25:
      clear_flags(pen, kBlink);
      break;
    case 27:
      clear_flags(pen, kInverse);
      break;
    case 28:
      clear_flags(pen, kInvisible);
      break;
    case 29:
      clear_flags(pen, kStrike);
      break;
    case 30:
    case 31:
    case 32:
    case 33:
    case 34:
    case 35:
    case 36:
    case 37:
      pen.fg = basic_color(p, 30, 0);
      break;
    case 39:
      pen.fg = Color{};
      break;
    case 40:
    case 41:
    case 42:
    case 43:
    case 44:
    case 45:
    case 46:
    case 47:
      pen.bg = basic_color(p, 40, 0);
      break;
    case 49:
      pen.bg = Color{};
      break;
    case 53:
      pen.flags |= kOverline;
      break;
    case 55:
      clear_flags(pen, kOverline);
      break;
    case 59:
      pen.ul = Color{};
      break;
    default:
      if (p >= 90 && p <= 97)
        pen.fg = basic_color(p, 90, 8);
      else if (p >= 100 && p <= 107)
        pen.bg = basic_color(p, 100, 8);
      break;
  }
}

Color* ext_target(Style& pen, unsigned p) {
  return p == 38 ? &pen.fg : p == 48 ? &pen.bg : &pen.ul;
}

// Every parameter in turn (out of line: the short forms in sgr() skip its setup).
[[gnu::noinline]] void apply_params(Style& pen, const Sequence& s) {
  const uint16_t* v = s.params;
  const size_t n = s.count;
  // Bit k: params[k] is a sub-parameter of the one before (bits stop below count).
  const uint64_t subs = s.colon_mask;
  for (size_t i = 0; i < n;) {
    const uint16_t p = v[i];
    // Past this parameter's sub-parameters, which only 4, 38, 48 and 58 read.
    size_t next = i + 1;
    if (subs != 0) next = std::min(n, i + 1 + std::countr_one(subs >> (i + 1)));
    if (p == 38 || p == 48 || p == 58)
      next = ext_color(s, i, next, ext_target(pen, p));
    else if (p == 4 && next > i + 1)
      pen.underline = static_cast<uint8_t>(v[i + 1] <= 5 ? v[i + 1] : 1);
    else
      apply_simple(pen, p);
    i = next;
  }
}

}  // namespace

void Terminal::sgr(const Sequence& s) {
  Style& pen = screen().cursor.pen;
  pen_dirty_ = true;
  const uint16_t* v = s.params;
  const size_t n = s.count;
  if (n == 0 || (n == 1 && v[0] == 0)) {
    reset_pen(pen);
    return;
  }
  // One 256-colour or direct colour, the commonest sequences from colouring
  // programs, without the loop.
  if (s.colon_mask == 0 && (v[0] == 38 || v[0] == 48)) {
    Color& col = v[0] == 38 ? pen.fg : pen.bg;
    if (n == 3 && v[1] == 5) {
      col = Color::palette(clamp8(v[2]));
      return;
    }
    if (n == 5 && v[1] == 2) {
      col = Color::direct({clamp8(v[2]), clamp8(v[3]), clamp8(v[4])});
      return;
    }
  }
  apply_params(pen, s);
}

}  // namespace korvik::vt

namespace korvik::vt {

namespace {

// A pen and what a sequence does to any pen: every SGR parameter sets bytes
// of the style to constants or sets or clears flag bits, whatever the pen
// held, so the whole sequence is pen & keep | set. Applied to a pen of zero
// bytes it gives `set`; to one of 0xff bytes, `keep` (where set has a bit,
// keep's bit does not matter).
struct Probe {
  Style zeros, ones;
};

void set_color(Style& pen, unsigned which, Color c) { *ext_target(pen, which) = c; }
void set_color(Probe& p, unsigned which, Color c) {
  set_color(p.zeros, which, c);
  set_color(p.ones, which, c);
}
void apply_simple(Probe& p, unsigned v) {
  apply_simple(p.zeros, v);
  apply_simple(p.ones, v);
}

// The parameters of a plain SGR applied to pen in turn: `param()` reads the
// next one into v, with t the byte after it (';' or 'm'), or refuses it.
// False when it refused one (the pen is then half done).
template <class Pen, class Param>
[[gnu::always_inline]] inline bool apply_plain(Pen& pen, Param&& param, unsigned& v, uint8_t& t) {
  do {
    if (!param()) return false;
    if (v != 38 && v != 48 && v != 58) {
      apply_simple(pen, v);
      continue;
    }
    const unsigned which = v;
    // 5;N or 2;R;G;B. A colour cut short or of another kind takes the rest of
    // the sequence with it.
    bool done = false;
    if (t == ';') {
      if (!param()) return false;
      if (v == 5 && t == ';') {
        if (!param()) return false;
        set_color(pen, which, Color::palette(clamp8(static_cast<uint16_t>(v))));
        done = true;
      } else if (v == 2 && t == ';') {
        uint8_t rgb[3];
        size_t k = 0;
        do {
          if (!param()) return false;
          rgb[k++] = clamp8(static_cast<uint16_t>(v));
        } while (k < 3 && t == ';');
        if (k == 3) {
          set_color(pen, which, Color::direct({rgb[0], rgb[1], rgb[2]}));
          done = true;
        }
      }
    }
    if (!done)
      while (t == ';')
        if (!param()) return false;
  } while (t != 'm');
  return true;
}

constexpr size_t kMemoSlots = 512;  // 40 KiB

// The first five bytes of s as a little-endian word.
constexpr uint64_t head_of(const char (&s)[6]) {
  uint64_t w = 0;
  for (size_t i = 0; i < 5; ++i) w |= uint64_t{static_cast<uint8_t>(s[i])} << (8 * i);
  return w;
}

// One field of at most 4 digits, at `at` and `len` bytes long.
inline unsigned field_value(const uint8_t* at, unsigned len) {
  uint32_t w;
  std::memcpy(&w, at, sizeof w);
  // The digits to the top of the word, most significant first, then pairs
  // and the pair of pairs combined.
  uint32_t x = static_cast<uint32_t>(uint64_t{w} << (8 * (4 - len))) & 0x0f0f0f0fu;
  x = (x * 10 + (x >> 8)) & 0x00ff00ffu;
  return (x * 100 + (x >> 16)) & 0xffffu;
}

// Reads the fields of a plain SGR whose field ends (each ';' and the 'm')
// are the bits of `bounds`.
struct FieldReader {
  const uint8_t* q;
  uint32_t bounds;
  unsigned start = 0;
  unsigned v = 0;
  uint8_t t = 0;
  bool operator()() {
    const auto e = static_cast<unsigned>(std::countr_zero(bounds));
    bounds &= bounds - 1;
    const unsigned len = e - start;
    if (len > 4) return false;  // may need the clamp: the state machine's
    v = field_value(q + start, len);
    start = e + 1;
    t = bounds == 0 ? 'm' : ';';
    return true;
  }
};

// The effect of the plain SGR at q into m: false when it is not one this
// reads (a field of more than four digits).
[[gnu::noinline]] bool learn_effect(const uint8_t* q, uint32_t bounds, uint64_t keep[3],
                                    uint64_t set[3]) {
  Probe probe;
  std::memset(static_cast<void*>(&probe.ones), 0xff, sizeof probe.ones);
  FieldReader r{q, bounds};
  if (!apply_plain(probe, r, r.v, r.t)) return false;
  for (size_t i = 0; i < 3; ++i) {
    keep[i] = probe.ones.word(i);
    set[i] = probe.zeros.word(i);
  }
  return true;
}

// A plain SGR read a byte at a time into pen: past its 'm', or nullptr.
[[gnu::noinline]] const uint8_t* read_plain(Style& pen, const uint8_t* q, const uint8_t* end) {
  Style next = pen;
  size_t left = kMaxParams;
  unsigned v = 0;
  uint8_t t = 0;
  // One parameter (empty is 0, clamped as the parser does) and the byte after it.
  auto param = [&] {
    v = 0;
    for (;;) {
      if (q == end) return false;
      t = *q++;
      const unsigned d = t - static_cast<unsigned>('0');
      if (d > 9) break;
      v = std::min(v * 10 + d, 65535u);
    }
    return (t == ';' || t == 'm') && left-- > 0;
  };
  if (!apply_plain(next, param, v, t)) return nullptr;
  pen = next;
  return q;
}

// What a quick form leaves: the default style or another; or, when it
// returns nullptr, that the sequence has another final (NotSgr: a cursor
// motion between a redraw's rows, which nothing else need try as an SGR).
enum class QuickPen : uint8_t { Default, Other, NotSgr };

// What each parameter below 108 (but 38, 48, 58) does to a pen's words, as
// pen & keep | set; the higher ones do nothing.
struct SimpleEffect {
  uint64_t keep[3], set[3];
};
constexpr unsigned kSimpleEffects = 108;

std::array<SimpleEffect, kSimpleEffects> make_simple_effects() {
  std::array<SimpleEffect, kSimpleEffects> t{};
  for (unsigned v = 0; v < kSimpleEffects; ++v) {
    Probe probe;
    std::memset(static_cast<void*>(&probe.ones), 0xff, sizeof probe.ones);
    apply_simple(probe, v);
    for (size_t i = 0; i < 3; ++i) {
      t[v].keep[i] = probe.ones.word(i);
      t[v].set[i] = probe.zeros.word(i);
    }
  }
  return t;
}
// Made at start-up: the SGR readers use it without a guard.
const std::array<SimpleEffect, kSimpleEffects> kSimpleEffectTable = make_simple_effects();

const SimpleEffect* simple_effects() { return kSimpleEffectTable.data(); }

// A field of at most three digits: its value (empty is 0) with p past the
// byte after it, that byte in stop; -1 unless it is ';' or 'm'.
// The digits are counted in one word (their number varies from field to
// field, which a loop over them mispredicts); reads the 4 bytes at p.
inline int short_field_to(const uint8_t*& p, uint8_t& stop) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  // A byte's top bit: it is not a digit. A carry out of a non-digit only
  // reaches the bytes after it.
  const uint32_t t = w ^ 0x30303030u, other = ((t + 0x76767676u) | t) & 0x80808080u;
  if (other == 0) return -1;  // four digits or more
  const auto k = static_cast<unsigned>(std::countr_zero(other)) / 8;
  stop = p[k];
  p += k + 1;
  return stop == ';' || stop == 'm' ? static_cast<int>(field_value(p - k - 1, k)) : -1;
}

// A field of at most three digits ended by `stop`: its value (empty is 0)
// with p past `stop`, or -1.
inline int short_field(const uint8_t*& p, uint8_t stop) {
  uint8_t got = 0;  // left unset when the field is too long
  const int v = short_field_to(p, got);
  return got == stop ? v : -1;
}

// The colour c (its five bytes: kind, index, red, green, blue) into the words
// of a pen, as its foreground or (bg) background.
[[gnu::always_inline]] inline void put_color(uint64_t& w0, uint64_t& w1, bool bg, uint64_t c) {
  constexpr uint64_t low5 = 0xffffffffffu;
  if (!bg) {
    w0 = (w0 & ~low5) | c;
  } else {
    w0 = (w0 & low5) | c << 40;
    w1 = (w1 & ~uint64_t{0xffff}) | c >> 24;
  }
}

// "N" ended by the 'm' at p, as the palette colour N's five bytes into c,
// with p past the 'm'; false if it is not that.
[[gnu::always_inline]] inline bool palette_field(const uint8_t*& p, uint64_t& c) {
  const int n = short_field(p, 'm');
  c = Color::Palette | uint64_t{clamp8(static_cast<uint16_t>(n))} << 8;
  return n >= 0;
}

// "R;G;B" ended by the 'm' at p, each field of at most three digits (empty
// is 0), as the direct colour's five bytes into c, with p past the 'm';
// false if it is not that.
#if defined(__SSE2__)
// Where the fields end comes from masks of the 16 bytes at p (which must be
// there) at once: the 'm', which the next sequence's bytes wait for, is found
// without reading the fields one after the other.
[[gnu::always_inline]] inline bool direct_fields(const uint8_t*& p, uint64_t& c) {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  auto mask = [](__m128i m) { return static_cast<uint32_t>(_mm_movemask_epi8(m)); };
  // '0'-'9' move to -128..-119 as signed bytes, and nothing else does.
  const uint32_t digits =
      mask(_mm_cmplt_epi8(_mm_add_epi8(b, _mm_set1_epi8(0x50)), _mm_set1_epi8(-118)));
  const uint32_t semis = mask(_mm_cmpeq_epi8(b, _mm_set1_epi8(';')));
  const uint32_t ms = mask(_mm_cmpeq_epi8(b, _mm_set1_epi8('m')));
  // The first three ends (bits past the 16 stand in for missing ones).
  const uint32_t ends = semis | ms | 0x70000u, rest = ends & (ends - 1);
  const auto e1 = static_cast<unsigned>(std::countr_zero(ends)),
             e2 = static_cast<unsigned>(std::countr_zero(rest)),
             e3 = static_cast<unsigned>(std::countr_zero(rest & (rest - 1)));
  const uint32_t before = (1u << e3) - 1;
  const bool ok = (semis >> e1 & semis >> e2 & ms >> e3 & 1) != 0 && e1 <= 3 && e2 - e1 <= 4 &&
                  e3 - e2 <= 4 && ((digits | semis) & before) == before;
  // The lengths kept below 4 when it is not that, for the shifts.
  const unsigned r = field_value(p, e1 & 3), g = field_value(p + e1 + 1, (e2 - e1 - 1) & 3),
                 bl = field_value(p + e2 + 1, (e3 - e2 - 1) & 3);
  c = Color::Direct | uint64_t{clamp8(static_cast<uint16_t>(r))} << 16 |
      uint64_t{clamp8(static_cast<uint16_t>(g))} << 24 |
      uint64_t{clamp8(static_cast<uint16_t>(bl))} << 32;
  p += e3 + 1;
  return ok;
}
#else
[[gnu::always_inline]] inline bool direct_fields(const uint8_t*& p, uint64_t& c) {
  const int r = short_field(p, ';');
  const int g = r < 0 ? -1 : short_field(p, ';');
  const int b = g < 0 ? -1 : short_field(p, 'm');
  c = Color::Direct | uint64_t{clamp8(static_cast<uint16_t>(r))} << 16 |
      uint64_t{clamp8(static_cast<uint16_t>(g))} << 24 |
      uint64_t{clamp8(static_cast<uint16_t>(b))} << 32;
  return b >= 0;
}
#endif

constexpr uint64_t kFg5 = head_of("38;5;"), kBg5 = head_of("48;5;"), kFg2 = head_of("38;2;"),
                   kBg2 = head_of("48;2;");

// Up to three fields' values of at most three digits, 16 bits each, first
// lowest: passed in a register, not through memory.
using QuickFields = uint64_t;
inline unsigned quick_field(QuickFields v, size_t i) {
  return static_cast<unsigned>(v >> (16 * i) & 0xffff);
}

// The simple parameters v[0..n) applied to a pen's words.
[[gnu::always_inline]] inline void apply_effects(uint64_t (&w)[3], QuickFields v, size_t n) {
  const SimpleEffect* effects = simple_effects();
  for (size_t i = 0; i < n; ++i) {
    const unsigned x = quick_field(v, i);
    if (x >= kSimpleEffects) continue;
    const SimpleEffect& e = effects[x];
    for (size_t j = 0; j < 3; ++j) w[j] = (w[j] & e.keep[j]) | e.set[j];
  }
}

constexpr size_t kMixedFields = 16;
constexpr ptrdiff_t kMixedSpan = 36;  // the last field read starts here at most

// What quick_sgr leaves: attributes, basic colours and 256-colour or direct
// colours in any mix ("1;38;5;208", "0;3;38;2;R;G;B"), each field of at most
// three digits, applied to the pen's words. The sequence starts at q; its
// first n fields, values v, were read by quick_sgr, and the rest start at p.
// Past the 'm', or nullptr (the pen unchanged) for the general reading, which
// also takes every malformed colour. Reads at most 40 bytes from q.
[[gnu::noinline]] const uint8_t* mixed_sgr(Style& pen, const uint8_t* q, const uint8_t* p,
                                           QuickFields v, size_t n) {
  uint8_t stop = ';';
  size_t fields = n;
  auto field = [&] {
    if (++fields > kMixedFields || p - q > kMixedSpan) return -1;
    return short_field_to(p, stop);
  };
  uint64_t w[3] = {pen.word(0), pen.word(1), pen.word(2)};
  apply_effects(w, v, n);
  // Most often one 256-colour or direct colour ends the sequence
  // ("1;38;5;N"): read as a lone one is.
  uint64_t head;
  std::memcpy(&head, p, sizeof head);
  head &= 0xffffffffffu;
  uint64_t c;
  const uint8_t* r = p + 5;
  if ((head == kFg5 || head == kBg5) ? palette_field(r, c)
                                     : (head == kFg2 || head == kBg2) && direct_fields(r, c)) {
    put_color(w[0], w[1], p[0] == '4', c);
    std::memcpy(static_cast<void*>(&pen), w, sizeof w);
    return r;
  }
  const SimpleEffect* effects = simple_effects();
  for (int x = field();; x = field()) {
    if (x < 0 || x == 58) return nullptr;
    if (x == 38 || x == 48) {
      if (stop != ';') return nullptr;
      const int kind = field();
      if (stop != ';') return nullptr;
      uint64_t c;
      if (kind == 5) {
        const int i = field();
        if (i < 0) return nullptr;
        c = Color::Palette | uint64_t{clamp8(static_cast<uint16_t>(i))} << 8;
      } else if (kind == 2) {
        const int r = field();
        const int g = r < 0 || stop != ';' ? -1 : field();
        const int b = g < 0 || stop != ';' ? -1 : field();
        if (b < 0) return nullptr;
        c = Color::Direct | uint64_t{clamp8(static_cast<uint16_t>(r))} << 16 |
            uint64_t{clamp8(static_cast<uint16_t>(g))} << 24 |
            uint64_t{clamp8(static_cast<uint16_t>(b))} << 32;
      } else {
        return nullptr;
      }
      put_color(w[0], w[1], x == 48, c);
    } else if (x < static_cast<int>(kSimpleEffects)) {
      const SimpleEffect& e = effects[x];
      for (size_t j = 0; j < 3; ++j) w[j] = (w[j] & e.keep[j]) | e.set[j];
    }
    if (stop != ';') break;
  }
  std::memcpy(static_cast<void*>(&pen), w, sizeof w);
  return p;
}

static_assert(kFg5 == lone_sgr_head::kFg5 && (kFg5 ^ kBg5) == 7 && (kFg5 ^ kFg2) == 7u << 24 &&
              (kFg5 ^ kBg2) == 0x07000007);

// The other common sequences, told by their first bytes: a reset and up to
// three attributes or basic colours ("1;31"). Past the 'm', or nullptr for
// the general reading. Reads at most 17 bytes. The colours are stored as
// whole words.
[[gnu::always_inline]] inline const uint8_t* quick_sgr(Style& pen, const uint8_t* q,
                                                       QuickPen& left) {
  static_assert(offsetof(Style, fg) == 0 && offsetof(Style, bg) == 5 && sizeof(Color) == 5 &&
                offsetof(Style, hyperlink) == 20);
  // Each form told by one branch: which comes next is random in coloured output.
  uint16_t two;
  std::memcpy(&two, q, sizeof two);
  if (((two & 0xff) == 'm') | (two == ('0' | 'm' << 8))) {
    const uint32_t link = pen.hyperlink;
    const uint64_t w[3] = {0, 0, uint64_t{link} << 32};
    std::memcpy(static_cast<void*>(&pen), w, sizeof w);
    left = link == 0 ? QuickPen::Default : QuickPen::Other;
    return q + 2 - ((two & 0xff) == 'm');
  }
  const uint8_t* p = q;
  QuickFields v = 0;
  size_t n = 0;
  uint8_t stop = ';';
  while (stop == ';') {
    const uint8_t* at = p;
    const int x = n < 3 ? short_field_to(p, stop) : -1;
    if (x < 0 || x == 38 || x == 48 || x == 58) {
      // A colour after attributes, or a fourth field: on from this field.
      if (x != 58 && (x >= 0 || n == 3)) return mixed_sgr(pen, q, at, v, n);
      // A field of at most three digits ended by a final byte but 'm'.
      if (stop >= 0x40 && stop <= 0x7e && stop != 'm') [[unlikely]]
        left = QuickPen::NotSgr;
      return nullptr;
    }
    v |= QuickFields{static_cast<unsigned>(x)} << (16 * n++);
  }
  // On the pen's words: after byte stores, reading it back as words
  // would stall.
  const SimpleEffect* effects = simple_effects();
  uint64_t w[3] = {pen.word(0), pen.word(1), pen.word(2)};
  for (size_t i = 0; i < n; ++i) {
    const unsigned x = quick_field(v, i);
    if (x >= kSimpleEffects) continue;
    const SimpleEffect& e = effects[x];
    for (size_t j = 0; j < 3; ++j) w[j] = (w[j] & e.keep[j]) | e.set[j];
  }
  std::memcpy(static_cast<void*>(&pen), w, sizeof w);
  left = QuickPen::Other;
  return p;
}

}  // namespace

// A lone 256-colour or direct colour ("38;5;N", "48;2;R;G;B"), the commonest
// sequence from colouring programs, whose values vary too much to remember:
// its form is known from the table's index, so its colour goes into the pen's
// words and its id (StyleTable::pack) is taken in the one form its pen can
// take, without the tests other_sgr makes. Anything more (a long number, a
// colon, more fields) is read there. Reads at most 17 bytes.
template <bool Bg, bool Direct>
const uint8_t* Terminal::lone_sgr(Terminal& t, const uint8_t* q, const uint8_t* end) {
  uint64_t c;  // the colour's five bytes: kind, index, red, green, blue
  const uint8_t* p = q + 5;
  if (!(Direct ? direct_fields(p, c) : palette_field(p, c))) [[unlikely]]
    return other_sgr<true>(t, q, end);
  // The pen is looked up once the colour is read: fewer registers held.
  Cursor& cur = t.screen().cursor;
  Style& pen = cur.pen;
  uint64_t w0 = pen.word(0), w1 = pen.word(1);
  const uint64_t w2 = pen.word(2);
  // Whether the pen fits its form, told from the pen with a colour of the
  // kind alone: the print after this, which tests it, does not wait for the
  // colour's digits.
  uint64_t k0 = w0, k1 = w1;
  put_color(k0, k1, Bg, Direct ? Color::Direct : Color::Palette);
  const bool fits = !Direct ? inline_style::fits_form0(k0, k1, w2)
                    : !Bg   ? inline_style::fits_form1(k0, k1, w2)
                            : inline_style::fits_form2(k0, k1, w2);
  put_color(w0, w1, Bg, c);
  const StyleId id = (!Direct ? inline_style::id_form0(w0, w1, w2)
                      : !Bg   ? inline_style::id_form1(w0, w1, w2)
                              : inline_style::id_form2(w0, w1, w2)) &
                     -static_cast<uint32_t>(fits);
  auto* out = reinterpret_cast<unsigned char*>(&pen);
  std::memcpy(out, &w0, sizeof w0);
  std::memcpy(out + sizeof w0, &w1, sizeof w1);
  t.text_ = kNotText;
  cur.pen_id = id;
  // Not the default pen (a colour is set): kept by rows unless it has an id
  // or a link. Without a branch: which is random in coloured output.
  static_assert(kPenRow == 2);
  t.pen_dirty_ = static_cast<uint8_t>(!fits << (pen.hyperlink == 0));
  return p;
}

static_assert(lone_sgr_head::form(kFg5 ^ kFg5) == 4 && lone_sgr_head::form(kBg5 ^ kFg5) == 5 &&
              lone_sgr_head::form(kFg2 ^ kFg5) == 6 && lone_sgr_head::form(kBg2 ^ kFg5) == 7);

// A sequence's bytes up to its 'm', zero after it (a key holds an 'm', so
// an empty slot matches none), and its effect.
struct SgrMemo {
  alignas(16) uint8_t key[32];
  uint64_t keep[3], set[3];
};

void SgrMemoFree::operator()(SgrMemo* m) const { delete[] m; }

namespace {

#if defined(__SSE2__)
// Any other plain SGR, looked up by its bytes and worked out on a miss.
// Where it ends comes from masks of the digits and ';' of the 32 bytes at q
// (which must be there, with 8 more). Past the 'm'; q itself when the
// sequence goes on past them (for the reading a byte at a time); nullptr for
// the state machine.
[[gnu::noinline]] const uint8_t* memo_sgr(std::unique_ptr<SgrMemo, SgrMemoFree>& memo, Style& pen,
                                          const uint8_t* q) {
  const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
  // '0'-'9' move to -128..-119 as signed bytes, and nothing else does.
  const __m128i shift = _mm_set1_epi8(0x50), nine = _mm_set1_epi8(-118), semi = _mm_set1_epi8(';');
  auto mask = [](__m128i m) { return static_cast<uint32_t>(_mm_movemask_epi8(m)); };
  const uint32_t digits = mask(_mm_cmplt_epi8(_mm_add_epi8(b0, shift), nine)) |
                          mask(_mm_cmplt_epi8(_mm_add_epi8(b1, shift), nine)) << 16;
  const uint32_t semis = mask(_mm_cmpeq_epi8(b0, semi)) | mask(_mm_cmpeq_epi8(b1, semi)) << 16;
  const uint32_t other = ~(digits | semis);
  if (other == 0) return q;
  const auto last = static_cast<unsigned>(std::countr_zero(other));
  if (q[last] != 'm') return nullptr;
  const uint32_t bounds = (semis & ((1u << last) - 1)) | 1u << last;
  const __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i upto = _mm_set1_epi8(static_cast<char>(last + 1));
  const __m128i k0 = _mm_and_si128(b0, _mm_cmplt_epi8(lane, upto));
  const __m128i k1 = _mm_and_si128(b1, _mm_cmplt_epi8(_mm_add_epi8(lane, _mm_set1_epi8(16)), upto));
  const auto lo = static_cast<uint64_t>(_mm_cvtsi128_si64(k0));
  const auto hi = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(k0, k0)));
  const auto lo1 = static_cast<uint64_t>(_mm_cvtsi128_si64(k1));
  const uint64_t h =
      lo * 0x9e3779b97f4a7c15ull ^ hi * 0xbf58476d1ce4e5b9ull ^ lo1 * 0x94d049bb133111ebull;
  if (!memo) memo.reset(new SgrMemo[kMemoSlots]{});
  static_assert(kMemoSlots == 512, "the slot is the hash's top 9 bits");
  SgrMemo& m = memo.get()[h >> 55];
  auto* mk = reinterpret_cast<__m128i*>(m.key);
  const __m128i eq =
      _mm_and_si128(_mm_cmpeq_epi8(k0, _mm_load_si128(mk)), _mm_cmpeq_epi8(k1, mk[1]));
  if (_mm_movemask_epi8(eq) != 0xffff) {
    if (!learn_effect(q, bounds, m.keep, m.set)) {
      mk[0] = _mm_setzero_si128();  // the slot's effect is half written
      return nullptr;
    }
    _mm_store_si128(mk, k0);
    _mm_store_si128(mk + 1, k1);
  }
  uint64_t w[3];
  for (size_t i = 0; i < 3; ++i) w[i] = (pen.word(i) & m.keep[i]) | m.set[i];
  std::memcpy(static_cast<void*>(&pen), w, sizeof w);
  return q + last + 1;
}
#endif

}  // namespace

// SGR as it comes from colouring programs: numbers and ';' up to the 'm',
// all in this chunk. Read straight from the bytes, and the pen replaced once
// the 'm' is seen. Anything else (a colon, a private marker or intermediate,
// a control, another final, too many parameters, the chunk's end) returns
// nullptr with nothing changed, and the state machine reads the sequence;
// the results are those of sgr().
template <bool Room>
const uint8_t* Terminal::other_sgr(Terminal& t, const uint8_t* q, const uint8_t* end) {
  Cursor& cur = t.screen().cursor;
  Style& pen = cur.pen;
  QuickPen left = QuickPen::Other;
  const uint8_t* after = Room ? quick_sgr(pen, q, left) : nullptr;
  if (after == nullptr) {
    if (left == QuickPen::NotSgr) [[unlikely]]
      return nullptr;
#if defined(__SSE2__)
    if (Room) {
      after = memo_sgr(t.sgr_memo_, pen, q);
      if (after == nullptr) return nullptr;
    }
#endif
    if (after == nullptr || after == q) {
      after = read_plain(pen, q, end);
      if (after == nullptr) return nullptr;
    }
    left = pen.is_default() ? QuickPen::Default : QuickPen::Other;
  }
  t.text_ = kNotText;
  if (left == QuickPen::Default) {
    // A reset needs no lookup: the default style is id 0.
    cur.pen_id = 0;
    t.pen_dirty_ = false;
  } else {
    // Most pens are their own id; the rest are kept by the rows printed on
    // (or, with a hyperlink, interned), when printed with.
    const StyleId id = StyleTable::pack(pen);
    cur.pen_id = id;
    t.pen_dirty_ = false;
    if (id == 0 && !pen.is_default()) t.pen_dirty_ = pen.hyperlink != 0 ? true : kPenRow;
  }
  return after;
}

// By lone_sgr_head::form.
const Terminal::SgrReader Terminal::kSgrReaders[8] = {
    &Terminal::other_sgr<true>,        &Terminal::other_sgr<true>,
    &Terminal::other_sgr<true>,        &Terminal::other_sgr<true>,
    &Terminal::lone_sgr<false, false>, &Terminal::lone_sgr<true, false>,
    &Terminal::lone_sgr<false, true>,  &Terminal::lone_sgr<true, true>};
template const uint8_t* Terminal::other_sgr<false>(Terminal&, const uint8_t*, const uint8_t*);

}  // namespace korvik::vt
