// libFuzzer target for the theme text parser: any text parses (lines it does not
// understand are skipped), with and without a base theme, and every colour it reads back
// is opaque.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/theme/theme_file.h"

using namespace korvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const TerminalTheme plain = theme_file::parse("fuzz", text, nullptr);
  const TerminalTheme based = theme_file::parse("fuzz", text, &plain);
  for (const TerminalTheme* t : {&plain, &based}) {
    if (t->background.alpha != 1.0f || t->foreground.alpha != 1.0f) std::abort();
    for (const RgbColor& c : t->palette)
      if (c.alpha != 1.0f) std::abort();
  }
  (void)theme_file::parse_color(text.substr(0, 64));
  return 0;
}
