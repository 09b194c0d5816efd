/*
 * Derives fingerprints and key pairs, and checks the remote static key of a handshake. Generation
 * fills a random buffer and passes it through the same path as a given private key, so both
 * compute the public half alike.
 */
#include "mux/keys.h"

#include <algorithm>

#include "platform/codec/base64.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"
#include "platform/crypto/x25519.h"

namespace korvik::mux {

namespace {

// Wipes a 32-byte buffer when it leaves scope, on every path out.
struct Key32Wiper {
  // A reference, so the caller's own buffer is wiped; declare the wiper after that buffer so it is
  // destroyed first.
  std::array<std::uint8_t, 32>& key;
  ~Key32Wiper() { crypto::wipe_key32(key); }
};

}  // namespace

std::string mux_key_fingerprint(std::span<const std::uint8_t, 32> public_key) {
  const crypto::Bytes32 digest = crypto::sha256(public_key);
  return codec::base64url_encode(std::span<const std::uint8_t>(digest.data(), 16));
}

StaticKeypair StaticKeypair::from_private(std::span<const std::uint8_t, 32> private_key) {
  std::array<std::uint8_t, 32> temporary{};
  // In place before the private bytes are copied in, so they are wiped even if a later step
  // throws.
  Key32Wiper wiper{temporary};
  std::ranges::copy(private_key, temporary.begin());
  StaticKeypair pair;
  pair.public_key = crypto::x25519_public_key(temporary);
  pair.private_key = crypto::SecureKey(private_key);
  return pair;
}

std::expected<StaticKeypair, crypto::CryptoError> StaticKeypair::generate() {
  std::array<std::uint8_t, 32> random{};
  Key32Wiper wiper{random};
  if (auto filled = crypto::random_bytes(random); !filled) return std::unexpected(filled.error());
  // The pair is built from these bytes before the wiper clears them on return.
  return from_private(random);
}

}  // namespace korvik::mux

namespace korvik::mux_wire {

std::expected<crypto::Bytes32, mux::HandshakeError> static_key_from_remote(
    std::optional<crypto::ByteView> remote_static) {
  // The length must be checked before the copy: `key` has room for 32 bytes, and a longer view
  // would write past it.
  if (!remote_static || remote_static->size() != 32)
    return std::unexpected(mux::HandshakeMissingRemoteStatic{});
  crypto::Bytes32 key{};
  std::ranges::copy(*remote_static, key.begin());
  return key;
}

std::expected<crypto::Bytes32, mux::HandshakeError> static_key_from_handshake(
    const crypto::noise::HandshakeState& handshake) {
  const auto& remote = handshake.remote_static();
  if (!remote) return static_key_from_remote(std::nullopt);
  return static_key_from_remote(crypto::ByteView(*remote));
}

}  // namespace korvik::mux_wire
