/*
 * Checks how NoiseLink turns link frames into encrypted records and back, and how it passes calls
 * on to the link inside it. A record is 24 bytes longer than its plaintext and starts with an
 * 8-byte big-endian nonce. The tests use two ends with mirrored keys, each over its own
 * MemoryLink. These inner links are not joined: a test carries records across itself, either by
 * calling seal and open directly or by pushing what one inner link sent into the other.
 */
#include "mux/noise_link.h"

#include <gtest/gtest.h>

#include "mux/big_endian.h"
#include "mux/tests/memory_link.h"

namespace korvik::mux {
namespace {

using crypto::noise::CipherState;
using crypto::noise::Role;
using crypto::noise::TransportState;
using testing::MemoryLink;

crypto::SecureKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> raw;
  raw.fill(fill);
  return crypto::SecureKey(std::span<const std::uint8_t, 32>(raw));
}

// Two ends of one finished handshake: what one seals the other opens.
TransportState transport(bool initiator) {
  auto a = key_of(1), b = key_of(2);
  // The initiator's first cipher has key 1 and its second key 2, and the responder has them the
  // other way round, so each direction uses one key at both ends.
  return initiator ? TransportState(Role::Initiator, CipherState(a), CipherState(b), {}, {})
                   : TransportState(Role::Responder, CipherState(b), CipherState(a), {}, {});
}

struct Pair {
  MemoryLink* client_inner;
  MemoryLink* daemon_inner;
  std::shared_ptr<NoiseLink> client, daemon;
};

Pair make_pair(std::uint64_t limit = 65535) {
  auto ci = std::make_unique<MemoryLink>("tcp", limit);
  auto di = std::make_unique<MemoryLink>("tcp", limit);
  // The raw pointers are taken before the moves below, which leave `ci` and `di` null; they are
  // good only while the two NoiseLinks live. `limit` must be at least 24, or create fails and
  // there is no link to take.
  Pair p{ci.get(), di.get(), nullptr, nullptr};
  p.client = *NoiseLink::create(std::move(ci), transport(true), {});
  p.daemon = *NoiseLink::create(std::move(di), transport(false), {});
  return p;
}

template <class T>
T run(async::Task<T> task) {
  async::Runtime rt("noise-test");
  auto r = rt.block_on(std::move(task));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

TEST(NoiseLink, CreationLimitsAndLabel) {
  struct Case {
    std::uint64_t limit;
    std::optional<std::uint64_t> max_plaintext;
  };
  // The usable size is the inner limit, capped at 65,535, less 24: 1000 - 24 = 976, and 100,000
  // becomes 65,535 - 24 = 65,511. At 24 only empty frames fit, and 23 has no room for a record.
  for (auto c : {Case{23, std::nullopt}, Case{24, 0}, Case{1000, 976}, Case{100000, 65511}}) {
    auto link = NoiseLink::create(std::make_unique<MemoryLink>("tcp", c.limit), transport(true),
                                  crypto::Bytes32{7});
    ASSERT_EQ(link.has_value(), c.max_plaintext.has_value()) << c.limit;
    if (!link) {
      EXPECT_EQ(link.error().text(), "secure link failed: link frame limit is too small for Noise");
      continue;
    }
    EXPECT_EQ((*link)->max_frame_len(), *c.max_plaintext);
    EXPECT_EQ((*link)->label(), "noise+tcp");
    EXPECT_EQ((*link)->remote_static()[0], 7);
  }
}

TEST(NoiseLink, SealsWithCountingNoncesAndOpensInAnyOrder) {
  auto p = make_pair(124);  // 100 bytes of plaintext
  std::vector<LinkFrame> records;
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto r = p.client->seal(LinkFrame(i == 2 ? 100 : i, i));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(read_be(r->data(), 8), i);
    EXPECT_EQ(r->size(), (i == 2 ? 100u : i) + 24u);
    records.push_back(*r);
  }
  auto too_big = p.client->seal(LinkFrame(101));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().text(), "link frame is 101 bytes, maximum is 100");
  // The refused frame used no nonce.
  EXPECT_EQ(read_be(p.client->seal({})->data(), 8), 3u);

