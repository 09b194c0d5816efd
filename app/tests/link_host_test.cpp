// The link host's service over a scripted core: which account runs a host, what the UI
// hears, the hold-back after a failed start, the bounded stop, the registration's end,
// and the ticket check.
#include "app/src/link_host/link_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/tests/held_core.h"
#include "model/core_api/scripted_core.h"
#include "platform/async/time.h"
#include "platform/codec/base64.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

using namespace std::chrono_literals;
using codec::Json;

// The user named here decides whose host runs; the machine and slot come from set_account instead.
CoreResult session_of(std::string_view user) {
  return Json{{"user_id", user}, {"device_id", "d"}, {"auth_method", "password"}};
}

CoreResult fails(std::string_view code) { return std::unexpected(CoreErr(code, "no")); }

enum class Registration { WaitsForStop, IgnoresStop, RefusesSlot };

// A link host over a scripted core, with clocks and a registration that the test controls.
// Callbacks note what the host did; tests change the account, wait with settle() and then read the
// notes.
struct Rig {
  testing::TempFolder dir{"korvik-link-host"};
  std::shared_ptr<ScriptedCore> core = std::make_shared<ScriptedCore>();
  std::shared_ptr<LinkHost> host;
  // Guards the notes and both clocks below, since the host's callbacks run on other threads than
  // the test.
  std::mutex mutex;
  std::vector<int> notices;
  std::vector<bool> wake;  // keep-awake holds taken (true) and let go (false)
  // Stands still unless advance() moves it, so a hold-back cannot run out by itself during a slow
  // test.
  link_host::Clock::time_point clock = link_host::Clock::now();
  std::uint64_t unix_seconds = 10'000;

  explicit Rig(Registration registration = Registration::WaitsForStop,
               link_host::HostTimings timings = {}) {
    // Set before the host starts, so that its first keep-awake hold is already recorded.
    os::set_keep_awake_hook([this](bool held) {
      std::lock_guard lock(mutex);
      wake.push_back(held);
    });
    core->set_reply("auth.session", session_of("u1"));
    host = LinkHost::start(core, "desk-pc", dir.path(), nullptr, timings);
    // These replacements are made before the first sign-in, so the hosts that tests start find
    // them in place.
    auto& r = *host->record();
    r.now = [this] {
      std::lock_guard lock(mutex);
      return clock;
    };
    r.unix_clock = [this] {
      std::lock_guard lock(mutex);
      return unix_seconds;
    };
    // The arguments are taken by value: the coroutine's frame then owns the stop signal across its
    // awaits.
    r.registration = [registration](link_host::RegistrationArgs args)
        -> async::Task<std::expected<void, link_relay::RelayError>> {
      if (registration == Registration::RefusesSlot)
        co_return std::unexpected(link_relay::RelayError::rejected(false, "link_slot_mismatch"));
      // Does not look at the stop signal for an hour, so a stop within a test has to end by its
      // own time limit.
      if (registration == Registration::IgnoresStop) co_await async::sleep(1h);
      co_await args.stop.changed();
      co_return std::expected<void, link_relay::RelayError>{};
    };
    host->set_ui_notifier([this](LinkNotice n) {
      std::lock_guard lock(mutex);
      notices.push_back(static_cast<int>(n));
    });
  }
  ~Rig() {
    // The host goes first because its end lets go of the keep-awake hold, which still calls the
    // hook. The hook captures this rig and must be cleared before the members it writes to are
    // destroyed.
    host.reset();
    os::set_keep_awake_hook({});
  }

