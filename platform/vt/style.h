// Cell styles (colours and attributes) and the table that interns them, so a
// cell stores a 16-bit style id instead of the style itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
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
  bool operator==(const Style&) const = default;
  bool is_default() const { return *this == Style{}; }
};

struct StyleHash {
  size_t operator()(const Style& s) const {
    static_assert(sizeof(Style) == 24, "no implicit padding");
    uint64_t w[3];
    std::memcpy(w, &s, sizeof w);
    uint64_t h = w[0] * 0x9e3779b97f4a7c15ull;
    h = (h ^ (h >> 29)) + w[1] * 0xbf58476d1ce4e5b9ull;
    h = (h ^ (h >> 31)) + w[2] * 0x94d049bb133111ebull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

using StyleId = uint32_t;

// Styles by id; id 0 is the default style. Interning is an open-addressing
// lookup. The terminal compacts the table (dropping styles no cell uses)
// whenever it has doubled since the last compaction, so hostile output
// cannot grow it beyond twice the styles actually on screen.
class StyleTable {
 public:
  static constexpr size_t kMinCollect = 65536;
  StyleTable() { clear(); }
  StyleId intern(const Style& s) {
    if (s.is_default()) return 0;
    size_t mask = slots_.size() - 1;
    for (size_t i = StyleHash{}(s)&mask;; i = (i + 1) & mask) {
      uint32_t slot = slots_[i];
      if (slot == 0) break;
      if (styles_[slot - 1] == s) return slot - 1;
    }
    auto id = static_cast<StyleId>(styles_.size());
    styles_.push_back(s);
    if (styles_.size() * 2 > slots_.size())
      rehash(slots_.size() * 2);
    else
      place(id);
    return id;
  }
  const Style& get(StyleId id) const { return id < styles_.size() ? styles_[id] : styles_[0]; }
  size_t size() const { return styles_.size(); }
  bool should_collect() const { return styles_.size() >= collect_at_; }
  void collected() { collect_at_ = std::max(kMinCollect, styles_.size() * 2); }
  void clear() {
    styles_.assign(1, Style{});
    slots_.assign(1024, 0);
    collect_at_ = kMinCollect;
  }

 private:
  void place(StyleId id) {
    size_t mask = slots_.size() - 1;
    size_t i = StyleHash{}(styles_[id]) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = id + 1;
  }
  void rehash(size_t n) {
    slots_.assign(n, 0);
    for (StyleId id = 1; id < styles_.size(); ++id) place(id);
  }
  std::vector<Style> styles_;
  std::vector<uint32_t> slots_;  // id + 1; 0 is empty
  size_t collect_at_ = kMinCollect;
};

// OSC 8 hyperlinks referenced from styles.
struct Hyperlink {
  std::string id;
  std::string uri;
  bool operator==(const Hyperlink&) const = default;
};

}  // namespace korvik::vt
