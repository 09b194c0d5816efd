// TextEdit: the editing model behind every single-line text input. One line of text,
// the selection with its direction, the range an input method is composing, and a
// secure mode that draws bullets and never hands its text out. All offsets are byte
// offsets on character boundaries; the IME side speaks UTF-16 offsets, converted here.
// Text entering the model is cleaned (no line breaks, tabs or control characters),
// and replaced or cleared text and every temporary copy are wiped in place.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvik {

namespace text_edit {

using Range = std::pair<size_t, size_t>;

// Appends `text` to `out` with tab, line feed and carriage return as spaces, other
// control characters (C0, DEL, C1) dropped and bytes that are not UTF-8 as U+FFFD.
void sanitize(std::string_view text, std::string& out);
// The cell width of a character: 0 (zero-width marks, control characters), 1 or 2.
int char_width(char32_t c);
// Overwrites the whole buffer, spare capacity included, with zeros and empties the
// string; the buffer stays allocated.
void zeroize(std::string& s);

}  // namespace text_edit

class TextEdit {
 public:
  explicit TextEdit(bool secure = false);
  ~TextEdit();
  TextEdit(const TextEdit&) = delete;
  TextEdit& operator=(const TextEdit&) = delete;

  const std::string& text() const { return text_; }
  text_edit::Range selection() const { return {selection_start_, selection_end_}; }
  bool selection_reversed() const { return selection_reversed_; }
  size_t cursor() const { return selection_reversed_ ? selection_start_ : selection_end_; }
  std::optional<text_edit::Range> marked_range() const { return marked_range_; }
  bool secure() const { return secure_; }

  void set_text(std::string_view text);
  void clear();
  void insert_text(std::string_view text);
  void delete_backward();
  void delete_forward();
  std::optional<std::string> cut();
  std::optional<std::string> selected_text() const;
  void select_all();
  void move_left();
  void move_right();
  void move_to_start() { move_to(0); }
  void move_to_end() { move_to(text_.size()); }
  void move_to(size_t offset);
  void select_to(size_t offset);
  void select_left() { select_to(prev_boundary(cursor())); }
  void select_right() { select_to(next_boundary(cursor())); }
  size_t prev_boundary(size_t offset) const;
  size_t next_boundary(size_t offset) const;

  std::string display_text() const;
  size_t display_offset(size_t offset) const;
  text_edit::Range display_range(text_edit::Range range) const {
    return {display_offset(range.first), display_offset(range.second)};
  }
  size_t offset_from_display(size_t display) const;

  size_t offset_to_utf16(size_t offset) const;
  text_edit::Range range_to_utf16(text_edit::Range range) const {
    return {offset_to_utf16(range.first), offset_to_utf16(range.second)};
  }
  text_edit::Range range_from_utf16(text_edit::Range range) const;
  std::optional<std::pair<std::string, text_edit::Range>> text_for_utf16_range(
      text_edit::Range range) const;
  void replace_text_in_range(std::optional<text_edit::Range> range, std::string_view text);
  void replace_and_mark_text_in_range(std::optional<text_edit::Range> range, std::string_view text,
                                      std::optional<text_edit::Range> selection);
  void unmark() { marked_range_.reset(); }

 private:
  size_t clamp(size_t offset) const;
  text_edit::Range target(std::optional<text_edit::Range> utf16) const;
  // Puts `cleaned` over [a, b), collapses the selection after it and ends a composition.
  void replace(size_t a, size_t b, std::string_view cleaned);
  void collapse(size_t at);

  std::optional<text_edit::Range> marked_range_;
  std::string text_;
  size_t selection_start_ = 0;
  size_t selection_end_ = 0;
  bool selection_reversed_ = false;
  bool secure_ = false;
};

}  // namespace korvik
