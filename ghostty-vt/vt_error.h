// The error of every binding operation: one variant per result code of the terminal
// engine's C surface, with fixed display texts.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace korvik::ghostty {

struct VtError {
  enum class Kind : std::uint8_t { OutOfMemory, InvalidValue, OutOfSpace, NoValue, Unknown };

  Kind kind = Kind::Unknown;
  std::int32_t code = 0;  // the engine's raw result

  // Maps a non-zero engine result.
  static VtError from_code(std::int32_t code);
  static VtError out_of_space() { return from_code(-3); }
  static VtError invalid_value() { return from_code(-2); }

  std::string text() const;
  bool operator==(const VtError&) const = default;
};

template <class T>
using VtResult = std::expected<T, VtError>;

// Ok for 0, else the error of that result.
inline VtResult<void> check(int rc) {
  if (rc == 0) return {};
  return std::unexpected(VtError::from_code(rc));
}

}  // namespace korvik::ghostty
