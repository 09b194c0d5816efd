/*
 * Checks the Noise handshake and transport from both ends in one process. One group runs the JSON
 * vector files, another runs live handshakes between two fresh peers for each of three protocols,
 * and the rest pin down configuration errors, length limits, nonces and rekeying. Most tests build
 * states with start(), pass messages between them with run_handshake() and then split each state
 * into a transport. Both ends must see the same messages in the same order, so many checks depend
 * on the counters left by the lines before them.
 */
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "platform/crypto/chacha20_poly1305.h"
#include "platform/crypto/noise/handshake_state.h"
#include "platform/crypto/noise/test_vectors.h"
#include "platform/crypto/random.h"

namespace korvik::crypto::noise {
namespace {

std::string read_data(const char* name) {
  std::ifstream file(std::string(KORVIK_SOURCE_DIR) + "/platform/crypto/tests/data/" + name,
                     std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  // A file that did not open leaves the stream failed, so the check names it here; the caller
  // still gets the empty text.
  EXPECT_TRUE(file) << name;
  return text.str();
}

TEST(NoiseVectors, SampleVectorsPassAndTamperingIsCaught) {
  auto sample = run_test_vectors(read_data("noise-sample-vectors.json"));
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_EQ(sample->passed, 3u);
  EXPECT_EQ(sample->failed, 0u);
  EXPECT_EQ(sample->skipped, 0u);

  // The first vector has a changed transport tag; the third speaks another protocol.
  auto tampered = run_test_vectors(read_data("noise-tampered-vectors.json"));
  ASSERT_TRUE(tampered) << tampered.error();
  EXPECT_EQ(tampered->passed, 1u);
  EXPECT_EQ(tampered->failed, 1u);
  EXPECT_EQ(tampered->skipped, 1u);
  ASSERT_EQ(tampered->failures.size(), 1u);
  // Messages count from 0 and run on past the handshake: 0 to 2 are the three XX messages, so
  // message 3 is the first transport message, written by the responder.
  EXPECT_EQ(tampered->failures[0],
            "vector 0 (Noise_XX_25519_ChaChaPoly_SHA256): message 3: ciphertext differs");

  // JSON of the wrong shape and JSON that is cut off are both errors of the whole run, not failed
  // vectors in a report.
  EXPECT_FALSE(run_test_vectors("[]"));
  EXPECT_FALSE(run_test_vectors("{"));
}

struct Peer {
  SecureKey static_key;
  Bytes32 public_key;
};

Peer make_peer() {
  auto pair = x25519_generate();
  EXPECT_TRUE(pair);
  return {pair->private_key, pair->public_key};
}

const Bytes prologue = {'k', 'o', 'r', 'v', 'i', 'k', '-', 't', 'e', 's', 't', '/', '1'};

// The psk is often a temporary of the calling statement, so the returned state must not depend on
// that view afterwards.
HandshakeState start(Protocol protocol, Role role, const Peer& peer, ByteView psk,
                     ByteView prologue_bytes = prologue) {
  auto state = HandshakeState::create({.protocol = protocol,
                                       .role = role,
                                       .prologue = prologue_bytes,
                                       .static_private = peer.static_key.span(),
                                       .psk = psk});
  EXPECT_TRUE(state) << (state ? "" : text(state.error()));
  return std::move(*state);
}

// Runs the handshake over an in-memory pipe; every message carries a payload naming it.
// Stops at the first failure and returns it.
std::expected<void, CryptoError> run_handshake(HandshakeState& initiator, HandshakeState& responder,
                                               std::size_t tamper_message = SIZE_MAX) {
  std::deque<Bytes> pipe;
  // A writer finishes when it writes the last message and the reader only once it has read it, so
  // the loop waits for both. For XX, i runs 0, 1, 2: initiator, responder, initiator.
  for (std::size_t i = 0; !initiator.is_finished() || !responder.is_finished(); ++i) {
    // Relies on one side having the turn at a time: when the initiator does not, the responder
    // must.
    HandshakeState& writer = initiator.is_write_turn() ? initiator : responder;
    HandshakeState& reader = &writer == &initiator ? responder : initiator;
    std::string payload = "payload " + std::to_string(i);
    auto message = writer.write_message(as_bytes(payload));
    if (!message) return std::unexpected(message.error());
    pipe.push_back(std::move(*message));
    // The middle byte falls in a key field, not in the payload. With the 9-byte "payload 0",
    // message 0 of plain XX has 32 + 9 = 41 bytes and byte 20 changes, inside the ephemeral key,
    // so the payload check below still holds.
    if (i == tamper_message) pipe.back()[pipe.back().size() / 2] ^= 0x01;
    auto read = reader.read_message(pipe.front());
    pipe.pop_front();
    if (!read) return std::unexpected(read.error());
    EXPECT_EQ(std::string(read->begin(), read->end()), payload);
  }
  return {};
}

class LiveHandshake : public ::testing::TestWithParam<Protocol> {
 protected:
  bool uses_psk() const { return protocol_info(GetParam()).psk; }
  // Must be empty for protocols without a psk, since create() refuses one there with
  // UnexpectedPsk.
  Bytes psk() const { return uses_psk() ? Bytes(32, 0x5a) : Bytes{}; }
};

TEST_P(LiveHandshake, CompletesAndCarriesTransportBothWays) {
  Peer phone = make_peer(), host = make_peer();
  auto initiator = start(GetParam(), Role::Initiator, phone, psk());
  auto responder = start(GetParam(), Role::Responder, host, psk());
  ASSERT_TRUE(run_handshake(initiator, responder));
  EXPECT_EQ(initiator.remote_static(), host.public_key);
  EXPECT_EQ(responder.remote_static(), phone.public_key);
  EXPECT_EQ(initiator.handshake_hash(), responder.handshake_hash());
  // The third message was the last, so a further write is refused instead of starting over.
  EXPECT_EQ(initiator.write_message().error(), CryptoError::HandshakeFinished);

  // split() is called on an rvalue and takes the handshake state over; what was needed from it is
  // checked above.
  auto a = std::move(initiator).split();
  auto b = std::move(responder).split();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->remote_static(), host.public_key);
  EXPECT_EQ(a->role(), Role::Initiator);
  for (int round = 0; round < 3; ++round) {
    // Each direction has its own cipher and counter, so both go through nonces 0, 1 and 2 without
    // affecting each other.
    for (auto [from, to] : {std::pair{&*a, &*b}, std::pair{&*b, &*a}}) {
      std::string frame = "frame " + std::to_string(round);
      auto message = from->encrypt(as_bytes(frame));
      ASSERT_TRUE(message);
      // Only the tag is added: "frame 0" has 7 bytes and gives a message of 23. The nonce is not
      // sent.
      EXPECT_EQ(message->size(), frame.size() + 16);
      auto opened = to->decrypt(*message);
      ASSERT_TRUE(opened);
      EXPECT_EQ(std::string(opened->begin(), opened->end()), frame);
    }
  }

  // A tampered transport message is refused and does not use up the nonce.
  auto message = a->encrypt(as_bytes("keystroke"));
  ASSERT_TRUE(message);
  // The changed bytes go into a copy because the original has to open afterwards. Both counters
  // stand at nonce 3 for this message: the refused copy leaves the receiver at 3, the original
  // then moves it to 4, and the replay is tried with 4 and fails.
  Bytes bad = *message;
  bad[3] ^= 0x10;
  EXPECT_EQ(b->decrypt(bad).error(), CryptoError::DecryptFailed);
  EXPECT_TRUE(b->decrypt(*message));
  // A replayed message is refused: the nonce has moved on.
  EXPECT_EQ(b->decrypt(*message).error(), CryptoError::DecryptFailed);
}

TEST_P(LiveHandshake, TamperedHandshakeMessageFailsAndPoisonsTheState) {
  // The index counts from 0, as in run_handshake(), so index 0 is the message called message 1
  // below.
  for (std::size_t tampered = 0; tampered < 3; ++tampered) {
    Peer phone = make_peer(), host = make_peer();
    auto initiator = start(GetParam(), Role::Initiator, phone, psk());
    auto responder = start(GetParam(), Role::Responder, host, psk());
    auto result = run_handshake(initiator, responder, tampered);
    // Message 1 of plain XX is only an ephemeral key in clear: the change shows on
    // the next message instead, as the two hashes now differ.
    ASSERT_FALSE(result) << "message " << tampered;
    EXPECT_EQ(result.error(), CryptoError::DecryptFailed) << "message " << tampered;
    // The side that reads the first message it can't authenticate is the one that fails. Index 1
    // is read by the initiator and index 2 by the responder. For index 0, the psk protocol already
    // encrypts the first payload, so the responder notices at once; plain XX gets as far as the
    // initiator reading the answer.
    HandshakeState& failed =
        (tampered == 1 || (tampered == 0 && !uses_psk())) ? initiator : responder;
    // The cause is reported once, by the failing call; from then on the state answers
    // HandshakeFailed to writing and splitting alike.
    EXPECT_EQ(failed.write_message().error(), CryptoError::HandshakeFailed);
    EXPECT_EQ(std::move(failed).split().error(), CryptoError::HandshakeFailed);
  }
}

TEST_P(LiveHandshake, DifferentPrologueNeverCompletes) {
  Peer phone = make_peer(), host = make_peer();
  auto initiator = start(GetParam(), Role::Initiator, phone, psk());
  auto responder = start(GetParam(), Role::Responder, host, psk(), as_bytes("another-proto"));
  // The prologue is never sent, only mixed into the handshake hash, so a difference shows at the
  // first encrypted field: message 0 for XXpsk3, message 1 for plain XX.
  EXPECT_EQ(run_handshake(initiator, responder).error(), CryptoError::DecryptFailed);
  EXPECT_FALSE(initiator.is_finished() && responder.is_finished());
}

INSTANTIATE_TEST_SUITE_P(Protocols, LiveHandshake,
                         ::testing::Values(Protocol::XX_25519_ChaChaPoly_SHA256,
                                           Protocol::XX_25519_ChaChaPoly_BLAKE2s,
                                           Protocol::XXpsk3_25519_ChaChaPoly_BLAKE2s),
                         [](const auto& info) {
                           std::string name(protocol_name(info.param));
                           // gtest wants parameter names of letters and digits, and underscores
                           // can clash with its own separators. Noise_XX_25519_ChaChaPoly_SHA256
                           // becomes NoiseXX25519ChaChaPolySHA256.
                           std::erase_if(name, [](char c) { return c == '_'; });
                           return name;
                         });

TEST(Noise, WrongPskFailsOnTheLastMessage) {
  Peer phone = make_peer(), host = make_peer();
  const auto protocol = Protocol::XXpsk3_25519_ChaChaPoly_BLAKE2s;
  auto initiator = start(protocol, Role::Initiator, phone, Bytes(32, 1));
  auto responder = start(protocol, Role::Responder, host, Bytes(32, 2));
  EXPECT_EQ(run_handshake(initiator, responder).error(), CryptoError::DecryptFailed);
  // With psk3 the key is mixed in at the end of the third message, so the first two pass in spite
  // of the difference. The initiator is finished as soon as it has written the third: being
  // finished does not prove that the peer accepted it.
  EXPECT_TRUE(initiator.is_finished());
  EXPECT_FALSE(responder.is_finished());
}

TEST(Noise, ConfigurationAndTurnErrors) {
  Peer peer = make_peer();
  struct Case {
    const char* name;
    HandshakeConfig config;
    CryptoError error;
  };
  // The configs below hold views of these buffers, so they have to outlive the case table.
  Bytes short_key(31, 1), psk(32, 1);
  // Cases that name no protocol rely on the default of HandshakeConfig; "psk for XX" holds only
  // while that default is a protocol without a psk.
  const Case cases[] = {
      {"no static",
       {.protocol = Protocol::XX_25519_ChaChaPoly_SHA256},
       CryptoError::MissingStaticKey},
      {"short static", {.static_private = short_key}, CryptoError::InvalidKeyLength},
      {"psk for XX",
       {.static_private = peer.static_key.span(), .psk = psk},
       CryptoError::UnexpectedPsk},
      {"no psk for XXpsk3",
       {.protocol = Protocol::XXpsk3_25519_ChaChaPoly_BLAKE2s,
        .static_private = peer.static_key.span()},
       CryptoError::MissingPsk},
      {"short psk",
       {.protocol = Protocol::XXpsk3_25519_ChaChaPoly_BLAKE2s,
        .static_private = peer.static_key.span(),
        .psk = short_key},
       CryptoError::InvalidKeyLength},
      {"short ephemeral",
       {.static_private = peer.static_key.span(), .fixed_ephemeral = short_key},
       CryptoError::InvalidKeyLength},
  };
  for (const auto& c : cases) {
    auto state = HandshakeState::create(c.config);
    ASSERT_FALSE(state) << c.name;
    EXPECT_EQ(state.error(), c.error) << c.name;
  }

  auto responder = start(Protocol::XX_25519_ChaChaPoly_SHA256, Role::Responder, peer, {});
  EXPECT_EQ(responder.write_message().error(), CryptoError::NotOurTurn);
  auto initiator = start(Protocol::XX_25519_ChaChaPoly_SHA256, Role::Initiator, peer, {});
  // 32 bytes is long enough for a first message, so it is the turn and not the length that refuses
  // it.
  EXPECT_EQ(initiator.read_message(Bytes(32, 9)).error(), CryptoError::NotOurTurn);
  EXPECT_EQ(std::move(initiator).split().error(), CryptoError::HandshakeNotFinished);

  EXPECT_EQ(find_protocol("Noise_XX_25519_ChaChaPoly_SHA256"),
            Protocol::XX_25519_ChaChaPoly_SHA256);
  EXPECT_EQ(find_protocol("Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s"),
            Protocol::XXpsk3_25519_ChaChaPoly_BLAKE2s);
  // IK is a genuine Noise pattern, but not one this library speaks, so a well-formed name alone is
  // not enough.
  EXPECT_FALSE(find_protocol("Noise_IK_25519_ChaChaPoly_BLAKE2s"));
  EXPECT_EQ(text(CryptoError::HandshakeNotFinished), "handshake not finished");
}

TEST(Noise, HandshakeMessageLimits) {
  Peer phone = make_peer(), host = make_peer();
  auto initiator = start(Protocol::XX_25519_ChaChaPoly_SHA256, Role::Initiator, phone, {});
  auto responder = start(Protocol::XX_25519_ChaChaPoly_SHA256, Role::Responder, host, {});
  // Message 1 is e (32 bytes) and the payload in clear.
  EXPECT_EQ(initiator.write_message(Bytes(65535 - 32 + 1, 0)).error(), CryptoError::MessageTooLong);
  EXPECT_EQ(responder.read_message(Bytes(65536, 0)).error(), CryptoError::MessageTooLong);
  // One byte less than the ephemeral key. Unlike a tag that does not verify, a refused length must
  // not poison the state: the same responder reads the real message below.
  EXPECT_EQ(responder.read_message(Bytes(31, 0)).error(), CryptoError::MessageTooShort);
  // Refused lengths leave both states usable.
  auto first = initiator.write_message(Bytes(65535 - 32, 7));
  ASSERT_TRUE(first);
  // 65503 bytes of payload plus the 32-byte key fill the limit exactly; one more byte was refused
  // above.
  EXPECT_EQ(first->size(), 65535u);
  ASSERT_TRUE(responder.read_message(*first));
  // Message 2 is e, s with tag, payload tag: 96 bytes of overhead.
  EXPECT_EQ(responder.write_message(Bytes(65535 - 96 + 1, 0)).error(), CryptoError::MessageTooLong);
  EXPECT_EQ(initiator.read_message(Bytes(95, 0)).error(), CryptoError::MessageTooShort);
  auto second = responder.write_message();
  ASSERT_TRUE(second);
  // 32 for the ephemeral key, 32 + 16 for the encrypted static key and 16 for the tag of the empty
  // payload.
  EXPECT_EQ(second->size(), 96u);
  ASSERT_TRUE(initiator.read_message(*second));
  auto third = initiator.write_message();
  ASSERT_TRUE(third);
  // The third message has no ephemeral key: 32 + 16 for the static key and 16 for the payload tag.
  EXPECT_EQ(third->size(), 64u);
}

struct Transports {
  TransportState initiator;
  TransportState responder;
};

// Works only for protocols without a psk, since both sides start with an empty one.
Transports connected(Protocol protocol = Protocol::XX_25519_ChaChaPoly_BLAKE2s) {
  Peer phone = make_peer(), host = make_peer();
  auto initiator = start(protocol, Role::Initiator, phone, {});
  auto responder = start(protocol, Role::Responder, host, {});
  EXPECT_TRUE(run_handshake(initiator, responder));
  return {std::move(*std::move(initiator).split()), std::move(*std::move(responder).split())};
}

TEST(Noise, TransportLimitsNoncesAndRekey) {
  auto [a, b] = connected();

  auto largest = a.encrypt(Bytes(max_plaintext_length, 3));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), max_message_length);
  EXPECT_TRUE(b.decrypt(*largest));
  // Refused before the cipher is reached, so no nonce is used up; otherwise the two ends would be
  // out of step for the message after the rekey.
  EXPECT_EQ(a.encrypt(Bytes(max_plaintext_length + 1, 3)).error(), CryptoError::MessageTooLong);
  EXPECT_EQ(b.decrypt(Bytes(max_message_length + 1, 0)).error(), CryptoError::MessageTooLong);
  EXPECT_EQ(b.decrypt(Bytes(15, 0)).error(), CryptoError::MessageTooShort);

