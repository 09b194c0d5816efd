// The account service on the headless app with scripted core answers: what its worker
// runs and in which order, the clock and its wakes, the version and Google checks, the
// link slot, the browser address, and its threads against held core calls.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

#include "app/src/account/account_service.h"
#include "app/tests/held_core.h"
#include "testing/scoped_env.h"

namespace korvik {
namespace {

using namespace std::chrono_literals;
using codec::Json;
using S = AccountState;
using E = AccountEvent;

// Runs a real AccountService against scripted core answers. Members are destroyed in reverse
// order, so the subscription and the entity handle go before the app they belong to.
struct Service {
  ui::TestApp t;
  std::shared_ptr<HeldCore> core = std::make_shared<HeldCore>();
  ui::Entity<AccountService> entity;
  int notified = 0;
  ui::Subscription counting;

  // `script` changes the answers before the service's first calls go out.
  explicit Service(bool signed_in = false, std::function<void(HeldCore&)> script = {}) {
    // The first machine list decides the starting state: an answer naming m1 leads to LoggedIn,
    // and a not_logged_in error leads to LoggedOut.
    core->script.set_reply("machines.list",
                           signed_in ? CoreResult(machines_result({}, "m1"))
                                     : CoreResult(std::unexpected(CoreErr("not_logged_in", "no"))));
    core->script.set_reply("auth.google.available", Json{{"available", true}});
    core->script.set_reply("version.check", Json{{"status", "ok"}});
    core->script.set_reply("machines.register",
                           Json{{"machine_id", "m1"}, {"slot", "s"}, {"link_slot", nullptr}});
    core->script.set_reply("auth.session", Json{{"user_id", "u"},
                                                {"device_id", "d"},
                                                {"email", "a@x.io"},
                                                {"auth_method", "password"}});
    core->script.set_reply("auth.logout", Json::object());
    if (script) script(*core);
    entity = AccountService::create(app(), core, {"6.1", "desk", "1.7.3"});
    // Counts the entity's notifications. Tests compare the count before and after a step, because
    // background answers may notify as well.
    counting = app().add_observer(entity.id(), [this](ui::App&) {
      ++notified;
      return true;
    });
  }
  ui::App& app() { return t.app(); }
  const AccountService& s() { return entity.read(app()); }
  template <typename F>
  void with(F f) {
    entity.update(app(), [&](AccountService& a, ui::Context<AccountService>& cx) { f(a, cx); });
  }
  void apply(AccountEvent e) {
    with([&](AccountService& a, auto& cx) { a.apply(std::move(e), cx); });
  }
  // Pumps until the list, both checks and a repeated registration are done. It does not cover the
  // session call, a sign-out or a Google attempt, so tests wait for those with their own
  // conditions.
  bool settle() {
    return pump_until(t, [&] {
      return !s().model().listing_machines && !s().version_check_running() &&
             !s().google_check_running() && !s().model().registering_again;
    });
  }
};

TEST(AccountServiceTest, CreationQueuesTheChecksAroundTheFirstList) {
  Service f(true);
  ASSERT_TRUE(f.settle());
  auto methods = f.core->methods();
  ASSERT_GE(methods.size(), 3u);
  // Just the first three calls have a fixed place here; the registration and the session that
  // follow the list are checked separately.
  EXPECT_EQ(std::vector(methods.begin(), methods.begin() + 3),
            (std::vector<std::string>{"auth.google.available", "machines.list", "version.check"}));
  EXPECT_EQ(f.s().model().state, (S{S::LoggedIn{"m1"}}));
  EXPECT_EQ(f.s().google_available(), true);
  EXPECT_TRUE(f.s().has_version_result());
  EXPECT_EQ(f.s().update_status(), UpdateStatus{UpdateStatus::UpToDate{}});
  // The refresh registration and the session followed the first list.
  EXPECT_EQ(f.core->count("machines.register"), 1u);
  // settle() does not wait for auth.session, so its result needs a pump of its own.
  EXPECT_TRUE(pump_until(f.t, [&] { return f.s().model().auth_method == "password"; }));
  // The registration carried the device texts.
  for (const auto& c : f.core->script.calls())
    if (c.method == "machines.register")
      EXPECT_EQ(c.params.dump(),
                R"({"name":"desk","platform":"windows","os_version":"6.1","app_version":"1.7.3"})");
}

TEST(AccountServiceTest, WakesTickTheModelOnTheAppClock) {
  Service f(true);
  ASSERT_TRUE(f.settle());
  // The test clock counts from zero in milliseconds, so the first wake is due 15 s after creation.
  EXPECT_EQ(f.s().model().wake_at, 15000u);
  // Each wake brings its list; a heartbeat 30 s after signing in.
  f.t.advance_clock(15s);
  // Advancing the clock only starts the new list; its answer comes from the worker, so the test
  // settles before counting calls.
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.core->count("machines.list"), 2u);
  EXPECT_EQ(f.s().model().machines_requested_at, 15000u);
  f.t.advance_clock(15s);
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.core->count("machines.list"), 3u);
  EXPECT_EQ(f.core->count("machines.heartbeat"), 1u);
  // Two steps of 15 s put the clock at 30000 ms, the moment of this heartbeat.
  EXPECT_EQ(f.s().model().heartbeat_at, 30000u);
  // An event with no command still notifies.
  const int before = f.notified;
  f.apply(E::ClearEmailError{});
  f.t.run_until_idle();
  EXPECT_GT(f.notified, before);
}

