// The account end to end: the account service on the headless app over the real core,
// against the test account server and the fake Google on 127.0.0.1. An e-mail code
// sign-in to a registered, signed-in machine and its heartbeat 30 s later; a Google
// sign-in through a scripted browser; a sign-out.
#include <gtest/gtest.h>

#include "app/src/account/account_service.h"
#include "app/tests/held_core.h"
#include "core/core_service.h"
#include "platform/net/http_client.h"
#include "testing/account_server.h"
#include "testing/fake_google.h"
#include "testing/loopback_client.h"
#include "testing/temp_folder.h"
#include "testing/test_ca.h"

namespace korvik {
namespace {

using namespace std::chrono_literals;
using codec::Json;
using E = AccountEvent;

struct Road {
  testing::ScopedTrust trust{testing::shared_test_ca()};
  testing::AccountServer server;
  testing::FakeGoogle google{server, "desk-client.apps", "s3cret"};
  testing::TempFolder tmp{"korvik-road"};
  std::shared_ptr<CoreService> core = std::make_shared<CoreService>();
  ui::TestApp t;
  ui::Entity<AccountService> service;

  Road() {
    auto set = core->dispatch("config.set", {{"api_base", server.base_url()},
                                             {"state_dir", (tmp.path() / "core").string()},
                                             {"app_version", "1.7.3"},
                                             {"device_name", "Desk"},
                                             {"google_auth_url", google.auth_url()},
                                             {"google_token_url", google.token_url()},
                                             {"google_client_id", "desk-client.apps"},
                                             {"google_client_secret", "s3cret"}});
    EXPECT_TRUE(set) << set.error().message;
    service = AccountService::create(t.app(), core, {"6.1", "Desk", "1.7.3"});
    EXPECT_TRUE(wait([&] { return model().state.is<AccountState::LoggedOut>(); }));
    EXPECT_EQ(s().google_available(), true);
  }
  const AccountService& s() { return service.read(t.app()); }
  const AccountModel& model() { return s().model(); }
  void apply(AccountEvent e) {
    service.update(t.app(), [&](AccountService& a, auto& cx) { a.apply(std::move(e), cx); });
  }
  template <typename F>
  bool wait(F done) {
    return pump_until(t, done, 10s);
  }
  bool signed_in() {
    return wait([&] { return model().state.logged_in() && !model().registering_again; });
  }
  bool is_server_machine(const std::string& id) {
    for (const auto& m : server.machines())
      if (m.machine_id == id) return true;
    return false;
  }
  // The latest registration, which "machine.json" holds.
  std::optional<testing::FakeMachine> machine() {
    auto machines = server.machines();
    if (machines.empty()) return std::nullopt;
    return machines.back();
  }
};

TEST(AccountRoad, EmailCodeToASignedInMachineAndItsHeartbeat) {
  Road f;
  f.apply(E::SendCode{" new@x.io ", "vi"});
  ASSERT_TRUE(f.wait([&] { return f.model().is_awaiting_code(); }));
  EXPECT_EQ(f.model().code_sent_to(), "new@x.io");
  EXPECT_EQ(f.model().resend_wait_secs(f.s().now_ms(f.t.app())), 60u);
  const auto mail = f.server.mails().back();
  EXPECT_EQ(mail.locale, "vi");

  // A wrong code keeps the challenge; the right one signs in, registers and lists.
  f.apply(E::VerifyCode{mail.code == "000000" ? "111111" : "000000"});
  ASSERT_TRUE(f.wait([&] { return f.model().email_error().has_value(); }));
  EXPECT_EQ(f.model().email_error()->code, "invalid_code");
  EXPECT_TRUE(f.model().is_awaiting_code());
  f.apply(E::VerifyCode{mail.code.substr(0, 3) + " " + mail.code.substr(3)});
  ASSERT_TRUE(f.signed_in());
  ASSERT_TRUE(f.machine());
  EXPECT_TRUE(f.is_server_machine(*f.model().state.machine_id()));
  EXPECT_EQ(f.machine()->name, "Desk");
  EXPECT_EQ(f.model().email, "new@x.io");
  EXPECT_EQ(f.model().auth_method, "email");
  EXPECT_EQ(f.model().email_form, std::nullopt);
  EXPECT_TRUE(f.s().link_slot());

  // The heartbeat goes 30 s after the account became signed in.
  f.t.advance_clock(29s);
  EXPECT_TRUE(f.wait([&] { return !f.model().listing_machines; }));
  EXPECT_EQ(f.machine()->heartbeats, 0);
  f.t.advance_clock(1s);
  EXPECT_TRUE(f.wait([&] { return f.machine()->heartbeats == 1; }));

  // Signing out ends the session here and on the server.
  f.apply(E::SignOut{});
  ASSERT_TRUE(f.wait([&] { return f.model().state.is<AccountState::LoggedOut>(); }));
  EXPECT_FALSE(std::filesystem::exists(f.tmp.path() / "core" / "session.json"));
  EXPECT_EQ(f.s().link_slot(), std::nullopt);
  EXPECT_EQ(f.server.requests().back().path, "/v1/auth/logout");
}

TEST(AccountRoad, GoogleThroughTheBrowser) {
  Road f;
  f.apply(E::GoogleStart{GooglePurpose::SignIn});
  ASSERT_TRUE(f.wait([&] { return !f.t.platform().opened_urls().empty(); }));
  const std::string url = f.t.platform().opened_urls().back();
  ASSERT_TRUE(url.starts_with(f.google.auth_url()));

  // The browser: Google's page sends it to the listener on this machine.
  net::HttpClient browser;
  net::HttpRequest req;
  req.url = url;
  auto page = browser.send(req);
  ASSERT_TRUE(page && page->status == 302);
  auto [port, target] = testing::loopback_target(std::string(*page->header("Location")));
  testing::RawClient tab(port);
  tab.send(testing::http_get(target));
  EXPECT_TRUE(tab.read_all().find("You can close this tab") != std::string::npos);

  ASSERT_TRUE(f.signed_in());
  EXPECT_EQ(f.model().auth_method, "google");
  EXPECT_EQ(f.model().email, "g@gmail.com");
  EXPECT_EQ(f.model().google_attempt, std::nullopt);
  EXPECT_TRUE(f.is_server_machine(*f.model().state.machine_id()));
}

}  // namespace
}  // namespace korvik
