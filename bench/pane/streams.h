// The output streams that the `cat` benchmarks pipe through a pty: text lines of nearly
// the pane's width, "plain", "coloured" (a 256-colour foreground every 1-9 characters)
// or "cjk" (wide CJK characters and emoji among narrow ones), made from a fixed seed so
// every run and every program reads the same bytes.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>

namespace bench_streams {

inline std::string make_stream(const std::string& kind, std::size_t target, int cols) {
  static const char* wide[] = {"\xe4\xb8\xad",    "\xe6\x96\x87", "\xe5\xad\x97",
                               "\xe3\x81\x82",    "\xed\x95\x9c", "\xf0\x9f\x98\x80",
                               "\xf0\x9f\x91\x8d"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> ch(0x21, 0x7e), col(0, 255), len(1, 9), pick(0, 9);
  std::string s;
  s.reserve(target + 512);
  while (s.size() < target) {
    int x = 0;
    while (x < cols - 2) {
      if (kind == "cjk") {
        const int p = pick(rng);
        if (p < 7) {
          s += wide[p];
          x += 2;
        } else {
          s += p == 9 ? ' ' : static_cast<char>(ch(rng));
          ++x;
        }
        continue;
      }
      const int w = std::min(cols - 2 - x, len(rng));
      if (kind == "coloured") s += fmt::format("\x1b[38;5;{}m", col(rng));
      for (int i = 0; i < w; ++i) s.push_back(static_cast<char>(ch(rng)));
      s.push_back(' ');
      x += w + 1;
    }
    if (kind == "coloured") s += "\x1b[0m";
    s += '\n';
  }
  return s;
}

}  // namespace bench_streams
