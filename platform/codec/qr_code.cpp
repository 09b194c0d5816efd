/*
 * Has libqrencode build the symbol and copies its modules into a QrGrid that owns its data.
 */
#include "platform/codec/qr_code.h"

#include <qrencode.h>

#include <memory>
#include <string>

namespace korvik::codec {

std::optional<QrGrid> encode_qr(std::string_view text) {
  std::string copy(text);  // the encoder wants a terminated string
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(copy.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code || code->width <= 0) return std::nullopt;
  QrGrid grid;
  grid.width = static_cast<std::size_t>(code->width);
  grid.dark.resize(grid.width * grid.width);
  // Bit 0 of a module byte is its colour; the higher bits describe its role in the symbol.
  for (std::size_t i = 0; i < grid.dark.size(); ++i) grid.dark[i] = (code->data[i] & 1) != 0;
  return grid;
}

}  // namespace korvik::codec
