// UTF-8 validation with the standard decoder's error texts, for the readers of this
// folder's files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvik::remote {

struct Utf8Error {
  std::size_t valid_up_to = 0;
  // Bytes of the invalid sequence, or none when the input ends inside a sequence.
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of 1 bytes from index 3" or
  // "incomplete utf-8 byte sequence from index 3".
  std::string text() const;
};

std::optional<Utf8Error> utf8_error(std::string_view bytes);

}  // namespace korvik::remote