TEST(AccountServiceTest, VersionAndGoogleChecks) {
  Service f(false, [](HeldCore& core) {
    core.script.set_reply("version.check", std::unexpected(CoreErr("network", "down")));
    core.script.set_reply("auth.google.available", std::unexpected(CoreErr("network", "down")));
  });
  ASSERT_TRUE(f.settle());
  // A failed availability check knows nothing; the dialog's next opening asks again.
  EXPECT_EQ(f.s().google_available(), std::nullopt);
  // Holding the call keeps the first request running while the second arrives. The total of 2
  // below is then one call from creation and one for both requests together.
  f.core->hold("auth.google.available");
  f.with([](AccountService& a, auto& cx) { a.request_google_check(cx); });
  f.with([](AccountService& a, auto& cx) { a.request_google_check(cx); });
  // The answer is changed while the call is held, and the released call is expected to return this
  // one.
  f.core->script.set_reply("auth.google.available", Json{{"available", false}});
  f.core->release("auth.google.available");
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.core->count("auth.google.available"), 2u);
  EXPECT_EQ(f.s().google_available(), false);
  // False is a known answer, unlike nullopt, so a further request starts no check.
  f.with([](AccountService& a, auto& cx) { a.request_google_check(cx); });
  EXPECT_FALSE(f.s().google_check_running());

  // While a check runs, asking again queues nothing and notifies nobody.
  f.core->hold("version.check");
  f.with([](AccountService& a, auto& cx) { a.request_version_check(cx); });
  // Taken after the first request, whose own start may notify, so that the comparison measures the
  // second request alone.
  const int notified = f.notified;
  f.with([](AccountService& a, auto& cx) { a.request_version_check(cx); });
  EXPECT_EQ(f.notified, notified);
  f.core->release("version.check");
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.core->count("version.check"), 2u);

  // A failed check keeps Required, and clears Available.
  for (bool required : {true, false}) {
    UpdateStatus shown = required ? UpdateStatus{UpdateStatus::Required{"2.0.0", std::nullopt}}
                                  : UpdateStatus{UpdateStatus::Available{"1.8.0", std::nullopt}};
    f.with([&](AccountService& a, auto& cx) { a.set_update_status(shown, cx); });
    f.with([](AccountService& a, auto& cx) { a.request_version_check(cx); });
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.s().update_status(), required ? shown : UpdateStatus{});
    EXPECT_TRUE(f.s().has_version_result());
  }
}

