/*
 * Maps lanes and service kinds to fixed names through tables indexed by enum value, so each table
 * must keep the order of its enumerators.
 */
#include "mux/lane.h"

namespace korvik::mux {

std::string_view lane_name(Lane lane) {
  static constexpr std::array<std::string_view, 4> names{"interactive", "control", "bulk",
                                                         "tunnel"};
  // The mask keeps the index inside the table even for a value outside the enum: 5 would read
  // entry 1.
  return names[lane_number(lane) & 3];
}

std::string_view lane_debug_name(Lane lane) {
  static constexpr std::array<std::string_view, 4> names{"Interactive", "Control", "Bulk",
                                                         "Tunnel"};
  return names[lane_number(lane) & 3];
}

std::string_view service_kind_name(ServiceKind kind) {
  static constexpr std::array<std::string_view, 6> names{"mux-control",    "workspace-rpc",
                                                         "process-stream", "terminal-bytes-v1",
                                                         "tcp-tunnel",     "computer-use"};
  // Six entries are no power of two, so the index is bounded by remainder instead of a mask.
  return names[static_cast<std::size_t>(kind) % names.size()];
}

}  // namespace korvik::mux
