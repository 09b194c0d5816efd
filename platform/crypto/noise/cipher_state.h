// A Noise CipherState: a ChaChaPoly key and a 64-bit nonce counter.
//
// The counter form (encrypt_with_ad/decrypt_with_ad) is the Noise one: each call uses
// the next nonce and 2^64-1 is reserved, so the call after 2^64-2 fails with
// NonceExhausted. The explicit-nonce form serves records that carry their own nonce; it
// only reads the key, so several threads may use one state at once. Move-only: a copy
// would reuse nonces.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "platform/crypto/bytes.h"
#include "platform/crypto/crypto_error.h"
#include "platform/crypto/secure_bytes.h"

namespace korvik::crypto::noise {

inline constexpr std::uint64_t reserved_nonce = UINT64_MAX;

class CipherState {
 public:
  CipherState() = default;  // no key yet: encryption passes data through, as Noise says
  explicit CipherState(const SecureKey& key) : key_(key) {}
  // A moved-from state has no key (and so refuses transport use, see TransportState).
  CipherState(CipherState&& other) noexcept;
  CipherState& operator=(CipherState&& other) noexcept;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  bool has_key() const { return key_.has_value(); }
  std::uint64_t nonce() const { return nonce_; }
  void set_nonce(std::uint64_t nonce) { nonce_ = nonce; }

  // Ciphertext with tag; the nonce advances only on success.
  std::expected<Bytes, CryptoError> encrypt_with_ad(ByteView ad, ByteView plaintext);
  std::expected<Bytes, CryptoError> decrypt_with_ad(ByteView ad, ByteView ciphertext);

  std::expected<Bytes, CryptoError> encrypt_with_nonce(std::uint64_t nonce, ByteView ad,
                                                       ByteView plaintext) const;
  // The same appended to `out` (see chacha20_poly1305_encrypt_append).
  std::expected<void, CryptoError> encrypt_append_with_nonce(std::uint64_t nonce, ByteView ad,
                                                             ByteView plaintext, Bytes& out) const;
  std::expected<Bytes, CryptoError> decrypt_with_nonce(std::uint64_t nonce, ByteView ad,
                                                       ByteView ciphertext) const;

  // The new key is the first 32 bytes of encrypting 32 zeros at nonce 2^64-1; the
  // nonce counter is left as it is.
  void rekey();

 private:
  std::optional<SecureKey> key_;
  std::uint64_t nonce_ = 0;
};

}  // namespace korvik::crypto::noise
