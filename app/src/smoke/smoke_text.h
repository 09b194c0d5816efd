// The debug forms that the self-tests print values in: durations ("5s", "12.5ms"),
// quoted texts with backslash escapes, id lists ("[PaneId(1), PaneId(4)]"), byte lists.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "model/workspace/ids.h"
#include "platform/codec/debug_quoted.h"

namespace korvik::smoke {

std::string duration_text(std::chrono::nanoseconds duration);
using codec::debug_quoted;
std::string id_list(const std::vector<PaneId>& ids);
// Writes as lists of byte values ("[[111, 107]]").
std::string bytes_list(const std::vector<std::vector<std::uint8_t>>& writes);
// One progress line on standard output.
void say(std::string_view line);

}  // namespace korvik::smoke
