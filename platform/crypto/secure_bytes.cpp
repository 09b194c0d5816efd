/*
 * Overwrites secrets with zeros through stores the compiler must keep, and compares byte strings
 * without stopping at the first difference.
 */
#include "platform/crypto/secure_bytes.h"

#include <openssl/crypto.h>

namespace korvik::crypto {

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe_key32(std::array<std::uint8_t, 32>& key) {
  volatile std::uint8_t* p = key.data();
  for (std::size_t i = 0; i < key.size(); ++i) p[i] = 0;
}

bool constant_time_equal(ByteView a, ByteView b) {
  // Returning early here tells only that the lengths differ.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace korvik::crypto
