// The phone pairing dialog in a window of the headless app with scripted core answers
// and virtual time: opening and identity changes, the poll task, Allow, Deny, Remove and
// their results; then its drawing: the QR code's placement and pixels, the cache, the
// pending card and the paired phones with their disabled buttons.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/src/pairing/phone_pairing_dialog.h"
#include "app/src/services/services.h"
#include "app/tests/drawn_texts.h"
#include "app/tests/held_core.h"
#include "model/i18n/messages.h"
#include "platform/codec/base64.h"
#include "platform/ui/scene.h"

namespace korvik {
namespace {

using namespace std::chrono_literals;
using codec::Json;

// Account, slot and public key are fixed, so two identities differ only in the machine and device
// given here. Tests compare whole identities and rely on this.
HostIdentity identity_of(std::string machine, std::string device = "Desk") {
  HostIdentity id{"acct-1", std::move(machine), "slot-1", std::move(device), {}};
  id.host_public_key.fill(9);
  return id;
}

// One repeated byte makes a key easy to recognise later: key_of(3) in an untrust call can only
// belong to the phone or grant built with fill 3.
crypto::Bytes32 key_of(std::uint8_t fill) {
  crypto::Bytes32 k;
  k.fill(fill);
  return k;
}

// Builds a phones.pending answer. The proof and key travel as the strings the test put in, so a
// malformed value reaches the dialog unchanged.
Json pending_json(const std::vector<PendingPhone>& phones) {
  Json list = Json::array();
  for (const auto& p : phones)
    list.push_back(Json{{"pairing_id", p.pairing_id},
                        {"device_name", p.device_name},
                        {"platform", p.platform},
                        {"client_key_b64", p.client_key_b64},
                        {"proof_b64", p.proof_b64},
                        {"created_at_unix", p.created_at_unix},
                        {"links_apple_id", p.links_apple_id}});
  return Json{{"pairings", std::move(list)}};
}

// The key fill is the link between a grant and the key handed to the untrust callback when that
// grant is removed.
PhoneGrant grant_of(std::string id, std::string name, std::uint8_t key_fill) {
  return PhoneGrant{
      std::move(id), "dev-" + name, name, "ios", codec::base64_encode(key_of(key_fill)), 5,
      std::nullopt};
}

// Builds a phones.grants answer from the fields set by grant_of; the last field of PhoneGrant is
// left out of the JSON.
Json grants_json(const std::vector<PhoneGrant>& grants) {
  Json list = Json::array();
  for (const auto& g : grants)
    list.push_back(Json{{"grant_id", g.grant_id},
                        {"device_id", g.device_id},
                        {"device_name", g.device_name},
                        {"platform", g.platform},
                        {"client_key_b64", g.client_key_b64},
                        {"created_at_unix", g.created_at_unix}});
  return Json{{"grants", std::move(list)}};
}

// The window's root: the dialog over a layer that counts the keys reaching it.
struct DialogHost {
  ui::Entity<PhonePairingDialog> dialog;
  std::shared_ptr<std::vector<std::string>> keys;
  ui::AnyElement render(ui::Window&, ui::Context<DialogHost>& cx) {
    // The key listener sits on the parent of the dialog, so a key arrives here only if the dialog
    // lets it pass. That is how the Escape test sees which keys were stopped.
    ui::Div root = ui::div();
    root.relative_pos().size_full().on_key_down(
        [keys = keys](const ui::KeyDownEvent& e, ui::Window&, ui::App&) {
          keys->push_back(e.keystroke.key);
        });
    // A closed dialog is not part of the tree at all, so it draws nothing and has no bounds.
    if (dialog.read(cx.app()).is_open()) root.child(dialog);
    return root;
  }
};

struct Trusted {
  HostIdentity identity;
  crypto::Bytes32 key;
  std::string name;
};

// Holds everything one test needs: the app, the scripted core, the dialog's window and a record of
// each callback. The callbacks capture this, so a Pairing has to stay where it was constructed.
struct Pairing {
  ui::TestApp t;
  std::shared_ptr<HeldCore> core = std::make_shared<HeldCore>();
  ui::Entity<PhonePairingDialog> dialog;
  std::optional<ui::TestWindow> w;
  // Wall clock given to the dialog, apart from the app's virtual clock. advance_clock() fires
  // timers but leaves this value alone, so a test that wants an offer to age must add to it by
  // hand.
  std::uint64_t unix_now = 1'800'000'000;
  // trusted and untrusted record the arguments of the dialog's two callbacks in call order, so
  // their sizes also tell how often each was called.
  std::vector<Trusted> trusted;
  std::vector<std::pair<HostIdentity, crypto::Bytes32>> untrusted;
  int closed = 0;
  ui::Subscription counting;
  std::shared_ptr<std::vector<std::string>> outer_keys =
      std::make_shared<std::vector<std::string>>();

