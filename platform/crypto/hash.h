// Hashes and what is built on them: SHA-256 and BLAKE2s-256 digests, HMAC and HKDF
// (RFC 5869) over either. Both hashes have 32-byte outputs and 64-byte blocks, which is
// what lets Noise treat them alike.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/crypto/bytes.h"

struct evp_md_ctx_st;

namespace korvik::crypto {

enum class HashAlgorithm { Sha256, Blake2s };

inline constexpr std::size_t hash_length = 32;

// Incremental hashing: update any number of times, then finish once.
class Hasher {
 public:
  explicit Hasher(HashAlgorithm algorithm);
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  Hasher& update(ByteView data);
  Bytes32 finish();

 private:
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> ctx_;
};

Bytes32 digest(HashAlgorithm algorithm, ByteView data);
inline Bytes32 sha256(ByteView data) { return digest(HashAlgorithm::Sha256, data); }
inline Bytes32 blake2s(ByteView data) { return digest(HashAlgorithm::Blake2s, data); }

// HMAC of the concatenation of the parts (saves callers a copy). The result may be
// secret (a derived key); wipe it when it is.
Bytes32 hmac(HashAlgorithm algorithm, ByteView key, std::span<const ByteView> parts);
inline Bytes32 hmac(HashAlgorithm algorithm, ByteView key, ByteView data) {
  return hmac(algorithm, key, std::span<const ByteView>(&data, 1));
}
inline Bytes32 hmac_sha256(ByteView key, ByteView data) {
  return hmac(HashAlgorithm::Sha256, key, data);
}

// HKDF extract-then-expand; length at most 255 * 32 (longer requests are cut to that).
// Noise's HKDF(ck, ikm, n) is hkdf(alg, ck, ikm, {}, 32 * n).
Bytes hkdf(HashAlgorithm algorithm, ByteView salt, ByteView ikm, ByteView info, std::size_t length);
inline Bytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  return hkdf(HashAlgorithm::Sha256, salt, ikm, info, length);
}

}  // namespace korvik::crypto
