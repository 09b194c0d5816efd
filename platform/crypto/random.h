// The system random source (getrandom), for keys, nonces and tokens.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "platform/crypto/crypto_error.h"
#include "platform/crypto/secure_bytes.h"

namespace korvik::crypto {

// Fills the buffer completely or fails with RandomFailed (nothing partial is usable).
std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out);

// 32 fresh random bytes as a secret.
std::expected<SecureKey, CryptoError> random_key();

}  // namespace korvik::crypto
