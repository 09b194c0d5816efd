#include "platform/crypto/random.h"

#include <sys/random.h>

#include <cerrno>

namespace korvik::crypto {

std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Blocks only until the kernel pool is first seeded; large requests may come back short.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      wipe(out);
      return std::unexpected(CryptoError::RandomFailed);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<SecureKey, CryptoError> random_key() {
  SecureKey key;
  if (auto ok = random_bytes(key.span()); !ok) return std::unexpected(ok.error());
  return key;
}

}  // namespace korvik::crypto
