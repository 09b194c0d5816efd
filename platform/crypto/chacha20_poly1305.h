// ChaCha20-Poly1305 AEAD (RFC 8439): 32-byte key, 96-bit nonce, associated data, the
// 16-byte tag appended to the ciphertext.
#pragma once

#include <cstddef>
#include <expected>

#include "platform/crypto/bytes.h"
#include "platform/crypto/crypto_error.h"

namespace korvik::crypto {

inline constexpr std::size_t aead_tag_length = 16;
using AeadNonce = std::array<std::uint8_t, 12>;

// Ciphertext followed by the tag: plaintext.size() + 16 bytes.
Bytes chacha20_poly1305_encrypt(std::span<const std::uint8_t, 32> key, const AeadNonce& nonce,
                                ByteView ad, ByteView plaintext);
// The same appended to `out` (the plaintext must not lie inside `out`): it is copied in
// and sealed in place, so nothing is zero-filled first or copied again afterwards.
void chacha20_poly1305_encrypt_append(std::span<const std::uint8_t, 32> key, const AeadNonce& nonce,
                                      ByteView ad, ByteView plaintext, Bytes& out);

// The plaintext, or DecryptFailed for a short input or a tag that does not verify
// (no plaintext is released then).
std::expected<Bytes, CryptoError> chacha20_poly1305_decrypt(std::span<const std::uint8_t, 32> key,
                                                            const AeadNonce& nonce, ByteView ad,
                                                            ByteView ciphertext);

}  // namespace korvik::crypto
