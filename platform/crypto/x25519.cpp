/*
 * Computes X25519 public keys and shared secrets through OpenSSL's EVP interface, building the key
 * objects afresh from raw 32-byte keys on each call. x25519_generate draws a random private key
 * and passes it to x25519_keypair, which gets the public half from x25519_public_key. Failed
 * OpenSSL setup calls go to the detail helpers, while a failed derivation comes back to the caller
 * as an error value.
 */
#include "platform/crypto/x25519.h"

#include "platform/crypto/detail/openssl.h"
#include "platform/crypto/random.h"

namespace korvik::crypto {

namespace {

detail::Pkey private_pkey(std::span<const std::uint8_t, 32> key) {
  detail::Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size()));
  if (!pkey) detail::library_failure("EVP_PKEY_new_raw_private_key");
  return pkey;
}

}  // namespace

Bytes32 x25519_public_key(std::span<const std::uint8_t, 32> private_key) {
  auto pkey = private_pkey(private_key);
  Bytes32 out{};
  std::size_t length = out.size();
  detail::require(EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &length),
                  "EVP_PKEY_get_raw_public_key");
  return out;
}

X25519Keypair x25519_keypair(std::span<const std::uint8_t, 32> private_key) {
  return {SecureKey(private_key), x25519_public_key(private_key)};
}

std::expected<X25519Keypair, CryptoError> x25519_generate() {
  auto key = random_key();
  if (!key) return std::unexpected(key.error());
  return x25519_keypair(key->span());
}

std::expected<SecureKey, CryptoError> x25519(std::span<const std::uint8_t, 32> private_key,
                                             std::span<const std::uint8_t, 32> peer_public_key) {
  auto own = private_pkey(private_key);
  detail::Pkey peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), 32));
  if (!peer) detail::library_failure("EVP_PKEY_new_raw_public_key");
  detail::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  if (!ctx) detail::library_failure("EVP_PKEY_CTX_new_from_pkey");
  detail::require(EVP_PKEY_derive_init(ctx.get()), "EVP_PKEY_derive_init");
  detail::require(EVP_PKEY_derive_set_peer(ctx.get(), peer.get()), "EVP_PKEY_derive_set_peer");
  SecureKey shared;
  // Goes in as the buffer's size and comes back as the number of bytes written, hence the
  // comparison with shared.size() after the derivation.
  std::size_t length = shared.size();
  // OpenSSL itself refuses an all-zero result; the check below keeps the rule ours.
  bool derived = EVP_PKEY_derive(ctx.get(), shared.data(), &length) == 1 && length == shared.size();
  std::uint8_t any = 0;
  // ORs all bytes together without stopping early, so the loop's length does not depend on the
  // secret; any stays 0 only if every byte is 0.
  for (auto b : shared.span()) any |= b;
  if (!derived || any == 0) {
    return std::unexpected(CryptoError::InvalidPublicKey);
  }
  return shared;
}

}  // namespace korvik::crypto
