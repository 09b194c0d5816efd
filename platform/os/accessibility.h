// Whether a screen reader runs. Windows answers through SPI_GETSCREENREADER; this
// platform has no such query, so the answer is always no (the terminal view's
// "KORVIK_A11Y_TITLE" switch still turns its accessible title mode on).
#pragma once

namespace korvik::os {

bool screen_reader_running();

}  // namespace korvik::os
