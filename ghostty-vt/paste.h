// How pasted text becomes terminal input, and when a paste is unsafe enough that the
// view asks first: text that goes on after a line break would run a command line and
// keep typing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvik::paste {

// Line endings become CR, bracketed-paste markers inside the text are removed (until
// none is left), and the bracketed form wraps the result. Empty text gives no bytes.
std::vector<std::uint8_t> payload(std::string_view text, bool bracketed);
bool is_unsafe(std::string_view text, bool bracketed);
bool needs_confirmation(std::string_view text, bool bracketed, bool confirmation_on);
// 1 plus the line breaks (CR LF, CR or LF), not counting one that ends the text.
std::size_t line_count(std::string_view text);

enum class PasteBarKey : std::uint8_t { Paste = 0, Cancel = 1, Ignore = 2 };
PasteBarKey confirm_bar_key(std::string_view key, bool control, bool alt, bool shift,
                            bool platform);

}  // namespace korvik::paste

namespace korvik {

// A paste waiting on the confirmation bar.
struct PendingPaste {
  std::string text;  // as read from the clipboard
  std::size_t line_count = 1;

  static PendingPaste make(std::string text) {
    const std::size_t lines = paste::line_count(text);
    return {std::move(text), lines};
  }
};

}  // namespace korvik
