// The state behind the phone pairing dialog: the pairing offer this PC shows (at most
// one, valid for 300 s), the pending phone requests whose proof verifies against it,
// the paired phones, the running host's identity and the code of the last failure.
// A phone's request is shown only when its proof shows it saw a code issued here in
// the last five minutes. Everything here runs on the UI thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/src/link_host/link_host.h"
#include "link/pairing.h"
#include "model/core_api/core_err.h"
#include "model/core_api/records.h"

namespace korvik {

enum class PhonePairingStatusKind : std::uint8_t {
  Unreachable = 0,
  AllowFailed = 1,
  RemoveFailed = 2
};

inline constexpr std::uint64_t kOfferLifetimeS = 300;

struct PhonePairingModel {
  std::vector<link::PairingOffer> offers;  // oldest first; the last is shown
  std::vector<PendingPhone> pending;       // verified requests, oldest first
  std::vector<PhoneGrant> grants;
  std::optional<HostIdentity> identity;
  std::optional<std::string> deciding;  // the pairing id being approved
  std::optional<std::string> status;    // a CoreErr code
  PhonePairingStatusKind status_kind = PhonePairingStatusKind::Unreachable;
  std::set<std::string, std::less<>> dismissed;
  std::uint64_t now = 0;  // Unix seconds of the last reset or refresh
  bool signed_in = false;
};

struct PhonePairingView {
  std::string link;
  std::vector<PhoneGrant> phones;
  std::optional<PendingPhone> pending;
  std::optional<std::string> status;
  PhonePairingStatusKind status_kind = PhonePairingStatusKind::Unreachable;
};

namespace dialog_snapshot_kind {
struct SignedOut {};
struct NotReady {};
}  // namespace dialog_snapshot_kind
using DialogSnapshot =
    std::variant<dialog_snapshot_kind::SignedOut, dialog_snapshot_kind::NotReady, PhonePairingView>;

namespace phone_pairing {

// Takes the host identity and the signed-in flag; a changed identity starts over.
void reset_for_host(PhonePairingModel& model, std::optional<HostIdentity> identity, bool signed_in,
                    std::uint64_t now);
DialogSnapshot dialog_snapshot(const PhonePairingModel& model);
bool has_snapshot(const PhonePairingModel& model);
// The request's proof verifies against an offer of age 0 to 299 s.
bool pending_matches_offer(const PhonePairingModel& model, const PendingPhone& phone);
void prune_pending(PhonePairingModel& model);
// The model's part of a poll cycle at `now`: drops offers that expired or lie in the
// future, makes a fresh one for a known identity, prunes the pending requests.
void refresh(PhonePairingModel& model, std::uint64_t now);
// Drops every offer and, for a known identity, makes one fresh offer stamped `now`: the
// code a phone scanned is never offered again after its approval.
void renew_offer(PhonePairingModel& model);
// The phone's 32-byte key from its standard padded base64, none otherwise.
std::optional<crypto::Bytes32> phone_key_of(std::string_view client_key_b64);
// Takes the answer of "phones.pending".
void apply_pending(PhonePairingModel& model,
                   const std::expected<std::vector<PendingPhone>, CoreErr>& result);

}  // namespace phone_pairing

}  // namespace korvik
