// libFuzzer target for paste preparation: the payload never holds a bracketed-paste
// marker inside its own brackets, and it equals the plain definition (line endings to
// CR, then markers removed until none is left) on inputs small enough to compute it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ghostty-vt/paste.h"

namespace {

constexpr std::string_view kStart = "\x1b[200~";
constexpr std::string_view kEnd = "\x1b[201~";

std::string reference(std::string_view text) {
  std::string s;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    s.push_back(text[i] == '\n' ? '\r' : text[i]);
  }
  for (bool again = true; again;) {
    again = false;
    for (std::string_view m : {kStart, kEnd})
      for (std::size_t at; (at = s.find(m)) != std::string::npos; again = true)
        s.erase(at, m.size());
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto plain = korvik::paste::payload(text, false);
  const auto bracketed = korvik::paste::payload(text, true);
  const std::string_view body(reinterpret_cast<const char*>(plain.data()), plain.size());
  if (body.find(kStart) != std::string_view::npos || body.find(kEnd) != std::string_view::npos)
    std::abort();
  if (!plain.empty() && bracketed.size() != plain.size() + kStart.size() + kEnd.size())
    std::abort();
  if (size <= 4096 && reference(text) != body) std::abort();
  (void)korvik::paste::is_unsafe(text, size % 2 == 0);
  (void)korvik::paste::line_count(text);
  return 0;
}
