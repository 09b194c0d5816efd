/*
 * Builds a sealed invite by hand from X25519, HKDF-SHA256 and ChaCha20-Poly1305, and requires the
 * sealer to write the same text and the opener to recover the URI from it. Later tests seal with a
 * fresh key and nonce, then damage the text or change the pairing id or private key, and expect
 * one common error. The size test ties the longest URI to the largest text, and the last test
 * gives unsealed invite URIs to pairing::check_invite.
 */
#include "core/sealed_invite.h"

#include <gtest/gtest.h>

#include "core/tests/invite_fixture.h"
#include "platform/codec/base64.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/x25519.h"

namespace korvik {
namespace {

using codec::Json;

// Fills the 32 bytes with consecutive values, so key_of(1) holds 1 to 32 and key_of(2) holds 2 to
// 33. X25519 ignores the low three bits of the first byte, but these two keys still differ in the
// bytes after it. A start above 224 would wrap past 255 to 0.
crypto::SecureKey key_of(std::uint8_t first) {
  crypto::SecureKey k;
  for (std::size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

TEST(SealedInvite, MatchesAVectorBuiltFromThePrimitives) {
  auto requester = key_of(1);
  auto requester_public = crypto::x25519_public_key(requester.span());
  auto ephemeral = key_of(101);
  crypto::AeadNonce nonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12};
  const std::string uri = testing_invite::make({});
  const std::string id = "p-42";

  auto ephemeral_public = crypto::x25519_public_key(ephemeral.span());
  auto shared = crypto::x25519(ephemeral.span(), requester_public);
  ASSERT_TRUE(shared);
  // The salt is the ephemeral public key followed by the requester's. The order matters: swapping
  // them derives another key, and the text would no longer open.
  crypto::Bytes salt(ephemeral_public.begin(), ephemeral_public.end());
  salt.insert(salt.end(), requester_public.begin(), requester_public.end());
  auto key = crypto::hkdf_sha256(salt, shared->span(), crypto::as_bytes("korvik-invite-v1"), 32);
  // The layout is a leading 0x01, 32 bytes of ephemeral public key, 12 of nonce, then the
  // ciphertext with its 16-byte tag. Ciphertext therefore starts at offset 45, and sealing adds 61
  // bytes.
  crypto::Bytes sealed{0x01};
  sealed.insert(sealed.end(), ephemeral_public.begin(), ephemeral_public.end());
  sealed.insert(sealed.end(), nonce.begin(), nonce.end());
  // The pairing id is associated data: the tag covers it, but the sealed bytes do not carry it, so
  // the opener must be given the same id.
  auto ct = crypto::chacha20_poly1305_encrypt(std::span<const std::uint8_t, 32>(key.data(), 32),
                                              nonce, crypto::as_bytes(id), crypto::as_bytes(uri));
  sealed.insert(sealed.end(), ct.begin(), ct.end());
  std::string text = codec::base64url_encode(sealed);

  EXPECT_EQ(sealed_invite::open(requester.span(), id, text).value(), uri);
  EXPECT_EQ(sealed_invite::seal_with(requester_public, id, uri, ephemeral, nonce).value(), text);
}

TEST(SealedInvite, OpensOnlyForItsPairingAndKey) {
  auto requester = key_of(1);
  auto requester_public = crypto::x25519_public_key(requester.span());
  const std::string uri = testing_invite::make({});
  auto a = sealed_invite::seal(requester_public, "p-1", uri).value();
  auto b = sealed_invite::seal(requester_public, "p-1", uri).value();
  EXPECT_NE(a, b);  // fresh ephemeral key and nonce
  EXPECT_EQ(sealed_invite::open(requester.span(), "p-1", a).value(), uri);
  EXPECT_EQ(sealed_invite::open(requester.span(), "p-1", b).value(), uri);

  auto bytes = codec::base64url_decode(a).value();
  auto with_byte = [&](std::size_t at, std::uint8_t value) {
    auto copy = bytes;
    copy[at] = value;
    return codec::base64url_encode(copy);
  };
  auto flipped = [&](std::size_t at) { return with_byte(at, bytes[at] ^ 0x40); };
  std::string padded = a + "=";
  // Offset 0 is the leading byte, 5 lies in the ephemeral key, 40 in the nonce, 50 in the
  // ciphertext and the last in the tag. The 60-character cut decodes to 45 bytes, a whole header
  // with nothing behind it.
  const std::string unopenable[] = {
      flipped(0),
      flipped(5),
      flipped(40),
      flipped(50),
      flipped(bytes.size() - 1),
      with_byte(0, 0x02),
      padded,
      std::string("+") + a.substr(1),
      std::string("/") + a.substr(1),
      a.substr(0, 60),
      "",
  };
  auto other = key_of(2);
  const CoreErr kInvalid("invite_invalid", "sealed invite could not be opened");
  for (const auto& text : unopenable)
    EXPECT_EQ(sealed_invite::open(requester.span(), "p-1", text).error(), kInvalid) << text;
  EXPECT_EQ(sealed_invite::open(requester.span(), "p-2", a).error(), kInvalid);
  EXPECT_EQ(sealed_invite::open(requester.span(), "", a).error(), kInvalid);
  EXPECT_EQ(sealed_invite::open(other.span(), "p-1", a).error(), kInvalid);
}

TEST(SealedInvite, SizeLimitsAndSealingErrors) {
  auto requester = key_of(1);
  auto requester_public = crypto::x25519_public_key(requester.span());
  // 8131 URI bytes plus 61 of overhead make 8192. Unpadded base64url writes them as 2730 groups of
  // four characters and one of three, 10923 in all; one more character would mean 8193 bytes.
  std::string longest = "qern://enroll/" + std::string(8131 - 14, 'A');
  auto sealed = sealed_invite::seal(requester_public, "p", longest).value();
  EXPECT_EQ(sealed.size(), 10'923u);
  EXPECT_EQ(codec::base64url_decode(sealed)->size(), 8192u);
  EXPECT_EQ(sealed_invite::open(requester.span(), "p", sealed).value(), longest);
  EXPECT_EQ(sealed_invite::open(requester.span(), "p", sealed + "A").error().code,
            "invite_invalid");

  struct Case {
    crypto::Bytes32 key;
    std::string id;
    std::string uri;
    std::string message;
  };
  crypto::Bytes32 zero{};
  const Case cases[] = {
      {requester_public, "", "qern://enroll/x", "pairing_id is required"},
      {requester_public, "p", "qern://x", "invite_uri must start with qern://enroll/"},
      {requester_public, "p", longest + "A", "invite_uri is longer than 8131 bytes"},
      {zero, "p", "qern://enroll/x", "requester key is not a usable X25519 public key"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sealed_invite::seal(c.key, c.id, c.uri).error(), CoreErr("invalid_params", c.message))
        << c.message;
}

TEST(CheckInvite, AcceptsOnlyARelayedConsistentInvite) {
  using testing_invite::make;
  auto ok = pairing::check_invite(make({}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->relay_route, "relay+wss://relay.test/v2");
  EXPECT_EQ(ok->relay_slot, "slot-1");
  EXPECT_EQ(ok->daemon_fingerprint, testing_invite::fingerprint(testing_invite::kDaemonKey));
  for (std::string scheme : {"relay+ws", "relay+https", "relay+do"})
    EXPECT_TRUE(pairing::check_invite(make({{"route", scheme + "://r"}}))) << scheme;

  crypto::Bytes32 other{};
  other.fill(3);
  const std::string rejected[] = {
      make({{"daemon_fingerprint", testing_invite::fingerprint(other)}}),
      make({{"route", "RELAY+WSS://r"}}),
      make({{"route", "relay+wss:r"}}),
      make({{"route", "wss://r"}}),
      make({{"slot", "a b"}}),
      make({{"slot", "a\x7f"}}),
      make({{"slot", ""}}),
      make({{"slot", std::string(257, 's')}}),
      make({{"version", "2"}}),
      make({{"drop", "daemon_fingerprint"}}),
      make({{"drop", "relay_access"}}),
      make({{"relay_access", "[]"}}),
      make({{"relay_access", R"([{"route":"relay+ws://r"}])"}}),
      make({{"daemon_public_key", codec::base64url_encode(std::string(31, 'k'))}}),
      "qern://enroll/" + codec::base64url_encode(std::string("[1]")),
      "qern://enroll/not base64",
      "qern://other/" + make({}).substr(14),
  };
  for (const auto& uri : rejected) EXPECT_FALSE(pairing::check_invite(uri)) << uri;
  EXPECT_TRUE(pairing::check_invite(make({{"slot", std::string(256, 's')}})));
}

}  // namespace
}  // namespace korvik
