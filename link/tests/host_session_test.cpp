/*
 * Runs a host against test phones and checks who gets a session, what ends it and that other
 * sessions are not disturbed. Each test body is a coroutine that `run` drives to its end on the
 * rig's runtime. A phone shakes hands, sends hello and receives a welcome, and only then exchanges
 * other frames. The host works on its own schedule, so changes to its session list are polled with
 * `eventually`, while `ended` waits for the circuit to close.
 */
#include <gtest/gtest.h>

#include "link/tests/link_rig.h"
#include "link/tests/view_fixtures.h"
#include "platform/async/time.h"

namespace korvik::link {
namespace {

using testing::eventually;

class HostSessionTest : public ::testing::Test {
 protected:
  LinkRig rig;

  // Blocks until the body has finished, so the body may capture the test's locals by reference.
  // Inside a body use EXPECT and `co_return`: the ASSERT macros contain a plain `return`, which a
  // coroutine may not have.
  template <typename F>
  void run(F body) {
    auto r = rig.rt.block_on(std::move(body));
    ASSERT_TRUE(r.has_value());
  }
  bool no_sessions() { return rig.host->sessions().empty(); }
};

TEST_F(HostSessionTest, TrustedPhoneIsWelcomedAndItsEntryGoesWithIt) {
  run([&]() -> async::Task<void> {
    auto phone = rig.phone(rig.trusted_key());
    EXPECT_TRUE(co_await phone->handshake());
    co_await phone->send_json(hello());
    auto welcome = co_await phone->recv();
    EXPECT_TRUE(welcome.has_value());
    // The lines below read the frame, so a missing welcome has to stop the body here.
    if (!welcome) co_return;
    EXPECT_EQ((*welcome)["t"], "welcome");
    EXPECT_EQ((*welcome)["protocol_version"], 1);
    EXPECT_EQ((*welcome)["host_version"], "1.7.3");
    EXPECT_EQ((*welcome)["machine_name"], "desk");
    EXPECT_EQ(
        (*welcome)["features"],
        PhoneJson::parse(std::string(R"(["workspaces","workspace_control",)"
                                     R"("terminal_close","terminal_view","terminal_create"])")));
    EXPECT_EQ(rig.host->sessions().size(), 1u);
    co_await phone->send(R"({"v":1,"t":"ping","nonce":7})");
    auto pong = co_await phone->recv();
    EXPECT_TRUE(pong && (*pong)["t"] == "pong" && (*pong)["nonce"] == 7);
    phone->hang_up();
    // The host notices the hang-up some time later, so the empty list is waited for and not
    // checked at once.
    EXPECT_TRUE(co_await eventually([&] { return no_sessions(); }));
  });
}

TEST_F(HostSessionTest, SessionIdsCountUntrustedPhones) {
  run([&]() -> async::Task<void> {
    auto a = rig.phone(rig.trusted_key());
    EXPECT_TRUE(co_await a->handshake());
    // No hello has been sent yet: the finished handshake with a trusted key is enough for an entry
    // in the list.
    EXPECT_TRUE(co_await eventually([&] { return rig.host->sessions().size() == 1; }));
    const auto first = rig.host->sessions()[0].id;

    auto stranger = rig.phone(TestPhone::random_key());
    // The handshake succeeds even for an unknown key. The refusal comes after it and shows only as
    // a closed circuit with no frame received.
    EXPECT_TRUE(co_await stranger->handshake());
    co_await stranger->send_json(hello());
    EXPECT_TRUE(co_await stranger->ended());  // dropped without a word
    EXPECT_TRUE(stranger->skipped().empty());

    auto c = rig.phone(rig.trusted_key());
    EXPECT_TRUE(co_await c->handshake());
    EXPECT_TRUE(co_await eventually([&] { return rig.host->sessions().size() == 2; }));
    auto live = rig.host->sessions();
    EXPECT_EQ(live[0].id, first);
    // The stranger used up the id in between although it was never listed. The ids are compared
    // with `first` because the counter is shared by the whole process and need not start at 1
    // here.
    EXPECT_EQ(live[1].id, first + 2);
  });
}

// Each of these fails the handshake: the host ends the circuit and admits nobody.
TEST_F(HostSessionTest, HandshakeFailuresEndTheCircuit) {
  struct Case {
    const char* name;
    TestPhone::Options options;
    bool silent;
  };
  const std::vector<Case> cases = {
      {"payload in message 1", {"korvik-link/1", "hi"}, false},
      {"another prologue", {"korvik-link/2", ""}, false},
      {"nothing sent", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> async::Task<void> {
      auto phone = rig.phone(rig.trusted_key(), c.options);
      const auto start = async::Clock::now();
      // The result is ignored because these cases are judged by the host's side: the circuit must
      // end and no session may be listed.
      if (!c.silent) (void)co_await phone->handshake(1s);
      EXPECT_TRUE(co_await phone->ended(2s));
      if (c.silent) {
        // A phone that sends nothing breaks no rule until its time is up, so the host must not end
        // the circuit before the handshake timeout.
        EXPECT_GE(async::Clock::now() - start, rig.timings.handshake_timeout);
      }
      EXPECT_TRUE(no_sessions());
    });
  }
}

TEST_F(HostSessionTest, UntrustClosesEverySessionOfThatPhone) {
  // All three circuits open first and shake hands in turn, so the last one's handshake
  // clock runs through the others' too.
  rig.timings.handshake_timeout = 5s;
  run([&]() -> async::Task<void> {
    auto key = rig.trusted_key();
    auto other = rig.phone(rig.trusted_key());
    auto a = rig.phone(key);
    auto b = rig.phone(key);
    // `a` and `b` share one key and `other` has its own, so the untrust below must end two
    // sessions and leave one.
    std::vector<TestPhone*> all = {other.get(), a.get(), b.get()};
    for (auto* p : all) {
      EXPECT_TRUE(co_await p->handshake());
      co_await p->send_json(hello());
      EXPECT_TRUE(co_await p->recv_type("welcome"));
    }
    rig.host->untrust_key(TestPhone::public_key_of(key));
    EXPECT_TRUE(co_await a->ended(2s));
    EXPECT_TRUE(co_await b->ended(2s));
    EXPECT_TRUE(co_await eventually([&] { return rig.host->sessions().size() == 1; }));
    // An entry in the list does not prove that the session still works, so the remaining phone
    // must also get an answer.
    co_await other->send(R"({"v":1,"t":"ping","nonce":1})");
    EXPECT_TRUE(co_await other->recv_type("pong"));
  });
}

TEST_F(HostSessionTest, SilenceEndsASessionThatOnlyHearsPings) {
  run([&]() -> async::Task<void> {
    auto phone = rig.phone(rig.trusted_key());
    EXPECT_TRUE(co_await phone->handshake());
    co_await phone->send_json(hello());
    const auto start = async::Clock::now();
    // Frames every half of the silence limit keep it open.
    for (int i = 0; i < 4; ++i) {
      // Four waits of half the limit add up to twice the limit. The session outlives them only if
      // each received frame starts the silence clock again.
      co_await async::sleep(rig.timings.silence_timeout / 2);
      co_await phone->send(R"({"v":1,"t":"pong","nonce":1})");
    }
    EXPECT_EQ(rig.host->sessions().size(), 1u);
    EXPECT_TRUE(co_await phone->ended(3s));
    EXPECT_GE(async::Clock::now() - start, 2 * rig.timings.silence_timeout);
    std::vector<std::uint64_t> nonces;
    // Pings that arrived while the test waited for the end are found among the skipped frames.
    for (auto& f : phone->skipped())
      if (f["t"] == "ping") nonces.push_back(f["nonce"].get<std::uint64_t>());
    EXPECT_GE(nonces.size(), 3u);
    // The host numbers its pings 1, 2, 3 and so on within the session, with no gaps or repeats.
    for (std::size_t i = 0; i < nonces.size(); ++i) EXPECT_EQ(nonces[i], i + 1);
    EXPECT_TRUE(co_await eventually([&] { return no_sessions(); }));
  });
}

// Each kind of bad input ends only its own session: a second phone's view keeps streaming.
TEST_F(HostSessionTest, BadInputEndsOnlyItsOwnSession) {
  enum Bad { Tampered, Truncated, Replayed, Reordered, Oversized, NotHello };
  // The watcher sends nothing while the cases run, which take longer than the rig's short
  // silence limit on a loaded machine. A long limit also means each bad phone's end comes
  // from its bad input, not from its silence.
  rig.timings.silence_timeout = 30s;
  run([&]() -> async::Task<void> {
    // The view must exist before the watcher opens "t1", and the first frame is awaited so that
    // later frames belong to the steps below.
    auto view = rig.surfaces->add_view("t1");
    auto watcher = rig.phone(rig.trusted_key());
    EXPECT_TRUE(co_await watcher->handshake());
    co_await watcher->send_json(hello());
    EXPECT_TRUE(co_await watcher->recv_type("welcome"));
    co_await watcher->send(
        R"({"v":1,"t":"terminal.view.open","call_id":"o","terminal_id":"t1","cols":80,"rows":24})");
    auto ok = co_await watcher->recv_type("terminal.view.open.result");
    EXPECT_TRUE(ok && (*ok)["outcome"] == "ok");
    view->push(screen(80, 24, {"start"}));
    EXPECT_TRUE(co_await watcher->recv_type("terminal.view.frame"));

    const std::vector<Bad> cases = {Tampered, Truncated, Replayed, Reordered, Oversized, NotHello};
    int step = 0;
    for (Bad bad : cases) {
      auto phone = rig.phone(rig.trusted_key());
      EXPECT_TRUE(co_await phone->handshake());
      // NotHello skips the greeting, so its ping is the first frame the host receives where it
      // expects a hello.
      if (bad != NotHello) {
        co_await phone->send_json(hello());
        EXPECT_TRUE(co_await phone->recv_type("welcome"));
      }
      const std::string ping = R"({"v":1,"t":"ping","nonce":1})";
      switch (bad) {
        case Tampered: {
          auto m = phone->seal(ping);
          // One flipped bit in the middle of the sealed message is enough to make it fail
          // authentication.
          m[m.size() / 2] ^= 0x40;
          co_await phone->send_raw(std::move(m));
          break;
        }
        case Truncated: {
          auto m = phone->seal(ping);
          m.resize(10);
          co_await phone->send_raw(std::move(m));
          break;
        }
        case Replayed: {
          auto m = phone->seal(ping);
          co_await phone->send_raw(m);
          // The pong shows that the first copy was accepted, so what ends the session is the
          // second copy of the same bytes.
          EXPECT_TRUE(co_await phone->recv_type("pong"));
          co_await phone->send_raw(std::move(m));
          break;
        }
        case Reordered: {
          auto first = phone->seal(ping);
          auto second = phone->seal(ping);
          // Both messages are valid, but the one sealed second arrives first, when the host
          // expects the other.
          co_await phone->send_raw(std::move(second));
          co_await phone->send_raw(std::move(first));
          break;
        }
        case Oversized:
          co_await phone->send_raw(crypto::Bytes(65'536, 0x41));
          break;
        case NotHello:
          co_await phone->send(ping);
          break;
      }
      EXPECT_TRUE(co_await phone->ended(2s)) << "case " << static_cast<int>(bad);
      // Meanwhile the other phone's view goes on.
      ++step;
      // Each step writes its own number in the second row, so an old frame cannot pass for the new
      // one.
      view->push(screen(80, 24, {"start", "step " + std::to_string(step)}));
      auto frame = co_await watcher->recv_type("terminal.view.frame");
      EXPECT_TRUE(frame.has_value()) << "case " << static_cast<int>(bad);
      EXPECT_EQ(watcher->screen().row_text(1), "step " + std::to_string(step));
    }
    // All six bad phones must be gone from the list, which leaves only the watcher.
    EXPECT_TRUE(co_await eventually([&] { return rig.host->sessions().size() == 1; }));
  });
}

}  // namespace
}  // namespace korvik::link