  // The nonce is read from the record, so the order does not matter and record 1 opens a second
  // time.
  for (int i : {2, 0, 1, 1}) {
    auto opened = p.daemon->open(records[i]);
    ASSERT_TRUE(opened.has_value()) << i;
    EXPECT_EQ(*opened, LinkFrame(i == 2 ? 100 : i, std::uint8_t(i)));
  }
  // The client cannot open its own records: the directions have their own keys.
  EXPECT_FALSE(p.client->open(records[0]).has_value());
}

TEST(NoiseLink, NonceExhaustion) {
  auto p = make_pair();
  p.client->set_send_nonce_for_test(UINT64_MAX - 1);
  auto last = p.client->seal({1});
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(read_be(last->data(), 8), UINT64_MAX - 1);
  EXPECT_TRUE(p.daemon->open(*last).has_value());
  // UINT64_MAX is reserved, so the counter stops there. Asking twice shows that it stays and does
  // not wrap round to 0.
  for (int i = 0; i < 2; ++i) {
    auto r = p.client->seal({1});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "link protocol failed: Noise send nonce exhausted");
  }
  // Receiving goes on.
  EXPECT_TRUE(p.client->open(*p.daemon->seal({9})).has_value());
}

TEST(NoiseLink, BadRecordsAreRefused) {
  auto p = make_pair();
  // 10 bytes of plaintext make a 34-byte record: nonce in bytes 0 to 7, ciphertext in 8 to 17, tag
  // in 18 to 33. The flips at 7, 12 and 33 thus hit one part each.
  auto good = *p.client->seal(LinkFrame(10, 5));
  auto flip = [&](std::size_t at) {
    auto r = good;
    r[at] ^= 1;
    return r;
  };
  auto reserved = good;
  write_be(reserved.data(), UINT64_MAX, 8);
  const std::string decrypt = "link protocol failed: Noise decrypt failed: ";
  struct Case {
    const char* name;
    LinkFrame record;
    std::string prefix;
  };
  const Case cases[] = {
      {"23 bytes", LinkFrame(23), "link protocol failed: Noise record is truncated"},
      {"65536 bytes", LinkFrame(65536), "link frame is 65536 bytes, maximum is 65535"},
      {"nonce changed", flip(7), decrypt},
      {"ciphertext flipped", flip(12), decrypt},
      {"tag flipped", flip(good.size() - 1), decrypt},
      {"reserved nonce", reserved, decrypt},
  };
  for (const auto& c : cases) {
    auto r = p.daemon->open(c.record);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text().substr(0, c.prefix.size()), c.prefix) << c.name;
  }
}

TEST(NoiseLink, TravelsOverTheInnerLink) {
  auto p = make_pair();
  const LinkFrame payload{1, 2, 3}, one{1};
  // The closure is a temporary that lives until run() returns, so the coroutine's captures stay
  // valid across each co_await. The checks inside are EXPECT, because ASSERT expands to a plain
  // `return`, which a coroutine may not contain.
  run([&]() -> async::Task<bool> {
    EXPECT_TRUE((co_await p.client->send(payload)).has_value());
    auto sent = p.client_inner->sent();
    EXPECT_EQ(sent.size(), 1u);
    p.daemon_inner->push(sent.at(0));
    p.daemon_inner->push(sent.at(0));  // the same record twice opens twice
    // Five bytes are too short for a record. That fails one recv(), and the next one goes on to
    // the end of the link.
    p.daemon_inner->push(LinkFrame(5));
    p.daemon_inner->end();
    for (int i = 0; i < 2; ++i) {
      auto got = co_await p.daemon->recv();
      EXPECT_TRUE(got.has_value() && *got && **got == payload);
    }
    auto bad = co_await p.daemon->recv();
    EXPECT_EQ(bad.has_value() ? std::string() : bad.error().text(),
              std::string("link protocol failed: Noise record is truncated"));
    auto end = co_await p.daemon->recv();
    EXPECT_TRUE(end.has_value() && !*end);

    p.client_inner->fail_sends(true);
    auto failed = co_await p.client->send(one);
    EXPECT_EQ(failed.has_value() ? std::string() : failed.error().text(),
              std::string("link transport failed: broken pipe"));
    p.client_inner->set_pending_control(true);
    EXPECT_TRUE(p.client->has_pending_control());
    EXPECT_TRUE((co_await p.client->close()).has_value());
    EXPECT_EQ(p.client_inner->closes(), 1);
    co_return true;
  }());
}

}  // namespace
}  // namespace korvik::mux
