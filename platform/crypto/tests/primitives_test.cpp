/*
 * Checks the building blocks below the Noise code against published answers and against each
 * other: hashes, HMAC and HKDF, X25519, ChaCha20-Poly1305, wiping, random bytes and hex. Expected
 * values are written as hex and compared through to_hex(), so a failure prints readable text; the
 * hex tests at the end cover that conversion itself. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/crypto/chacha20_poly1305.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"
#include "platform/crypto/secure_bytes.h"
#include "platform/crypto/x25519.h"

namespace korvik::crypto {
namespace {

// A mistyped vector fails the test here, and the caller goes on with empty bytes instead of
// reading a missing value.
Bytes hex(std::string_view text) {
  auto bytes = from_hex(text);
  EXPECT_TRUE(bytes) << text;
  return bytes.value_or(Bytes{});
}

std::array<std::uint8_t, 32> key32(std::string_view text) {
  std::array<std::uint8_t, 32> key{};
  auto bytes = hex(text);
  EXPECT_EQ(bytes.size(), 32u);
  // The length is checked without stopping the test, so the copy is held to what is there; a short
  // vector leaves zeros at the end.
  std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), 32), key.begin());
  return key;
}

TEST(Hash, KnownAnswers) {
  struct Case {
    const char* name;
    Bytes32 got;
    const char* want;
  };
  const std::string jefe = "what do ya want for nothing?";
  const Case cases[] = {
      {"sha256 empty", sha256({}),
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256 abc", sha256(as_bytes("abc")),
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"blake2s abc", blake2s(as_bytes("abc")),
       "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      {"hmac rfc4231 1", hmac_sha256(Bytes(20, 0x0b), as_bytes("Hi There")),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"hmac rfc4231 2", hmac_sha256(as_bytes("Jefe"), as_bytes(jefe)),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"hmac rfc4231 6 (key over one block)",
       hmac_sha256(Bytes(131, 0xaa),
                   as_bytes("Test Using Larger Than Block-Size Key - Hash Key First")),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"incremental sha256",
       Hasher(HashAlgorithm::Sha256).update(as_bytes("a")).update(as_bytes("bc")).finish(),
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  // to_hex() writes lower case, so the expected strings must too.
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.got), c.want) << c.name;

  // RFC 5869 test case 1, and the Noise form (empty info, 64 bytes) equals two HMAC steps.
  Bytes okm = hkdf_sha256(hex("000102030405060708090a0b0c"), Bytes(22, 0x0b),
                          hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  // 42 bytes need two 32-byte blocks of output, the second cut to 10, so this also covers the
  // chaining between blocks and the cut.
  EXPECT_EQ(to_hex(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  Bytes ck(32, 7), ikm(32, 9);
  Bytes two = hkdf(HashAlgorithm::Blake2s, ck, ikm, {}, 64);
  // The first step takes the chaining key as HMAC key and the input as data. With empty info the
  // first output block is then the HMAC of the single byte 1, and that block is what is compared
  // here.
  Bytes32 temp = hmac(HashAlgorithm::Blake2s, ck, ikm);
  std::uint8_t one = 1;
  Bytes32 first = hmac(HashAlgorithm::Blake2s, temp, ByteView(&one, 1));
  EXPECT_EQ(to_hex(ByteView(two).first(32)), to_hex(first));
}

TEST(X25519, Rfc7748KeysAndSharedSecret) {
  auto alice = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_public = x25519_public_key(alice);
  auto bob_public = x25519_public_key(bob);
  EXPECT_EQ(to_hex(alice_public),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ab = x25519(alice, bob_public);
  auto ba = x25519(bob, alice_public);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(to_hex(ab->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(to_hex(ba->span()), to_hex(ab->span()));

  // Clamped bits do not change the public key, and the private key is kept as given.
  auto unclamped = alice;
  unclamped[0] |= 0x07;
  // Clamping clears the low three bits of byte 0 and the top bit of byte 31, and sets bit 6 there.
  // Byte 31 goes from 0x2a to 0xaa here, and both clamp to 0x6a, so the public key has to stay the
  // same.
  unclamped[31] = static_cast<std::uint8_t>((unclamped[31] | 0x80) & ~0x40);
  auto pair = x25519_keypair(unclamped);
  EXPECT_EQ(pair.public_key, alice_public);
  EXPECT_EQ(to_hex(pair.private_key.span()), to_hex(unclamped));

  // Low-order points (0 and 1) give an all-zero secret: refused.
  Bytes32 zero{}, one{};
  // The coordinate is little-endian, so setting the first byte makes the value 1.
  one[0] = 1;
  for (const auto& point : {zero, one}) {
    auto shared = x25519(alice, point);
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error(), CryptoError::InvalidPublicKey);
  }

  auto fresh = x25519_generate();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->public_key, x25519_public_key(fresh->private_key.span()));
}

TEST(ChaCha20Poly1305, Rfc8439AeadAndTampering) {
  auto key = key32("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  AeadNonce nonce{};
  auto nonce_bytes = hex("070000004041424344454647");
  std::ranges::copy(nonce_bytes, nonce.begin());
  auto ad = hex("50515253c0c1c2c3c4c5c6c7");
  std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen "
      "would be it.";
  Bytes sealed = chacha20_poly1305_encrypt(key, nonce, ad, as_bytes(plaintext));
  // The last 32 hex digits are the tag, so this one comparison covers ciphertext and tag.
  EXPECT_EQ(to_hex(sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb"
            "69da92728b1a71de0a9e"
            "060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
            "3ff4def08e4b7a9de57"
            "6d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  auto opened = chacha20_poly1305_decrypt(key, nonce, ad, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plaintext);
  // Appended behind bytes already there: those stay, the sealed bytes are the same.
  Bytes appended = {0xee, 0xff};
  chacha20_poly1305_encrypt_append(key, nonce, ad, as_bytes(plaintext), appended);
  // The output starts behind the two bytes already there, and nothing else is added.
  ASSERT_EQ(appended.size(), 2 + sealed.size());
  EXPECT_EQ(appended[0], 0xee);
  EXPECT_EQ(appended[1], 0xff);
  EXPECT_TRUE(std::equal(sealed.begin(), sealed.end(), appended.begin() + 2));

  struct Tamper {
    const char* name;
    Bytes data;
    Bytes ad;
  };
  Bytes flipped_body = sealed, flipped_tag = sealed;
  flipped_body[0] ^= 1;
  // The tag is at the end of the sealed bytes, so the last byte belongs to it, as the first
  // belongs to the ciphertext.
  flipped_tag.back() ^= 0x80;
  Bytes other_ad = ad;
  other_ad[0] ^= 1;
  const Tamper cases[] = {
      {"body", flipped_body, ad},
      {"tag", flipped_tag, ad},
      {"ad", sealed, other_ad},
      {"short", Bytes(15, 0), ad},
  };
  // All four give the same error, so a caller can't tell which part was wrong. Too short is
  // DecryptFailed at this level; TransportState checks the length earlier and answers
  // MessageTooShort.
  for (const auto& c : cases) {
    auto r = chacha20_poly1305_decrypt(key, nonce, c.ad, c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), CryptoError::DecryptFailed) << c.name;
  }

  // An empty plaintext is just the tag.
  Bytes tag_only = chacha20_poly1305_encrypt(key, nonce, {}, {});
  EXPECT_EQ(tag_only.size(), aead_tag_length);
  auto empty = chacha20_poly1305_decrypt(key, nonce, {}, tag_only);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(SecureBytes, WipesAndRandom) {
  std::array<std::uint8_t, 32> buffer;
  // Filled with a non-zero value first, or the zeros found after wiping would prove nothing.
  buffer.fill(0xab);
  wipe_key32(buffer);
  EXPECT_EQ(buffer, (std::array<std::uint8_t, 32>{}));
  Bytes vec(40, 0xcd);
  wipe(vec);
  EXPECT_EQ(vec, Bytes(40, 0));

  SecureKey a;
  a.span()[0] = 42;
  SecureKey b = std::move(a);
  EXPECT_EQ(b.span()[0], 42);
  EXPECT_EQ(a.span()[0], 0);  // the moved-from key holds no copy
  // 31 bytes is not the exact size, so nothing is taken and the earlier 42 stays in place.
  EXPECT_FALSE(b.assign(Bytes(31, 1)));
  EXPECT_EQ(b.span()[0], 42);

  EXPECT_TRUE(constant_time_equal(as_bytes("abc"), as_bytes("abc")));
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("abd")));
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("ab")));

  auto r1 = random_key();
  auto r2 = random_key();
  ASSERT_TRUE(r1 && r2);
  // Two random 32-byte keys are equal with a chance of 1 in 2^256, so a match means the source is
  // broken.
  EXPECT_NE(to_hex(r1->span()), to_hex(r2->span()));
  // Large enough that the system call may return less than asked, which random_bytes() makes up
  // for by looping.
  Bytes big(100000, 0);
  ASSERT_TRUE(random_bytes(big));
  EXPECT_NE(big, Bytes(100000, 0));
}

TEST(Hex, RoundTripAndRejects) {
  // Both cases are read, but only lower case is written.
  EXPECT_EQ(to_hex(hex("00ffA0")), "00ffa0");
  // An odd number of digits is refused, not padded.
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  // No digits at all is valid input and stands for no bytes.
  EXPECT_TRUE(from_hex(""));
}

}  // namespace
}  // namespace korvik::crypto
