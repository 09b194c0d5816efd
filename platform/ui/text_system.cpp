/*
 * Converts between UTF-8 bytes, code points and UTF-16 offsets, answers position queries on shaped
 * lines, and supplies a text system whose measurements follow from code point and size alone. The
 * offset conversions and shaping step through text with the same decoder, so they agree on where
 * malformed input splits. Shaping records a byte index and a pen position per glyph, and the line
 * queries search those pairs in both directions.
 */
#include "platform/ui/text_system.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <unordered_map>

namespace korvik::ui {

TextSystem::TextSystem() {
  // Pre-increment makes the first serial 1; the atomic keeps serials distinct across threads.
  static std::atomic<std::uint64_t> serials{0};
  serial_ = ++serials;
}

const char* text(TextError e) {
  switch (e) {
    case TextError::FontDataInvalid:
      return "font data is invalid";
    case TextError::FontNotFound:
      return "font not found";
    case TextError::GlyphMissing:
      return "glyph missing";
  }
  return "text error";
}

// i must be below s.size(), since the lead byte is read unchecked. A bad lead byte or a sequence
// cut short consumes one byte and gives U+FFFD, so a caller's loop keeps moving. E2 82 AC carries
// the bits 2, 02 and 2C, which join to 0x20AC, and i advances by 3.
char32_t decode_utf8(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto byte = [&](size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F);
  };
  if (b0 < 0x80) return ++i, b0;
  if ((b0 & 0xE0) == 0xC0 && cont(1)) {
    char32_t c = (static_cast<char32_t>(b0 & 0x1F) << 6) | byte(1);
    i += 2;
    // Overlong forms are refused by value: C0 80 decodes to 0, below 0x80, and becomes one U+FFFD
    // for both bytes.
    return c >= 0x80 ? c : 0xFFFD;
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
    i += 3;
    return c >= 0x800 ? c : 0xFFFD;
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    char32_t c =
        (static_cast<char32_t>(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    i += 4;
    return (c >= 0x10000 && c <= 0x10FFFF) ? c : 0xFFFD;
  }
  ++i;
  return 0xFFFD;
}

size_t next_char_boundary(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  decode_utf8(s, i);
  return i;
}

// Steps back over continuation bytes to the byte that starts the character. In 61 E2 82 AC, index
// 4 goes through 3 and 2 and stops at 1.
size_t prev_char_boundary(std::string_view s, size_t i) {
  if (i == 0) return 0;
  i = std::min(i, s.size()) - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

size_t utf16_len(std::string_view s) { return utf8_to_utf16_offset(s, s.size()); }

// A byte index inside a character counts that whole character: byte 2 of a four-byte character
// gives 2 units.
size_t utf8_to_utf16_offset(std::string_view s, size_t byte_index) {
  size_t i = 0, n = 0;
  while (i < s.size() && i < byte_index) n += decode_utf8(s, i) >= 0x10000 ? 2 : 1;
  return n;
}

size_t utf16_to_utf8_offset(std::string_view s, size_t utf16_index) {
  size_t i = 0, n = 0;
  while (i < s.size() && n < utf16_index) {
    size_t before = i;
    n += decode_utf8(s, i) >= 0x10000 ? 2 : 1;
    if (n > utf16_index) return before;  // inside a surrogate pair: the character's start
  }
  return i;
}

bool is_wide_char(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

// ---- line queries

namespace {
struct Boundary {
  size_t index;
  float x;
};
std::vector<Boundary> boundaries(const ShapedLine& line) {
  std::vector<Boundary> out;
  for (const auto& run : line.runs)
    for (const auto& g : run.glyphs) out.push_back({g.index, g.x});
  std::sort(out.begin(), out.end(),
            [](const Boundary& a, const Boundary& b) { return a.index < b.index; });
  return out;
}
}  // namespace

// An index inside a multi-byte character matches the next glyph: with glyphs at bytes 0, 1 and 4,
// index 2 gives the x of byte 4.
float ShapedLine::x_for_index(size_t index) const {
  float best = width;
  size_t best_index = SIZE_MAX;
  for (const auto& run : runs)
    for (const auto& g : run.glyphs)
      if (g.index >= index && g.index < best_index) best_index = g.index, best = g.x;
  return best;
}

// With glyphs at x 0 and 6 and a width of 12, x 4 gives the second glyph's index. x 3 is equally
// near both, and the strict comparison keeps the first.
size_t ShapedLine::closest_index_for_x(float x) const {
  auto b = boundaries(*this);
  b.push_back({text.size(), width});
  size_t best = 0;
  float best_d = INFINITY;
  for (const auto& c : b) {
    float d = std::abs(c.x - x);
    if (d < best_d) best_d = d, best = c.index;
  }
  return best;
}

std::optional<size_t> ShapedLine::index_for_x(float x) const {
  if (x < 0 || x >= width) return std::nullopt;
  auto b = boundaries(*this);
  // Among glyphs at the same x the highest byte index wins, so a zero-width glyph gives way to the
  // one after it.
  std::optional<size_t> found;
  float found_x = -INFINITY;
  for (const auto& c : b)
    if (c.x <= x && c.x >= found_x) found = c.index, found_x = c.x;
  return found;
}

// ---- the deterministic text system

namespace {

class FixedTextSystem final : public TextSystem {
 public:
  std::vector<std::string> all_font_names() override {
    std::lock_guard lock(mutex_);
    auto names = families_;
    names.push_back("Fixed");
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  }
  std::expected<void, TextError> add_fonts(std::vector<std::vector<uint8_t>> fonts) override {
    for (auto& f : fonts)
      if (f.size() < 12) return std::unexpected(TextError::FontDataInvalid);
    return {};
  }
  FontId resolve_font(const Font& font) override {
    std::lock_guard lock(mutex_);
    // Bold faces get their own id so tests can tell them apart.
    return font.weight >= 600 ? 1 : 0;
  }
  FontMetrics metrics(FontId, float size) override {
    return {0.8f * size, 0.2f * size, 0, 0.1f * size, std::max(1.f, size / 14)};
  }
  // The factors must match those in shape_line, or summed advances would differ from the line's
  // width.
  std::expected<float, TextError> advance(FontId, float size, char32_t ch) override {
    return (is_wide_char(ch) ? 1.2f : 0.6f) * size;
  }
  ShapedLine shape_line(std::string_view text, float size, std::span<const TextRun> runs) override {
    ShapedLine line;
    line.text = std::string(text);
    line.font_size = size;
    auto m = metrics(0, size);
    line.ascent = m.ascent, line.descent = m.descent,
    line.underline_position = m.underline_position;
    float x = 0;
    size_t pos = 0;
    std::vector<TextRun> rs(runs.begin(), runs.end());
    if (rs.empty()) rs.push_back(TextRun{text.size(), {}, black(), {}, {}, {}});
    for (const auto& run : rs) {
      // Clamps a run that reaches past the text. Bytes after the last run get no glyph and add no
      // width.
      const size_t end = std::min(text.size(), pos + run.len);
      // resolve_font locks the non-recursive mutex_, so this method must not hold it here.
      ShapedRun shaped{resolve_font(run.font), {}};
      const float x0 = x;
      while (pos < end) {
        size_t at = pos;
        char32_t c = decode_utf8(text, pos);
        // The code point serves as the glyph id, which lets rasterize work out the width from the
        // id.
        shaped.glyphs.push_back({static_cast<uint32_t>(c), x, 0, at});
        x += (is_wide_char(c) ? 1.2f : 0.6f) * size;
      }
      line.decorations.push_back({x0, x, run.color, run.background, run.underline,
                                  run.strikethrough, end - (end - pos), end});
      line.runs.push_back(std::move(shaped));
    }
    // Fix the decoration byte starts now that all runs are known.
    size_t start = 0;
    // Runs ending at 3 and 5 get the ranges 0 to 3 and 3 to 5; d.start must be set before start
    // moves on.
    for (auto& d : line.decorations) d.start = start, start = d.end;
    line.width = x;
    return line;
  }
  // Draws a solid box in place of a shape. At device size 10 a narrow glyph is 6 - 2 = 4 wide and
  // 7 high; left = 1 leaves a pixel free on each side, and top = -h stands the box on the
  // baseline.
  const GlyphBitmap* rasterize(FontId, uint32_t glyph, float device_size, int) override {
    std::lock_guard lock(mutex_);
    const bool blank = glyph == ' ' || glyph == 0 || glyph == 0x3000;
    const int w = std::max(
        1, static_cast<int>(std::lround(device_size * (is_wide_char(glyph) ? 1.2f : 0.6f))) - 2);
    const int h = std::max(1, static_cast<int>(std::lround(device_size * 0.7f)));
    uint64_t key = (static_cast<uint64_t>(glyph) << 32) | static_cast<uint32_t>(w * 1000 + h) |
                   (blank ? 1ull << 63 : 0);
    // The map holds pointers, so a returned bitmap stays put when later insertions rehash the
    // table. Blank glyphs get an empty bitmap, not null.
    auto& slot = cache_[key];
    if (!slot) {
      slot = std::make_unique<GlyphBitmap>();
      if (!blank) {
        slot->width = w, slot->height = h, slot->stride = w;
        slot->left = 1, slot->top = -h;
        slot->pixels.assign(static_cast<size_t>(w * h), 255);
      }
    }
    return slot.get();
  }
  std::string face_family(FontId font) override { return font == 1 ? "Fixed Bold" : "Fixed"; }

 private:
  std::mutex mutex_;
  std::vector<std::string> families_;
  std::unordered_map<uint64_t, std::unique_ptr<GlyphBitmap>> cache_;
};

}  // namespace

std::shared_ptr<TextSystem> make_fixed_text_system() { return std::make_shared<FixedTextSystem>(); }

}  // namespace korvik::ui
