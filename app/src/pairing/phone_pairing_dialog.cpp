/*
 * Lets the user allow, deny and remove phones for this host. While the dialog is open, `poll_task`
 * alternates between `refresh_offers`, a load of waiting phones on the blocking pool, and
 * `apply_pending`. Decisions also run their core calls there and return through weak handles to
 * the `on_...` methods, so `model_` is changed only by the dialog's own methods.
 * `poll_generation_` marks each opening, so a poll from an earlier one stops. `model_.deciding`
 * allows one decision at a time.
 */
#include "app/src/pairing/phone_pairing_dialog.h"

#include <chrono>

#include "app/src/services/services.h"
#include "link/relay/host_services.h"
#include "model/core_api/typed_client.h"
#include "model/logger.h"

namespace korvik {

namespace {

constexpr std::string_view kLogTarget = "link-pairing";
// Counted from the end of one round to the start of the next, so a slow answer lengthens the
// cycle: a 3 s load makes it about 5 s.
constexpr auto kPollInterval = std::chrono::seconds(2);

CoreErr no_core() { return CoreErr("not_configured", "config.set has not been called"); }

}  // namespace

namespace phone_pairing {

// These wrappers take the core by value, so a running call keeps it alive, and turn a null core
// into an ordinary error.
std::expected<std::vector<PendingPhone>, CoreErr> load_pending(std::shared_ptr<CoreApi> core) {
  if (!core) return std::unexpected(no_core());
  return core_api::phones_pending(*core);
}

std::expected<std::vector<PhoneGrant>, CoreErr> load_grants(std::shared_ptr<CoreApi> core) {
  if (!core) return std::unexpected(no_core());
  return core_api::phones_grants(*core);
}

std::expected<void, CoreErr> approve(std::string pairing_id, std::shared_ptr<CoreApi> core) {
  if (!core) return std::unexpected(no_core());
  return core_api::phones_approve(*core, pairing_id);
}

void deny(std::string pairing_id, std::shared_ptr<CoreApi> core) {
  // The result is dropped on purpose, since `deny` on the dialog has already hidden the phone.
  if (core) (void)core_api::phones_deny(*core, pairing_id);
}

std::expected<void, CoreErr> revoke(std::string grant_id, std::shared_ptr<CoreApi> core) {
  if (!core) return std::unexpected(no_core());
  return core_api::phones_revoke(*core, grant_id);
}

ui::Task<void> poll_task(ui::WeakEntity<PhonePairingDialog> dialog, ui::App& app,
                         std::uint64_t generation) {
  for (;;) {
    // Three outcomes: empty ends the task, `load` false skips the request but keeps the loop
    // going, and `load` true fetches the waiting phones.
    std::optional<PhonePairingDialog::PollStep> next;
    const bool alive = dialog.update(
        app, [&](PhonePairingDialog& d, auto& cx) { next = d.refresh_offers(generation, cx); });
    if (!alive || !next) co_return;
    if (next->load) {
      // One request in flight per task; the blocking pool, so waiting on the server
      // holds no thread of the shared background pool.
      // Named, not a temporary of the co_await: g++ 12 releases such temporaries twice.
      auto load = app.blocking(
          [core = std::move(next->core)]() mutable { return load_pending(std::move(core)); });
      auto result = co_await load;
      if (!dialog.update(app, [&](PhonePairingDialog& d, auto& cx) {
            d.apply_pending(generation, result, cx);
          }))
        co_return;
    }
    co_await app.timer(kPollInterval);
  }
}

}  // namespace phone_pairing

PhonePairingDialog::PhonePairingDialog(std::shared_ptr<CoreApi> core, TrustPhoneHook on_trust,
                                       UntrustPhoneHook on_untrust, UnixClock clock)
    : core_(std::move(core)),
      on_trust_(std::move(on_trust)),
      on_untrust_(std::move(on_untrust)),
      clock_(std::move(clock)) {
  // Starts the model as signed out with no identity. The clock member is already set here, which
  // `unix_now` needs.
  phone_pairing::reset_for_host(model_, std::nullopt, false, unix_now());
}

ui::Entity<PhonePairingDialog> PhonePairingDialog::create(ui::App& app, TrustPhoneHook on_trust,
                                                          UntrustPhoneHook on_untrust,
                                                          UnixClock clock) {
  std::shared_ptr<CoreApi> core;
  // Read once, at creation. Without `Services` the core stays null, and loads and decisions report
  // "not_configured".
  if (app.has_global<Services>()) core = app.global<Services>().core_api;
  return app.new_entity<PhonePairingDialog>([&](ui::Context<PhonePairingDialog>&) {
    return PhonePairingDialog(std::move(core), std::move(on_trust), std::move(on_untrust),
                              std::move(clock));
  });
}

std::uint64_t PhonePairingDialog::unix_now() const {
  // An injected clock takes precedence; an empty one falls back to the host's time.
  return clock_ ? clock_() : link_host::unix_now();
}

void PhonePairingDialog::take_identity(std::optional<HostIdentity> identity, bool signed_in) {
  // Copied, not moved, because the model needs the identity as well two lines below.
  identity_ = identity;
  signed_in_ = signed_in;
  phone_pairing::reset_for_host(model_, std::move(identity), signed_in, unix_now());
}

void PhonePairingDialog::open(std::optional<HostIdentity> identity, bool signed_in,
                              ui::Window& window, ui::Context<PhonePairingDialog>& cx) {
  if (open_) return;
  open_ = true;
  // Raised on each opening so that an old poll can't carry on. If the dialog is closed and
  // reopened within the 2 s pause, a task of generation 3 wakes up, finds 4 and ends.
  ++poll_generation_;
  busy_ = false;
  removing_.clear();
  // Must come before the grants are loaded and the poll starts, as both depend on `has_snapshot`
  // of the model that is reset here.
  take_identity(std::move(identity), signed_in);
  window.focus(focus_);
  if (phone_pairing::has_snapshot(model_)) refresh_grants(cx);
  ui::App& app = cx.app();
  const std::uint64_t generation = poll_generation_;
  poll_ = cx.spawn([&app, generation](ui::WeakEntity<PhonePairingDialog> weak, ui::App&) {
    return phone_pairing::poll_task(std::move(weak), app, generation);
  });
  cx.notify();
}

void PhonePairingDialog::set_host_identity(std::optional<HostIdentity> identity, bool signed_in,
                                           ui::Context<PhonePairingDialog>& cx) {
  // An unchanged identity must not reset the model, as that would start its state over for
  // nothing.
  if (!open_ || (identity == identity_ && signed_in == signed_in_)) return;
  take_identity(std::move(identity), signed_in);
  if (phone_pairing::has_snapshot(model_)) refresh_grants(cx);
  cx.notify();
}

void PhonePairingDialog::close(ui::Context<PhonePairingDialog>& cx) {
  if (!open_) return;
  // The poll isn't stopped here; it ends by itself when `refresh_offers` next sees the flag.
  open_ = false;
  cx.emit(PairingDialogClosed{});
  cx.notify();
}

void PhonePairingDialog::on_key_down(const ui::KeyDownEvent& event, ui::Window& window,
                                     ui::Context<PhonePairingDialog>& cx) {
  if (event.keystroke.key != "escape") return;
  window.stop_propagation();
  close(cx);
}

void PhonePairingDialog::allow(ui::Context<PhonePairingDialog>& cx) {
  // Shared with `deny`: while an approval is running, neither button does anything.
  if (model_.deciding) return;
  // Pruned before the front is read, so the decision applies to an entry that is still valid.
  // Pruning may empty the list, hence the check after it.
  phone_pairing::prune_pending(model_);
  if (model_.pending.empty()) return;
  std::string pairing_id = model_.pending.front().pairing_id;
  model_.status.reset();
  model_.deciding = pairing_id;
  busy_ = true;
  // The identity at the time of the click. If the host identity changes during the call,
  // `on_approved` still trusts the phone for the one it was allowed under.
  std::optional<HostIdentity> identity = identity_;
  auto weak = cx.weak_entity();
  cx.app().blocking_spawn(
      [pairing_id = std::move(pairing_id), core = core_]() mutable {
        return phone_pairing::approve(std::move(pairing_id), std::move(core));
      },
      [weak, identity = std::move(identity)](std::expected<void, CoreErr> result, ui::App& app) {
        weak.update(
            app, [&](PhonePairingDialog& d, auto& dcx) { d.on_approved(result, identity, dcx); });
      });
  cx.notify();
}

void PhonePairingDialog::deny(ui::Context<PhonePairingDialog>& cx) {
  if (model_.deciding) return;
  phone_pairing::prune_pending(model_);
  if (model_.pending.empty()) return;
  std::string pairing_id = model_.pending.front().pairing_id;
  // Remembered as dismissed as well as erased, because a later poll may list the phone again. The
  // id was copied first, since the erase destroys its owner.
  model_.dismissed.insert(pairing_id);
  model_.pending.erase(model_.pending.begin());
  // Fire and forget: a failed denial leaves the phone hidden all the same.
  cx.app().blocking_executor().submit([pairing_id = std::move(pairing_id), core = core_]() mutable {
    phone_pairing::deny(std::move(pairing_id), std::move(core));
  });
  cx.notify();
}

void PhonePairingDialog::remove(PhoneGrant grant, ui::Context<PhonePairingDialog>& cx) {
  // Ignores repeated clicks on one grant while its removal runs; other grants can be removed
  // meanwhile.
  if (removing_.contains(grant.grant_id)) return;
  removing_.insert(grant.grant_id);
  // Clears only an earlier removal error. Messages about other failures stay.
  if (model_.status && model_.status_kind == PhonePairingStatusKind::RemoveFailed)
    model_.status.reset();
  // The host drops the phone and its sessions before the server is asked.
  if (auto key = phone_pairing::phone_key_of(grant.client_key_b64); key && identity_)
    on_untrust_(*identity_, *key);
  auto weak = cx.weak_entity();
  cx.app().blocking_spawn(
      [grant_id = grant.grant_id, core = core_]() mutable {
        return phone_pairing::revoke(std::move(grant_id), std::move(core));
      },
      [weak, grant_id = grant.grant_id](std::expected<void, CoreErr> result, ui::App& app) {
        weak.update(app,
                    [&](PhonePairingDialog& d, auto& dcx) { d.on_revoked(result, grant_id, dcx); });
      });
  cx.notify();
}

void PhonePairingDialog::refresh_grants(ui::Context<PhonePairingDialog>& cx) {
  auto weak = cx.weak_entity();
  // Started without a check for a load already running, so callers may overlap; the answer that
  // arrives last sets the list.
  cx.app().blocking_spawn(
      [core = core_]() mutable { return phone_pairing::load_grants(std::move(core)); },
      [weak](std::expected<std::vector<PhoneGrant>, CoreErr> result, ui::App& app) {
        weak.update(app,
                    [&](PhonePairingDialog& d, auto& dcx) { d.on_grants_loaded(result, dcx); });
      });
}

std::optional<PhonePairingDialog::PollStep> PhonePairingDialog::refresh_offers(
    std::uint64_t generation, ui::Context<PhonePairingDialog>& cx) {
  if (!open_ || poll_generation_ != generation) return std::nullopt;
  phone_pairing::refresh(model_, unix_now());
  cx.notify();
  // Offers are refreshed and redrawn on each round even when there is no snapshot to load phones
  // for.
  if (!phone_pairing::has_snapshot(model_)) return PollStep{};
  return PollStep{true, core_};
}

void PhonePairingDialog::apply_pending(
    std::uint64_t generation, const std::expected<std::vector<PendingPhone>, CoreErr>& result,
    ui::Context<PhonePairingDialog>& cx) {
  // Checked again, because the load may outlast the dialog or end after a reopening, and its
  // answer must not reach the newer session.
  if (!open_ || poll_generation_ != generation) return;
  phone_pairing::apply_pending(model_, result);
  cx.notify();
}

void PhonePairingDialog::on_grants_loaded(
    const std::expected<std::vector<PhoneGrant>, CoreErr>& result,
    ui::Context<PhonePairingDialog>& cx) {
  // On failure the grants already shown stay, with the error code beside them as status.
  if (result) {
    model_.grants = *result;
  } else {
    log::info(kLogTarget, "grants not read ({})", result.error().code);
    model_.status = result.error().code;
    model_.status_kind = PhonePairingStatusKind::Unreachable;
  }
  cx.notify();
}

void PhonePairingDialog::on_approved(const std::expected<void, CoreErr>& result,
                                     const std::optional<HostIdentity>& identity,
                                     ui::Context<PhonePairingDialog>& cx) {
  busy_ = false;
  if (result)
    log::info(kLogTarget, "phone allowed");
  else
    log::warn(kLogTarget, "allow failed ({})", result.error().code);
  cx.notify();
  // Takes and clears the decision in one step, which unblocks `allow` and `deny` on every path
  // below. If it is already empty, the answer changes nothing more.
  std::optional<std::string> taken = std::exchange(model_.deciding, std::nullopt);
  if (!taken) return;
  // The phone stays in the pending list, so the user can try again.
  if (!result) {
    model_.status = result.error().code;
    model_.status_kind = PhonePairingStatusKind::AllowFailed;
    return;
  }
  // Searched by id, not taken from the front: polls go on during the call and may have changed the
  // list. If the phone is gone or its key can't be read, no trust is given.
  auto phone = std::ranges::find(model_.pending, *taken, &PendingPhone::pairing_id);
  if (phone == model_.pending.end()) return;
  auto key = phone_pairing::phone_key_of(phone->client_key_b64);
  if (!key) return;
  // Copied before the erase, which invalidates `phone`; the trust hook still needs the entry.
  const PendingPhone allowed = *phone;
  model_.dismissed.insert(*taken);
  std::erase_if(model_.pending, [&](const PendingPhone& p) { return p.pairing_id == *taken; });
  phone_pairing::renew_offer(model_);
  phone_pairing::prune_pending(model_);
  // Called after the model is up to date, so a hook that looks at the dialog finds the phone no
  // longer pending.
  if (identity) on_trust_(*identity, *key, allowed);
  if (phone_pairing::has_snapshot(model_)) refresh_grants(cx);
}

void PhonePairingDialog::on_revoked(const std::expected<void, CoreErr>& result,
                                    const std::string& grant_id,
                                    ui::Context<PhonePairingDialog>& cx) {
  // Freed on success and on failure alike, so a failed removal can be tried again. A failure
  // doesn't restore the trust that `remove` already withdrew.
  removing_.erase(grant_id);
  if (result) {
    // The list isn't edited here; the removed grant disappears once the reload brings the new
    // list.
    if (phone_pairing::has_snapshot(model_)) refresh_grants(cx);
  } else {
    log::warn(kLogTarget, "remove failed ({})", result.error().code);
    model_.status = result.error().code;
    model_.status_kind = PhonePairingStatusKind::RemoveFailed;
  }
  cx.notify();
}

}  // namespace korvik
