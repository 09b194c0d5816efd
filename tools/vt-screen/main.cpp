// vt-screen: feeds a byte file through the terminal engine and prints the
// final screen as plain text rows; with --attrs, one line per styled run.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/vt/formatter.h"
#include "platform/vt/terminal.h"

using namespace korvik::vt;

namespace {

// Palette colours print as a decimal index and direct ones as six hex digits, so r=255, g=128, b=0
// gives #ff8000. Other kinds print as "default".
std::string color_text(const Color& c) {
  switch (c.kind) {
    case Color::Palette:
      return fmt::format("{}", c.index);
    case Color::Direct:
      return fmt::format("#{:02x}{:02x}{:02x}", c.rgb.r, c.rgb.g, c.rgb.b);
    default:
      return "default";
  }
}

// Foreground and background are always printed; the rest appears only when set, in a fixed order.
// Bold text in palette colour 1 gives "fg=1 bg=default bold".
std::string style_text(const Style& s) {
  std::string out = fmt::format("fg={} bg={}", color_text(s.fg), color_text(s.bg));
  static constexpr std::pair<uint16_t, const char*> kFlags[] = {
      {kBold, "bold"},     {kItalic, "italic"},    {kFaint, "faint"},
      {kBlink, "blink"},   {kInverse, "inverse"},  {kInvisible, "invisible"},
      {kStrike, "strike"}, {kOverline, "overline"}};
  for (auto& [bit, name] : kFlags)
    if (s.flags & bit) out += fmt::format(" {}", name);
  if (s.underline) out += fmt::format(" underline={}", s.underline);
  if (s.ul.kind != Color::Default) out += fmt::format(" ul={}", color_text(s.ul));
  if (s.hyperlink) out += " link";
  return out;
}

int usage() {
  std::fputs("usage: vt-screen [--cols N] [--rows N] [--chunk N] [--attrs] FILE\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned cols = 80, rows = 24, chunk = 0;
  bool attrs = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    // Captures i by reference, so reading a value also moves the argument loop past it. Text that
    // is not a number parses as 0, which the later check rejects for cols and rows but which means
    // "no chunking" for chunk.
    auto num = [&](unsigned& v) {
      if (i + 1 >= argc) return false;
      v = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
      return true;
    };
    if (!std::strcmp(argv[i], "--cols")) {
      if (!num(cols)) return usage();
    } else if (!std::strcmp(argv[i], "--rows")) {
      if (!num(rows)) return usage();
    } else if (!std::strcmp(argv[i], "--chunk")) {
      if (!num(chunk)) return usage();
    } else if (!std::strcmp(argv[i], "--attrs")) {
      attrs = true;
    } else if (argv[i][0] == '-' && argv[i][1]) {
      return usage();
    } else {
      path = argv[i];
    }
  }
  // The upper limit keeps the casts to uint16_t below from truncating.
  if (!path || cols == 0 || rows == 0 || cols > 65535 || rows > 65535) return usage();
  std::FILE* in = std::fopen(path, "rb");
  if (!in) {
    std::fprintf(stderr, "vt-screen: cannot read %s\n", path);
    return 1;
  }
  // Large blocks, so timing the whole process measures the engine rather than
  // the read; a block is a whole number of chunks so --chunk splits as asked.
  constexpr size_t kBlock = 1 << 20;
  size_t step = chunk ? chunk : kBlock;
  // With --chunk 1000 this holds 1048 chunks, 1048000 bytes. A chunk larger than kBlock makes the
  // quotient 0, so max keeps room for one whole chunk.
  std::vector<uint8_t> block(std::max<size_t>(kBlock / step, 1) * step);
  Terminal term(static_cast<uint16_t>(cols), static_cast<uint16_t>(rows), 10'000'000);
  for (;;) {
    size_t n = std::fread(block.data(), 1, block.size(), in);
    for (size_t off = 0; off < n; off += step)
      term.write(block.data() + off, std::min(step, n - off));
    // A short read means end of file or an error; ferror below tells them apart, and must run
    // before fclose.
    if (n < block.size()) break;
  }
  bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed) {
    std::fprintf(stderr, "vt-screen: cannot read %s\n", path);
    return 1;
  }

  const Screen& s = term.screen();
  FormatOptions plain;
  plain.trim = true;
  // Starting at row scrollback() leaves out the history above the visible screen.
  plain.selection =
      FormatSelection{s.scrollback(), s.total() - 1, 0, static_cast<uint16_t>(s.cols() - 1), false};
  std::string text = format_screen(term, plain);
  // Trimming drops trailing empty rows; the tool prints every row.
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  std::fputs(text.c_str(), stdout);
  // The text does not end in a newline, so the first pass ends its last line and each later one
  // adds an empty row. With 24 rows and 3 lines, 22 newlines join the 2 already in the text.
  for (size_t i = lines; i <= s.rows(); ++i) std::fputc('\n', stdout);
  if (attrs) {
    for (uint16_t y = 0; y < s.rows(); ++y) {
      const Row& row = s.active(y);
      size_t x = 0;
      while (x < row.cells.size()) {
        // The first comparison is a cell with itself, so end always passes x and the loop
        // advances. Printed columns are inclusive, and runs with style 0 are skipped.
        size_t end = x;
        while (end < row.cells.size() && row.cells[end].style == row.cells[x].style) ++end;
        if (row.cells[x].style != 0)
          std::printf("%u:%zu-%zu %s\n", y, x, end - 1,
                      style_text(term.styles().get(row.cells[x].style)).c_str());
        x = end;
      }
    }
  }
  return 0;
}
