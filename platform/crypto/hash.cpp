/*
 * Provides digests, HMAC and HKDF over OpenSSL for SHA-256 and BLAKE2s. digest takes a Hasher from
 * construction to finish in one expression, and hkdf makes its output from repeated hmac calls.
 * hmac reads its parts in order as one joined message, so callers need not copy them together.
 */
#include "platform/crypto/hash.h"

#include <algorithm>

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "platform/crypto/detail/openssl.h"
#include "platform/crypto/secure_bytes.h"

namespace korvik::crypto {

namespace {

const EVP_MD* md_of(HashAlgorithm algorithm) {
  return algorithm == HashAlgorithm::Sha256 ? EVP_sha256() : EVP_blake2s256();
}

// Must name the same algorithm that md_of returns, or HMAC and plain digests would use different
// hashes.
const char* md_name(HashAlgorithm algorithm) {
  return algorithm == HashAlgorithm::Sha256 ? "SHA256" : "BLAKE2S-256";
}

EVP_MAC* hmac_method() {
  static EVP_MAC* method = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (method == nullptr) detail::library_failure("EVP_MAC_fetch");
  return method;
}

}  // namespace

Hasher::Hasher(HashAlgorithm algorithm) : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  if (!ctx_) detail::library_failure("EVP_MD_CTX_new");
  detail::require(EVP_DigestInit_ex(ctx_.get(), md_of(algorithm), nullptr), "EVP_DigestInit_ex");
}

Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

Hasher& Hasher::update(ByteView data) {
  // An empty view may carry a null pointer, and skipping it does not change the digest.
  if (!data.empty())
    detail::require(EVP_DigestUpdate(ctx_.get(), data.data(), data.size()), "EVP_DigestUpdate");
  return *this;
}

// Ends the computation: OpenSSL allows no further update on a finalised context. Both algorithms
// give 32 bytes, which fill the result exactly.
Bytes32 Hasher::finish() {
  Bytes32 out{};
  unsigned int length = 0;
  detail::require(EVP_DigestFinal_ex(ctx_.get(), out.data(), &length), "EVP_DigestFinal_ex");
  return out;
}

Bytes32 digest(HashAlgorithm algorithm, ByteView data) {
  return Hasher(algorithm).update(data).finish();
}

Bytes32 hmac(HashAlgorithm algorithm, ByteView key, std::span<const ByteView> parts) {
  detail::MacCtx ctx(EVP_MAC_CTX_new(hmac_method()));
  if (!ctx) detail::library_failure("EVP_MAC_CTX_new");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(md_name(algorithm)),
                                       0),
      OSSL_PARAM_construct_end(),
  };
  // OpenSSL refuses a null key pointer even for an empty key.
  static const std::uint8_t empty = 0;
  detail::require(EVP_MAC_init(ctx.get(), key.empty() ? &empty : key.data(), key.size(), params),
                  "EVP_MAC_init");
  for (auto part : parts) {
    if (!part.empty())
      detail::require(EVP_MAC_update(ctx.get(), part.data(), part.size()), "EVP_MAC_update");
  }
  Bytes32 out{};
  std::size_t length = 0;
  detail::require(EVP_MAC_final(ctx.get(), out.data(), &length, out.size()), "EVP_MAC_final");
  return out;
}

Bytes hkdf(HashAlgorithm algorithm, ByteView salt, ByteView ikm, ByteView info,
           std::size_t length) {
  // The counter is one byte, so HKDF ends at 255 blocks. A longer request is shortened, not
  // refused, so the result can be smaller than asked for.
  length = std::min(length, 255 * hash_length);
  Bytes32 prk = hmac(algorithm, salt, ikm);
  Bytes out;
  out.reserve(length);
  Bytes32 block{};
  // Zero for the first round, where no previous block exists yet.
  std::size_t block_length = 0;
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    const ByteView parts[] = {ByteView(block.data(), block_length), info, ByteView(&counter, 1)};
    // `parts` views `block`, which keeps the previous output until hmac has returned.
    block = hmac(algorithm, prk, parts);
    block_length = block.size();
    // The last block may be cut: a length of 42 takes 32 bytes, then 10.
    std::size_t take = std::min(block.size(), length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
  }
  // Clears the intermediate key material; the returned bytes are left to the caller.
  wipe(prk);
  wipe(block);
  return out;
}

}  // namespace korvik::crypto
