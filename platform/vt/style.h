// Cell styles (colours and attributes) and the table that interns them, so a
// cell stores a 16-bit style id instead of the style itself.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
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
  kBold = 1, kItalic = 2, kFaint = 4, kBlink = 8, kInverse = 16, kInvisible = 32,
  kStrike = 64, kOverline = 128,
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

// Styles by id; id 0 is the default style. The table is compacted by the
// terminal (collect) when it fills up, so hostile output cannot grow it.
class StyleTable {
 public:
  static constexpr size_t kMax = 60000;
  StyleTable() { clear(); }
  uint16_t intern(const Style& s) {
    if (s.is_default()) return 0;
    auto it = ids_.find(s);
    if (it != ids_.end()) return it->second;
    auto id = static_cast<uint16_t>(styles_.size());
    styles_.push_back(s);
    ids_.emplace(s, id);
    return id;
  }
  const Style& get(uint16_t id) const { return id < styles_.size() ? styles_[id] : styles_[0]; }
  size_t size() const { return styles_.size(); }
  bool full() const { return styles_.size() >= kMax; }
  void clear() {
    styles_.assign(1, Style{});
    ids_.clear();
  }

 private:
  std::vector<Style> styles_;
  std::unordered_map<Style, uint16_t, StyleHash> ids_;
};

// OSC 8 hyperlinks referenced from styles.
struct Hyperlink {
  std::string id;
  std::string uri;
  bool operator==(const Hyperlink&) const = default;
};

}  // namespace korvik::vt
