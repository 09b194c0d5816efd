// A phone paired from end to end without a real window: the dialog over a real core on
// the test account server, signed in and registered. The drawn frame is saved as a PNG
// and read back with zbarimg (a decoder of its own), the test phone computes its proof
// from what it read and asks the server to pair; the dialog shows the request, Allow
// makes the grant and hands the host the phone, Remove takes both back.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/src/link_host/link_host.h"
#include "app/src/pairing/phone_pairing_dialog.h"
#include "app/src/root/root_view.h"
#include "app/src/services/services.h"
#include "app/tests/drawn_texts.h"
#include "app/tests/held_core.h"
#include "app/tests/window_process.h"
#include "core/core_service.h"
#include "platform/codec/base64.h"
#include "testing/account_server.h"
#include "testing/pairing_phone.h"
#include "testing/temp_folder.h"
#include "testing/test_ca.h"

namespace korvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using codec::Json;

// The window's root view. It adds the dialog only while it is open, so whatever text is drawn
// comes from the dialog.
struct RoadHost {
  ui::Entity<PhonePairingDialog> dialog;
  ui::AnyElement render(ui::Window&, ui::Context<RoadHost>& cx) {
    ui::Div root = ui::div();
    root.relative_pos().size_full();
    if (dialog.read(cx.app()).is_open()) root.child(dialog);
    return root;
  }
};

bool shows(const ui::Window& w, const std::string& text) { return drawn(drawn_texts(w), text); }

