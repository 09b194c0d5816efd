/*
 * Encrypts and decrypts under one key, with the nonce taken from the internal counter or from the
 * caller. The counter calls hand the current counter to the explicit-nonce calls and step it
 * afterwards, so the checks for a missing key and the reserved nonce sit in the explicit-nonce
 * calls alone. Without a key, data passes through unchanged in both directions.
 */
#include "platform/crypto/noise/cipher_state.h"

#include <utility>

#include "platform/crypto/chacha20_poly1305.h"

namespace korvik::crypto::noise {

namespace {

// ChaChaPoly's Noise nonce: 32 zero bits, then the counter little-endian.
AeadNonce aead_nonce(std::uint64_t n) {
  AeadNonce nonce{};
  // For n = 0x0102, nonce[4] is 0x02, nonce[5] is 0x01 and the other bytes stay zero.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

}  // namespace

// Moving from an optional leaves it engaged, so the exchange with nullopt is what actually takes
// the key from the source.
CipherState::CipherState(CipherState&& other) noexcept
    : key_(std::exchange(other.key_, std::nullopt)), nonce_(std::exchange(other.nonce_, 0)) {}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
  if (this != &other) {
    key_ = std::exchange(other.key_, std::nullopt);
    nonce_ = std::exchange(other.nonce_, 0);
  }
  return *this;
}

std::expected<Bytes, CryptoError> CipherState::encrypt_with_nonce(std::uint64_t nonce, ByteView ad,
                                                                  ByteView plaintext) const {
  Bytes out;
  auto sealed = encrypt_append_with_nonce(nonce, ad, plaintext, out);
  if (!sealed) return std::unexpected(sealed.error());
  return out;
}

std::expected<void, CryptoError> CipherState::encrypt_append_with_nonce(std::uint64_t nonce,
                                                                        ByteView ad,
                                                                        ByteView plaintext,
                                                                        Bytes& out) const {
  if (!key_) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return {};
  }
  // rekey() uses this nonce, so no message may be encrypted under it.
  if (nonce == reserved_nonce) return std::unexpected(CryptoError::NonceExhausted);
  chacha20_poly1305_encrypt_append(key_->span(), aead_nonce(nonce), ad, plaintext, out);
  return {};
}

std::expected<Bytes, CryptoError> CipherState::decrypt_with_nonce(std::uint64_t nonce, ByteView ad,
                                                                  ByteView ciphertext) const {
  if (!key_) return Bytes(ciphertext.begin(), ciphertext.end());
  if (nonce == reserved_nonce) return std::unexpected(CryptoError::NonceExhausted);
  return chacha20_poly1305_decrypt(key_->span(), aead_nonce(nonce), ad, ciphertext);
}

std::expected<Bytes, CryptoError> CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext) {
  auto out = encrypt_with_nonce(nonce_, ad, plaintext);
  if (out && key_) ++nonce_;
  return out;
}

std::expected<Bytes, CryptoError> CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext) {
  auto out = decrypt_with_nonce(nonce_, ad, ciphertext);
  // A message that fails authentication leaves the counter alone, so the genuine one can still be
  // decrypted at the same nonce.
  if (out && key_) ++nonce_;
  return out;
}

void CipherState::rekey() {
  if (!key_) return;
  static constexpr std::array<std::uint8_t, 32> zeros{};
  // The result is 48 bytes, 32 of ciphertext and a 16-byte tag; the tag is not part of the key.
  Bytes block = chacha20_poly1305_encrypt(key_->span(), aead_nonce(reserved_nonce), {}, zeros);
  key_->assign(ByteView(block).first(32));
  wipe(block);
}

}  // namespace korvik::crypto::noise
