// How a name that came from the service or a peer (a machine, device, phone or Mac) is
// shown: on one line, every control character (C0, DEL, C1) and line or paragraph
// separator replaced by U+FFFD, bytes that are not UTF-8 as U+FFFD too, and at most
// kShownNameChars characters, a longer name cut with "…". Only the drawn text changes;
// the stored value stays as it was received.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvik {

inline constexpr std::size_t kShownNameChars = 64;

std::string shown_name(std::string_view name);

}  // namespace korvik