  void advance(std::chrono::seconds by) {
    std::lock_guard lock(mutex);
    clock += by;
  }
  std::size_t calls(std::string_view method) const {
    std::size_t n = 0;
    for (const auto& c : core->calls()) n += c.method == method;
    return n;
  }
  // Waits until no pass runs or waits to run.
  void settle() {
    auto& r = *host->record();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      // A running pass holds the lock's one permit, and a kick not yet picked up leaves
      // config_changed set. The host is idle when neither sign is there.
      if (r.service_lock.available() == 1 && !r.config_changed.load()) {
        // One look can fall between the two signs while a pass is getting under way, so the idle
        // state must still hold 5 ms later.
        std::this_thread::sleep_for(5ms);
        if (r.service_lock.available() == 1 && !r.config_changed.load()) return;
      }
      // A fatal assertion leaves just this function: after 10 s the test is marked failed but goes
      // on in the caller.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::yield();
    }
  }
  // Returns once the pass has run, so a test can check the result directly. The user is whoever
  // auth.session names at that time.
  void sign_in(std::string_view machine = "m1", std::string_view slot = "slot-1") {
    host->set_account(true, std::string(machine), std::string(slot));
    settle();
  }
  // Empties the list as it reads it, so each check sees just the notices since the previous one.
  std::vector<int> take_notices() {
    std::lock_guard lock(mutex);
    return std::exchange(notices, {});
  }
  std::vector<bool> wakes() {
    std::lock_guard lock(mutex);
    return wake;
  }
  // The number of the latest start. It stays as it is when a host stops, so a restart shows as one
  // more and a stop as no change.
  std::uint64_t starts() const {
    std::lock_guard lock(host->record()->state_mutex);
    return host->record()->state.start_number;
  }
};

