/*
 * Turns the engine's integer results into typed errors and display texts, keeping the raw code so
 * that an unlisted result can still be told apart.
 */
#include "ghostty-vt/vt_error.h"

#include <fmt/format.h>

namespace korvik::ghostty {

VtError VtError::from_code(std::int32_t code) {
  switch (code) {
    case -1:
      return {Kind::OutOfMemory, code};
    case -2:
      return {Kind::InvalidValue, code};
    case -3:
      return {Kind::OutOfSpace, code};
    case -4:
      return {Kind::NoValue, code};
    // Zero would land here too, so success has to be filtered out first, as check() does.
    default:
      return {Kind::Unknown, code};
  }
}

std::string VtError::text() const {
  switch (kind) {
    case Kind::OutOfMemory:
      return "libghostty-vt: out of memory";
    case Kind::InvalidValue:
      return "libghostty-vt: invalid value";
    case Kind::OutOfSpace:
      return "libghostty-vt: buffer too small";
    case Kind::NoValue:
      return "libghostty-vt: no value";
    case Kind::Unknown:
      break;
  }
  return fmt::format("libghostty-vt: unknown error {}", code);
}

}  // namespace korvik::ghostty
