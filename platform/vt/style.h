// Cell styles (colours and attributes) and the table that interns them, so a
// cell stores a 32-bit style id instead of the style itself (the commonest
// styles are held in the id alone).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvik::vt {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Color {
  enum Kind : uint8_t { Default = 0, Palette = 1, Direct = 2 };
  uint8_t kind = Default;
  uint8_t index = 0;  // Palette
  Rgb rgb;            // Direct
  bool operator==(const Color&) const = default;
  static Color palette(uint8_t i) { return {Palette, i, {}}; }
  static Color direct(Rgb c) { return {Direct, 0, c}; }
};

enum StyleFlag : uint16_t {
  kBold = 1,
  kItalic = 2,
  kFaint = 4,
  kBlink = 8,
  kInverse = 16,
  kInvisible = 32,
  kStrike = 64,
  kOverline = 128,
};

struct Style {
  Color fg, bg, ul;
  uint8_t pad0 = 0;
  uint16_t flags = 0;
  uint8_t underline = 0;  // 0 none, 1 single, 2 double, 3 curly, 4 dotted, 5 dashed
  uint8_t pad = 0;
  uint32_t hyperlink = 0;  // 0 none, else an id in the hyperlink table
  // Every byte is a member (no implicit padding), so equal bytes are equal
  // styles: three word compares instead of one per field.
  uint64_t word(size_t i) const {
    uint64_t w;
    std::memcpy(&w, reinterpret_cast<const unsigned char*>(this) + i * sizeof w, sizeof w);
    return w;
  }
  bool operator==(const Style& o) const {
    return ((word(0) ^ o.word(0)) | (word(1) ^ o.word(1)) | (word(2) ^ o.word(2))) == 0;
  }
  bool is_default() const { return (word(0) | word(1) | word(2)) == 0; }
};
static_assert(sizeof(Style) == 24 && std::is_trivially_copyable_v<Style>);