TEST(AccountServiceTest, LinkSlotFollowsRegistrationsAndSignOut) {
  Service f(true);
  ASSERT_TRUE(f.settle());
  // The fixture's registration answers with a null link_slot, which reads as no slot.
  EXPECT_EQ(f.s().link_slot(), std::nullopt);
  f.core->script.set_reply("machines.register",
                           Json{{"machine_id", "m1"}, {"slot", "s"}, {"link_slot", "l-1"}});
  f.apply(E::RegisterAgain{});
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.s().link_slot(), "l-1");
  // A failed registration says nothing about the slot, so the value from the last successful one,
  // l-1, has to stay until the sign-out clears it.
  f.core->script.set_reply("machines.register", std::unexpected(CoreErr("network", "down")));
  f.apply(E::RegisterAgain{});
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.s().link_slot(), "l-1");
  f.apply(E::SignOut{});
  ASSERT_TRUE(pump_until(f.t, [&] { return f.s().model().state.is<S::LoggedOut>(); }));
  EXPECT_EQ(f.s().link_slot(), std::nullopt);
}

// Tries one well-formed https address and three that must not be opened: plain http, a space in
// the host, and no host at all. The flow runs to its end in every case, so a withheld address
// still leads to one finish call and a logged-out state.
TEST(AccountServiceTest, OnlySafeAddressesReachTheBrowser) {
  for (std::string url : {"https://accounts.example/auth?x=1", "http://accounts.example/auth",
                          "https://a b", "https://"}) {
    Service f;
    ASSERT_TRUE(f.settle());
    f.core->script.set_reply("auth.google.begin", Json{{"flow_id", "f1"}, {"auth_url", url}});
    // A cancelled finish ends the attempt without signing in, which gives the loop a condition to
    // wait for whatever the address.
    f.core->script.set_reply("auth.google.finish",
                             std::unexpected(CoreErr("google_cancelled", "cancelled")));
    f.apply(E::GoogleStart{GooglePurpose::SignIn});
    ASSERT_TRUE(pump_until(f.t, [&] { return !f.s().model().google_attempt; }));
    const bool safe = url.starts_with("https://accounts");
    EXPECT_EQ(f.t.platform().opened_urls(), safe ? std::vector{url} : std::vector<std::string>{});
    EXPECT_EQ(f.core->count("auth.google.finish"), 1u);
    EXPECT_EQ(f.s().model().state, S{S::LoggedOut{}});
  }
}

TEST(AccountServiceTest, TheOffsetFromUtcIsReadWithEveryList) {
  // Declared before tz, so it is destroyed after it: the variable is put back first, and tzset
  // then reads the restored value. In the other order the C library would keep the test's zone for
  // later tests.
  struct RestoreZone {
    ~RestoreZone() { ::tzset(); }
  } restore;
  std::optional<testing::ScopedEnv> tz;
  tz.emplace("TZ", "UTC0");
  ::tzset();
  Service f(true);
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.s().utc_offset_secs(), 0);
  tz.reset();
  // POSIX writes the offset as what must be added to local time to reach UTC, so -3 means UTC+3
  // and the expected value is 10800 seconds.
  tz.emplace("TZ", "XYZ-3");  // three hours east
  ::tzset();
  f.core->script.set_reply("machines.list", std::unexpected(CoreErr("network", "down")));
  f.apply(E::RefreshMachines{});  // a failed list counts too
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.s().utc_offset_secs(), 3 * 3600);
}

// ---- the service's threads against calls that block