// Takes one host through a chain of account changes. Each step starts from the state the previous
// one left, so the order of the table matters.
TEST(LinkHostService, PassesStartKeepAndStopTheHost) {
  Rig f;
  EXPECT_FALSE(f.host->identity());
  // Drops whatever came before the sign-in, so the next check sees the notices of the start alone.
  f.take_notices();

  f.sign_in();
  auto id = f.host->identity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->account_id, "u1");
  EXPECT_EQ(id->machine_id, "m1");
  EXPECT_EQ(id->link_slot, "slot-1");
  EXPECT_EQ(id->device_name, "desk-pc");
  EXPECT_EQ(f.take_notices(), std::vector<int>{0});
  EXPECT_TRUE(f.host->running_host("u1", "slot-1"));
  EXPECT_FALSE(f.host->running_host("u1", "slot-2"));
  // The hold is taken on the keep-awake thread.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The identity can be there before the hold is, so this waits for it instead of reading once.
  while (f.wakes().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(f.wakes(), std::vector<bool>{true});

  struct Step {
    const char* what;
    CoreResult session;
    std::optional<std::string> slot;  // none: signed out
    bool running_after;
    std::uint64_t starts_after;
    std::vector<int> notices;
  };
  // A start and a stop give one notice 0 each, so a restart gives two. A network error says
  // nothing about who is signed in and keeps the host, while not_logged_in ends it.
  const Step steps[] = {
      {"an unchanged account leaves it alone", session_of("u1"), "slot-1", true, 1, {}},
      {"a network error leaves it running", fails("network"), "slot-1", true, 1, {}},
      {"another user restarts it", session_of("u2"), "slot-1", true, 2, {0, 0}},
      {"another slot restarts it", session_of("u2"), "slot-9", true, 3, {0, 0}},
      {"a lost session stops it", fails("not_logged_in"), "slot-9", false, 3, {0}},
      {"a new session starts it", session_of("u2"), "slot-9", true, 4, {0}},
      {"a sign-out stops it", session_of("u2"), std::nullopt, false, 4, {0}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    f.core->set_reply("auth.session", s.session);
    const auto before = f.calls("auth.session");
    f.host->set_account(s.slot.has_value(), "m1", s.slot);
    f.settle();
    // A pass with an account asks the core for the session once; a signed-out one has nothing to
    // ask about.
    EXPECT_EQ(f.calls("auth.session"), before + (s.slot ? 1 : 0));
    EXPECT_EQ(f.host->identity().has_value(), s.running_after);
    EXPECT_EQ(f.starts(), s.starts_after);
    EXPECT_EQ(f.take_notices(), s.notices);
  }
  // Every hold taken was let go but none beyond those.
  auto w = f.wakes();
  // Four starts: the sign-in, another user, another slot and the new session. Four stops: another
  // user, another slot, the lost session and the sign-out.
  EXPECT_EQ(std::count(w.begin(), w.end(), true), 4);
  EXPECT_EQ(std::count(w.begin(), w.end(), false), 4);
}

// A kick that arrives while another is pending must not cost a pass of its own.
TEST(LinkHostService, KicksFoldIntoOneMorePass) {
  Rig f;
  f.sign_in();
  const auto before = f.calls("auth.session");
  // Many kicks at once: the passes that find the flag consumed do nothing.
  for (int i = 0; i < 20; ++i) f.host->set_account(true, "m1", "slot-1");
  f.settle();
  // At least one pass must follow the kicks, or the last account given could be missed; fewer than
  // 20 shows that some were folded together.
  EXPECT_GE(f.calls("auth.session"), before + 1);
  EXPECT_LT(f.calls("auth.session"), before + 20);
  EXPECT_EQ(f.starts(), 1u);
}

// After a failed start the slot is held back for a time, even when the cause has been removed.
TEST(LinkHostService, AFailedHostKeyHoldsTheSlotBack) {
  Rig f;
  // The account's key file cannot be written: its folder is a plain file.
  std::filesystem::remove_all(f.dir.path());
  std::ofstream(f.dir.path()) << "x";
  f.take_notices();
  f.sign_in();
  EXPECT_FALSE(f.host->identity());
  // No host came up, so there is no change for the UI to hear about; the failure is kept in the
  // state instead.
  EXPECT_TRUE(f.take_notices().empty());
  ASSERT_TRUE(f.host->record()->state.host_failure);

  // With the folder usable again, the hold-back is the one thing left that can prevent a start.
  std::filesystem::remove(f.dir.path());
  std::filesystem::create_directories(f.dir.path());
  f.advance(10s);
  f.sign_in();
  // The second pass did run and asked for the session; what is held back is the start, not the
  // pass.
  EXPECT_EQ(f.calls("auth.session"), 2u);
  EXPECT_FALSE(f.host->identity());

  // 10 s and 51 s make 61 s since the failure, which is past the hold-back; 10 s alone was not.
  f.advance(51s);
  f.sign_in();
  EXPECT_TRUE(f.host->identity());
  EXPECT_EQ(f.take_notices(), std::vector<int>{0});
}

TEST(LinkHostService, AStopIgnoredEndsAtItsBound) {
  link_host::HostTimings timings;
  // Short, so the test need not sit through the default bound.
  timings.stop_bound = 100ms;
  Rig f(Registration::IgnoresStop, timings);
  f.sign_in();
  ASSERT_TRUE(f.host->identity());
  const auto t0 = std::chrono::steady_clock::now();
  f.host->set_account(false, std::nullopt, std::nullopt);
  f.settle();
  EXPECT_FALSE(f.host->identity());
  // The lower limit shows that the stop gave the registration its full time to end; the upper one,
  // that it did not wait out the hour's sleep.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// Destroying the host must not wait for a registration that ignores its stop signal.
TEST(LinkHostService, DropAtQuitIsQuickWithACallInFlight) {
  auto f = std::make_unique<Rig>(Registration::IgnoresStop);
  f->sign_in();
  ASSERT_TRUE(f->host->identity());
  const auto t0 = std::chrono::steady_clock::now();
  f->host.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  // Read with no wait: the hold must have been let go by the time the host's destruction returns.
  EXPECT_EQ(f->wakes(), (std::vector<bool>{true, false}));
}

// Uses a core whose calls can block, so the host is destroyed while a pass is stuck inside
// auth.session.
TEST(LinkHostService, DropAtQuitAbandonsACoreCallInFlight) {
  testing::TempFolder dir{"korvik-link-host"};
  auto core = std::make_shared<HeldCore>();
  core->script.set_reply("auth.session", session_of("u1"));
  // Held before the account is set, or the call could get through before the test blocks it.
  core->hold("auth.session");
  auto host = LinkHost::start(core, "desk-pc", dir.path(), nullptr);
  host->set_account(true, "m1", "slot-1");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (core->waiting("auth.session") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  // Without a call really blocked at this point, the quick reset below would prove nothing.
  ASSERT_EQ(core->waiting("auth.session"), 1);
  const auto t0 = std::chrono::steady_clock::now();
  host.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  // The abandoned call ends with the core; the runtime then goes on its own thread.
  core->release_all();
}

// Calls finish_registration directly to check what each way of ending does to the host, the relink
// flag and the notices.
TEST(LinkHostService, RegistrationEndNotices) {
  Rig f;
  f.sign_in();
  f.take_notices();
  // Needs a running host, since it reads through the status. The lock is let go on return, before
  // the number is passed on.
  auto number = [&] {
    std::lock_guard lock(f.host->record()->state_mutex);
    return f.host->record()->state.status->start_number;
  };
  // A stale host's end changes nothing.
  link_host::finish_registration(f.host->record(), number() + 7, "link_slot_mismatch");
  // The number passed was 7 past the running host's, so the end belonged to no current host and
  // was ignored.
  EXPECT_TRUE(f.host->identity());
  EXPECT_TRUE(f.take_notices().empty());

  link_host::finish_registration(f.host->record(), number(), "link_slot_mismatch");
  EXPECT_FALSE(f.host->identity());
  EXPECT_TRUE(f.host->relink_requested());
  // Notice 0 tells that the host is gone; notice 2 comes with the request to register again.
  EXPECT_EQ(f.take_notices(), (std::vector<int>{0, 2}));

  // Signed in again (the flag stays): the next mismatch records a failure instead.
  f.sign_in();
  f.take_notices();
  // The relink flag is still set from the first time, so asking again would go round in circles.
  // The slot gets a failure, with notice 1 in place of 2.
  link_host::finish_registration(f.host->record(), number(), "not_registered");
  EXPECT_EQ(f.take_notices(), (std::vector<int>{0, 1}));
  ASSERT_TRUE(f.host->record()->state.host_failure);
  EXPECT_EQ(f.host->record()->state.host_failure->link_slot, "slot-1");
  // A restarted host within the hold-back does not start.
  f.sign_in();
  // The clock has not moved since the failure was recorded, so the slot is still held back.
  EXPECT_FALSE(f.host->identity());
}

// A ticket counts if its claims name the expected slot. Otherwise the error must say whether
// another try can help.
TEST(LinkHostService, TicketCheck) {
  // Three parts joined by dots. The middle one is base64url JSON, and its slot is the claim these
  // cases vary.
  auto ticket_for = [](std::string_view slot) {
    return "v2." +
           codec::base64url_encode(
               std::string(R"({"slot":")") + std::string(slot) +
               R"(","permission":"host","issued_at_unix":1,"expires_at_unix":9})") +
           ".sig";
  };
  struct Case {
    const char* what;
    CoreResult reply;
    std::optional<bool> retryable;  // none: a ticket
    std::string code;
  };
  // Claims that cannot be read count as a slot mismatch, as no slot can be confirmed from them. Of
  // the errors here, just the network one is worth a retry.
  const Case cases[] = {
      {"a ticket of the slot",
       Json{{"ticket", ticket_for("slot-1")}, {"expires_at_unix", 9}, {"relay_url", "wss://r"}},
       std::nullopt, ""},
      {"another slot",
       Json{{"ticket", ticket_for("slot-2")}, {"expires_at_unix", 9}, {"relay_url", "wss://r"}},
       false, "link_slot_mismatch"},
      {"claims that do not decode",
       Json{{"ticket", "v2.x.y"}, {"expires_at_unix", 9}, {"relay_url", "wss://r"}}, false,
       "link_slot_mismatch"},
      {"not registered", fails("not_registered"), false, "not_registered"},
      {"not logged in", fails("not_logged_in"), false, "not_logged_in"},
      {"a network error", fails("network"), true, "network"},
  };
  async::Runtime rt("ticket-test", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto core = std::make_shared<ScriptedCore>();
    core->set_reply("tickets.mint", c.reply);
    auto got = rt.block_on(link_host::check_link_ticket(core, "slot-1"));
    // The outer result tells whether the task finished, the inner one whether it gave a ticket or
    // a relay error.
    ASSERT_TRUE(got);
    if (!c.retryable) {
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->ticket, ticket_for("slot-1"));
      EXPECT_EQ((*got)->relay_url, "wss://r");
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().retryable, *c.retryable);
      EXPECT_EQ(got->error().code, c.code);
    }
  }
}

