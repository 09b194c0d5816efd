/*
 * Holds one line of UTF-8 together with a selection, an optional composition range and a secure
 * flag. Incoming text passes through sanitize before it is stored, so the stored bytes are valid
 * UTF-8 and can be walked forward by decode or backward over continuation bytes. Edits first
 * settle a byte range, from the selection, the composition or a UTF-16 range, then replace it and
 * set the selection anew. The selection is kept with its start at or before its end, and the
 * reversed flag tells which of the two is the cursor. Display and UTF-16 offsets are not stored
 * but recounted from the start of the text.
 */
#include "model/text_edit/text_edit.h"

#include <string.h>

#include <algorithm>

#include "platform/codec/utf8.h"

namespace korvik {
namespace text_edit {
namespace {

// When valid is false, cp is U+FFFD and len is 1, so a caller that adds len moves on past bad
// input.
struct Decoded {
  char32_t cp;
  size_t len;
  bool valid;
};

// One character at i of a possibly invalid UTF-8 text; an invalid byte is one
// character of its own.
Decoded decode(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1, true};
  // A continuation byte (0x80 to 0xBF) cannot start a character and gets length 0; a sequence cut
  // off by the end of the text is refused before its bytes are read.
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || b > 0xF4 || i + n > s.size()) return {0xFFFD, 1, false};
  // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four.
  char32_t cp = b & (0x3F >> (n - 1));
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1, false};
    cp = (cp << 6) | (c & 0x3F);
  }
  // The smallest code point each length may carry, indexed by length. It refuses overlong forms:
  // C0 80 decodes to 0, which is below 0x80.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1, false};
  return {cp, n, true};
}

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

bool is_zero_width(char32_t c) {
  return in(c, 0x300, 0x36F) || in(c, 0x1AB0, 0x1AFF) || in(c, 0x1DC0, 0x1DFF) ||
         in(c, 0x200B, 0x200F) || in(c, 0x20D0, 0x20FF) || in(c, 0xFE00, 0xFE0F) ||
         in(c, 0xFE20, 0xFE2F);
}

bool is_control(char32_t c) { return c < 0x20 || in(c, 0x7F, 0x9F); }

size_t utf16_len(char32_t c) { return c > 0xFFFF ? 2 : 1; }

// The byte offset in s (valid UTF-8) where the UTF-16 count first reaches `units`.
size_t byte_for_utf16(std::string_view s, size_t units) {
  // An offset inside a surrogate pair rounds up past the character: for one four-byte character,
  // units 1 and 2 both give byte 4. Counts beyond the text give its size.
  size_t bytes = 0, count = 0;
  while (count < units && bytes < s.size()) {
    Decoded d = decode(s, bytes);
    bytes += d.len;
    count += utf16_len(d.cp);
  }
  return bytes;
}

// s with [a, b) replaced by r. When s must grow, the new text goes into a fresh
// buffer and the old one is wiped before it is released.
void replace_wiped(std::string& s, size_t a, size_t b, std::string_view r) {
  // Needs a <= b <= s.size(), or the unsigned subtraction wraps.
  const size_t need = s.size() - (b - a) + r.size();
  if (need <= s.capacity()) {
    s.replace(a, b - a, r);
    return;
  }
  std::string grown;
  // At least doubling the capacity keeps a run of single insertions from copying the text each
  // time.
  grown.reserve(std::max(need, s.capacity() * 2));
  grown.append(s, 0, a).append(r).append(s, b);
  // Wiping comes after the copy and before the swap: afterwards `grown` owns the old buffer and
  // releases it on return.
  zeroize(s);
  s.swap(grown);
}

}  // namespace

void sanitize(std::string_view text, std::string& out) {
  size_t i = 0;
  while (i < text.size()) {
    Decoded d = decode(text, i);
    i += d.len;
    // Tested before is_control, which would otherwise drop these three. CR LF becomes two spaces.
    if (d.cp == '\t' || d.cp == '\n' || d.cp == '\r')
      out.push_back(' ');
    else if (is_control(d.cp))
      continue;
    else if (!d.valid)
      codec::append_utf8(out, 0xFFFD);
    else
      out.append(text.substr(i - d.len, d.len));
  }
}

int char_width(char32_t c) {
  if (is_zero_width(c) || is_control(c)) return 0;
  if (in(c, 0x1100, 0x115F) || in(c, 0x2E80, 0x303E) || in(c, 0x3041, 0x33FF) ||
      in(c, 0x3400, 0x4DBF) || in(c, 0x4E00, 0x9FFF) || in(c, 0xA000, 0xA4CF) ||
      in(c, 0xAC00, 0xD7A3) || in(c, 0xF900, 0xFAFF) || in(c, 0xFE30, 0xFE4F) ||
      in(c, 0xFF00, 0xFF60) || in(c, 0xFFE0, 0xFFE6) || in(c, 0x1F300, 0x1F64F) ||
      in(c, 0x1F900, 0x1F9FF) || in(c, 0x20000, 0x3FFFD))
    return 2;
  return 1;
}