TEST(AccountServiceTest, ASignOutIsServedWhileAGoogleFinishIsHeld) {
  // Starts signed in and signs out at once, which accounts for the first of the two auth.logout
  // calls counted below.
  Service f(true);
  ASSERT_TRUE(f.settle());
  f.apply(E::SignOut{});
  ASSERT_TRUE(pump_until(f.t, [&] { return f.s().model().state.is<S::LoggedOut>(); }));
  f.core->script.set_reply("auth.google.begin",
                           Json{{"flow_id", "f1"}, {"auth_url", "https://g.example/a"}});
  f.core->script.set_reply("auth.google.finish",
                           std::unexpected(CoreErr("google_cancelled", "cancelled")));
  f.core->script.set_reply("auth.google.cancel", Json::object());
  // Set before the attempt starts, so the finish is certain to block once it is called.
  f.core->hold("auth.google.finish");
  f.apply(E::GoogleStart{GooglePurpose::SignIn});
  ASSERT_TRUE(pump_until(f.t, [&] { return f.core->waiting("auth.google.finish") == 1; }));
  // The worker still serves: the cancel reaches the core while the finish blocks.
  f.apply(E::GoogleCancel{});
  ASSERT_TRUE(pump_until(f.t, [&] { return f.core->count("auth.google.cancel") == 1; }));
  // The cancel request alone does not end the attempt; it lasts until the blocked finish returns.
  EXPECT_TRUE(f.s().model().google_attempt);
  f.apply(E::SignOut{});
  // The second logout reaches the core while the finish is still held, so the two cannot be
  // sharing one blocked thread.
  ASSERT_TRUE(pump_until(f.t, [&] { return f.core->count("auth.logout") == 2; }));
  // The finish's late answer is applied; the attempt ends without an error.
  f.core->release("auth.google.finish");
  ASSERT_TRUE(pump_until(f.t, [&] { return !f.s().model().google_attempt; }));
  // google_cancelled is the expected outcome of a cancel, so it must not be shown as an error.
  EXPECT_EQ(f.s().model().google_error, std::nullopt);
  EXPECT_EQ(f.s().model().state, S{S::LoggedOut{}});
}

TEST(AccountServiceTest, TheUiRunsOnWhileACallBlocks) {
  Service f(false, [](HeldCore& core) { core.hold("machines.list"); });
  ASSERT_TRUE(pump_until(f.t, [&] { return f.core->waiting("machines.list") == 1; }));
  bool fired = false;
  // The timeout runs on the test clock, so advancing by 2 s passes its 1 s without real waiting.
  f.app().set_timeout(1s, [&](ui::App&) { fired = true; }).detach();
  const auto started = std::chrono::steady_clock::now();
  f.t.advance_clock(2s);
  f.t.run_until_idle();
  EXPECT_TRUE(fired);
  // Measured in real time: if the app thread had waited for the held call, pumping could not have
  // finished this quickly.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // With no list answered yet, the service cannot tell whether anyone is signed in.
  EXPECT_EQ(f.s().model().state, S{S::Unknown{}});
  f.core->release("machines.list");
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.s().model().state, S{S::LoggedOut{}});
}

TEST(AccountServiceTest, DroppingTheServiceEndsItsJobs) {
  auto f = std::make_unique<Service>(false, [](HeldCore& core) { core.hold("machines.list"); });
  auto core = f->core;
  ASSERT_TRUE(pump_until(f->t, [&] { return core->waiting("machines.list") == 1; }));
  // A weak handle lets the test see the service go without keeping it alive.
  ui::WeakEntity<AccountService> weak = f->entity.downgrade();
  f->entity = {};
  f->counting = {};
  f->t.run_until_idle();
  EXPECT_FALSE(weak.upgrade());
  // Released only after the entity is gone, so the blocked call returns to a service that no
  // longer exists.
  core->release("machines.list");
  // The list's answer reaches no model, and the queued version check never runs.
  std::this_thread::sleep_for(50ms);
  // Nothing is expected to happen, so there is no condition to pump for; the short real sleep
  // gives the worker time to act before late results are delivered here.
  f->t.run_until_idle();
  EXPECT_EQ(core->count("machines.list"), 1u);
  // The version check is queued behind the list, so holding the list kept it from starting before
  // the service was dropped.
  EXPECT_EQ(core->count("version.check"), 0u);
}

}  // namespace
}  // namespace korvik