// A phone must be allowed and removed in two places: the running host's live set and the account's
// file.
TEST(LinkHostTrust, AllowAndRemoveReachTheLiveHostAndTheFile) {
  Rig f;
  f.sign_in();
  auto running = f.host->running_host("u1", "slot-1");
  ASSERT_TRUE(running);
  link::TrustedPhone phone;
  phone.key.fill(7);
  phone.name = "Pixel";
  phone.paired_at = 5;
  auto wait_for = [](auto pred) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return pred();
  };
  // A second store on the same folder and account, so the checks read what the host really wrote.
  link::TrustStore store(f.dir.path(), "u1");
  auto listed = [&] {
    auto l = store.load();
    // A failed load gives 99, which cannot pass for the 0 or 1 phones expected below.
    return l ? l->size() : std::size_t{99};
  };

  f.host->trust_phone("u1", "slot-1", phone);
  // The change is finished on another thread. The live set and the file are read right after this
  // without a wait, so the count has to change last.
  ASSERT_TRUE(wait_for([&] { return running->trusted_count->load() == 1; }));
  EXPECT_TRUE(running->host_state->is_trusted(phone.key));
  EXPECT_EQ(listed(), 1u);

  // Removal leaves the live set before the call returns.
  f.host->untrust_phone("u1", "slot-1", phone.key);
  // Checked without a wait, unlike the count and the file: a removed phone must lose its access
  // before the call is over.
  EXPECT_FALSE(running->host_state->is_trusted(phone.key));
  ASSERT_TRUE(wait_for([&] { return running->trusted_count->load() == 0; }));
  EXPECT_EQ(listed(), 0u);

  // Another slot's phone goes to the account's file only.
  f.host->trust_phone("u1", "slot-2", phone);
  ASSERT_TRUE(wait_for([&] { return listed() == 1; }));
  // The file belongs to the account and the live set to one slot, so the host of slot-1 stays
  // without this phone.
  EXPECT_FALSE(running->host_state->is_trusted(phone.key));
  EXPECT_EQ(running->trusted_count->load(), 0u);
}