  // Rekeying one direction on both ends keeps them in step; on one end only, it does not.
  a.rekey_send();
  b.rekey_receive();
  auto after = a.encrypt(as_bytes("after rekey"));
  ASSERT_TRUE(after);
  EXPECT_TRUE(b.decrypt(*after));
  a.rekey_send();
  // The key now differs on the two ends, and the sender's counter is one ahead as well, so this
  // direction is not used again.
  EXPECT_EQ(b.decrypt(*a.encrypt(as_bytes("x"))).error(), CryptoError::DecryptFailed);

  // 2^64-1 is reserved: the last usable nonce is 2^64-2.
  b.send_cipher().set_nonce(UINT64_MAX - 1);
  // The direction from b to a was never rekeyed and still matches. Both counters must be set,
  // because the nonce is not part of the message.
  a.receive_cipher().set_nonce(UINT64_MAX - 1);
  auto last = b.encrypt(as_bytes("last"));
  ASSERT_TRUE(last);
  EXPECT_TRUE(a.decrypt(*last));
  EXPECT_EQ(b.encrypt(as_bytes("one too many")).error(), CryptoError::NonceExhausted);
  // The receiver's counter has also reached 2^64-1, and that is reported before the tag is looked
  // at.
  EXPECT_EQ(a.decrypt(*last).error(), CryptoError::NonceExhausted);