  explicit Pairing(bool english = true) {
    t.app().set_global(Services{core, nullptr, english});
    // By default each of these calls succeeds, the two reads with an empty list. A test changes a
    // reply before the step that triggers the call; for grants read on opening, that means before
    // open().
    core->script.set_reply("phones.pending", pending_json({}));
    core->script.set_reply("phones.grants", grants_json({}));
    core->script.set_reply("phones.approve", Json::object());
    core->script.set_reply("phones.deny", Json::object());
    core->script.set_reply("phones.revoke", Json::object());
    w.emplace(t.open_window({900, 700}, [this](ui::Window&, ui::App& app) -> ui::AnyView {
      // The dialog has to exist before the host below, which takes a handle to it for its render.
      dialog = PhonePairingDialog::create(
          app,
          [this](const HostIdentity& id, const crypto::Bytes32& key, const PendingPhone& p) {
            trusted.push_back({id, key, p.device_name});
          },
          [this](const HostIdentity& id, const crypto::Bytes32& key) {
            untrusted.emplace_back(id, key);
          },
          [this] { return unix_now; });
      return app.new_entity<DialogHost>([&](auto&) { return DialogHost{dialog, outer_keys}; });
    }));
    // The subscription is kept in the fixture so that closing events are counted for the whole
    // test.
    counting = t.app().add_event_handler(dialog.id(), std::type_index(typeid(PairingDialogClosed)),
                                         [this](ui::App&, const void*) {
                                           ++closed;
                                           return true;
                                         });
    t.run_until_idle();
  }
  ui::App& app() { return t.app(); }
  const PhonePairingDialog& d() { return dialog.read(app()); }
  const PhonePairingModel& m() { return d().model(); }
  template <typename F>
  void act(F f) {
    // Runs the change and then the loop, so answers that are ready have been applied and the
    // window is up to date when this returns. Use act_now to look at the state between a call and
    // its answer.
    act_now(f);
    t.run_until_idle();
  }
  // Without running the loop: the answers of calls just made are not applied yet.
  template <typename F>
  void act_now(F f) {
    dialog.update(app(),
                  [&](PhonePairingDialog& x, ui::Context<PhonePairingDialog>& cx) { f(x, cx); });
  }
  // Opens with a signed-in host by default. Passing nullopt stands for a PC without a host
  // identity, and signed_in = false for a signed-out one.
  void open(std::optional<HostIdentity> id = identity_of("m1"), bool signed_in = true) {
    act([&](auto& x, auto& cx) { x.open(id, signed_in, w->window(), cx); });
  }
  // A request whose proof the shown offer accepts.
  PendingPhone request(std::string id, std::uint8_t key_fill, std::uint64_t created = 1) {
    // The proof is computed over the key with the newest offer, so open() must come first and the
    // request is good only until that offer is replaced. The fill also names the phone: fill 2
    // gives "Pixel 2".
    auto key = key_of(key_fill);
    auto proof = m().offers.back().proof(key);
    return PendingPhone{std::move(id),
                        "Pixel " + std::to_string(key_fill),
                        "android",
                        codec::base64_encode(key),
                        codec::base64_encode(proof),
                        created,
                        false};
  }
  // Changes only what the core will answer; the dialog sees the phones at its next read, hence the
  // poll() that follows in the tests.
  void serve_pending(const std::vector<PendingPhone>& phones) {
    core->script.set_reply("phones.pending", pending_json(phones));
  }
  // One poll cycle later.
  void poll() { t.advance_clock(2s); }
  std::vector<std::string> pending_ids() {
    std::vector<std::string> out;
    for (const auto& p : m().pending) out.push_back(p.pairing_id);
    return out;
  }
  std::vector<std::string> texts() {
    // Draining the loop first makes the window redraw, so the texts match the current model and
    // not the frame before the last change.
    t.run_until_idle();
    return drawn_texts(w->window());
  }
  // Whether the text was drawn, whatever its line breaks and runs.
  bool shows(const std::string& text) { return drawn(texts(), text); }
};

// ---- opening, identity and polling

TEST(PhonePairingDialog, OpeningResetsOnceAndAClosedDialogIgnoresIdentities) {
  Pairing f;
  f.act([&](auto& x, auto& cx) { x.set_host_identity(identity_of("m0"), true, cx); });
  EXPECT_FALSE(f.d().identity());  // closed: dropped
  f.open();
  EXPECT_TRUE(f.d().is_open());
  EXPECT_EQ(f.d().poll_generation(), 1u);
  EXPECT_TRUE(f.w->window().is_focused(f.d().focus_handle().id()));
  ASSERT_EQ(f.m().offers.size(), 1u);
  // The link identifies an offer: an equal link later means the offer was kept, a different one
  // that it was replaced.
  const std::string link = f.m().offers.back().link();
  EXPECT_EQ(f.core->count("phones.grants"), 1u);
  EXPECT_EQ(f.core->count("phones.pending"), 1u);  // the first cycle runs at once

  f.open(identity_of("m2"));  // an open dialog drops the call
  EXPECT_EQ(f.d().identity(), identity_of("m1"));
  EXPECT_EQ(f.d().poll_generation(), 1u);
  EXPECT_EQ(f.m().offers.back().link(), link);

  // The same identity changes nothing; another one starts over without a new task.
  f.act([&](auto& x, auto& cx) { x.set_host_identity(identity_of("m1"), true, cx); });
  EXPECT_EQ(f.m().offers.back().link(), link);
  EXPECT_EQ(f.core->count("phones.grants"), 1u);
  // A changed identity replaces the offer and reads the grants again, while the unchanged
  // generation shows that the running poll task carries on.
  f.act([&](auto& x, auto& cx) { x.set_host_identity(identity_of("m2"), true, cx); });
  EXPECT_NE(f.m().offers.back().link(), link);
  EXPECT_EQ(f.core->count("phones.grants"), 2u);
  EXPECT_EQ(f.d().poll_generation(), 1u);

  // Signed out: no snapshot, so neither grants nor pending phones are read.
  f.act([&](auto& x, auto& cx) { x.set_host_identity(identity_of("m2"), false, cx); });
  // Taken after signing out, so the two cycles below must add nothing to it. The poll task may
  // still tick, but has nothing to ask for.
  const auto pending_reads = f.core->count("phones.pending");
  f.poll();
  f.poll();
  EXPECT_EQ(f.core->count("phones.pending"), pending_reads);
  EXPECT_EQ(f.core->count("phones.grants"), 2u);
}

TEST(PhonePairingDialog, PollingRunsEveryTwoSecondsOnlyWhileOpenAndOncePerOpening) {
  Pairing f;
  f.open();
  EXPECT_EQ(f.core->count("phones.pending"), 1u);
  // The two steps pin the interval from both sides: no second read at 1.9 s, one at 2.0 s.
  f.t.advance_clock(1900ms);
  EXPECT_EQ(f.core->count("phones.pending"), 1u);
  f.t.advance_clock(100ms);
  EXPECT_EQ(f.core->count("phones.pending"), 2u);

  // Closed and reopened within 2 s: one task polls, the older ends untouched.
  f.act([](auto& x, auto& cx) { x.close(cx); });
  EXPECT_EQ(f.closed, 1);
  f.act([](auto& x, auto& cx) { x.close(cx); });
  EXPECT_EQ(f.closed, 1);  // already closed: no second event
  f.t.advance_clock(500ms);
  // The first task was last due at 2 s and would wake 1.5 s after this reopening. Its generation
  // is 1 while the dialog is now at 2, so it must end without reading.
  f.open();
  EXPECT_EQ(f.d().poll_generation(), 2u);
  EXPECT_EQ(f.core->count("phones.pending"), 3u);
  // The opening made read 3 and five cycles add five, giving 8. If the task of the first opening
  // were still polling, the count would be higher.
  for (int i = 0; i < 5; ++i) f.poll();
  EXPECT_EQ(f.core->count("phones.pending"), 8u);

  f.act([](auto& x, auto& cx) { x.close(cx); });
  for (int i = 0; i < 3; ++i) f.poll();
  EXPECT_EQ(f.core->count("phones.pending"), 8u);
}

TEST(PhonePairingDialog, AFailedReadShowsUntilTheNextGoodOneAndAllowFailedStays) {
  Pairing f;
  f.open();
  // status keeps the error code, here "network", while status_kind selects the message that is
  // drawn. Both are checked because different codes can share one message, as http_500 does below.
  f.core->script.set_reply("phones.pending", std::unexpected(CoreErr("network", "down")));
  f.poll();
  ASSERT_TRUE(f.m().status);
  EXPECT_EQ(*f.m().status, "network");
  EXPECT_EQ(f.m().status_kind, PhonePairingStatusKind::Unreachable);
  EXPECT_TRUE(f.shows("Can't reach relay.korvik.app"));
  f.serve_pending({});
  f.poll();
  EXPECT_FALSE(f.m().status);
  EXPECT_FALSE(f.shows("Can't reach relay.korvik.app"));

  // A failed grants read keeps the list and shows the same message.
  f.core->script.set_reply("phones.grants", grants_json({grant_of("g1", "iPhone", 3)}));
  f.act([](auto& x, auto& cx) { x.refresh_grants(cx); });
  ASSERT_EQ(f.m().grants.size(), 1u);
  f.core->script.set_reply("phones.grants", std::unexpected(CoreErr("http_500", "no")));
  f.act([](auto& x, auto& cx) { x.refresh_grants(cx); });
  EXPECT_EQ(f.m().grants.size(), 1u);
  EXPECT_EQ(f.m().status_kind, PhonePairingStatusKind::Unreachable);
  EXPECT_TRUE(f.shows("iPhone"));
  EXPECT_TRUE(f.shows("Can't reach relay.korvik.app"));
}

// ---- Allow and Deny

TEST(PhonePairingDialog, AllowTrustsThePhoneAndOffersANewCode) {
  Pairing f;
  f.open();
  // Created at 20 and 10, so the later entry b is the older request. Served as a, b, the list must
  // come out as pp-b, pp-a, and Allow acts on the front one.
  const auto a = f.request("pp-a", 1, 20), b = f.request("pp-b", 2, 10);
  f.serve_pending({a, b});
  f.poll();
  EXPECT_EQ(f.pending_ids(), (std::vector<std::string>{"pp-b", "pp-a"}));  // oldest first
  EXPECT_TRUE(f.shows("Pixel 2 wants to control this PC"));
  const std::string link = f.m().offers.back().link();

  // Set before Allow, because a successful approval reads the grants again and the new phone is
  // expected in the list at the end.
  f.core->script.set_reply("phones.grants", grants_json({grant_of("g-b", "Pixel 2", 2)}));
  // act_now leaves the approval unanswered, which opens the window in which the steps up to
  // pump_until are tested.
  f.act_now([](auto& x, auto& cx) { x.allow(cx); });
  EXPECT_TRUE(f.d().busy());
  EXPECT_EQ(f.m().deciding, "pp-b");
  // A second Allow and a Deny meanwhile do nothing.
  f.act_now([](auto& x, auto& cx) {
    x.allow(cx);
    x.deny(cx);
  });
  EXPECT_EQ(f.pending_ids(), (std::vector<std::string>{"pp-b", "pp-a"}));
  // The server stops listing the phone being approved: it stays, and first.
  f.act_now([&](auto& x, auto& cx) {
    // Carries the current generation, so the list is accepted: a is taken from it, and b is kept
    // in front because deciding still names it.
    x.apply_pending(x.poll_generation(), std::vector<PendingPhone>{a}, cx);
  });
  EXPECT_EQ(f.pending_ids(), (std::vector<std::string>{"pp-b", "pp-a"}));
  // A poll of another opening changes nothing.
  f.act_now([&](auto& x, auto& cx) {
    x.apply_pending(x.poll_generation() - 1, std::vector<PendingPhone>{}, cx);
  });
  EXPECT_EQ(f.pending_ids().size(), 2u);

  // Lets the loop run until the approval's answer is applied. Only then may the phone be trusted,
  // so the trusted list is read after this point.
  ASSERT_TRUE(pump_until(f.t, [&] { return !f.d().busy(); }));
  EXPECT_EQ(f.core->count("phones.approve"), 1u);
  EXPECT_FALSE(f.m().deciding);
  ASSERT_EQ(f.trusted.size(), 1u);
  EXPECT_EQ(f.trusted[0].identity, identity_of("m1"));
  EXPECT_EQ(f.trusted[0].key, key_of(2));
  EXPECT_EQ(f.trusted[0].name, "Pixel 2");
  // One fresh offer: the scanned code is never offered again, and a's proof was made
  // with the old one.
  ASSERT_EQ(f.m().offers.size(), 1u);
  EXPECT_NE(f.m().offers.back().link(), link);
  EXPECT_TRUE(f.m().pending.empty());
  EXPECT_TRUE(f.m().dismissed.contains("pp-b"));
  EXPECT_EQ(f.m().grants.size(), 1u);
}

TEST(PhonePairingDialog, ApprovalsThatCannotTrustOnlyLog) {
  // One way in which an approval ends without trust: error is the server's refusal, leaves_list
  // empties the pending list before the answer, bad_key gives a key of the wrong length. status
  // tells whether the user gets a message; only the refusal does.
  struct Case {
    const char* name;
    std::optional<CoreErr> error;
    bool leaves_list;
    bool bad_key;
    bool status;
  };
  const Case cases[] = {
      {"failed", CoreErr("http_409", "taken"), false, false, true},
      {"left the list", std::nullopt, true, false, false},
      {"key of 31 bytes", std::nullopt, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pairing f;
    f.open();
    auto phone = f.request("pp-1", 4);
    // Valid base64 that decodes to 31 bytes, one short of a key, so the length check is what has
    // to reject it.
    if (c.bad_key) phone.client_key_b64 = codec::base64_encode(std::string(31, 'k'));
    f.serve_pending({phone});
    f.poll();
    if (c.bad_key) {
      // Such a phone never shows; put it in as if it had.
      f.act([&](auto& x, auto&) { x.model_for_test().pending = {phone}; });
      // Sets deciding by hand and delivers the result directly, since allow() was not used to
      // start this approval. No core call is involved, so there is nothing to wait for.
      f.act([&](auto& x, auto& cx) {
        x.model_for_test().deciding = "pp-1";
        x.on_approved({}, identity_of("m1"), cx);
      });
    } else {
      ASSERT_EQ(f.pending_ids(), std::vector<std::string>{"pp-1"});
      const std::string link = f.m().offers.back().link();
      if (c.error) f.core->script.set_reply("phones.approve", std::unexpected(*c.error));
      f.act_now([](auto& x, auto& cx) { x.allow(cx); });
      // The approval is already under way when the phone vanishes. Its answer then finds no entry
      // to take a key from, so nothing can be trusted.
      if (c.leaves_list) f.act_now([](auto& x, auto&) { x.model_for_test().pending.clear(); });
      ASSERT_TRUE(pump_until(f.t, [&] { return !f.d().busy(); }));
      // A new offer follows only a completed pairing. Keeping the old one here means the phone's
      // proof still matches, which the retry below depends on.
      EXPECT_EQ(f.m().offers.back().link(), link);  // no new offer
    }
    EXPECT_TRUE(f.trusted.empty());
    EXPECT_FALSE(f.m().deciding);
    EXPECT_EQ(f.m().status.has_value(), c.status);
    if (c.status) {
      EXPECT_EQ(f.m().status_kind, PhonePairingStatusKind::AllowFailed);
      EXPECT_TRUE(f.shows("Couldn't pair the phone. Try again."));
      // It survives a good poll, and the phone can be allowed again.
      f.poll();
      EXPECT_TRUE(f.m().status);
      EXPECT_EQ(f.pending_ids(), std::vector<std::string>{"pp-1"});
      f.core->script.set_reply("phones.approve", Json::object());
      // Starting a new attempt removes the old message, and this time the success reaches the
      // trust callback.
      f.act([](auto& x, auto& cx) { x.allow(cx); });
      EXPECT_FALSE(f.m().status);
      EXPECT_EQ(f.trusted.size(), 1u);
    }
  }
}

TEST(PhonePairingDialog, DenyHidesThePhoneForGoodAndIgnoresTheAnswer) {
  Pairing f;
  f.open();
  // The server's refusal is scripted on purpose: the phone must vanish and no message appear even
  // though the call fails.
  f.core->script.set_reply("phones.deny", std::unexpected(CoreErr("network", "down")));
  const auto a = f.request("pp-a", 1);
  auto url_safe = f.request("pp-u", 2);
  for (char& ch : url_safe.client_key_b64)
    if (ch == '+') ch = '-';
  // 32 bytes encode to 43 characters and one '=', so the search is sure to find it and exactly the
  // padding is cut off.
  url_safe.client_key_b64.erase(url_safe.client_key_b64.find('='));  // unpadded
  f.serve_pending({a, url_safe});
  f.poll();
  // The second request carries a proof for the right offer and is still not listed, so the
  // spelling of its key alone keeps it out.
  EXPECT_EQ(f.pending_ids(), std::vector<std::string>{"pp-a"});
  f.act([](auto& x, auto& cx) { x.deny(cx); });
  EXPECT_TRUE(f.m().pending.empty());
  EXPECT_EQ(f.core->count("phones.deny"), 1u);
  EXPECT_FALSE(f.m().status);
  f.poll();
  EXPECT_TRUE(f.m().pending.empty());  // still served, never shown again
  // Until the identity changes.
  f.act([&](auto& x, auto& cx) { x.set_host_identity(identity_of("m9"), true, cx); });
  EXPECT_TRUE(f.m().dismissed.empty());
}

// ---- Remove

TEST(PhonePairingDialog, RemoveUntrustsFirstOncePerRowAndCanBeRetried) {
  Pairing f;
  // Fills 3 and 4 differ so that the untrust callback can be matched to the row it came from.
  const auto g1 = grant_of("g1", "iPhone", 3), g2 = grant_of("g2", "iPad", 4);
  f.core->script.set_reply("phones.grants", grants_json({g1, g2}));
  f.open();
  ASSERT_EQ(f.m().grants.size(), 2u);

  f.core->script.set_reply("phones.revoke", std::unexpected(CoreErr("http_500", "no")));
  // Without running the loop the revoke has no answer yet, so a record in untrusted now proves
  // that local trust ends without waiting for the server.
  f.act_now([&](auto& x, auto& cx) { x.remove(g1, cx); });
  ASSERT_EQ(f.untrusted.size(), 1u);  // before the server answers
  EXPECT_EQ(f.untrusted[0].second, key_of(3));
  EXPECT_EQ(f.untrusted[0].first, identity_of("m1"));
  EXPECT_TRUE(f.d().removing().contains("g1"));
  // g1 is still in removing(), so the second call is dropped: no second untrust now and no extra
  // revoke in the count below.
  f.act_now([&](auto& x, auto& cx) { x.remove(g1, cx); });
  EXPECT_EQ(f.untrusted.size(), 1u);
  ASSERT_TRUE(pump_until(f.t, [&] { return f.d().removing().empty(); }));
  EXPECT_EQ(f.m().status_kind, PhonePairingStatusKind::RemoveFailed);
  EXPECT_EQ(f.m().grants.size(), 2u);  // the row stays
  EXPECT_TRUE(f.shows("Couldn't remove the phone. Try again."));

  // Again: the error clears; success reads the grants, and the row goes with the list.
  f.core->script.set_reply("phones.revoke", Json::object());
  f.core->script.set_reply("phones.grants", grants_json({g2}));
  // Remembered so that the check after the retry covers exactly the one read that a successful
  // removal triggers.
  const auto reads = f.core->count("phones.grants");
  // The failure took g1 out of removing(), which is what allows this second attempt. It untrusts
  // the key again, bringing untrusted to two entries.
  f.act([&](auto& x, auto& cx) { x.remove(g1, cx); });
  EXPECT_FALSE(f.m().status);
  EXPECT_EQ(f.core->count("phones.grants"), reads + 1);
  ASSERT_EQ(f.m().grants.size(), 1u);
  EXPECT_EQ(f.m().grants[0].grant_id, "g2");

  // A grant whose key is not 32 bytes is only revoked on the server.
  auto odd = grant_of("g3", "Old", 5);
  // Decodes to 3 bytes, so there is no key to hand to the untrust callback; untrusted stays at
  // two.
  odd.client_key_b64 = "AAAA";
  f.act([&](auto& x, auto& cx) { x.remove(odd, cx); });
  EXPECT_EQ(f.untrusted.size(), 2u);
  // The failed attempt, its retry and the odd grant make three. The repeated call on g1 never
  // reached the core.
  EXPECT_EQ(f.core->count("phones.revoke"), 3u);
  // Reopening empties the removals in flight.
  f.act_now([&](auto& x, auto& cx) { x.remove(g2, cx); });
  f.act_now([](auto& x, auto& cx) { x.close(cx); });
  f.act_now([&](auto& x, auto& cx) { x.open(identity_of("m1"), true, f.w->window(), cx); });
  EXPECT_TRUE(f.d().removing().empty());
  // The answer to the removal of g2 arrives only now, in the new opening, and must do no harm
  // there.
  f.t.run_until_idle();
}

TEST(PhonePairingDialog, EscapeClosesAndGoesNoFurther) {
  Pairing f;
  f.open();
  // Shows that the outer listener works; without this the missing "escape" below would prove
  // nothing.
  f.w->simulate_keystroke("a");
  EXPECT_TRUE(f.d().is_open());
  EXPECT_EQ(*f.outer_keys, std::vector<std::string>{"a"});  // other keys pass on
  f.w->simulate_keystroke("escape");
  f.t.run_until_idle();
  EXPECT_FALSE(f.d().is_open());
  EXPECT_EQ(f.closed, 1);
  EXPECT_EQ(*f.outer_keys, std::vector<std::string>{"a"});
}

TEST(PhonePairingDialog, AResultWhileClosedStillUpdatesTheModel) {
  Pairing f;
  f.open();
  f.core->script.set_reply("phones.grants", grants_json({grant_of("g1", "iPhone", 3)}));
  // Holds the answer back so that the dialog is surely closed before it arrives. Only pending
  // reads are tied to an opening; a grants answer is applied even then.
  f.core->hold("phones.grants");
  f.act([](auto& x, auto& cx) { x.refresh_grants(cx); });
  f.act([](auto& x, auto& cx) { x.close(cx); });
  f.core->release("phones.grants");
  ASSERT_TRUE(pump_until(f.t, [&] { return f.m().grants.size() == 1; }));
}

// ---- drawing

TEST(PhonePairingView, QrPlacement) {
  using phone_pairing::QrPlacement;
  // The box is 184 px and the code needs 4 quiet modules on each side. 25 + 8 = 33 modules fit at
  // 5 px, using 165, and half of the remaining 19 rounds down to 9.
  EXPECT_EQ(phone_pairing::qr_placement(25), (QrPlacement{5, 9}));
  // 21 + 8 = 29 modules at 6 px take 174, which leaves 10 px and an offset of 5.
  EXPECT_EQ(phone_pairing::qr_placement(21), (QrPlacement{6, 5}));
  EXPECT_EQ(phone_pairing::qr_placement(176), (QrPlacement{1, 0}));
  // 177 + 8 = 185 modules exceed 184 px, where plain division would give a module of 0. The size
  // is held at 1 and the offset at 0, while 176 still fits exactly.
  EXPECT_EQ(phone_pairing::qr_placement(177), (QrPlacement{1, 0}));
  // 25 modules: a 165 px square 9 px in, the first module's corner at (29, 29).
  const auto p = phone_pairing::qr_placement(25);
  EXPECT_EQ(p.module * 33, 165);
  EXPECT_EQ(4 * p.module + p.offset, 29);
}

// The quads painted inside the QR box.
std::vector<ui::QuadPrim> quads_in(const ui::Window& window, ui::Bounds box) {
  // Keeps the scene's order, so the background painted first is also first in the result. The
  // small tolerance on the right and bottom edges absorbs float rounding.
  std::vector<ui::QuadPrim> out;
  for (const auto& p : window.scene().primitives())
    if (const auto* q = std::get_if<ui::QuadPrim>(&p.kind))
      if (q->bounds.left() >= box.left() && q->bounds.top() >= box.top() &&
          q->bounds.right() <= box.right() + 0.01f && q->bounds.bottom() <= box.bottom() + 0.01f)
        out.push_back(*q);
  return out;
}

TEST(PhonePairingView, TheCodeIsTheLinksAndEncodedOncePerLink) {
  Pairing f;
  f.open();
  f.t.run_until_idle();
  EXPECT_EQ(f.d().qr_encodings(), 1u);
  auto box = f.w->bounds_of("phone-pairing-qr");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->size.width, 184);
  EXPECT_EQ(box->size.height, 184);

  // Encodes the shown link independently of the dialog, so the painted modules are compared with
  // what the link really contains and not with the dialog's own grid.
  const auto grid = codec::encode_qr(f.m().offers.back().link());
  ASSERT_TRUE(grid);
  EXPECT_EQ(f.d().qr_width(), grid->width);
  const auto placement = phone_pairing::qr_placement(grid->width);
  std::size_t dark = 0;
  // Each true counts as 1, which gives the number of squares to expect.
  for (bool b : grid->dark) dark += b;
  const auto quads = quads_in(f.w->window(), *box);
  ASSERT_EQ(quads.size(), dark + 1);  // the white square, then one per dark module
  EXPECT_EQ(quads[0].bounds.size.width, 184);
  EXPECT_EQ(quads[0].background.to_rgba().r, 1.0f);
  // The first dark module is the finder pattern's corner at row 0, column 0.
  EXPECT_FLOAT_EQ(quads[1].bounds.left() - box->left(), 4.0f * placement.module + placement.offset);
  EXPECT_FLOAT_EQ(quads[1].bounds.top() - box->top(), 4.0f * placement.module + placement.offset);
  EXPECT_FLOAT_EQ(quads[1].bounds.size.width, placement.module);

  // Renders with the same link never encode again; a new offer encodes once.
  for (int i = 0; i < 3; ++i) f.poll();
  EXPECT_EQ(f.d().qr_encodings(), 1u);
  // Ages the offer by 300 s of wall time, enough for the next poll to replace it. The new link
  // then costs one encoding.
  f.unix_now += 300;
  f.poll();
  EXPECT_EQ(f.d().qr_encodings(), 2u);
  EXPECT_EQ(f.d().qr_width(), codec::encode_qr(f.m().offers.back().link())->width);
}

TEST(PhonePairingView, AFailedEncodingShowsNoCodeButEverythingElse) {
  Pairing f;
  // The device name is part of the link, and 3000 characters are more than the 2953 bytes that the
  // largest QR code can hold.
  f.open(identity_of("m1", std::string(3000, 'd')));  // a link no QR code holds
  EXPECT_EQ(f.d().qr_encodings(), 1u);
  // No modules means the box is left out of the tree entirely, while the instruction and the phone
  // list are still drawn.
  EXPECT_FALSE(f.d().qr_modules());
  EXPECT_FALSE(f.w->bounds_of("phone-pairing-qr"));
  EXPECT_TRUE(f.shows("Scan this code with the Korvik app on your phone"));
  EXPECT_TRUE(f.shows("No phones yet"));
  f.poll();
  EXPECT_EQ(f.d().qr_encodings(), 1u);  // the failure is cached
}

TEST(PhonePairingView, CardContentPerState) {
  // absent matters as much as want: the states replace each other, so a text from another state
  // must not be drawn along with the right ones.
  struct Case {
    const char* name;
    std::optional<HostIdentity> identity;
    bool signed_in;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"signed out",
       identity_of("m1"),
       false,
       {"Pair Phone", "Sign in under Settings › Account to pair a phone with this PC.", "Close"},
       {"Paired phones"}},
      {"no host",
       std::nullopt,
       true,
       {"Pair Phone", "This PC is not ready to serve phones yet", "Close"},
       {"Paired phones"}},
      {"ready",
       identity_of("m1"),
       true,
       {"Pair Phone", "Scan this code with the Korvik app on your phone", "Paired phones",
        "No phones yet", "Close"},
       {"This PC is not ready to serve phones yet"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pairing f;
    f.open(c.identity, c.signed_in);
    // Drawn once and used for all the expectations, so they judge the same frame.
    const auto texts = f.texts();
    for (const auto& want : c.want) EXPECT_TRUE(drawn(texts, want)) << want;
    for (const auto& no : c.absent) EXPECT_FALSE(drawn(texts, no)) << no;
    // Below the title bar, over the rest.
    auto layer = f.w->bounds_of("phone-pairing-dialog");
    ASSERT_TRUE(layer);
    // The window is 700 px high, so the layer runs from under the 40 px title bar down to the
    // bottom edge.
    EXPECT_EQ(layer->top(), 40);
    EXPECT_EQ(layer->bottom(), 700);
  }
  // Uses the other language. The expected texts come from the message table, so a change of
  // wording there does not break this check.
  Pairing vi(false);
  vi.open();
  EXPECT_TRUE(vi.shows(std::string(i18n::text(false, i18n::MessageId::PairPhoneTitle))));
  EXPECT_TRUE(vi.shows(std::string(i18n::text(false, i18n::MessageId::PairPhoneNone))));
}

TEST(PhonePairingView, BusyAndRemovingDisableTheirButtons) {
  Pairing f;
  // 200 wide letters are far more than the card can show on one row, which would push the button
  // out if the name did not give way.
  auto long_name = grant_of("g1", std::string(200, 'W'), 3);
  f.core->script.set_reply("phones.grants", grants_json({long_name, grant_of("g2", "iPad", 4)}));
  f.open();
  auto phone = f.request("pp-1", 7);
  // Changed after the request was built; the flag adds the account warning to the card and leaves
  // the proof valid.
  phone.links_apple_id = true;
  f.serve_pending({phone});
  f.poll();
  EXPECT_TRUE(
      f.shows("Allowing lets this Apple ID sign in to your Korvik account and manage it, including "
              "deleting the account."));
  // The long name never pushes its Remove button out of the card.
  auto row_button = f.w->bounds_of("phone-pairing-remove-g1");
  auto card_button = f.w->bounds_of("phone-pairing-close");
  ASSERT_TRUE(row_button && card_button);
  // Both buttons should end within the same right edge; half a pixel is allowed for layout
  // rounding.
  EXPECT_LE(row_button->right(), card_button->right() + 0.5f);

  // The opacity a button is drawn with.
  auto alpha = [&](const std::string& id) {
    // Looks for the first quad whose bounds equal the button's, which is its background. If none
    // matches the result is -1, a value no opacity has, so the comparison fails instead of passing
    // by chance.
    auto b = f.w->bounds_of(id);
    EXPECT_TRUE(b) << id;
    for (const auto& p : f.w->window().scene().primitives())
      if (const auto* q = std::get_if<ui::QuadPrim>(&p.kind); q && b && q->bounds == *b)
        return p.opacity;
    return -1.0f;
  };
  // The starting values have to be 1, or the 0.5 further down would not show that the calls in
  // flight caused it.
  ASSERT_EQ(alpha("phone-pairing-allow"), 1.0f);
  ASSERT_EQ(alpha("phone-pairing-remove-g2"), 1.0f);

  // Both answers are held so that the loop can run and draw while the calls are still open;
  // without it, idling would complete them.
  f.core->hold("phones.approve");
  f.core->hold("phones.revoke");
  f.act_now([](auto& x, auto& cx) { x.allow(cx); });
  f.act_now([](auto& x, auto& cx) { x.deny(cx); });  // while an Allow is in flight: nothing
  // Index 1 is g2. The second call for the same row must be ignored, leaving one untrust here and
  // one revoke at the end.
  f.act_now([&](auto& x, auto& cx) { x.remove(f.m().grants[1], cx); });
  f.act_now([&](auto& x, auto& cx) { x.remove(f.m().grants[1], cx); });
  f.t.run_until_idle();  // draws while both wait
  EXPECT_EQ(f.pending_ids(), std::vector<std::string>{"pp-1"});
  EXPECT_EQ(f.untrusted.size(), 1u);
  EXPECT_FLOAT_EQ(alpha("phone-pairing-allow"), 0.5f);
  EXPECT_FLOAT_EQ(alpha("phone-pairing-deny"), 0.5f);
  EXPECT_FLOAT_EQ(alpha("phone-pairing-remove-g2"), 0.5f);
  // Removing g2 disables that row alone; g1 can still be removed meanwhile.
  EXPECT_FLOAT_EQ(alpha("phone-pairing-remove-g1"), 1.0f);
  f.core->release_all();
  // Approval and removal finish independently of each other, so the wait covers both before the
  // counts are read.
  ASSERT_TRUE(pump_until(f.t, [&] { return !f.d().busy() && f.d().removing().empty(); }));
  EXPECT_EQ(f.core->count("phones.revoke"), 1u);
  EXPECT_EQ(f.trusted.size(), 1u);
  // A real click on the button, in contrast to the direct close() calls of the other tests, checks
  // that it is wired to closing.
  f.w->click("phone-pairing-close");
  f.t.run_until_idle();
  EXPECT_FALSE(f.d().is_open());
}

}  // namespace
}  // namespace korvik
