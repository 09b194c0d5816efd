/*
 * Keeps the chaining key, the handshake hash and the cipher in step while a handshake runs. Key
 * material goes through HKDF into a new chaining key and a new cipher key, whereas everything sent
 * or received goes into the hash, which also serves as associated data. Each encrypted field is
 * thereby bound to the whole transcript before it.
 */
#include "platform/crypto/noise/symmetric_state.h"

#include <algorithm>

namespace korvik::crypto::noise {

namespace {

// Noise's HKDF(ck, ikm, n): n outputs of 32 bytes each.
template <std::size_t N>
std::array<SecureKey, N> noise_hkdf(HashAlgorithm hash, const SecureKey& ck, ByteView ikm) {
  Bytes out = hkdf(hash, ck.span(), ikm, {}, 32 * N);
  std::array<SecureKey, N> keys;
  for (std::size_t i = 0; i < N; ++i) keys[i].assign(ByteView(out).subspan(32 * i, 32));
  wipe(out);
  return keys;
}

}  // namespace

SymmetricState::SymmetricState(HashAlgorithm hash, std::string_view protocol_name) : hash_(hash) {
  // "Noise_XX_25519_ChaChaPoly_SHA256" is exactly 32 bytes and is copied as it is; the BLAKE2s
  // name has 33 and is hashed. Shorter names would keep trailing zeros.
  if (protocol_name.size() <= h_.size()) {
    std::ranges::copy(protocol_name, h_.begin());
  } else {
    h_ = digest(hash, as_bytes(protocol_name));
  }
  ck_.assign(h_);
}

void SymmetricState::mix_key(ByteView input_key_material) {
  auto [ck, k] = noise_hkdf<2>(hash_, ck_, input_key_material);
  ck_ = std::move(ck);
  // The new cipher starts at nonce 0, which is sound because its key is new as well.
  cipher_ = CipherState(k);
}

void SymmetricState::mix_hash(ByteView data) {
  h_ = Hasher(hash_).update(h_).update(data).finish();
}

void SymmetricState::mix_key_and_hash(ByteView input_key_material) {
  auto [ck, temp_h, k] = noise_hkdf<3>(hash_, ck_, input_key_material);
  ck_ = std::move(ck);
  mix_hash(temp_h.span());
  cipher_ = CipherState(k);
}

std::expected<void, CryptoError> SymmetricState::encrypt_and_hash(ByteView plaintext, Bytes& out) {
  auto ciphertext = cipher_.encrypt_with_ad(h_, plaintext);
  if (!ciphertext) return std::unexpected(ciphertext.error());
  // The ciphertext is mixed, not the plaintext, matching what the receiver mixes in
  // decrypt_and_hash.
  mix_hash(*ciphertext);
  out.insert(out.end(), ciphertext->begin(), ciphertext->end());
  return {};
}

std::expected<Bytes, CryptoError> SymmetricState::decrypt_and_hash(ByteView ciphertext) {
  auto plaintext = cipher_.decrypt_with_ad(h_, ciphertext);
  // On failure the hash stays as it was.
  if (plaintext) mix_hash(ciphertext);
  return plaintext;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
  auto [k1, k2] = noise_hkdf<2>(hash_, ck_, {});
  return {CipherState(k1), CipherState(k2)};
}

}  // namespace korvik::crypto::noise