  // A moved-from transport has no keys and must not fall back to sending in clear.
  TransportState moved = std::move(a);
  EXPECT_EQ(a.encrypt(as_bytes("secret")).error(),
            CryptoError::NoCipherKey);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.role(), Role::Initiator);
}

TEST(Noise, ExplicitNonceRecords) {
  // Being const, the pair only allows calls that leave the counters alone.
  const auto [a, b] = connected();
  auto record = a.encrypt_with_nonce(41, as_bytes("record"));
  ASSERT_TRUE(record);
  auto opened = b.decrypt_with_nonce(41, *record);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "record");
  // Any order, any number of times; only the right nonce opens it.
  EXPECT_TRUE(b.decrypt_with_nonce(41, *record));
  EXPECT_EQ(b.decrypt_with_nonce(42, *record).error(), CryptoError::DecryptFailed);
  // The caller can't pick the reserved nonce either, in sending or in receiving; rekeying needs it
  // for itself.
  EXPECT_EQ(a.encrypt_with_nonce(reserved_nonce, as_bytes("x")).error(),
            CryptoError::NonceExhausted);
  EXPECT_EQ(b.decrypt_with_nonce(reserved_nonce, *record).error(), CryptoError::NonceExhausted);
  // The explicit form is the counter form with the counter at that nonce.
  EXPECT_EQ(a.send_cipher().nonce(), 0u);
  EXPECT_TRUE(b.decrypt_with_nonce(0, *a.encrypt_with_nonce(0, as_bytes("y"))));
}

