/*
 * Keeps offers, pending requests and status in step with the clock, the host identity and the
 * core's answers. reset_for_host and refresh store the time in model.now, and offers are stamped
 * and checked against that value, so one of them has to run first. A request must match a live
 * offer to stay in pending, unless it is the one in deciding. dialog_snapshot then copies the
 * state out for drawing.
 */
#include "app/src/pairing/phone_pairing_model.h"

#include <algorithm>

#include "model/logger.h"
#include "platform/codec/base64.h"

namespace korvik::phone_pairing {

namespace {
constexpr std::string_view kLogTarget = "link-pairing";

void add_offer(PhonePairingModel& model) {
  const auto& id = *model.identity;
  model.offers.emplace_back(id.machine_id, id.link_slot, id.host_public_key, id.device_name,
                            model.now);
}

// The first test keeps the unsigned subtraction from wrapping when created_at lies ahead of now.
// An offer made at 1000 holds through 1299 and fails at 1300.
bool offer_valid(const link::PairingOffer& offer, std::uint64_t now) {
  return offer.created_at() <= now && now - offer.created_at() < kOfferLifetimeS;
}
}  // namespace

void reset_for_host(PhonePairingModel& model, std::optional<HostIdentity> identity, bool signed_in,
                    std::uint64_t now) {
  model.now = now;
  model.signed_in = signed_in;
  if (!model.identity && !identity) return;
  if (model.identity && identity && *model.identity == *identity) {
    // The same host keeps its link, requests and grants; even an aged offer stays until refresh
    // drops it.
    if (model.offers.empty()) add_offer(model);
    return;
  }
  model.offers.clear();
  model.pending.clear();
  model.dismissed.clear();
  model.grants.clear();
  model.deciding.reset();
  model.status.reset();
  model.identity = std::move(identity);
  if (!model.identity) return;
  add_offer(model);
}

DialogSnapshot dialog_snapshot(const PhonePairingModel& model) {
  if (!model.signed_in) return dialog_snapshot_kind::SignedOut{};
  if (!model.identity || model.offers.empty()) return dialog_snapshot_kind::NotReady{};
  PhonePairingView view{model.offers.back().link(), model.grants, std::nullopt, model.status,
                        model.status_kind};
  if (!model.pending.empty()) view.pending = model.pending.front();
  return view;
}

bool has_snapshot(const PhonePairingModel& model) {
  return std::holds_alternative<PhonePairingView>(dialog_snapshot(model));
}

std::optional<crypto::Bytes32> phone_key_of(std::string_view client_key_b64) {
  auto key = codec::base64_decode(client_key_b64);
  // The copy below writes every decoded byte into a 32-byte array, so a longer key would overrun
  // it.
  if (!key || key->size() != 32) return std::nullopt;
  crypto::Bytes32 out;
  std::ranges::copy(*key, out.begin());
  return out;
}

bool pending_matches_offer(const PhonePairingModel& model, const PendingPhone& phone) {
  auto phone_key = phone_key_of(phone.client_key_b64);
  if (!phone_key) return false;
  auto proof = codec::base64_decode(phone.proof_b64);
  if (!proof) return false;
  for (const auto& offer : model.offers) {
    // reset_for_host can move model.now without dropping offers, so the age is tested here again.
    if (!offer_valid(offer, model.now)) continue;
    if (offer.verify_proof(*phone_key, *proof)) return true;
  }
  return false;
}

void renew_offer(PhonePairingModel& model) {
  model.offers.clear();
  if (model.identity) add_offer(model);
}

void prune_pending(PhonePairingModel& model) {
  std::erase_if(model.pending, [&](const PendingPhone& p) {
    // With nothing in deciding, the empty optional differs from every id and each request must
    // match.
    return p.pairing_id != model.deciding && !pending_matches_offer(model, p);
  });
}

void refresh(PhonePairingModel& model, std::uint64_t now) {
  model.now = now;
  std::erase_if(model.offers, [&](const link::PairingOffer& o) { return !offer_valid(o, now); });
  if (model.identity && model.offers.empty()) add_offer(model);
  prune_pending(model);
}

void apply_pending(PhonePairingModel& model,
                   const std::expected<std::vector<PendingPhone>, CoreErr>& result) {
  if (!result) {
    log::info(kLogTarget, "pending not read ({})", result.error().code);
    model.status = result.error().code;
    model.status_kind = PhonePairingStatusKind::Unreachable;
    return;
  }
  // A successful read clears only the Unreachable status; an AllowFailed or RemoveFailed one
  // stays.
  if (model.status && model.status_kind == PhonePairingStatusKind::Unreachable)
    model.status.reset();
  std::vector<PendingPhone> kept;
  for (const auto& p : *result) {
    if (model.dismissed.contains(p.pairing_id)) continue;
    if (p.pairing_id == model.deciding || pending_matches_offer(model, p)) kept.push_back(p);
  }
  std::ranges::stable_sort(kept, {}, &PendingPhone::created_at_unix);
  // The answer can lack the request being approved; its old entry then goes to the front, so
  // dialog_snapshot keeps showing it.
  if (model.deciding &&
      std::ranges::none_of(kept, [&](const auto& p) { return p.pairing_id == *model.deciding; })) {
    auto old = std::ranges::find(model.pending, *model.deciding, &PendingPhone::pairing_id);
    if (old != model.pending.end()) kept.insert(kept.begin(), *old);
  }
  model.pending = std::move(kept);
}

}  // namespace korvik::phone_pairing
