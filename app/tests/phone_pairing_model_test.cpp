/*
 * Drives the phone pairing rules as plain functions over one model value, with times passed in by
 * hand instead of a clock and no server or window. A reset with an identity creates the offer,
 * refresh moves time on, a poll result is filtered against the offer into the pending list, and
 * the snapshot turns the state into what the dialog shows. Test requests take their proof from the
 * newest offer, so a reset with an identity has to come before any request is built.
 */
#include "app/src/pairing/phone_pairing_model.h"

#include <gtest/gtest.h>

#include "platform/codec/base64.h"

namespace korvik {
namespace {

using namespace phone_pairing;

// Everything but the account is fixed, so two calls with the same account give the same host and
// another account gives a different one.
HostIdentity identity(std::string account = "u1") {
  HostIdentity id{std::move(account), "m-1", "l-1", "Desk", {}};
  id.host_public_key.fill(5);
  return id;
}

crypto::Bytes32 phone_key(std::uint8_t fill) {
  crypto::Bytes32 k;
  k.fill(fill);
  return k;
}

// A request whose proof the shown offer accepts.
PendingPhone request_for(const PhonePairingModel& m, std::string id, std::uint8_t key_fill,
                         std::uint64_t created = 1) {
  // offers must not be empty here, as back() on an empty vector is undefined. The proof belongs to
  // the offer that is newest at this moment and does not match a code made later.
  auto key = phone_key(key_fill);
  auto proof = m.offers.back().proof(key);
  return PendingPhone{
      std::move(id), "Pixel", "android", codec::base64_encode(key), codec::base64_encode(proof),
      created,       false};
}

TEST(PhonePairingModel, OffersLiveForThreeHundredSeconds) {
  PhonePairingModel m;
  reset_for_host(m, identity(), true, 1'000);
  ASSERT_EQ(m.offers.size(), 1u);
  auto phone = request_for(m, "pp-1", 1);
  // The offer is made at 1000 and lives 300 seconds: age 299 is still accepted, age 300 is not,
  // and 999 lies before its creation.
  for (auto [now, accepted] :
       {std::pair{1'000ull, true}, {1'299ull, true}, {1'300ull, false}, {999ull, false}}) {
    // Setting the time directly leaves the offer in the list, so the matching itself has to check
    // the age, without refresh dropping anything first.
    m.now = now;
    EXPECT_EQ(pending_matches_offer(m, phone), accepted) << now;
  }
  std::string first_link = m.offers.back().link();
  refresh(m, 1'299);
  EXPECT_EQ(m.offers.back().link(), first_link);
  refresh(m, 1'300);  // dropped, and a new code made
  ASSERT_EQ(m.offers.size(), 1u);
  EXPECT_NE(m.offers.back().link(), first_link);
  EXPECT_EQ(m.offers.back().created_at(), 1'300u);
  // The new offer is in its lifetime, but the phone's proof was computed from the first code.
  EXPECT_FALSE(pending_matches_offer(m, phone));
  // The clock set back: the offer from the future is neither accepted nor kept.
  refresh(m, 500);
  EXPECT_EQ(m.offers.back().created_at(), 500u);

  // The same identity again keeps the offer; another one starts over.
  first_link = m.offers.back().link();
  // A marker that belongs to no request; it shows whether a reset cleared the state or kept it.
  m.dismissed.insert("x");
  reset_for_host(m, identity(), true, 600);
  EXPECT_EQ(m.offers.back().link(), first_link);
  EXPECT_EQ(m.dismissed.size(), 1u);
  reset_for_host(m, identity("u2"), true, 600);
  EXPECT_NE(m.offers.back().link(), first_link);
  EXPECT_TRUE(m.dismissed.empty());
}

TEST(PhonePairingModel, Snapshots) {
  PhonePairingModel m;
  EXPECT_TRUE(std::holds_alternative<dialog_snapshot_kind::SignedOut>(dialog_snapshot(m)));
  // Signed in but without an identity: no offer can be made, not even by the refresh that follows,
  // and the snapshot is NotReady rather than SignedOut.
  reset_for_host(m, std::nullopt, true, 10);
  refresh(m, 11);
  EXPECT_TRUE(m.offers.empty());
  EXPECT_TRUE(std::holds_alternative<dialog_snapshot_kind::NotReady>(dialog_snapshot(m)));
  reset_for_host(m, identity(), true, 12);
  ASSERT_TRUE(has_snapshot(m));
  auto view = std::get<PhonePairingView>(dialog_snapshot(m));
  EXPECT_EQ(view.link, m.offers.back().link());
  EXPECT_FALSE(view.pending);
  m.signed_in = false;  // signed out whatever else it holds
  EXPECT_TRUE(std::holds_alternative<dialog_snapshot_kind::SignedOut>(dialog_snapshot(m)));
}

TEST(PhonePairingModel, PendingRequestsFilteredAndOrdered) {
  PhonePairingModel m;
  reset_for_host(m, identity(), true, 100);
  auto good = request_for(m, "b", 1, 50);
  auto same_time = request_for(m, "c", 2, 50);
  auto older = request_for(m, "a", 3, 40);
  // Bytes of 4 encode without + or /, so both alphabets give the same letters and only the padding
  // can tell the two forms apart.
  auto url_safe = request_for(m, "u", 4);
  url_safe.client_key_b64 = codec::base64url_encode(phone_key(4));
  auto unpadded = request_for(m, "n", 5);
  // 32 bytes encode to 44 characters ending in one "=", which is what gets removed; a key without
  // its padding is refused.
  unpadded.client_key_b64.pop_back();
  auto short_key = request_for(m, "s", 6);
  // Valid base64, but one byte short of a 32-byte key.
  short_key.client_key_b64 = codec::base64_encode(std::string(31, 'k'));
  auto wrong_proof = request_for(m, "w", 7);
  wrong_proof.proof_b64 = codec::base64_encode(std::string(32, 'p'));
  auto denied = request_for(m, "d", 8);
  m.dismissed.insert("d");

  // The oldest request is passed last and must come out first (40 before 50). "b" and "c" share
  // the time 50 and keep the order b, c.
  apply_pending(
      m, std::vector{good, url_safe, same_time, unpadded, short_key, wrong_proof, denied, older});
  std::vector<std::string> ids;
  for (const auto& p : m.pending) ids.push_back(p.pairing_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));

  // While "b" is being approved it stays, even past its offer, and first when no longer
  // listed.
  m.deciding = "b";
  // The offer from 100 is exactly 300 seconds old at 400, so it is replaced and "a" and "c" go
  // with it; only the request being decided is held.
  refresh(m, 400);
  ASSERT_EQ(m.pending.size(), 1u);
  EXPECT_EQ(m.pending[0].pairing_id, "b");
  auto fresh = request_for(m, "e", 9, 1);
  // "e" was created at 1 and "b" at 50, so by age "e" would lead; the held request goes ahead of
  // the sorted ones.
  apply_pending(m, std::vector{fresh});
  ids.clear();
  for (const auto& p : m.pending) ids.push_back(p.pairing_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "e"}));
}

TEST(PhonePairingModel, StatusKinds) {
  PhonePairingModel m;
  reset_for_host(m, identity(), true, 100);
  const std::vector<PendingPhone> none;
  // The status takes the error's code, "network", and not its message, "down".
  apply_pending(m, std::unexpected(CoreErr("network", "down")));
  EXPECT_EQ(m.status, "network");
  EXPECT_EQ(m.status_kind, PhonePairingStatusKind::Unreachable);
  // A good poll, even an empty one, clears an Unreachable status.
  apply_pending(m, none);
  EXPECT_FALSE(m.status);
  // Set by hand to the state of a failed Allow. A good poll must not wipe it, while a failed poll
  // replaces it.
  m.status = "http_500";
  m.status_kind = PhonePairingStatusKind::AllowFailed;
  apply_pending(m, none);
  EXPECT_EQ(m.status, "http_500");  // survives a good poll
  apply_pending(m, std::unexpected(CoreErr("server", "x")));
  EXPECT_EQ(m.status, "server");
  EXPECT_EQ(m.status_kind, PhonePairingStatusKind::Unreachable);
}

}  // namespace
}  // namespace korvik
