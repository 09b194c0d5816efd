// The text system: fonts (system list, matching, fallback, fonts from memory), shaping
// of one line with styled runs, glyph advances and a cache of rasterised glyphs.
// The real one stands on fontconfig, FreeType and HarfBuzz; a deterministic one with
// fixed advances serves tests.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/color.h"
#include "platform/ui/geometry.h"

namespace korvik::ui {

enum class FontStyle : uint8_t { Normal, Italic, Oblique };

struct Font {
  std::string family;
  std::vector<std::string> fallbacks;
  uint16_t weight = 400;
  FontStyle style = FontStyle::Normal;
  friend bool operator==(const Font&, const Font&) = default;
};

using FontId = uint32_t;

struct FontMetrics {
  float ascent = 0;   // above the baseline, positive
  float descent = 0;  // below the baseline, positive
  float line_gap = 0;
  float underline_position = 0;  // below the baseline, positive
  float underline_thickness = 1;
};

struct UnderlineStyle {
  float thickness = 1;
  std::optional<Hsla> color;  // the text colour when absent
  bool wavy = false;
  friend bool operator==(const UnderlineStyle&, const UnderlineStyle&) = default;
};

struct StrikethroughStyle {
  float thickness = 1;
  std::optional<Hsla> color;
  friend bool operator==(const StrikethroughStyle&, const StrikethroughStyle&) = default;
};

// A styled stretch of a line; len counts UTF-8 bytes.
struct TextRun {
  size_t len = 0;
  Font font;
  Hsla color = black();
  std::optional<Hsla> background;
  std::optional<UnderlineStyle> underline;
  std::optional<StrikethroughStyle> strikethrough;
};

struct ShapedGlyph {
  uint32_t id = 0;
  float x = 0;       // pen position from the line's start
  float y = 0;       // offset from the baseline (down positive)
  size_t index = 0;  // byte offset of the cluster in the text
};

struct ShapedRun {
  FontId font = 0;
  std::vector<ShapedGlyph> glyphs;
};

// A decoration span of the line in x, with the style of the run it came from.
struct LineDecoration {
  float x0 = 0, x1 = 0;
  Hsla color;
  std::optional<Hsla> background;
  std::optional<UnderlineStyle> underline;
  std::optional<StrikethroughStyle> strikethrough;
  size_t start = 0, end = 0;  // byte range
};

// One shaped line: glyph runs per font, the colour spans and index queries.
struct ShapedLine {
  std::string text;
  float font_size = 0;
  float width = 0;
  float ascent = 0, descent = 0;
  float underline_position = 0;
  std::vector<ShapedRun> runs;
  std::vector<LineDecoration> decorations;

  // x of the glyph at or after byte index; the width past the end.
  float x_for_index(size_t index) const;
  // The byte index nearest to x (a boundary between characters).
  size_t closest_index_for_x(float x) const;
  // The byte index of the character under x, or nullopt past the end.
  std::optional<size_t> index_for_x(float x) const;
  size_t len() const { return text.size(); }
};

// A rasterised glyph: an 8-bit coverage mask with its offset from the pen position.
struct GlyphBitmap {
  int width = 0, height = 0, stride = 0;
  int left = 0, top = 0;  // offset of the bitmap's top-left from the pen position (device px)
  std::vector<uint8_t> pixels;
  bool color = false;  // BGRA pixels (colour emoji) instead of a mask
};

enum class TextError : uint8_t { FontDataInvalid, FontNotFound, GlyphMissing };
const char* text(TextError e);

class TextSystem {
 public:
  TextSystem();
  virtual ~TextSystem() = default;
  // Unique in the process and never reused, unlike the address: what a cache that may
  // outlive this text system (a process-wide one) keys on.
  std::uint64_t serial() const { return serial_; }
  // Families known to the system and those registered from memory, sorted, unique.
  virtual std::vector<std::string> all_font_names() = 0;
  // Registers font files held in memory (the embedded fonts).
  virtual std::expected<void, TextError> add_fonts(std::vector<std::vector<uint8_t>> fonts) = 0;
  // The best face for the font, or the fallback chain's, or the system's default.
  virtual FontId resolve_font(const Font& font) = 0;
  virtual FontMetrics metrics(FontId font, float size) = 0;
  virtual std::expected<float, TextError> advance(FontId font, float size, char32_t ch) = 0;
  virtual ShapedLine shape_line(std::string_view text, float size,
                                std::span<const TextRun> runs) = 0;
  // Cached; the pointer stays valid for the life of the text system.
  virtual const GlyphBitmap* rasterize(FontId font, uint32_t glyph, float device_size,
                                       int subpixel_x) = 0;
  // The family name of a resolved face, for tests and diagnostics.
  virtual std::string face_family(FontId font) = 0;

 private:
  std::uint64_t serial_;
};

// `direct_glyphs` false sends every run through HarfBuzz whole, which the placement of
// untouched characters from a face's table must match glyph for glyph.
std::shared_ptr<TextSystem> make_system_text_system(bool direct_glyphs = true);
// Fixed advances (0.6 em per character, wide characters 1.2 em), no fonts needed.
std::shared_ptr<TextSystem> make_fixed_text_system();

// Byte index of the next / previous character boundary in UTF-8.
size_t next_char_boundary(std::string_view s, size_t i);
size_t prev_char_boundary(std::string_view s, size_t i);
// Decodes one code point at i (advancing i); U+FFFD for bad bytes.
char32_t decode_utf8(std::string_view s, size_t& i);
// UTF-16 offsets, as text-input handlers exchange them.
size_t utf16_len(std::string_view s);
size_t utf8_to_utf16_offset(std::string_view s, size_t byte_index);
size_t utf16_to_utf8_offset(std::string_view s, size_t utf16_index);
bool is_wide_char(char32_t c);

}  // namespace korvik::ui
