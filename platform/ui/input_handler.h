// The window's text-input (IME) handler: the eight operations the system's text input
// uses, with every offset in UTF-16 code units.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/geometry.h"

namespace korvik::ui {

struct Utf16Range {
  size_t start = 0;
  size_t end = 0;
  friend bool operator==(const Utf16Range&, const Utf16Range&) = default;
};

struct Utf16Selection {
  Utf16Range range;
  bool reversed = false;
};

class InputHandler {
 public:
  virtual ~InputHandler() = default;
  virtual std::optional<Utf16Selection> selected_text_range() = 0;
  virtual std::optional<Utf16Range> marked_text_range() = 0;
  // The text of range (clamped); adjusted receives the range actually returned.
  virtual std::optional<std::string> text_for_range(Utf16Range range, Utf16Range* adjusted) = 0;
  // Replaces range (the marked text, else the selection, when absent) with committed text.
  virtual void replace_text_in_range(std::optional<Utf16Range> range, std::string_view text) = 0;
  // Replaces range with composition text, marked; new_selected is inside the new text.
  virtual void replace_and_mark_text_in_range(std::optional<Utf16Range> range,
                                              std::string_view text,
                                              std::optional<Utf16Range> new_selected) = 0;
  virtual void unmark_text() = 0;
  // Window coordinates of range, for the candidate window.
  virtual std::optional<Bounds> bounds_for_range(Utf16Range range) = 0;
  virtual std::optional<size_t> character_index_for_point(Point point) = 0;
};

}  // namespace korvik::ui
