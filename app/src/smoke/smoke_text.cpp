/*
 * Builds the short debug texts for durations, pane ids and byte writes, and prints finished lines
 * to standard output. A duration takes the largest unit that leaves a whole part of at least 1,
 * down to plain nanoseconds.
 */
#include "app/src/smoke/smoke_text.h"

#include <fmt/format.h>

namespace korvik::smoke {
namespace {

// `whole`, then the fraction of `unit` parts in `rest` without trailing zeros.
std::string decimal(std::uint64_t whole, std::uint64_t rest, int digits, std::string_view suffix) {
  std::string out = std::to_string(whole);
  if (rest != 0) {
    // Padding to `digits` keeps the place value: 1,050,000,000 ns leaves a rest of 50,000,000,
    // padded to "050000000" and trimmed to "05", so the text is "1.05s".
    std::string fraction = fmt::format("{:0{}}", rest, digits);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  out += suffix;
  return out;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds duration) {
  // A negative duration counts as zero and prints "0ns"; the cast to unsigned would otherwise turn
  // it into a huge value.
  auto ns = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 3, "\u00B5s");
  return std::to_string(ns) + "ns";
}

std::string id_list(const std::vector<PaneId>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += ids[i].debug_text();
  }
  return out + "]";
}

std::string bytes_list(const std::vector<std::vector<std::uint8_t>>& writes) {
  std::string out = "[";
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (i) out += ", ";
    out += "[";
    for (std::size_t j = 0; j < writes[i].size(); ++j) {
      if (j) out += ", ";
      out += std::to_string(writes[i][j]);
    }
    out += "]";
  }
  return out + "]";
}

void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed per line, so progress shows at once even when standard output is a buffered pipe.
  std::fflush(stdout);
}

}  // namespace korvik::smoke
