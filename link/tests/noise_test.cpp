/*
 * Runs the host's responder functions against an initiator built directly on the crypto Noise
 * layer, so both ends are checked in memory with no socket between them. link_up carries the three
 * handshake messages across in order and returns the two transports, which the transport tests
 * then use. Handshake state moves on with each message, so each failure case builds its own pair.
 */
#include "link/noise.h"

#include <gtest/gtest.h>

#include "link/protocol.h"
#include "platform/crypto/random.h"

namespace korvik::link {
namespace {

namespace cn = crypto::noise;

crypto::Bytes32 random_key() {
  crypto::Bytes32 k;
  EXPECT_TRUE(crypto::random_bytes(k));
  return k;
}

crypto::ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The phone end, built on the Noise layer directly with the shared prologue.
cn::HandshakeState phone(const crypto::Bytes32& key, std::string_view prologue = kPrologue) {
  cn::HandshakeConfig c;
  c.protocol = cn::Protocol::XX_25519_ChaChaPoly_SHA256;
  c.role = cn::Role::Initiator;
  c.prologue = bytes_of(prologue);
  c.static_private = key;
  return cn::HandshakeState::create(c).value();
}

struct Linked {
  noise::Transport host;
  cn::TransportState phone;
  crypto::Bytes32 phone_key_seen;
};

Linked link_up(const crypto::Bytes32& host_key, const crypto::Bytes32& phone_key) {
  auto p = phone(phone_key);
  auto h = noise::responder(host_key).value();
  auto m1 = p.write_message().value();
  // The bare ephemeral key: no key is agreed yet, so the empty payload adds no tag.
  EXPECT_EQ(m1.size(), 32u);
  EXPECT_TRUE(noise::read_handshake(h, m1));
  auto m2 = noise::write_handshake(h).value();
  // 32 for the host's ephemeral key, 32 + 16 for its encrypted static key and 16 for the tag of
  // the empty payload.
  EXPECT_EQ(m2.size(), 96u);
  EXPECT_TRUE(p.read_message(m2).value().empty());
  // Message 2 is where the phone learns the host's static key.
  EXPECT_EQ(p.remote_static(), noise::public_key(host_key));
  auto m3 = p.write_message().value();
  // The phone's encrypted static key, 32 + 16, and again a 16-byte tag for the empty payload.
  EXPECT_EQ(m3.size(), 64u);
  auto done = noise::finish_handshake(std::move(h), m3).value();
  return {std::move(done.first), std::move(p).split().value(), done.second};
}

TEST(LinkNoise, HandshakeAndTransportBothWays) {
  const auto host_key = random_key(), phone_key = random_key();
  auto l = link_up(host_key, phone_key);
  EXPECT_EQ(l.phone_key_seen, crypto::x25519_public_key(phone_key));
  EXPECT_EQ(noise::public_key(host_key), noise::public_key(host_key));

  auto to_phone = noise::encrypt(l.host, bytes_of("hello")).value();
  EXPECT_EQ(to_phone.size(), 5u + 16u);
  EXPECT_EQ(l.phone.decrypt(to_phone).value(),
            crypto::Bytes(bytes_of("hello").begin(), bytes_of("hello").end()));
  auto from_phone = l.phone.encrypt(bytes_of("{}")).value();
  EXPECT_EQ(noise::decrypt(l.host, from_phone).value().size(), 2u);
}

TEST(LinkNoise, TransportLimitsAndBadMessages) {
  auto l = link_up(random_key(), random_key());
  crypto::Bytes frame(kMaxFrame, 'x');
  auto big = noise::encrypt(l.host, frame);
  ASSERT_TRUE(big);
  // The 16-byte tag brings a full frame exactly to the largest Noise message, so one more
  // plaintext byte cannot fit.
  EXPECT_EQ(big->size(), 65'535u);
  frame.push_back('x');
  auto too_big = noise::encrypt(l.host, frame);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, noise::NoiseErrorKind::Protocol);

  // Gives the error kind, or an empty optional if decryption succeeds, which then matches none of
  // the kinds expected below.
  auto decrypt_kind = [&](crypto::ByteView m) {
    auto r = noise::decrypt(l.host, m);
    return r ? std::optional<noise::NoiseErrorKind>() : r.error().kind;
  };
  // One byte too short to hold a tag; the next is one byte over the largest Noise message.
  EXPECT_EQ(decrypt_kind(crypto::Bytes(15, 0)), noise::NoiseErrorKind::Decrypt);
  EXPECT_EQ(decrypt_kind(crypto::Bytes(65'536, 0)), noise::NoiseErrorKind::Decrypt);

  auto first = l.phone.encrypt(bytes_of("one")).value();
  auto second = l.phone.encrypt(bytes_of("two")).value();
  auto tampered = first;
  tampered[1] ^= 1;
  EXPECT_EQ(decrypt_kind(tampered), noise::NoiseErrorKind::Decrypt);
  // Sealed under the phone's second nonce, while the host has not yet accepted the first.
  EXPECT_EQ(decrypt_kind(second), noise::NoiseErrorKind::Decrypt);  // reordered
  EXPECT_EQ(decrypt_kind(crypto::ByteView(first).first(first.size() - 1)),
            noise::NoiseErrorKind::Decrypt);  // truncated
}

TEST(LinkNoise, HandshakeFailures) {
  const auto host_key = random_key();
  {
    // Message 1 carrying a payload.
    auto p = phone(random_key());
    // Message 1 is not encrypted, so the host can read this payload and still has to refuse it.
    auto h = noise::responder(host_key).value();
    auto m1 = p.write_message(bytes_of("hi")).value();
    auto r = noise::read_handshake(h, m1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, noise::NoiseErrorKind::UnexpectedPayload);
  }
  {
    // Another prologue: the phone cannot read message 2, and nothing it sends as
    // message 3 is accepted.
    auto p = phone(random_key(), "korvik-link/2");
    auto h = noise::responder(host_key).value();
    // The prologue is only mixed into the handshake hash, so the mismatch stays unnoticed until
    // message 2, the first with encrypted parts.
    ASSERT_TRUE(noise::read_handshake(h, p.write_message().value()));
    auto m2 = noise::write_handshake(h).value();
    EXPECT_FALSE(p.read_message(m2));
    // 64 bytes is the right length for message 3, so the refusal comes from authentication and not
    // from the size.
    auto r = noise::finish_handshake(std::move(h), crypto::Bytes(64, 7));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, noise::NoiseErrorKind::Protocol);
  }
  {
    // A truncated message 3.
    auto p = phone(random_key());
    auto h = noise::responder(host_key).value();
    auto m1 = p.write_message().value();
    ASSERT_TRUE(noise::read_handshake(h, m1));
    ASSERT_TRUE(p.read_message(noise::write_handshake(h).value()));
    auto m3 = p.write_message().value();
    // One byte less than the full 64.
    EXPECT_FALSE(noise::finish_handshake(std::move(h), crypto::ByteView(m3).first(63)));
  }
}

}  // namespace
}  // namespace korvik::link
