// Key routines every key path of the multiplexer shares: the text fingerprint of a public
// key, this client's static X25519 key pair, and the daemon's static key taken out of a
// finished Noise handshake. Private keys live in the self-wiping key type; 32-byte
// buffers elsewhere are wiped with crypto::wipe_key32.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "mux/errors.h"
#include "platform/crypto/bytes.h"
#include "platform/crypto/crypto_error.h"
#include "platform/crypto/noise/handshake_state.h"
#include "platform/crypto/secure_bytes.h"

namespace korvik::mux {

// 22 URL-safe base64 characters: the first 16 bytes of SHA-256 over the key.
std::string mux_key_fingerprint(std::span<const std::uint8_t, 32> public_key);

struct StaticKeypair {
  // Kept exactly as drawn or given (unclamped); clamping happens only inside the
  // public-key computation.
  crypto::SecureKey private_key;
  crypto::Bytes32 public_key{};

  // RandomFailed when the system random source fails.
  static std::expected<StaticKeypair, crypto::CryptoError> generate();
  // The caller's buffer is neither changed nor wiped.
  static StaticKeypair from_private(std::span<const std::uint8_t, 32> private_key);
};

}  // namespace korvik::mux

namespace korvik::mux_wire {

// The peer's static key of a finished handshake; MissingRemoteStatic when it sent none.
std::expected<crypto::Bytes32, mux::HandshakeError> static_key_from_handshake(
    const crypto::noise::HandshakeState& handshake);
// The same rule over the raw remote key: present and exactly 32 bytes.
std::expected<crypto::Bytes32, mux::HandshakeError> static_key_from_remote(
    std::optional<crypto::ByteView> remote_static);

}  // namespace korvik::mux_wire
