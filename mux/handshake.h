// The four JSON documents of one physical link's handshake, in the order they travel:
// the client's PhysicalLinkHello (unencrypted, and also the Noise prologue), its
// DeviceHello (inside the third Noise message), the daemon's ServerWelcome and its
// LinkHandshakeResponse, which is either a LinkReady or a LinkRejected with no tag.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mux/errors.h"
#include "mux/frame.h"
#include "mux/lane.h"
#include "mux/lane_json.h"
#include "mux/link_auth.h"
#include "platform/codec/strict_json.h"

namespace korvik::mux {

// The handshake protocol's fixed name, the same on both ends (17 ASCII characters).
inline constexpr std::string_view LINK_PROTOCOL_NAME = "korvik-mux-link/1";
// Largest PhysicalLinkHello the handshake sends.
inline constexpr std::size_t MAX_LINK_HELLO_BYTES = 16384;

using ConnectionAttemptId = std::array<std::uint8_t, 16>;

struct PhysicalLinkHello {
  std::string name = std::string(LINK_PROTOCOL_NAME);
  std::uint8_t protocol = PROTOCOL_VERSION;
  LinkAuth auth = LinkAuth::Enrolled;
  std::optional<std::string> invitation_id;  // only for LinkAuth::Invitation
  SessionId session{};
  Lane lane = Lane::Interactive;
  std::vector<Lane> lanes;
  std::uint64_t generation = 0;
  ConnectionAttemptId connection_attempt{};

  // Compact JSON, keys in the order above; cannot fail.
  void to_json(std::string& out) const;
};

struct DeviceHello {
  std::string device_name;
  LaneMap resume;  // empty on a first connection

  void to_json(std::string& out) const;
};

struct ServerWelcome {
  bool accepted = false;
  std::optional<std::string> error;
  std::optional<std::string> daemon_name;
  std::optional<std::string> device_id;
  std::optional<std::uint64_t> revocation_generation;
};

enum class LinkRejectReason { SessionUnavailable };

struct LinkReady {
  SessionId session{};
  std::uint64_t generation = 0;
  LaneMap daemon_resume;
};

struct LinkRejected {
  LinkRejectReason rejected = LinkRejectReason::SessionUnavailable;
};

using LinkHandshakeResponse = std::variant<LinkReady, LinkRejected>;

}  // namespace korvik::mux

namespace korvik::mux_wire {

// The primary lane must be among the lanes, and no lane may come twice.
std::expected<void, mux::HandshakeError> validate_physical_lanes(mux::Lane primary,
                                                                 std::span<const mux::Lane> lanes);

std::expected<mux::ServerWelcome, codec::ReadError> parse_server_welcome(std::string_view bytes);

// Reads the bytes once into a generic value that keeps repeated members, then tries
// LinkReady and, failing that, LinkRejected.
std::expected<mux::LinkHandshakeResponse, codec::ReadError> parse_link_handshake_response(
    std::string_view bytes);
std::expected<mux::LinkHandshakeResponse, codec::ReadError> link_handshake_response_from_content(
    codec::Value& content);
std::expected<mux::LinkReady, codec::ReadError> link_ready_from_content(codec::Value& content);
std::expected<mux::LinkRejected, codec::ReadError> link_rejected_from_content(
    codec::Value& content);
std::expected<mux::LinkRejectReason, codec::ReadError> reject_reason_from_content(
    codec::Value& content);

}  // namespace korvik::mux_wire
