/*
 * Seals an enrollment URI into text that opens only with the requester's private key, and checks
 * plain URIs before use. seal draws a one-time key and nonce and passes them to seal_with; open
 * reverses the work on the receiving side. Both take the cipher key from derive_key and agree only
 * if they give it the two public keys in the same salt order. check_invite stands apart from the
 * sealing and looks inside the URI, where seal_with and open test little more than its prefix.
 */
#include "core/sealed_invite.h"

#include <algorithm>

#include "core/records_io.h"
#include "core/records_pairing.h"
#include "core/state_files.h"
#include "platform/codec/base64.h"
#include "platform/codec/utf8.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"
#include "platform/crypto/x25519.h"

namespace korvik {

namespace sealed_invite {

namespace {
// Version byte, ephemeral public key and nonce: 45 bytes. The limits build on it: a URI of 8131
// bytes seals to 45 + 8131 + 16 = 8192 bytes, which is 10923 characters of unpadded base64url. A
// change here moves those limits too.
constexpr std::size_t kHeader = 1 + 32 + 12;

CoreErr unopenable() { return CoreErr("invite_invalid", "sealed invite could not be opened"); }

crypto::ByteView bytes_of(std::string_view text) { return crypto::as_bytes(text); }
}  // namespace

// The two sides reach one shared secret from opposite halves: the sealer has the ephemeral private
// key and the requester's public key, the opener its own private key and the ephemeral public key.
std::optional<crypto::SecureKey> derive_key(std::span<const std::uint8_t, 32> own_private,
                                            std::span<const std::uint8_t, 32> peer_public,
                                            std::span<const std::uint8_t, 32> salt_ephemeral,
                                            std::span<const std::uint8_t, 32> salt_requester) {
  auto shared = crypto::x25519(own_private, peer_public);  // refuses an all-zero secret
  if (!shared) return std::nullopt;
  std::array<std::uint8_t, 64> salt{};
  std::ranges::copy(salt_ephemeral, salt.begin());
  std::ranges::copy(salt_requester, salt.begin() + 32);
  auto okm = crypto::hkdf_sha256(salt, shared->span(), bytes_of(kLabel), 32);
  crypto::SecureKey key;
  key.assign(okm);
  // okm is an ordinary buffer and would leave a copy of the key in freed memory.
  crypto::wipe(okm);
  return key;
}

// One key and nonce pair must not seal two different URIs, since ChaCha20 would repeat its
// keystream. seal draws new ones on each call; a caller that supplies them has to keep this rule
// itself.
std::expected<std::string, CoreErr> seal_with(const crypto::Bytes32& requester_public,
                                              std::string_view pairing_id, std::string_view uri,
                                              const crypto::SecureKey& ephemeral_private,
                                              const crypto::AeadNonce& nonce) {
  // open refuses an empty pairing_id, a wrong prefix and oversized text, so these checks stop a
  // result that could not be opened.
  if (pairing_id.empty())
    return std::unexpected(CoreErr("invalid_params", "pairing_id is required"));
  if (!uri.starts_with(kPrefix))
    return std::unexpected(CoreErr("invalid_params", "invite_uri must start with qern://enroll/"));
  if (uri.size() > kUriLimit)
    return std::unexpected(CoreErr("invalid_params", "invite_uri is longer than 8131 bytes"));
  auto ephemeral_public = crypto::x25519_public_key(ephemeral_private.span());
  auto key =
      derive_key(ephemeral_private.span(), requester_public, ephemeral_public, requester_public);
  if (!key)
    return std::unexpected(
        CoreErr("invalid_params", "requester key is not a usable X25519 public key"));
  crypto::Bytes out;
  out.reserve(kHeader + uri.size() + crypto::aead_tag_length);
  out.push_back(0x01);
  out.insert(out.end(), ephemeral_public.begin(), ephemeral_public.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  // The pairing id is authenticated but not stored in the output, so the opener has to supply
  // exactly the same bytes.
  auto sealed =
      crypto::chacha20_poly1305_encrypt(key->span(), nonce, bytes_of(pairing_id), bytes_of(uri));
  out.insert(out.end(), sealed.begin(), sealed.end());
  return codec::base64url_encode(out);
}

std::expected<std::string, CoreErr> seal(const crypto::Bytes32& requester_public,
                                         std::string_view pairing_id, std::string_view uri) {
  crypto::SecureKey ephemeral;
  crypto::AeadNonce nonce{};
  // Going on with unfilled buffers would seal under a predictable key.
  if (!crypto::random_bytes(ephemeral.span()) || !crypto::random_bytes(nonce))
    return std::unexpected(CoreErr("io", "the system random source failed"));
  return seal_with(requester_public, pairing_id, uri, ephemeral, nonce);
}

std::expected<std::string, CoreErr> open(std::span<const std::uint8_t, 32> private_key,
                                         std::string_view pairing_id, std::string_view sealed) {
  if (pairing_id.empty() || sealed.size() > kTextLimit) return std::unexpected(unopenable());
  auto bytes = codec::base64url_decode(sealed);
  // The size test must precede the read of byte 0 and the copies at offsets 1 and 33. The minimum
  // is 45 + 16 = 61 bytes, an empty ciphertext, which then fails the prefix test.
  if (!bytes || bytes->size() < kHeader + crypto::aead_tag_length || bytes->size() > kSealedLimit ||
      (*bytes)[0] != 0x01)
    return std::unexpected(unopenable());
  crypto::Bytes32 ephemeral;
  std::copy_n(bytes->begin() + 1, 32, ephemeral.begin());
  crypto::AeadNonce nonce;
  std::copy_n(bytes->begin() + 33, 12, nonce.begin());
  auto own_public = crypto::x25519_public_key(private_key);
  // The ephemeral key is both the peer key and the first half of the salt; own_public stands where
  // seal_with puts requester_public.
  auto key = derive_key(private_key, ephemeral, ephemeral, own_public);
  if (!key) return std::unexpected(unopenable());
  auto plain = crypto::chacha20_poly1305_decrypt(
      key->span(), nonce, bytes_of(pairing_id),
      crypto::ByteView(bytes->data() + kHeader, bytes->size() - kHeader));
  if (!plain) return std::unexpected(unopenable());
  std::string uri(plain->begin(), plain->end());
  crypto::wipe(*plain);
  // Decryption proves that the text is unchanged, not that its content is well formed, as anyone
  // with the requester's public key can seal. On success the caller owns the plain URI and its
  // wiping.
  if (!codec::is_valid_utf8(uri) || !std::string_view(uri).starts_with(kPrefix)) {
    wipe_text(uri);
    return std::unexpected(unopenable());
  }
  return uri;
}

}  // namespace sealed_invite

namespace pairing {

namespace {
bool relay_scheme(std::string_view route) {
  auto at = route.find("://");
  if (at == std::string_view::npos) return false;
  auto scheme = route.substr(0, at);
  return scheme == "relay+ws" || scheme == "relay+wss" || scheme == "relay+https" ||
         scheme == "relay+do";
}

bool usable_slot(std::string_view slot) {
  if (slot.empty() || slot.size() > 256) return false;
  // With a signed char, bytes from 0x80 up would be negative and refused as control characters;
  // here they pass.
  for (unsigned char c : slot)
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  return true;
}
}  // namespace

std::optional<InviteRoute> check_invite(std::string_view uri) {
  if (!uri.starts_with(sealed_invite::kPrefix)) return std::nullopt;
  auto decoded = codec::base64url_decode(uri.substr(sealed_invite::kPrefix.size()));
  if (!decoded) return std::nullopt;
  WipedText json(decoded->begin(), decoded->end());
  crypto::wipe(*decoded);
  auto invite = records::parse<InviteView>(json);
  if (!invite || invite->version != 1) return std::nullopt;
  auto key = codec::base64url_decode(invite->daemon_public_key);
  if (!key || key->size() != 32) return std::nullopt;
  // The fingerprint is the first 16 bytes of the raw key's SHA-256, 22 characters in base64url. A
  // match shows that key and fingerprint belong together, not who made the URI.
  auto digest = crypto::sha256(*key);
  if (codec::base64url_encode(std::span(digest.data(), 16)) != invite->daemon_fingerprint)
    return std::nullopt;
  if (invite->relay_access.empty()) return std::nullopt;
  // Only the first entry counts: a URI with a usable relay in second place is still refused if the
  // first is not one.
  const auto& first = invite->relay_access.front();
  if (!relay_scheme(first.route) || !usable_slot(first.slot)) return std::nullopt;
  return InviteRoute{first.route, first.slot, invite->daemon_fingerprint};
}

}  // namespace pairing

}  // namespace korvik
