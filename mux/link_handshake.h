// Securing one physical link: the cleartext prelude (also the Noise prologue),
// the Noise handshake as initiator (XX, or XXpsk3 with an invitation secret),
// the device's hello in the third message and the daemon's welcome.
#pragma once

#include <memory>
#include <optional>

#include "mux/handshake.h"
#include "mux/noise_link.h"
#include "platform/crypto/secure_bytes.h"

namespace korvik::mux {

inline constexpr std::size_t max_handshake_payload = 16384;

struct ClientHandshake {
  PhysicalLinkHello prelude;
  std::string device_name;
  LaneMap resume;
  crypto::SecureKey private_key;         // the device identity's
  std::optional<crypto::SecureKey> psk;  // an invitation's secret
  std::optional<crypto::Bytes32> pinned_daemon_key;
  Duration timeout{};
};

// Takes the raw link; on success it is inside the returned NoiseLink. The
// key copies in `input` are wiped when it goes away, however the call ends.
async::Task<std::expected<std::shared_ptr<NoiseLink>, HandshakeError>> client_handshake(
    std::unique_ptr<PhysicalLink> link, ClientHandshake input);

// The daemon's answer after the welcome: the lanes' resume cursors when it
// takes the link for this session and generation, else the reason as a
// connection error.
async::Task<std::expected<LaneMap, ConnectionError>> read_link_ready(NoiseLink& link,
                                                                     const SessionId& session,
                                                                     std::uint64_t generation);

}  // namespace korvik::mux