void zeroize(std::string& s) {
  // explicit_bzero is not optimised away even though the bytes are never read again.
  explicit_bzero(s.data(), s.capacity());
  s.clear();
}

}  // namespace text_edit

using text_edit::Range;

TextEdit::TextEdit(bool secure) : secure_(secure) {
  // Up to 128 bytes, secure text then grows inside one buffer and replace_wiped has no need to
  // move it.
  if (secure_) text_.reserve(128);
}

TextEdit::~TextEdit() { text_edit::zeroize(text_); }

// Limits an offset to the text and moves one that falls inside a character back to its lead byte:
// offset 2 in a three-byte character at 0 becomes 0.
size_t TextEdit::clamp(size_t offset) const {
  offset = std::min(offset, text_.size());
  while (offset > 0 && offset < text_.size() &&
         (static_cast<unsigned char>(text_[offset]) & 0xC0) == 0x80)
    --offset;
  return offset;
}

void TextEdit::collapse(size_t at) {
  selection_start_ = selection_end_ = at;
  selection_reversed_ = false;
}

void TextEdit::set_text(std::string_view text) {
  std::string cleaned;
  // Cleaned into a separate string first, so `text` may be a view of the current text, which the
  // next step wipes.
  text_edit::sanitize(text, cleaned);
  text_edit::zeroize(text_);
  text_.append(cleaned);
  text_edit::zeroize(cleaned);
  collapse(text_.size());
  marked_range_.reset();
}

void TextEdit::clear() {
  text_edit::zeroize(text_);
  collapse(0);
  marked_range_.reset();
}

void TextEdit::replace(size_t a, size_t b, std::string_view cleaned) {
  text_edit::replace_wiped(text_, a, b, cleaned);
  collapse(a + cleaned.size());
  marked_range_.reset();
}

void TextEdit::insert_text(std::string_view text) {
  std::string cleaned;
  text_edit::sanitize(text, cleaned);
  // The selection is replaced, and an empty one makes this a plain insertion at the cursor.
  replace(selection_start_, selection_end_, cleaned);
  text_edit::zeroize(cleaned);
}

void TextEdit::delete_backward() {
  // Without a selection, one is stretched from the cursor to the previous boundary and then
  // removed like any other. At the start of the text it stays empty and nothing is deleted.
  if (selection_start_ >= selection_end_) select_to(prev_boundary(cursor()));
  replace(selection_start_, std::max(selection_start_, selection_end_), {});
}

void TextEdit::delete_forward() {
  if (selection_start_ >= selection_end_) select_to(next_boundary(cursor()));
  replace(selection_start_, std::max(selection_start_, selection_end_), {});
}

std::optional<std::string> TextEdit::selected_text() const {
  if (secure_ || selection_start_ >= selection_end_) return std::nullopt;
  return text_.substr(selection_start_, selection_end_ - selection_start_);
}

std::optional<std::string> TextEdit::cut() {
  // In secure mode this yields nothing, so cut leaves the text in place as well.
  auto taken = selected_text();
  if (taken) replace(selection_start_, selection_end_, {});
  return taken;
}

void TextEdit::select_all() {
  selection_start_ = 0;
  selection_end_ = text_.size();
  selection_reversed_ = false;
}

void TextEdit::move_left() {
  // With a selection the cursor only goes to its left edge, without stepping a character further.
  if (selection_start_ < selection_end_)
    collapse(selection_start_);
  else
    collapse(prev_boundary(cursor()));
}

void TextEdit::move_right() {
  if (selection_start_ < selection_end_)
    collapse(selection_end_);
  else
    collapse(next_boundary(cursor()));
}

void TextEdit::move_to(size_t offset) { collapse(clamp(offset)); }

void TextEdit::select_to(size_t offset) {
  const size_t p = clamp(offset);
  (selection_reversed_ ? selection_start_ : selection_end_) = p;
  // The moving end has crossed the fixed one, so the two swap and the direction flips: 3..6 with
  // the cursor at 6, taken to 1, becomes 1..3 with the cursor at 1.
  if (selection_end_ < selection_start_) {
    std::swap(selection_start_, selection_end_);
    selection_reversed_ = !selection_reversed_;
  }
}

// Steps back over zero-width characters to the one they attach to. With "e" and a two-byte
// combining accent, offset 3 goes to 1, then 0. Marks with nothing before them lead to 0.
size_t TextEdit::prev_boundary(size_t offset) const {
  size_t i = clamp(offset);
  while (i > 0) {
    size_t p = i - 1;
    while (p > 0 && (static_cast<unsigned char>(text_[p]) & 0xC0) == 0x80) --p;
    i = p;
    if (!text_edit::is_zero_width(text_edit::decode(text_, p).cp)) return p;
  }
  return 0;
}