TEST(PhonePairingRoad, ScanProveAllowAndRemove) {
  // The shell's command -v prints nothing when the program is not found, so empty output means the
  // test is skipped rather than failed.
  if (window_process::run_capture("command -v zbarimg").empty())
    GTEST_SKIP() << "zbarimg is not installed";
  // Declared before the server and the core, so it is destroyed after them and the test CA stays
  // trusted for their whole life.
  testing::ScopedTrust trust{testing::shared_test_ca()};
  testing::AccountServer server;
  testing::TempFolder tmp{"korvik-phone-road"};
  server.add_account("a@x", "pw-a", "u1");
  auto core = std::make_shared<CoreService>();
  // The order matters: the core needs the server's address before it can log in, and the login
  // before it can register the machine.
  auto set = core->dispatch("config.set", {{"api_base", server.base_url()},
                                           {"state_dir", (tmp.path() / "core").string()},
                                           {"app_version", "1.7.3"},
                                           {"device_name", "Desk"}});
  ASSERT_TRUE(set) << set.error().message;
  auto login = core->dispatch("auth.login", {{"email", "a@x"}, {"password", "pw-a"}});
  ASSERT_TRUE(login) << login.error().message;
  auto registered = core->dispatch(
      "machines.register",
      {{"name", "Desk"}, {"platform", "linux"}, {"os_version", "6"}, {"app_version", "1.7.3"}});
  ASSERT_TRUE(registered) << registered.error().message;
  // The machine id is the one the server gave out at registration, so the code shown names a
  // machine the server knows.
  HostIdentity identity{"u1", (*registered)["machine_id"].get<std::string>(), "slot-1", "Desk", {}};
  identity.host_public_key.fill(0x42);

  ui::TestApp t;
  auto host = std::make_shared<LinkHost>();
  // The test keeps its own pointers to the core and the host, so it can later read from the host
  // which trust changes the dialog handed over.
  t.app().set_global(Services{core, host, true});
  ui::Entity<PhonePairingDialog> dialog;
  // The dialog is created inside the window's builder and assigned through the captured reference,
  // so it is usable only after open_window. The two hooks tie Allow and Remove to this host, whose
  // trust_changes() is checked below.
  ui::TestWindow w = t.open_window({900, 760}, [&](ui::Window&, ui::App& app) -> ui::AnyView {
    dialog = PhonePairingDialog::create(app, root::trust_phone_hook(host),
                                        root::untrust_phone_hook(host));
    return app.new_entity<RoadHost>([&](auto&) { return RoadHost{dialog}; });
  });
  dialog.update(t.app(),
                [&](PhonePairingDialog& d, auto& cx) { d.open(identity, true, w.window(), cx); });
  // The offer has to exist first; the run to idle after it lets the code be drawn before the frame
  // is saved.
  ASSERT_TRUE(pump_until(t, [&] { return dialog.read(t.app()).model().offers.size() == 1; }));
  t.run_until_idle();

  // What the phone scans.
  const fs::path shots = fs::current_path() / "phone-pairing";
  // The pictures go to the working directory and not to the temporary folder, so they are still
  // there after the test.
  fs::create_directories(shots);
  ASSERT_TRUE(w.save_png((shots / "qr.png").string()));
  // With --raw zbarimg prints the content without the symbol type in front. It ends its output
  // with a newline, which has to go before the comparison.
  std::string scanned =
      window_process::run_capture("zbarimg --raw -q '" + (shots / "qr.png").string() + "'");
  while (!scanned.empty() && (scanned.back() == '\n' || scanned.back() == '\r')) scanned.pop_back();
  ASSERT_EQ(scanned, dialog.read(t.app()).model().offers.back().link());
  auto link = testing::read_pairing_link(scanned);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->machine_id, identity.machine_id);
  EXPECT_EQ(link->device_name, "Desk");

  std::array<std::uint8_t, 32> phone_key{};
  phone_key.fill(0x17);
  // Computed from the scanned link and not from the model's offer, so it succeeds only if the
  // picture carries everything a phone needs.
  const auto proof = testing::pairing_proof(*link, phone_key);
  testing::FakePhonePairing request;
  request.pairing_id = "pp-1";
  request.owner = "u1";
  request.device_name = "Pixel 9";
  request.client_key_b64 = codec::base64_encode(phone_key);
  request.proof_b64 = codec::base64_encode(proof);
  server.add_phone_pairing(request);
  // Another phone's request with a proof for some other code never shows.
  testing::FakePhonePairing stranger = request;
  stranger.pairing_id = "pp-2";
  stranger.device_name = "Stranger";
  auto other = proof;
  // Flipping the lowest bit of one byte, 0x10 to 0x11 for example, keeps the length and the
  // encoding valid, so only comparing the proof can reject it.
  other[0] ^= 1;
  stranger.proof_b64 = codec::base64_encode(other);
  server.add_phone_pairing(stranger);

  // Each pass moves the test clock two seconds on, so the dialog's next poll comes due without
  // waiting for it in real time.
  ASSERT_TRUE(pump_until(t, [&] {
    t.advance_clock(2s);
    return shows(w.window(), "Pixel 9 wants to control this PC");
  }));
  // Both requests were on the server before the wait began, so the stranger is not missing merely
  // because it was added later.
  EXPECT_FALSE(shows(w.window(), "Stranger wants to control this PC"));
  (void)w.save_png((shots / "request.png").string());

  w.click("phone-pairing-allow");
  // The grant can exist on the server before the dialog has handled the answer, so the trust
  // change and the new code are read only after busy() turns false.
  ASSERT_TRUE(pump_until(t, [&] { return server.grants().size() == 1; }));
  ASSERT_TRUE(pump_until(t, [&] { return !dialog.read(t.app()).busy(); }));
  EXPECT_EQ(server.grants()[0].client_key_b64, request.client_key_b64);
  auto changes = host->trust_changes();
  // Changes are kept in order: entry 0 is the Allow, and the Remove later adds entry 1.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].trusted);
  EXPECT_EQ(changes[0].account_id, "u1");
  EXPECT_EQ(changes[0].phone.name, "Pixel 9");
  // The host receives the 32 raw key bytes, while the server's request and grant carry them as
  // base64.
  EXPECT_TRUE(std::equal(phone_key.begin(), phone_key.end(), changes[0].phone.key.begin()));
  // A fresh code, and the phone among the paired ones.
  EXPECT_NE(dialog.read(t.app()).model().offers.back().link(), scanned);
  // The list of paired phones reaches the model separately from the end of the Allow, so it has
  // its own wait.
  ASSERT_TRUE(pump_until(t, [&] { return dialog.read(t.app()).model().grants.size() == 1; }));
  t.run_until_idle();
  EXPECT_TRUE(shows(w.window(), "Pixel 9"));
  (void)w.save_png((shots / "paired.png").string());

  // A copy, taken while the grant still exists; the button's id is built from it, and the server's
  // list is empty afterwards.
  const std::string grant_id = server.grants()[0].grant_id;
  w.click("phone-pairing-remove-" + grant_id);
  ASSERT_TRUE(pump_until(t, [&] { return server.grants().empty(); }));
  // Nothing waits for busy() here, so the host must have been told by the time the server no
  // longer lists the grant.
  changes = host->trust_changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_FALSE(changes[1].trusted);
  // The server's list empties first; the dialog's own list has to follow, and be drawn, before the
  // empty text can be checked.
  ASSERT_TRUE(pump_until(t, [&] { return dialog.read(t.app()).model().grants.empty(); }));
  t.run_until_idle();
  EXPECT_TRUE(shows(w.window(), "No phones yet"));
}

}  // namespace
}  // namespace korvik
