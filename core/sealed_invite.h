// Sealed invitations: an enrollment URI that a target machine hands a requester through
// the account server, which can neither read nor change it. Sealed for the requester's
// X25519 key with a fresh ephemeral key (HKDF-SHA256 over the shared secret, salted with
// both public keys) and ChaCha20-Poly1305, the pairing id as associated data, so it
// opens only for that pairing:
//   0x01 | ephemeral public key (32) | nonce (12) | ciphertext (n) | tag (16)
// as unpadded base64url. Also the check both sides apply to an enrollment URI.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/core_api/core_err.h"
#include "platform/crypto/bytes.h"
#include "platform/crypto/chacha20_poly1305.h"
#include "platform/crypto/secure_bytes.h"

namespace korvik {

namespace sealed_invite {

inline constexpr std::string_view kLabel = "korvik-invite-v1";  // 16 bytes
inline constexpr std::string_view kPrefix = "qern://enroll/";
inline constexpr std::size_t kUriLimit = 8131;
inline constexpr std::size_t kSealedLimit = 8192;
inline constexpr std::size_t kTextLimit = 10'923;

// The sealing key, none when the shared secret is all zeros.
std::optional<crypto::SecureKey> derive_key(std::span<const std::uint8_t, 32> own_private,
                                            std::span<const std::uint8_t, 32> peer_public,
                                            std::span<const std::uint8_t, 32> salt_ephemeral,
                                            std::span<const std::uint8_t, 32> salt_requester);

std::expected<std::string, CoreErr> seal(const crypto::Bytes32& requester_public,
                                         std::string_view pairing_id, std::string_view uri);
// seal with the given ephemeral key and nonce in place of fresh random ones.
std::expected<std::string, CoreErr> seal_with(const crypto::Bytes32& requester_public,
                                              std::string_view pairing_id, std::string_view uri,
                                              const crypto::SecureKey& ephemeral_private,
                                              const crypto::AeadNonce& nonce);
// Every failure is "invite_invalid" "sealed invite could not be opened".
std::expected<std::string, CoreErr> open(std::span<const std::uint8_t, 32> private_key,
                                         std::string_view pairing_id, std::string_view sealed);

}  // namespace sealed_invite

namespace pairing {

struct InviteRoute {
  std::string relay_route;
  std::string relay_slot;
  std::string daemon_fingerprint;
};
// The first relay entry and the daemon's fingerprint of an enrollment URI that names its
// daemon consistently and reaches it through a relay; none otherwise.
std::optional<InviteRoute> check_invite(std::string_view uri);

}  // namespace pairing

}  // namespace korvik
