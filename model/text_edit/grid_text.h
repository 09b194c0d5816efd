// Plain text of a grid selection, for copying: the selected cells of each row from the
// row texts (one character per cell), and the clipboard's CR LF line endings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/text_edit/grid_selection.h"

namespace korvik::text_edit {

// One line per selected row with its trailing spaces cut, joined by CR LF without a
// final line break. A row beyond the texts counts as empty.
std::string grid_selection_text(const GridSelection& selection,
                                const std::vector<std::u32string>& row_texts,
                                std::uint16_t columns);
// CR LF stays, a lone LF becomes CR LF, a lone CR passes unchanged.
std::string to_crlf(std::string_view text);

}  // namespace korvik::text_edit
