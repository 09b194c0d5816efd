/*
 * Pins the exact link text of a pairing offer and the exact HMAC proof expected from a phone.
 * Where a fixed value is compared, the offer's code is replaced by known bytes; the last test
 * leaves it alone to show that two otherwise equal offers differ.
 */
#include "link/pairing.h"

#include <gtest/gtest.h>

#include "platform/crypto/hash.h"

namespace korvik::link {
namespace {

crypto::Bytes32 key_of(std::uint8_t fill) {
  crypto::Bytes32 k;
  k.fill(fill);
  return k;
}

TEST(PairingOffer, LinkEncodesEveryParameter) {
  // The key's 0xfb bytes give both characters special to base64url, - and _, and its 32 bytes end
  // in a group of two, which shows that no padding is written.
  PairingOffer offer("m 1&x", "slot~1", key_of(0xfb), "Bé", 7);
  offer.set_code_for_test({0xff, 0xfe, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
  EXPECT_EQ(offer.link(),
            "korvik-link://pair?v=1&m=m%201%26x&s=slot~1"
            "&k=-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s"
            "&c=__4AAQIDBAUGBwgJCgsMDQ&n=B%C3%A9");
  PairingOffer unnamed("m", "s", key_of(1), "", 0);
  EXPECT_TRUE(unnamed.link().ends_with("&n="));
}

TEST(PairingOffer, ProofIsHmacOverLabelledFields) {
  PairingOffer offer("mach", "slot", key_of(2), "desk", 0);
  std::array<std::uint8_t, 16> code{};
  code.fill(9);
  offer.set_code_for_test(code);
  const auto phone = key_of(3);

  crypto::Bytes msg;
  auto add = [&](std::string_view s) { msg.insert(msg.end(), s.begin(), s.end()); };
  add("korvik-pair-proof1");
  msg.push_back(0);
  add("mach");
  msg.push_back(0);
  add("slot");
  msg.push_back(0);
  // The host key, then the phone key, raw and without separators, since both have a fixed length.
  msg.insert(msg.end(), 32, 2);
  msg.insert(msg.end(), 32, 3);
  auto want = crypto::hmac_sha256(code, msg);
  EXPECT_EQ(offer.proof(phone), want);
  EXPECT_TRUE(offer.verify_proof(phone, want));

  auto flipped = want;
  flipped[17] ^= 0x10;
  EXPECT_FALSE(offer.verify_proof(phone, flipped));
  EXPECT_FALSE(offer.verify_proof(phone, crypto::ByteView(want).first(31)));
  crypto::Bytes longer(want.begin(), want.end());
  longer.push_back(0);
  EXPECT_FALSE(offer.verify_proof(phone, longer));
  EXPECT_FALSE(offer.verify_proof(key_of(4), want));

  // Joined without the zero bytes, mac and hslot spell the same as mach and slot; the separators
  // keep the two proofs apart.
  PairingOffer moved("mac", "hslot", key_of(2), "desk", 0);
  moved.set_code_for_test(code);
  EXPECT_NE(moved.proof(phone), want);
}

TEST(PairingOffer, FreshCodeForEachOffer) {
  PairingOffer a("m", "s", key_of(1), "d", 0);
  PairingOffer b("m", "s", key_of(1), "d", 0);
  EXPECT_NE(a.link(), b.link());
  EXPECT_NE(a.proof(key_of(5)), b.proof(key_of(5)));
  EXPECT_FALSE(b.verify_proof(key_of(5), a.proof(key_of(5))));
}

}  // namespace
}  // namespace korvik::link