// ---- grant sync

crypto::Bytes32 key_of(std::uint8_t fill) {
  crypto::Bytes32 k;
  k.fill(fill);
  return k;
}

// One entry of a phones.grants reply. Tests vary the key and the device id, the two parts that
// matter when grants are matched with phones.
Json grant(std::string_view key_b64, std::string_view device) {
  return Json{{"grant_id", "g"},   {"device_id", device},       {"device_name", "Phone"},
              {"platform", "ios"}, {"client_key_b64", key_b64}, {"created_at_unix", 1}};
}

std::string b64(const crypto::Bytes32& k) { return codec::base64_encode(std::span(k)); }

template <typename F>
bool wait_until(F pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Asks once more after the time is up, so a condition met during the last sleep still counts.
  return pred();
}

// The loop's failure reaches the host by its code: a refused slot asks to register again.
TEST(LinkHostService, ARegistrationThatEndsOnARefusedSlotAsksToRegisterAgain) {
  // This registration fails as soon as it runs, so the host can be gone again by the time
  // sign_in() returns; hence the wait for the flag rather than a look at the identity.
  Rig f(Registration::RefusesSlot);
  f.sign_in();
  ASSERT_TRUE(wait_until([&] { return f.host->relink_requested(); }, 30s));
  EXPECT_FALSE(f.host->identity());
  std::lock_guard lock(f.host->record()->state_mutex);
  // A first refusal asks to register again and records no failure, so the slot is not held back.
  EXPECT_FALSE(f.host->record()->state.host_failure);
}