// Each word times its own odd constant, folded: the products' high halves
// (which depend on every bit of their words) reach the low bits the table
// indexes by. Three independent multiplies, for every pen printed with.
struct StyleHash {
  size_t operator()(const Style& s) const {
    const uint64_t h = s.word(0) * 0x9e3779b97f4a7c15ull ^ s.word(1) * 0xbf58476d1ce4e5b9ull ^
                       s.word(2) * 0x94d049bb133111ebull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

using StyleId = uint32_t;

// The commonest styles fit in the id itself and never enter the table: no
// lookup, no entry, no references, whatever the scrollback holds. Bit 31 marks
// such an id; bits 29-30 give its form:
//   0: palette or default colours: fg and bg as 0 (default) or 1 + index in
//      9 bits each (bits 0-8, 9-17), every flag (18-25), the underline (26-28);
//   1: a direct foreground, 2: a direct background (the other colour default):
//      red, green, blue in bits 0-23, the flags bold to inverse in bits 24-28.
// Anything with an underline colour, or outside these forms, is kept by the
// row whose cells use it (row_style below); with a hyperlink it is interned.
// Whether a style fits depends on the style alone.
namespace inline_style {
inline constexpr uint32_t kBit = 1u << 31;
inline constexpr bool is(uint32_t id) { return (id & kBit) != 0; }
// The id of the style whose words are w0..w2, or 0 when it does not fit (or
// is the default style).
inline uint32_t pack(uint64_t w0, uint64_t w1, uint64_t w2) {
  // The underline colour, the padding and the hyperlink must be zero.
  if (((w1 >> 16) | (w2 >> 24)) != 0) return 0;
  const uint64_t fg = w0 & 0xffffffffffu, bg = w0 >> 40 | (w1 & 0xffffu) << 24;
  const auto flags = static_cast<uint32_t>(w2 & 0xffffu), ul = static_cast<uint32_t>(w2 >> 16);
  // Both colours default or palette: no byte but the index above 1 in either
  // (a default colour is all zero). One branch, where a test of each colour's
  // kind was a branch on random data for colour that changes every few characters.
  if (((fg | bg) & ~uint64_t{0xff00}) <= 1) {
    if (flags > 0xff || ul > 7) return 0;
    const auto f = static_cast<uint32_t>(fg == 0 ? 0 : (fg >> 8) + 1),
               b = static_cast<uint32_t>(bg == 0 ? 0 : (bg >> 8) + 1);
    const uint32_t id = f | b << 9 | flags << 18 | ul << 26;
    return id == 0 ? 0 : kBit | id;
  }
  if (flags > 31 || ul != 0) return 0;
  if ((fg & 0xffffu) == 2 && bg == 0)
    return kBit | 1u << 29 | flags << 24 | static_cast<uint32_t>(fg >> 16);
  if ((bg & 0xffffu) == 2 && fg == 0)
    return kBit | 2u << 29 | flags << 24 | static_cast<uint32_t>(bg >> 16);
  return 0;
}
// pack() one form at a time, for a caller that knows which form alone the pen
// can take (an SGR that just set one colour): pack's result for a pen of that
// form, else 0. Each is one test of the words together, without the branches
// on the colours' kinds that colour changing every few characters mispredicts.
// Each form's test (fits_form*) and its id for a pen that fits (id_form*) are
// apart too: whether a pen given one colour fits does not hang on the
// colour's value, so a caller can tell it from the pen before the value is read.
// Form 0, for a pen with a palette colour (no other form can hold it).
inline bool fits_form0(uint64_t w0, uint64_t w1, uint64_t w2) {
  // Both kinds 0 or 1 and no colour byte but the indexes; no underline colour
  // or padding; flags in 8 bits, the underline in 3; no link.
  return ((w0 & 0xff00feffffff00feu) | w1 | (w2 & 0xfffffffffff8ff00u)) == 0;
}
inline uint32_t id_form0(uint64_t w0, uint64_t, uint64_t w2) {
  // A palette colour's kind (1) plus its index is 1 + index; a default one is 0.
  const auto f = static_cast<uint32_t>((w0 & 0xff) + (w0 >> 8 & 0xff)),
             b = static_cast<uint32_t>((w0 >> 40 & 0xff) + (w0 >> 48 & 0xff));
  return kBit | f | b << 9 | static_cast<uint32_t>(w2 & 0xff) << 18 |
         static_cast<uint32_t>(w2 >> 16 & 7) << 26;
}
// Form 1 (a direct foreground was set).
inline bool fits_form1(uint64_t w0, uint64_t w1, uint64_t w2) {
  // The foreground direct with a zero index byte, the background default.
  return (((w0 & 0xffffff000000ffffu) ^ Color::Direct) | w1 | (w2 & ~uint64_t{0x1f})) == 0;
}
inline uint32_t id_form1(uint64_t w0, uint64_t, uint64_t w2) {
  return kBit | 1u << 29 | static_cast<uint32_t>(w2 & 0x1f) << 24 |
         static_cast<uint32_t>(w0 >> 16 & 0xffffff);
}
// Form 2 (a direct background was set).
inline bool fits_form2(uint64_t w0, uint64_t w1, uint64_t w2) {
  // The foreground default, the background direct with a zero index byte.
  return (((w0 & 0x00ffffffffffffffu) ^ uint64_t{Color::Direct} << 40) | (w1 & ~uint64_t{0xffff}) |
          (w2 & ~uint64_t{0x1f})) == 0;
}
inline uint32_t id_form2(uint64_t w0, uint64_t w1, uint64_t w2) {
  return kBit | 2u << 29 | static_cast<uint32_t>(w2 & 0x1f) << 24 |
         static_cast<uint32_t>(w0 >> 56 | (w1 & 0xffff) << 8);
}
inline uint32_t pack_form0(uint64_t w0, uint64_t w1, uint64_t w2) {
  return id_form0(w0, w1, w2) & -static_cast<uint32_t>(fits_form0(w0, w1, w2));
}
inline uint32_t pack_form1(uint64_t w0, uint64_t w1, uint64_t w2) {
  return id_form1(w0, w1, w2) & -static_cast<uint32_t>(fits_form1(w0, w1, w2));
}
inline uint32_t pack_form2(uint64_t w0, uint64_t w1, uint64_t w2) {
  return id_form2(w0, w1, w2) & -static_cast<uint32_t>(fits_form2(w0, w1, w2));
}
}  // namespace inline_style

// The other styles without a hyperlink are kept by the row whose cells use
// them (see RowStyles): bit 30 marks such an id, its low bits index the
// row's list. Only styles with a hyperlink have ids in the table, below 2^30.
namespace row_style {
inline constexpr uint32_t kBit = 1u << 30;
inline constexpr bool is(uint32_t id) { return (id >> 30) == 1; }
inline constexpr uint32_t index(uint32_t id) { return id & (kBit - 1); }
}  // namespace row_style

// OSC 8 hyperlinks referenced from styles.
struct Hyperlink {
  std::string id;
  std::string uri;
  bool operator==(const Hyperlink&) const = default;
};

// Styles by id; id 0 is the default style, and ids are stable: a style keeps
// its id for as long as any cell can refer to it. The terminal interns only
// styles with a hyperlink (and those of a row whose own list is full).
//
// Interning goes through a small direct-mapped cache of recent styles before
// the open-addressing table, so a program that switches between a few styles
// stays in cache. Scrollback rows hold references (one per run of equal style,
// taken when a row enters the scrollback and dropped when it leaves), so a
// collection only has to look at the active area and at the styles that lost
// their last reference or were never referenced: its cost does not grow with
// the scrollback. Styles kept alive by the scrollback, and the hyperlinks they
// carry, are counted towards the scrollback's byte budget.
class StyleTable {
 public:
  static constexpr size_t kMinCollect = 65536;
  static constexpr size_t kMaxLinks = 16384;
  // Bytes one style costs, at most: the style, its bookkeeping and two hash
  // slots (with room for a byte more each).
  static constexpr uint64_t kStyleBytes = sizeof(Style) + 16 + 2 * (sizeof(uint64_t) + 1);

  StyleTable() { clear(); }
  static bool is_inline(StyleId id) { return inline_style::is(id); }
  // An id with an entry here (neither the default, nor held in the id, nor kept by a row).
  static bool is_tabled(StyleId id) { return id != 0 && id < row_style::kBit; }
  // The id a style has without the table, or 0 when it needs an entry.
  static StyleId pack(const Style& s) {
    return inline_style::pack(s.word(0), s.word(1), s.word(2));
  }
  // In line: readers that take one field of every cell's style (the render
  // state, the C surface) need not build the rest.
  static Style unpack(StyleId id) {
    Style s;
    const uint32_t form = id >> 29 & 3;
    if (form == 0) {
      const uint32_t f = id & 511, b = id >> 9 & 511;
      if (f != 0) s.fg = Color::palette(static_cast<uint8_t>(f - 1));
      if (b != 0) s.bg = Color::palette(static_cast<uint8_t>(b - 1));
      s.flags = static_cast<uint16_t>(id >> 18 & 0xff);
      s.underline = static_cast<uint8_t>(id >> 26 & 7);
    } else if (form != 3) {
      const Color c = Color::direct({static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                                     static_cast<uint8_t>(id >> 16)});
      (form == 1 ? s.fg : s.bg) = c;
      s.flags = static_cast<uint16_t>(id >> 24 & 31);
    }
    return s;  // form 3 does not exist: the default style
  }
  static uint32_t hash(const Style& s) { return static_cast<uint32_t>(StyleHash{}(s)); }
  StyleId intern(const Style& s) {
    if (const StyleId id = pack(s)) return id;
    if (s.is_default()) return 0;
    return intern_hashed(s, hash(s));
  }
  // A style that is not the default and not held in an id, of hash h.
  StyleId intern_hashed(const Style& s, uint32_t h) {
    // The slot's hash is compared first: a new style does not load the
    // (likely cold) entry a recent one left there.
    uint64_t& hit = recent_[h & (kRecent - 1)];
    if (slot_hash(hit) == h && hit != 0 && entries_[slot_id(hit)].style == s) return slot_id(hit);
    StyleId id = intern_slow(s, h);
    hit = slot_of(id, h);
    return id;
  }
  // A row's own ids read as the default here: Row::style resolves them.
  Style get(StyleId id) const {
    if (is_inline(id)) return unpack(id);
    return id < entries_.size() ? entries_[id].style : entries_[0].style;
  }
  // Styles in the table (the default style included; not those held in ids).
  size_t size() const { return entries_.size() - free_.size(); }
  // The most styles the table is expected to hold (what a full scrollback can
  // keep alive, and the candidates of a collection): once it holds a few
  // thousand, it takes room for that many at once instead of doubling, so the
  // entries are not copied into fresh memory again and again as it fills.
  void expect_styles(size_t n) { expected_ = n; }

  // Starts loading what interning a style of hash h will look at, for a pen
  // set now and printed with a little later: with a large table its slot is
  // a miss.
  void prefetch(uint32_t h) const {
    if (slots_.size() < kPrefetchSlots) return;
    __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
  }

  // References from scrollback rows.
  void ref(StyleId id) {
    if (is_tabled(id) && (refs_[id]++ & kCount) == 0) sb_bytes_ += kStyleBytes;
  }
  void unref(StyleId id) {
    if (is_tabled(id) && (--refs_[id] & kCount) == 0) {
      sb_bytes_ -= kStyleBytes;
      candidate(id);
    }
  }
  // Drops every scrollback reference (before they are all taken again).
  void reset_refs();
  // Bytes the scrollback holds through styles and hyperlinks.
  uint64_t scrollback_bytes() const { return sb_bytes_ + link_bytes_; }

  // Collection: mark what the active area and the pens use, then sweep.
  bool should_collect() const { return candidates_.size() >= collect_at_; }
  void begin_mark() { ++epoch_; }
  void mark(StyleId id) {
    if (is_tabled(id) && id < entries_.size()) entries_[id].mark = epoch_;
  }
  void mark_link(uint32_t link) {
    if (link != 0 && link <= links_.size()) links_[link - 1].mark = epoch_;
  }
  void sweep();

  // Hyperlinks: 0 when the table is full (the text is then shown unlinked).
  uint32_t intern_link(std::string_view id, std::string_view uri, uint64_t byte_limit);
  const Hyperlink* link(uint32_t id) const {
    return id > 0 && id <= links_.size() && links_[id - 1].live ? &links_[id - 1].link : nullptr;
  }
  size_t link_count() const { return links_.size() - free_links_.size(); }
  size_t links_since_sweep() const { return links_since_sweep_; }

  void clear();

 private:
  static constexpr size_t kRecent = 4096;
  static constexpr size_t kPrefetchSlots = 32768;  // 256 KiB of slots
  struct LinkEntry {
    Hyperlink link;
    uint32_t refs = 0;  // live styles carrying it
    uint32_t mark = 0;
    bool live = false;
  };
  StyleId intern_slow(const Style& s, uint32_t h);
  StyleId insert(const Style& s, uint32_t h, size_t slot);
  void candidate(StyleId id) {
    if ((refs_[id] & kQueued) == 0) {
      refs_[id] |= kQueued;
      candidates_.push_back(id);
    }
  }
  void put(uint64_t slot) {
    size_t mask = slots_.size() - 1, i = slot_hash(slot) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
  void unplace(StyleId id);
  void rehash(size_t n);
  void free_style(StyleId id);
  void sweep_links();

  // A style and what its lookups and collections read, 32 bytes. The counts
  // rows entering and leaving the scrollback change are kept apart, densely
  // (a large table's entries would be a miss each).
  struct Entry {
    Style style;
    uint32_t mark = 0;  // epoch of the last collection that saw it on screen
    uint32_t hash = 0;  // of the style: freeing it needs no look at the style
  };
  // A slot holds the style's hash above its id + 1 (0: empty), so a probe
  // compares styles only on equal hashes and a removal finds each home
  // without visiting the entries.
  static uint64_t slot_of(StyleId id, uint32_t h) { return uint64_t{h} << 32 | (id + 1u); }
  static StyleId slot_id(uint64_t slot) { return static_cast<StyleId>(slot) - 1; }
  static uint32_t slot_hash(uint64_t slot) { return static_cast<uint32_t>(slot >> 32); }
  std::vector<Entry> entries_;
  // By id: the scrollback runs using it (kCount) and whether it is in
  // candidates_ (kQueued), in one word: a row leaving the scrollback reads
  // and writes both for each of its styles, which are cold by then. The
  // runs a scrollback can hold are far below 2^31.
  static constexpr uint32_t kQueued = 1u << 31, kCount = kQueued - 1;
  std::vector<uint32_t> refs_;
  std::vector<StyleId> free_, candidates_;
  std::vector<uint64_t> slots_;
  uint64_t recent_[kRecent] = {};  // slots (hash and id + 1) of recent styles
  size_t collect_at_ = kMinCollect;
  size_t expected_ = 0;
  uint32_t epoch_ = 1;
  uint64_t sb_bytes_ = 0;
  std::vector<LinkEntry> links_;  // id - 1 → link
  std::vector<uint32_t> free_links_, recent_links_;
  uint64_t link_bytes_ = 0;
  size_t links_since_sweep_ = 0;
};

}  // namespace korvik::vt
