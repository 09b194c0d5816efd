/*
 * Seals and opens messages with ChaCha20-Poly1305 through OpenSSL's EVP interface. Each call makes
 * its own context in start, feeds the associated data, then the message, and finishes. Encryption
 * reads the tag out after finishing, while decryption must hand the tag in before it. A failing
 * library call ends in library_failure; a tag that does not verify is an ordinary error result.
 */
#include "platform/crypto/chacha20_poly1305.h"

#include <climits>

#include "platform/crypto/detail/openssl.h"
#include "platform/crypto/secure_bytes.h"

namespace korvik::crypto {

namespace {

// Fetched once: the implicit fetch behind EVP_chacha20_poly1305() looks the cipher up in
// the provider store, under its lock, on every record.
const EVP_CIPHER* cipher() {
  // Initialisation of a local static runs once even with several threads. The cipher is never
  // freed and lives as long as the process.
  static const EVP_CIPHER* const fetched = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!c) detail::library_failure("EVP_CIPHER_fetch");
    return c;
  }();
  return fetched;
}

detail::CipherCtx start(std::span<const std::uint8_t, 32> key, const AeadNonce& nonce,
                        bool encrypt) {
  detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) detail::library_failure("EVP_CIPHER_CTX_new");
  detail::require(
      EVP_CipherInit_ex2(ctx.get(), cipher(), key.data(), nonce.data(), encrypt ? 1 : 0, nullptr),
      "EVP_CipherInit_ex2");
  return ctx;
}

// EVP takes int lengths; Noise messages are far below that, callers never pass more.
int checked_length(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) detail::library_failure("aead length");
  return static_cast<int>(n);
}

void feed_ad(EVP_CIPHER_CTX* ctx, ByteView ad) {
  if (ad.empty()) return;
  int unused = 0;
  // The null output pointer is what tells EVP that these bytes are associated data and not message
  // text.
  detail::require(EVP_CipherUpdate(ctx, nullptr, &unused, ad.data(), checked_length(ad.size())),
                  "aead ad");
}

}  // namespace

Bytes chacha20_poly1305_encrypt(std::span<const std::uint8_t, 32> key, const AeadNonce& nonce,
                                ByteView ad, ByteView plaintext) {
  Bytes out;
  out.reserve(plaintext.size() + aead_tag_length);
  chacha20_poly1305_encrypt_append(key, nonce, ad, plaintext, out);
  return out;
}

void chacha20_poly1305_encrypt_append(std::span<const std::uint8_t, 32> key, const AeadNonce& nonce,
                                      ByteView ad, ByteView plaintext, Bytes& out) {
  auto ctx = start(key, nonce, true);
  feed_ad(ctx.get(), ad);
  // An offset, because the reserve below may move the buffer; the pointer is taken only after
  // that. With 10 bytes already in `out` and 5 of plaintext, the body starts at 10, the tag at 15,
  // and the final size is 31.
  const std::size_t at = out.size();
  out.reserve(at + plaintext.size() + aead_tag_length);
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  std::uint8_t* body = out.data() + at;
  int length = 0;
  if (!plaintext.empty()) {
    detail::require(
        EVP_CipherUpdate(ctx.get(), body, &length, body, checked_length(plaintext.size())),
        "aead encrypt");
  }
  int tail = 0;
  // Writes no more ciphertext for this stream cipher but completes the tag, so it must come before
  // the tag is fetched.
  detail::require(EVP_CipherFinal_ex(ctx.get(), body + length, &tail), "aead final");
  out.resize(at + plaintext.size() + aead_tag_length);
  detail::require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, aead_tag_length,
                                      out.data() + at + plaintext.size()),
                  "aead tag");
}

std::expected<Bytes, CryptoError> chacha20_poly1305_decrypt(std::span<const std::uint8_t, 32> key,
                                                            const AeadNonce& nonce, ByteView ad,
                                                            ByteView ciphertext) {
  // Must come before the subtraction, which would wrap around. Exactly 16 bytes is allowed and
  // means an empty plaintext.
  if (ciphertext.size() < aead_tag_length) return std::unexpected(CryptoError::DecryptFailed);
  std::size_t body = ciphertext.size() - aead_tag_length;
  auto ctx = start(key, nonce, false);
  feed_ad(ctx.get(), ad);
  Bytes out(body);
  int length = 0;
  if (body != 0) {
    detail::require(
        EVP_CipherUpdate(ctx.get(), out.data(), &length, ciphertext.data(), checked_length(body)),
        "aead decrypt");
  }
  detail::require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, aead_tag_length,
                                      const_cast<std::uint8_t*>(ciphertext.data() + body)),
                  "aead tag");
  int tail = 0;
  // Not passed to require, since a wrong tag is an expected outcome here.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + length, &tail) != 1) {
    // The update has already written unverified plaintext into the buffer.
    wipe(out);
    return std::unexpected(CryptoError::DecryptFailed);
  }
  return out;
}

}  // namespace korvik::crypto
