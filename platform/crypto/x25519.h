// X25519 (RFC 7748): key pairs and Diffie-Hellman.
//
// Private keys are kept exactly as drawn; clamping happens inside the scalar
// multiplication, so keys that differ only in the clamped bits have one public key.
#pragma once

#include <expected>

#include "platform/crypto/bytes.h"
#include "platform/crypto/crypto_error.h"
#include "platform/crypto/secure_bytes.h"

namespace korvik::crypto {

struct X25519Keypair {
  SecureKey private_key;
  Bytes32 public_key{};
};

// A fresh key pair from the system random source.
std::expected<X25519Keypair, CryptoError> x25519_generate();

// The public key of a private key (base point u = 9 times the clamped scalar).
Bytes32 x25519_public_key(std::span<const std::uint8_t, 32> private_key);
X25519Keypair x25519_keypair(std::span<const std::uint8_t, 32> private_key);

// The shared secret. A low-order peer key gives an all-zero secret, which is always
// refused as InvalidPublicKey: no caller of ours wants a secret an attacker can force,
// and Noise allows the refusal.
std::expected<SecureKey, CryptoError> x25519(std::span<const std::uint8_t, 32> private_key,
                                             std::span<const std::uint8_t, 32> peer_public_key);

}  // namespace korvik::crypto