TEST(Noise, RekeyDerivesTheNextKeyFromNonceMax) {
  SecureKey key;
  ASSERT_TRUE(random_bytes(key.span()));
  CipherState rekeyed(key);
  // Set to something other than 0 to show that rekeying keeps the counter and does not restart it.
  rekeyed.set_nonce(5);
  rekeyed.rekey();
  EXPECT_EQ(rekeyed.nonce(), 5u);

  AeadNonce max_nonce{};
  // The first 4 bytes stay zero and the 8 counter bytes are all 0xff, which is 2^64-1 in either
  // byte order.
  std::fill(max_nonce.begin() + 4, max_nonce.end(), 0xff);
  Bytes block = chacha20_poly1305_encrypt(key.span(), max_nonce, {}, Bytes(32, 0));
  SecureKey next;
  // Encrypting 32 zero bytes gives 32 + 16 = 48 bytes; the next key is the first 32 and the tag is
  // dropped.
  next.assign(ByteView(block).first(32));
  CipherState expected(next);
  // The keys are compared through what they encrypt: the same key, nonce and plaintext give the
  // same bytes.
  EXPECT_EQ(rekeyed.encrypt_with_nonce(5, {}, as_bytes("z")),
            expected.encrypt_with_nonce(5, {}, as_bytes("z")));
}

}  // namespace
}  // namespace korvik::crypto::noise
