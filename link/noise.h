// The phone link's Noise_XX_25519_ChaChaPoly_SHA256 with the desktop as responder: the
// shared prologue, empty handshake payloads, the phone's static key required, one frame
// per transport message.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "platform/crypto/bytes.h"
#include "platform/crypto/noise/handshake_state.h"
#include "platform/crypto/noise/transport_state.h"

namespace korvik::link::noise {

enum class NoiseErrorKind { MissingRemoteKey, UnexpectedPayload, Decrypt, Protocol };

struct NoiseError {
  NoiseErrorKind kind = NoiseErrorKind::Protocol;
  std::string text;  // the Noise implementation's words, for Protocol
};

using Handshake = crypto::noise::HandshakeState;
using Transport = crypto::noise::TransportState;

inline constexpr std::size_t kMaxMessage = 65'535;
inline constexpr std::size_t kTagSize = 16;

std::expected<Handshake, NoiseError> responder(const crypto::Bytes32& static_private);
std::expected<void, NoiseError> read_handshake(Handshake& state, crypto::ByteView message);
std::expected<crypto::Bytes, NoiseError> write_handshake(Handshake& state);
// Reads message 3 and gives the transport state with the phone's static key.
std::expected<std::pair<Transport, crypto::Bytes32>, NoiseError> finish_handshake(
    Handshake&& state, crypto::ByteView message);
std::expected<crypto::Bytes, NoiseError> encrypt(Transport& state, crypto::ByteView frame);
std::expected<crypto::Bytes, NoiseError> decrypt(Transport& state, crypto::ByteView message);
crypto::Bytes32 public_key(const crypto::Bytes32& static_private);

}  // namespace korvik::link::noise