size_t TextEdit::next_boundary(size_t offset) const {
  size_t i = clamp(offset);
  if (i >= text_.size()) return text_.size();
  // Takes one character whatever its width, then the zero-width ones after it, so the cursor does
  // not stop between a letter and its accent. A visible character after a zero-width joiner is a
  // step of its own.
  i += text_edit::decode(text_, i).len;
  while (i < text_.size()) {
    auto d = text_edit::decode(text_, i);
    if (!text_edit::is_zero_width(d.cp)) break;
    i += d.len;
  }
  return i;
}

namespace {
size_t count_chars(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that are not continuation bytes, which is one per character in valid UTF-8.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}
}  // namespace

std::string TextEdit::display_text() const {
  if (!secure_) return text_;
  std::string out;
  // One three-byte bullet per code point, combining marks included; both display offset
  // conversions rely on that 3.
  for (size_t n = count_chars(text_); n > 0; --n) out += "\xE2\x80\xA2";
  return out;
}

size_t TextEdit::display_offset(size_t offset) const {
  const size_t p = clamp(offset);
  return secure_ ? 3 * count_chars(std::string_view(text_).substr(0, p)) : p;
}

size_t TextEdit::offset_from_display(size_t display) const {
  if (!secure_) return clamp(display);
  // An offset inside a bullet rounds down: display 7 means two characters, which for "aé" is byte
  // 3.
  size_t n = display / 3, i = 0;
  while (n > 0 && i < text_.size()) i += text_edit::decode(text_, i).len, --n;
  return i;
}

size_t TextEdit::offset_to_utf16(size_t offset) const {
  const size_t p = clamp(offset);
  size_t units = 0;
  for (size_t i = 0; i < p;) {
    auto d = text_edit::decode(text_, i);
    units += text_edit::utf16_len(d.cp);
    i += d.len;
  }
  return units;
}

Range TextEdit::range_from_utf16(Range range) const {
  return {text_edit::byte_for_utf16(text_, range.first),
          text_edit::byte_for_utf16(text_, range.second)};
}

std::optional<std::pair<std::string, Range>> TextEdit::text_for_utf16_range(Range range) const {
  if (secure_) return std::nullopt;
  auto [a, b] = range_from_utf16(range);
  const size_t s = std::min(a, b);
  // A reversed range gives empty text at its second offset. The returned range is the one really
  // covered: asking for 0..2 of "a" followed by a surrogate-pair character returns 0..3.
  return std::pair{text_.substr(s, b - s), Range{offset_to_utf16(s), offset_to_utf16(b)}};
}

// Chooses what an input method call replaces: the range it names, else the running composition,
// else the selection.
Range TextEdit::target(std::optional<Range> utf16) const {
  if (utf16) {
    auto [a, b] = range_from_utf16(*utf16);
    return {std::min(a, b), std::max(a, b)};
  }
  if (marked_range_) return *marked_range_;
  return {selection_start_, std::max(selection_start_, selection_end_)};
}

void TextEdit::replace_text_in_range(std::optional<Range> range, std::string_view text) {
  // Without this, an empty text would fall through to the selection and delete it. With a
  // composition running, the same call removes the composed text.
  if (text.empty() && !range && !marked_range_) return;
  auto [a, b] = target(range);
  std::string cleaned;
  text_edit::sanitize(text, cleaned);
  replace(a, b, cleaned);
  text_edit::zeroize(cleaned);
}

void TextEdit::replace_and_mark_text_in_range(std::optional<Range> range, std::string_view text,
                                              std::optional<Range> selection) {
  auto [a, b] = target(range);
  std::string c;
  text_edit::sanitize(text, c);
  const size_t f = c.size();
  // Bypasses replace(), which would end the composition; the mark and the selection are set here
  // instead.
  text_edit::replace_wiped(text_, a, b, c);
  if (f > 0)
    marked_range_ = Range{a, a + f};
  else
    marked_range_.reset();
  if (selection && f > 0) {
    // `selection` counts UTF-16 units within the new text, not the whole line. Two three-byte
    // characters put at byte 4 with selection 1..2 give s = 3 and e = 6, so bytes 7..10 are
    // selected and 4..10 marked.
    size_t s = std::min(text_edit::byte_for_utf16(c, selection->first), f);
    size_t e = std::min(text_edit::byte_for_utf16(c, selection->second), f);
    if (e < s) std::swap(s, e);
    selection_start_ = a + s;
    selection_end_ = a + e;
  } else {
    selection_start_ = selection_end_ = selection ? a : a + f;
  }
  selection_reversed_ = false;
  // Wiped last, because the selection offsets above are measured on it.
  text_edit::zeroize(c);
}

}  // namespace korvik
