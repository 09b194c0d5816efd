// libFuzzer target for the screen replay: output is fed to a terminal, its replay within
// a budget the input chooses is fed to a second terminal (a mirror), and the mirror is
// replayed again. A replay never exceeds its budget, and the mirror of a full replay
// shows the same screen size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ghostty-vt/terminal.h"

using namespace korvik::ghostty;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const auto cols = static_cast<std::uint16_t>(2 + data[0] % 120);
  const auto rows = static_cast<std::uint16_t>(1 + data[1] % 40);
  // Budgets from a few bytes (the reset fallback) to 1 MiB.
  const std::uint64_t budget = std::uint64_t{1} << (data[2] % 21);
  const std::size_t split = size > 8 ? data[3] * (size - 4) / 255 : size - 4;
  data += 4;
  size -= 4;
  auto source = Terminal::create(cols, rows, 128 * 1024);
  if (!source) std::abort();
  source->feed(std::span(data, split));
  auto bytes = source->replay(budget);
  if (!bytes) return 0;
  if (bytes->size() > budget) std::abort();
  auto mirror = Terminal::create(cols, rows, 128 * 1024);
  if (!mirror) std::abort();
  mirror->feed(*bytes);
  if (mirror->cols() != source->cols() || mirror->rows() != source->rows()) std::abort();
  // The live output that follows goes to both, as it does to a mirror.
  source->feed(std::span(data + split, size - split));
  mirror->feed(std::span(data + split, size - split));
  if (auto again = mirror->replay(budget); again && again->size() > budget) std::abort();
  return 0;
}
