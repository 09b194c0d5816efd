// Pairing in the real program, signed in on the test account server: Pair Phone on the
// settings' Mobile page shows a QR code that zbarimg (a reader that is not ours) reads
// off the screen; the test phone proves it scanned it and asks to pair, Allow grants
// and trusts it, it connects through the test relay, and Remove ends its session, while
// the title bar keeps working over the dialog. A Mac of the account, asked for access
// from its sidebar row, shows the request's codes until a second core, the Mac's,
// approves it, and the panel then offers Open.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/tests/desk_window.h"
#include "core/tests/invite_fixture.h"
#include "link/trust.h"
#include "platform/async/runtime.h"
#include "platform/codec/base64.h"
#include "testing/pairing_phone.h"
#include "testing/test_phone.h"

namespace korvik {
namespace {

using namespace desk_window;
using window_process::pixels_changed;
using window_process::run_capture;
using window_process::slurp;
using window_process::wait_for;

// Screen positions: the 1200 x 760 window at (40, 20) on the 1280 x 800 screen, the
// settings as the panel below its 40 px title bar.
constexpr int kShowQrX = 762, kShowQrY = 179;  // Pair Phone on the Mobile page
constexpr int kAllowX = 754, kAllowY = 526;    // the request's Allow
constexpr int kRemoveX = 770, kRemoveY = 540;  // the paired phone's Remove
constexpr int kSidebarToggleX = 57, kSidebarToggleY = 39;
constexpr int kRequestAccessX = 131, kRequestAccessY = 238;  // the Mac's sidebar row
constexpr int kOpenX = 933, kOpenY = 454;                    // the panel's Open

class PairingWindow : public SignedInDesk {
 protected:
  PairingWindow() : SignedInDesk("pairing-window") {}

