// The four lanes of one multiplexer connection and the six service kinds a stream can
// name. A lane's number is its byte in the session frame; everywhere else (JSON, error
// texts) only its lower-case name travels. A service kind has no numeric form at all.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvik::mux {

enum class Lane : std::uint8_t { Interactive = 0, Control = 1, Bulk = 2, Tunnel = 3 };

inline constexpr std::array<Lane, 4> all_lanes{Lane::Interactive, Lane::Control, Lane::Bulk,
                                               Lane::Tunnel};

// "interactive", "control", "bulk", "tunnel".
std::string_view lane_name(Lane lane);
// Interactive, Control, Bulk, Tunnel.
std::string_view lane_debug_name(Lane lane);
constexpr std::uint8_t lane_number(Lane lane) { return static_cast<std::uint8_t>(lane); }
// The lane of a frame's lane byte; nullopt for 4 and above.
constexpr std::optional<Lane> lane_from_number(std::uint8_t number) {
  if (number > 3) return std::nullopt;
  return static_cast<Lane>(number);
}
// The lane's bit in a lane set: interactive 1, control 2, bulk 4, tunnel 8.
constexpr std::uint8_t lane_bit(Lane lane) { return std::uint8_t(1u << lane_number(lane)); }

enum class ServiceKind : std::uint8_t {
  MuxControl,
  WorkspaceRpc,
  ProcessStream,
  TerminalBytesV1,
  TcpTunnel,
  ComputerUse,
};

inline constexpr std::array<ServiceKind, 6> all_service_kinds{
    ServiceKind::MuxControl,      ServiceKind::WorkspaceRpc, ServiceKind::ProcessStream,
    ServiceKind::TerminalBytesV1, ServiceKind::TcpTunnel,    ServiceKind::ComputerUse};

// "mux-control", "workspace-rpc", "process-stream", "terminal-bytes-v1", "tcp-tunnel",
// "computer-use".
std::string_view service_kind_name(ServiceKind kind);

// The lane that must carry the OPEN frame of a stream of this service.
constexpr Lane open_lane(ServiceKind kind) {
  return kind == ServiceKind::TcpTunnel ? Lane::Tunnel : Lane::Control;
}
// The lane rule for an incoming OPEN: only the tunnel lane is checked either way.
constexpr bool open_lane_allowed(ServiceKind kind, Lane lane) {
  return (kind == ServiceKind::TcpTunnel) == (lane == Lane::Tunnel);
}

}  // namespace korvik::mux
