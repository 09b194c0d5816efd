// The grid encoder: captured rows to the bodies of "terminal.view.frame" parts. Cells of
// one style merge into text runs, each frame sends each style once, and a frame is cut
// into numbered parts that each fit one link message once the envelope is added.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/codec/json.h"

namespace korvik::link {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  auto operator<=>(const Rgb&) const = default;
};

namespace color {
struct Default {
  auto operator<=>(const Default&) const = default;
};
struct Palette {
  std::uint8_t index = 0;
  auto operator<=>(const Palette&) const = default;
};
}  // namespace color

using CellColor = std::variant<color::Default, color::Palette, Rgb>;

struct CellStyle {
  bool bold = false, faint = false, italic = false, underline = false, strikethrough = false,
       inverse = false, invisible = false, blink = false;
  CellColor fg;
  CellColor bg;
  auto operator<=>(const CellStyle&) const = default;
  bool is_default() const { return *this == CellStyle{}; }
};

struct ViewCell {
  std::string text;  // empty, one character or a cluster
  CellStyle style;
  bool wide = false;
  bool spacer = false;
  bool operator==(const ViewCell&) const = default;
};

using ViewRow = std::vector<ViewCell>;

enum class CursorShape { Block, Bar, Underline };

struct ViewCursor {
  std::uint16_t x = 0, y = 0;
  CursorShape shape = CursorShape::Block;
  bool visible = true;
  bool blink = false;
};

struct PaletteInput {
  std::optional<Rgb> cursor;
  Rgb fg;
  Rgb bg;
  std::array<Rgb, 256> colors{};
};

// The distinct non-default styles of one frame; ids count from 1.
class StyleTable {
 public:
  static constexpr std::size_t kMaxStyles = 65'535;
  explicit StyleTable(bool enabled = true) : enabled_(enabled) {}
  std::optional<std::uint16_t> intern(const CellStyle& style);
  const std::vector<codec::Json>& styles() const { return styles_; }

 private:
  bool enabled_;
  std::vector<codec::Json> styles_;
  std::map<CellStyle, std::uint16_t> index_;
  std::optional<std::pair<CellStyle, std::optional<std::uint16_t>>> last_;  // the last asked
};

struct GridRun {
  codec::Json object;
  std::uint32_t start = 0;
  std::optional<std::uint16_t> style;
};

struct RowRuns {
  std::int32_t y = 0;
  std::vector<GridRun> runs;
};

namespace grid {

// "#rrggbb", lower case.
std::string color_text(Rgb c);

ViewRow trim_row(const ViewRow& row);
std::optional<RowRuns> row_runs(std::int32_t y, const ViewRow& row, std::uint32_t cols,
                                StyleTable& table, bool keep_empty);
std::vector<RowRuns> collect_rows(const std::vector<std::pair<std::int32_t, const ViewRow*>>& rows,
                                  std::uint32_t cols, StyleTable& table, bool keep_empty);
// The parts of one frame, in order; `styles` is the table the rows were collected with.
std::vector<codec::Json> frame_parts(const std::string& terminal_id, std::uint64_t revision,
                                     const codec::Json& head, std::vector<RowRuns> rows,
                                     const std::vector<codec::Json>& styles);
codec::Json cursor_object(const std::optional<ViewCursor>& cursor);
codec::Json palette_object(const PaletteInput& palette);
bool rows_equal(const ViewRow& a, const ViewRow& b);
// The length of codec::to_compact(j), counted without writing the text where that is exact.
std::size_t json_length(const codec::Json& j);

}  // namespace grid
}  // namespace korvik::link