TEST(LinkHostGrants, GrantMapKeepsOnlyWellFormedKeys) {
  // Valid base64, but one byte short of a key.
  const std::string k31 = codec::base64_encode(std::string(31, 'a'));
  const crypto::Bytes32 three = key_of(3);
  // For bytes of 3 both alphabets give the same characters, so the missing padding is what sets it
  // apart: 43 characters where the padded form has 44.
  const std::string unpadded = codec::base64url_encode(std::span(three));
  std::vector<PhoneGrant> grants;
  for (auto [key, device] :
       std::vector<std::pair<std::string, std::string>>{{b64(key_of(1)), "first"},
                                                        {k31, "short"},
                                                        {unpadded, "url-safe"},
                                                        {"not base64!", "junk"},
                                                        {b64(key_of(2)), "only"},
                                                        {b64(key_of(1)), "later"}}) {
    PhoneGrant g;
    g.client_key_b64 = key;
    g.device_id = device;
    grants.push_back(g);
  }
  const link_host::GrantMap map = link_host::granted_device_ids(std::move(grants));
  // Six grants leave two entries. The key listed twice keeps the device id of its later grant.
  EXPECT_EQ(map, (link_host::GrantMap{{key_of(1), "later"}, {key_of(2), "only"}}));
}

// The grants are the account's word on its phones: a stored phone without one is dropped, unless
// it was paired so recently that its grant may not be listed yet.
TEST(LinkHostGrants, TheFirstFetchUntrustsPhonesWithoutAGrantPastTheirGrace) {
  Rig f;
  auto phone = [](std::uint8_t fill, std::string device, std::uint64_t paired_at) {
    link::TrustedPhone p;
    p.key = key_of(fill);
    p.device_id = std::move(device);
    p.name = "phone " + std::to_string(fill);
    p.paired_at = paired_at;
    return p;
  };
  // Now is 10,000 on the host's clock.
  const std::vector<link::TrustedPhone> phones = {
      phone(1, "same", 1),         // granted, device id unchanged
      phone(2, "old", 1),          // granted under a new device id
      phone(3, "", 10'000 - 119),  // no grant, paired 119 s ago: stays
      phone(4, "", 10'000 - 120),  // no grant, paired 120 s ago: goes
      phone(5, "", 1),             // only a grant of a 31-byte key: goes
      phone(6, "", 10'500)};       // paired "later" by a clock that went back: stays
  link::TrustStore store(f.dir.path(), "u1");
  // Saved before the sign-in, because the host reads its trusted phones from this file when it
  // starts.
  ASSERT_TRUE(store.save(phones));
  f.core->set_reply(
      "phones.grants",
      Json{{"grants", Json::array({grant(b64(key_of(1)), "same"), grant(b64(key_of(2)), "new"),
                                   grant(codec::base64_encode(std::string(31, 'e')), "short")})}});
  f.sign_in();
  auto running = f.host->running_host("u1", "slot-1");
  ASSERT_TRUE(running);
  // Six phones less the two that go. The file and the live set are read once the count has
  // settled.
  ASSERT_TRUE(wait_until([&] { return running->trusted_count->load() == 4; }));
  auto listed = store.load();
  ASSERT_TRUE(listed);
  // Phone 3 has an age of 119 s and stays, phone 4 has 120 s and goes. Phone 6 was paired 500 s
  // ahead of the clock; an unsigned difference would wrap to a huge age, so it must be treated as
  // new.
  std::vector<link::TrustedPhone> expected = {phones[0], phones[1], phones[2], phones[5]};
  // The grant's device id replaces the stored one, while the name and pairing time stay as they
  // were.
  expected[1].device_id = "new";
  EXPECT_EQ(*listed, expected);
  for (std::uint8_t fill : {1, 2, 3, 6}) EXPECT_TRUE(running->host_state->is_trusted(key_of(fill)));
  for (std::uint8_t fill : {4, 5}) EXPECT_FALSE(running->host_state->is_trusted(key_of(fill)));
}

// Grants are fetched over time, and the host or the user can change meanwhile. A result that no
// longer fits must leave the phones alone.
TEST(LinkHostGrants, AnApplicationForAnotherHostOrSessionChangesNothing) {
  Rig f;
  link::TrustedPhone p;
  p.key = key_of(9);
  // Long past its grace on a clock at 10,000, so an empty set of grants would remove this phone
  // wherever it is applied.
  p.paired_at = 1;
  link::TrustStore store(f.dir.path(), "u1");
  ASSERT_TRUE(store.save({p}));
  f.sign_in();
  auto running = f.host->running_host("u1", "slot-1");
  ASSERT_TRUE(running);
  // The first fetch found no grants list (none scripted): nothing was applied.
  ASSERT_TRUE(wait_until([&] { return f.calls("phones.grants") >= 1; }));
  std::uint64_t number = 0;
  {
    std::lock_guard lock(f.host->record()->state_mutex);
    number = f.host->record()->state.status->start_number;
  }
  // Built by hand from the running host's own parts, so that an application would show in its live
  // set, file and count. The start number is one too high on purpose.
  link_host::GrantSync sync{
      "u1", f.host->record(), running->host_state, running->trust_store, running->trusted_count,
      {},   number + 1};
  link_host::apply_grants(sync, {});  // a stale host
  EXPECT_TRUE(running->host_state->is_trusted(p.key));
  sync.start_number = number;
  // Changed in the core without a kick, so the host of u1 still runs with the right number. The
  // application has to ask for the session itself to notice.
  f.core->set_reply("auth.session", session_of("u2"));
  link_host::apply_grants(sync, {});  // the session now names another user
  EXPECT_TRUE(running->host_state->is_trusted(p.key));
  EXPECT_EQ(store.load()->size(), 1u);
  f.core->set_reply("auth.session", session_of("u1"));
  link_host::apply_grants(sync, {});
  // The same empty grants now take the phone out, which shows that the two earlier calls were
  // stopped by their checks.
  EXPECT_FALSE(running->host_state->is_trusted(p.key));
  EXPECT_EQ(store.load()->size(), 0u);
  EXPECT_EQ(running->trusted_count->load(), 0u);
}

TEST(LinkHostGrants, EachPeriodKicksTheServiceThenFetchesAgain) {
  link_host::HostTimings timings;
  // Short enough that several periods pass within the test.
  timings.grant_period = 50ms;
  Rig f(Registration::WaitsForStop, timings);
  f.core->set_reply("phones.grants", Json{{"grants", Json::array()}});
  f.sign_in();
  // Counted after the sign-in has settled, so a higher number later comes from a periodic kick.
  const auto sessions = f.calls("auth.session");
  // The first fetch belongs to the start; the two after it need a period each.
  ASSERT_TRUE(wait_until([&] { return f.calls("phones.grants") >= 3; }));
  // The kicked pass runs on the service's own turn, maybe after the next fetch.
  EXPECT_TRUE(wait_until([&] { return f.calls("auth.session") > sessions; }));
  EXPECT_EQ(f.starts(), 1u);  // the kicks found nothing to change
  // After a stop no more fetches follow.
  f.host->set_account(false, std::nullopt, std::nullopt);
  f.settle();
  // Gives a fetch already under way at the stop time to be counted, before the number is noted.
  std::this_thread::sleep_for(200ms);
  const auto fetches = f.calls("phones.grants");
  // Four periods of 50 ms, in which a loop still running would have fetched again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.calls("phones.grants"), fetches);
}

}  // namespace
}  // namespace korvik
