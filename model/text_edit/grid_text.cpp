/*
 * Cuts each span of a selection out of its row's characters as UTF-8, and separately rewrites line
 * endings.
 */
#include "model/text_edit/grid_text.h"

#include "platform/codec/utf8.h"

namespace korvik::text_edit {

std::string grid_selection_text(const GridSelection& selection,
                                const std::vector<std::u32string>& row_texts,
                                std::uint16_t columns) {
  std::string out;
  bool first = true;
  for (const RowSpan& span : selection_row_spans(selection, columns)) {
    // The break goes out before the skips below, so an empty or missing row keeps its line: three
    // rows with an empty middle one give two breaks in succession.
    if (!first) out += "\r\n";
    first = false;
    if (span.row >= row_texts.size() || span.end <= span.start) continue;
    std::u32string_view row = row_texts[span.row];
    if (span.start >= row.size()) continue;
    std::u32string_view part = row.substr(span.start, span.end - span.start);
    while (!part.empty() && part.back() == U' ') part.remove_suffix(1);
    for (char32_t ch : part) codec::append_utf8(out, ch);
  }
  return out;
}

std::string to_crlf(std::string_view text) {
  std::string out;
  // Leaves room for one added CR per eight bytes; more of them only cost a reallocation.
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // the LF adds it
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace korvik::text_edit
