/*
 * Checks how key fingerprints are formed, how a static key pair is built from raw private bytes,
 * and how the peer's static key is read out of a Noise handshake. Most keys come from a start
 * byte, which keeps runs repeatable. The handshake test drives two states by hand through the
 * three XX messages and asks for the key before and after.
 */
#include "mux/keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/crypto/x25519.h"

namespace korvik::mux {
namespace {

using crypto::Bytes32;

// Byte i is start + i, so the key for 10 runs from 10 to 41 and different starts give different
// keys.
Bytes32 bytes_of(std::uint8_t start) {
  Bytes32 k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = std::uint8_t(start + i);
  return k;
}

TEST(MuxKeys, FingerprintIsTheFirstHalfOfSha256InUrlBase64) {
  // SHA-256 of 32 zero bytes begins 66687aadf862bd776c8fc18b8e9f8e20.
  const Bytes32 zero{};
  EXPECT_EQ(mux_key_fingerprint(zero), "Zmh6rfhivXdsj8GLjp-OIA");
  for (std::uint8_t s : {1, 77, 200}) {
    const std::string f = mux_key_fingerprint(bytes_of(s));
    // Half a SHA-256 is 16 bytes, or 128 bits; at 6 bits a character that takes 22 characters,
    // with no padding sign.
    EXPECT_EQ(f.size(), 22u);
    EXPECT_TRUE(std::ranges::all_of(f, [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    })) << f;
    EXPECT_EQ(f, mux_key_fingerprint(bytes_of(s)));
  }
}

TEST(MuxKeys, KeyPairsKeepThePrivateKeyUnclamped) {
  auto made = StaticKeypair::generate();
  ASSERT_TRUE(made);
  const auto again = StaticKeypair::from_private(made->private_key.span());
  EXPECT_EQ(again.public_key, made->public_key);

  // Low three bits and bit 7 set, bit 6 clear: kept as given, public key of the clamped form.
  Bytes32 raw = bytes_of(3);
  raw[0] |= 0x07;
  // 0x9f has bit 7 set and bit 6 clear, and raw[0] is 0x07. Clamping turns them into 0x5f and
  // 0x00, so a pair that stored the clamped form would be noticed at both ends of the key.
  raw[31] = 0x80 | 0x1f;
  Bytes32 clamped = raw;
  clamped[0] &= 0xf8;
  clamped[31] = (clamped[31] & 0x7f) | 0x40;
  const Bytes32 before = raw;
  const auto pair = StaticKeypair::from_private(raw);
  EXPECT_EQ(raw, before);
  EXPECT_TRUE(std::ranges::equal(pair.private_key.span(), raw));
  EXPECT_EQ(pair.public_key, StaticKeypair::from_private(clamped).public_key);
  EXPECT_EQ(pair.public_key, crypto::x25519_public_key(clamped));
}

TEST(MuxKeys, StaticKeyFromARealHandshake) {
  namespace noise = crypto::noise;
  const auto client = StaticKeypair::from_private(bytes_of(10));
  const auto daemon = StaticKeypair::from_private(bytes_of(90));
  auto initiator =
      noise::HandshakeState::create({.protocol = noise::Protocol::XX_25519_ChaChaPoly_BLAKE2s,
                                     .role = noise::Role::Initiator,
                                     .static_private = client.private_key.span()});
  auto responder =
      noise::HandshakeState::create({.protocol = noise::Protocol::XX_25519_ChaChaPoly_BLAKE2s,
                                     .role = noise::Role::Responder,
                                     .static_private = daemon.private_key.span()});
  ASSERT_TRUE(initiator && responder);
  // Before the daemon's s token the key is missing.
  auto early = mux_wire::static_key_from_handshake(*initiator);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "Noise handshake omitted remote static key");

  auto m1 = initiator->write_message();
  ASSERT_TRUE(m1 && responder->read_message(*m1));
  auto m2 = responder->write_message();
  // The second XX message carries the responder's static key; the third is still needed before the
  // initiator counts as finished.
  ASSERT_TRUE(m2 && initiator->read_message(*m2));
  auto m3 = initiator->write_message();
  ASSERT_TRUE(m3 && responder->read_message(*m3));
  ASSERT_TRUE(initiator->is_finished());
  auto key = mux_wire::static_key_from_handshake(*initiator);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, daemon.public_key);

  // Lengths next to 32 and an empty key are refused rather than cut or padded.
  for (std::size_t size : {31u, 33u, 0u}) {
    std::vector<std::uint8_t> odd(size, 1);
    auto r = mux_wire::static_key_from_remote(crypto::ByteView(odd));
    ASSERT_FALSE(r) << size;
    EXPECT_TRUE(r.error().is<HandshakeMissingRemoteStatic>());
  }
}

}  // namespace
}  // namespace korvik::mux