  // What zbarimg reads off a kept screenshot; empty when it finds no code.
  std::string scan(const std::string& name) {
    std::string read =
        run_capture("zbarimg --raw -q '" + shot_path(name).string() + "' 2>/dev/null");
    while (!read.empty() && (read.back() == '\n' || read.back() == '\r')) read.pop_back();
    return read;
  }
  // Whether the trust list of the account holds the key.
  bool trusted(const crypto::Bytes32& key) {
    auto phones = link::TrustStore(data() / "link", kAccount).load();
    return phones && std::ranges::any_of(*phones, [&](const auto& p) { return p.key == key; });
  }
};

TEST_F(PairingWindow, APhonePairsByItsQrCodeConnectsThroughTheRelayAndIsRemoved) {
  if (run_capture("command -v zbarimg").empty()) GTEST_SKIP() << "zbarimg is not installed";
  start({"KORVIK_SETTINGS_HOST=panel"}, R"({"settingsSection":"mobile"})");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(link_phone::relay_registered(relay_, 60s)) << log();
  const ui::Image first = shot("phone-1-start");
  keys("ctrl+comma");
  const ui::Image mobile = shot_until("phone-2-mobile", [&](const ui::Image& now) {
    return pixels_changed(first, now, 340, 64, 1200, 96) > 50;
  });
  ASSERT_FALSE(HasFailure());

  // The code on the screen is a pairing link for this machine.
  click(kShowQrX, kShowQrY);
  std::string scanned;
  const ui::Image qr = shot_until("phone-3-qr", [&](const ui::Image&) {
    scanned = scan("phone-3-qr");
    return !scanned.empty();
  });
  ASSERT_FALSE(HasFailure());
  const auto link = testing::read_pairing_link(scanned);
  ASSERT_TRUE(link) << scanned;
  EXPECT_EQ(link->machine_id, machine_id_);

  // The phone proves it read the code and asks to pair.
  const crypto::Bytes32 phone_secret = testing::TestPhone::random_key();
  const crypto::Bytes32 phone_key = testing::TestPhone::public_key_of(phone_secret);
  testing::FakePhonePairing request;
  request.pairing_id = "pp-1";
  request.owner = kAccount;
  request.device_name = "Pixel 9";
  request.client_key_b64 = codec::base64_encode(phone_key);
  request.proof_b64 = codec::base64_encode(testing::pairing_proof(*link, phone_key));
  server_.add_phone_pairing(request);
  // "Pixel 9 wants to control this PC" with Allow and Deny.
  const ui::Image asked = shot_until("phone-4-request", [&](const ui::Image& now) {
    return pixels_changed(qr, now, 440, 100, 840, 760) > 200;
  });
  ASSERT_FALSE(HasFailure());

  // The title bar still takes the pointer over the dialog: its sidebar button's tooltip.
  ASSERT_EQ(xdo("mousemove --sync " + std::to_string(kSidebarToggleX) + " " +
                std::to_string(kSidebarToggleY)),
            0);
  shot_until("phone-5-title-bar", [&](const ui::Image& now) {
    return pixels_changed(asked, now, 60, 62, 210, 84) > 50;
  });
  ASSERT_FALSE(HasFailure());

  // Allow: the grant on the server and the phone on this PC's trust list.
  click(kAllowX, kAllowY);
  ASSERT_TRUE(wait_for([&] { return server_.grants().size() == 1; }, 45s)) << log();
  EXPECT_EQ(server_.grants()[0].client_key_b64, request.client_key_b64);
  ASSERT_TRUE(wait_for([&] { return trusted(phone_key); }, 45s));
  // The phone reaches this PC through the relay.
  auto circuit = relay_.announce();
  ASSERT_TRUE(circuit->wait_ready(30s));
  async::Runtime rt("pairing-phone", 1);
  testing::TestPhone phone(testing::relayed_circuit(circuit), phone_secret);
  const testing::PhoneJson hello = link_phone::hello();
  auto welcomed = rt.block_on([&]() -> async::Task<bool> {
    if (!co_await phone.handshake(30s)) co_return false;
    co_await phone.send_json(hello);
    co_return (co_await phone.recv_type("welcome", 30s)).has_value();
  });
  ASSERT_TRUE(welcomed && *welcomed) << log();
  const ui::Image paired = shot("phone-7-paired");  // "Pixel 9" among the paired phones

  // Remove takes the grant back and ends the phone's session.
  click(kRemoveX, kRemoveY);
  ASSERT_TRUE(wait_for([&] { return server_.grants().empty(); }, 45s)) << log();
  auto ended = rt.block_on([&]() -> async::Task<bool> { co_return co_await phone.ended(45s); });
  EXPECT_TRUE(ended && *ended);
  EXPECT_FALSE(trusted(phone_key));
  shot_until("phone-8-removed", [&](const ui::Image& now) {
    return pixels_changed(paired, now, 440, 100, 840, 760) > 100;
  });
}

TEST_F(PairingWindow, AMacAskedFromItsSidebarRowApprovesAndThePanelOffersOpen) {
  SideCore mac;
  ASSERT_TRUE(mac.sign_in(server_.base_url(), dir_ / "mac-core", "Studio", "macos"));
  ASSERT_TRUE(mac.call("machines.heartbeat"));  // online
  start();
  ASSERT_FALSE(HasFailure());
  // The Mac's row offers Request Access.
  const ui::Image listed = shot_until("mac-1-listed", [&](const ui::Image& now) {
    const ui::Rgba sidebar = now.pixel(200, 740);
    int marks = 0;
    for (int y = kRequestAccessY - 8; y < kRequestAccessY + 8; ++y)
      for (int x = kRequestAccessX - 30; x < kRequestAccessX + 30; ++x)
        marks += !window_process::same_colour(now.pixel(x, y), sidebar);
    return marks > 100;
  });
  click(kRequestAccessX, kRequestAccessY);
  ASSERT_TRUE(wait_for([&] { return server_.pairings().size() == 1; }, 45s)) << log();
  const testing::FakePairing asked = server_.pairings()[0];
  EXPECT_EQ(asked.to_machine_id, mac.machine_id);
  // The code and the device code while the Mac decides.
  const ui::Image waiting = shot_until("mac-2-codes", [&](const ui::Image& now) {
    return pixels_changed(listed, now, 340, 100, 1200, 760) > 200;
  });
  ASSERT_FALSE(HasFailure());

  // The Mac sees the same code and approves.
  auto pending = mac.call("pair.pending");
  ASSERT_TRUE(pending) << pending.error().message;
  ASSERT_EQ((*pending)["pairings"].size(), 1u);
  EXPECT_EQ((*pending)["pairings"][0]["code"], asked.code);
  auto approved = mac.call(
      "pair.approve", {{"pairing_id", asked.pairing_id}, {"invite_uri", testing_invite::make({})}});
  ASSERT_TRUE(approved) << approved.error().message;

  // "Approved", and the Mac among the links of this PC.
  ASSERT_TRUE(wait_for(
      [&] {
        return slurp(data() / "remote" / "links.json").find(mac.machine_id) != std::string::npos;
      },
      45s))
      << log();
  const ui::Image done = shot_until("mac-3-approved", [&](const ui::Image& now) {
    return pixels_changed(waiting, now, 340, 100, 1200, 760) > 100;
  });
  // Open is enabled: it opens the Mac's workspace and the panel goes.
  click(kOpenX, kOpenY);
  shot_until("mac-4-opened", [&](const ui::Image& now) {
    return pixels_changed(done, now, 340, 100, 1200, 760) > 200;
  });
}

}  // namespace
}  // namespace korvik
