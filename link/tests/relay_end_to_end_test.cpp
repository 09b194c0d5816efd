// A phone through the test relay to a host session: the registration loop joins its
// circuit, the session admits the trusted phone and streams a terminal view. A second
// phone that sends a message larger than any Noise message loses only its own circuit.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "link/relay/registration.h"
#include "link/tests/link_rig.h"
#include "link/tests/relay_support.h"
#include "link/tests/view_fixtures.h"
#include "platform/async/channel_mpsc.h"
#include "testing/test_ca.h"
#include "testing/test_relay.h"

namespace korvik::link {
namespace {

using link_relay::test::kSlot;
using link_relay::test::TestTicketSource;
using testing::PhoneCircuit;

// Starts a host session on every joined circuit, as the link host does.
class SessionStarter final : public link_relay::CircuitHandler {
 public:
  SessionStarter(std::shared_ptr<HostState> host, LinkTimings timings)
      : host_(std::move(host)), timings_(timings) {}
  void on_circuit(std::unique_ptr<CircuitIo> circuit) override {
    async::spawn(run_host_session(host_, std::move(circuit), timings_));
  }

 private:
  std::shared_ptr<HostState> host_;
  LinkTimings timings_;
};

// The phone's end of a relayed circuit as a CircuitIo for the test phone. A thread moves
// what the relay delivers into a channel, so an abandoned recv loses nothing.
class PhoneSide final : public CircuitIo {
 public:
  explicit PhoneSide(std::shared_ptr<PhoneCircuit> phone) : phone_(std::move(phone)) {
    auto [tx, rx] = async::mpsc::unbounded_channel<crypto::Bytes>();
    inbox_ = std::move(rx);
    thread_ = std::thread([this, tx = std::move(tx)] {
      while (!stop_) {
        if (auto m = phone_->recv(std::chrono::milliseconds(20))) {
          (void)tx.send(crypto::Bytes(m->begin(), m->end()));
        } else if (phone_->wait_ended(std::chrono::milliseconds(0))) {
          return;
        }
      }
    });
  }
  ~PhoneSide() override {
    stop_ = true;
    thread_.join();
  }
  async::Task<void> send(crypto::Bytes message) override {
    phone_->send(std::string(message.begin(), message.end()));
    co_return;
  }
  async::Task<CircuitReceive> recv() override {
    auto m = co_await inbox_.recv();
    co_return std::move(m);
  }

 private:
  std::shared_ptr<PhoneCircuit> phone_;
  async::mpsc::Receiver<crypto::Bytes> inbox_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(RelayEndToEnd, PhoneReachesAViewAndAnOversizedPeerLosesOnlyItsCircuit) {
  auto& ca = testing::shared_test_ca();
  testing::ScopedTrust trust(ca);
  testing::TestRelay relay(ca.localhost());
  LinkRig rig;
  rig.timings.handshake_timeout = 5s;  // the phones are driven one step at a time
  rig.timings.silence_timeout = 10s;
  auto view = rig.surfaces->add_view("t1");

  auto [stop, stop_rx] = async::watch::channel(false);
  auto loop = std::make_shared<link_relay::RegistrationLoop>(
      std::string(kSlot), std::make_shared<TestTicketSource>(relay.url()),
      std::make_shared<SessionStarter>(rig.host, rig.timings), std::move(stop_rx),
      link_relay::test::short_limits());
  auto running = rig.rt.spawn([loop] { return loop->run(); });
  ASSERT_TRUE(relay.wait(
      [&] {
        auto r = relay.registrations();
        return !r.empty() && r[0].registered;
      },
      5s));

  auto first = relay.announce();
  auto second = relay.announce();
  ASSERT_TRUE(first->wait_ready(5s));
  ASSERT_TRUE(second->wait_ready(5s));
  auto phone = std::make_unique<TestPhone>(std::make_unique<PhoneSide>(first), rig.trusted_key());
  auto other = std::make_unique<TestPhone>(std::make_unique<PhoneSide>(second), rig.trusted_key());

  auto done = rig.rt.block_on([&]() -> async::Task<void> {
    EXPECT_TRUE(co_await phone->handshake());
    EXPECT_TRUE(co_await other->handshake());
    co_await phone->send_json(hello());
    EXPECT_TRUE(co_await phone->recv_type("welcome"));

    co_await phone->send(
        R"({"v":1,"t":"terminal.view.open","call_id":"1","terminal_id":"t1","cols":20,"rows":5})");
    EXPECT_TRUE(co_await testing::eventually([&] { return view->opens() == 1; }));
    view->push(screen(20, 5, {"hello from desk"}));
    auto frame = co_await phone->recv_type("terminal.view.frame");
    EXPECT_TRUE(frame.has_value());
    EXPECT_EQ(phone->screen().row_text(0), "hello from desk");

    // 70,000 bytes on the other circuit: only that circuit ends.
    second->send(std::string(70'000, 'x'));
    EXPECT_TRUE(co_await other->ended(5s));
    co_await phone->send(R"({"v":1,"t":"ping","nonce":5})");
    auto pong = co_await phone->recv_type("pong");
    EXPECT_TRUE(pong && (*pong)["nonce"] == 5);
  });
  ASSERT_TRUE(done);
  EXPECT_TRUE(second->wait_ended(3s));
  EXPECT_FALSE(first->wait_ended(0ms));
  EXPECT_TRUE(relay.registrations()[0].open);
  EXPECT_EQ(relay.registrations().size(), 1u);

  stop.send(true);
  auto result = running.wait();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_TRUE(first->wait_ended(3s));  // the loop's end ends its circuits
  phone.reset();
  other.reset();
}

}  // namespace
}  // namespace korvik::link
