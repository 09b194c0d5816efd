// The phone pairing dialog: the modal layer through which a phone pairs with this PC by
// QR code and paired phones are removed. It holds the pairing model, the window's part
// (open, an Allow in flight, removals in flight, the QR cache, the focus handle) and the
// trust hooks into the link host. Core calls run on the blocking-call executor; their
// results come back to the UI thread through a weak handle, so a closed or dropped
// dialog is never touched by a late answer it no longer wants. Log target "link-pairing".
//
// While open, a poll task refreshes the offer and reads "phones.pending" every 2 s; each
// opening starts a new task and a task of an earlier opening stops at its next cycle.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/src/link_host/link_host.h"
#include "app/src/pairing/phone_pairing_model.h"
#include "model/core_api/core_api.h"
#include "model/core_api/records.h"
#include "platform/codec/qr_code.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"
#include "platform/ui/focus.h"
#include "platform/ui/input.h"
#include "platform/ui/window.h"

namespace korvik {

using TrustPhoneHook =
    std::function<void(const HostIdentity&, const crypto::Bytes32&, const PendingPhone&)>;
using UntrustPhoneHook = std::function<void(const HostIdentity&, const crypto::Bytes32&)>;

// Emitted each time the dialog goes from open to closed.
struct PairingDialogClosed {};

class PhonePairingDialog {
 public:
  // Unix seconds; tests give their own.
  using UnixClock = std::function<std::uint64_t()>;

  // Closed, with the core client of the `Services` global (none without it: every call
  // then fails as "not_configured").
  static ui::Entity<PhonePairingDialog> create(ui::App& app, TrustPhoneHook on_trust,
                                               UntrustPhoneHook on_untrust,
                                               UnixClock clock = nullptr);

  bool is_open() const { return open_; }
  bool busy() const { return busy_; }
  const std::set<std::string, std::less<>>& removing() const { return removing_; }
  const PhonePairingModel& model() const { return model_; }
  PhonePairingModel& model_for_test() { return model_; }
  const std::optional<HostIdentity>& identity() const { return identity_; }
  bool signed_in() const { return signed_in_; }
  std::uint64_t poll_generation() const { return poll_generation_; }
  const ui::FocusHandle& focus_handle() const { return focus_; }
  // How often a link text was encoded as a QR code.
  std::uint32_t qr_encodings() const { return qr_encodings_; }
  std::size_t qr_width() const { return qr_width_; }
  const std::shared_ptr<const codec::QrGrid>& qr_modules() const { return qr_modules_; }
  void set_clock(UnixClock clock) { clock_ = std::move(clock); }

  // Opens with the running host's identity (or none) and the signed-in flag, resets the
  // model for it, focuses the dialog, reads the grants and starts polling; an open
  // dialog drops the call.
  void open(std::optional<HostIdentity> identity, bool signed_in, ui::Window& window,
            ui::Context<PhonePairingDialog>& cx);
  // Follows identity and sign-in changes while open; a closed dialog ignores them.
  void set_host_identity(std::optional<HostIdentity> identity, bool signed_in,
                         ui::Context<PhonePairingDialog>& cx);
  void close(ui::Context<PhonePairingDialog>& cx);
  // Escape closes and goes no further; other keys pass on.
  void on_key_down(const ui::KeyDownEvent& event, ui::Window& window,
                   ui::Context<PhonePairingDialog>& cx);
  void allow(ui::Context<PhonePairingDialog>& cx);
  void deny(ui::Context<PhonePairingDialog>& cx);
  // Untrusts the phone locally at once, then asks the server to revoke its grant.
  void remove(PhoneGrant grant, ui::Context<PhonePairingDialog>& cx);
  void refresh_grants(ui::Context<PhonePairingDialog>& cx);
  ui::AnyElement render(ui::Window& window, ui::Context<PhonePairingDialog>& cx);

  // One poll cycle's UI steps. `refresh_offers` answers none to stop, else whether to
  // read the pending phones now (only when a pairing link shows) and with which core.
  struct PollStep {
    bool load = false;
    std::shared_ptr<CoreApi> core;
  };
  std::optional<PollStep> refresh_offers(std::uint64_t generation,
                                         ui::Context<PhonePairingDialog>& cx);
  void apply_pending(std::uint64_t generation,
                     const std::expected<std::vector<PendingPhone>, CoreErr>& result,
                     ui::Context<PhonePairingDialog>& cx);

  // The tasks' results.
  void on_grants_loaded(const std::expected<std::vector<PhoneGrant>, CoreErr>& result,
                        ui::Context<PhonePairingDialog>& cx);
  void on_approved(const std::expected<void, CoreErr>& result,
                   const std::optional<HostIdentity>& identity,
                   ui::Context<PhonePairingDialog>& cx);
  void on_revoked(const std::expected<void, CoreErr>& result, const std::string& grant_id,
                  ui::Context<PhonePairingDialog>& cx);

 private:
  PhonePairingDialog(std::shared_ptr<CoreApi> core, TrustPhoneHook on_trust,
                     UntrustPhoneHook on_untrust, UnixClock clock);

  std::uint64_t unix_now() const;
  void take_identity(std::optional<HostIdentity> identity, bool signed_in);
  // Refreshes the QR cache for the link shown.
  void update_qr(const std::string& link);

  PhonePairingModel model_;
  std::optional<HostIdentity> identity_;
  bool signed_in_ = false;
  std::optional<std::string> qr_text_;
  std::shared_ptr<const codec::QrGrid> qr_modules_;
  std::size_t qr_width_ = 0;
  std::uint32_t qr_encodings_ = 0;
  ui::FocusHandle focus_;
  std::set<std::string, std::less<>> removing_;
  std::shared_ptr<CoreApi> core_;
  TrustPhoneHook on_trust_;
  UntrustPhoneHook on_untrust_;
  UnixClock clock_;
  std::uint64_t poll_generation_ = 0;
  bool open_ = false;
  bool busy_ = false;
  ui::Task<void> poll_;  // the latest opening's; dropped with the dialog
};

namespace phone_pairing {

// Where the QR code's modules go in the 184 px box: the module size and the offset of
// the quiet zone's corner, for a symbol of `width` modules per side.
struct QrPlacement {
  int module = 1;
  int offset = 0;
  bool operator==(const QrPlacement&) const = default;
};
inline constexpr int kQrBox = 184;
QrPlacement qr_placement(std::size_t width);

// The background closures: each holds its core handle only until its call returns.
std::expected<std::vector<PendingPhone>, CoreErr> load_pending(std::shared_ptr<CoreApi> core);
std::expected<std::vector<PhoneGrant>, CoreErr> load_grants(std::shared_ptr<CoreApi> core);
std::expected<void, CoreErr> approve(std::string pairing_id, std::shared_ptr<CoreApi> core);
void deny(std::string pairing_id, std::shared_ptr<CoreApi> core);
std::expected<void, CoreErr> revoke(std::string grant_id, std::shared_ptr<CoreApi> core);

// The poll loop of one opening: refresh, read pending phones, wait 2 s.
ui::Task<void> poll_task(ui::WeakEntity<PhonePairingDialog> dialog, ui::App& app,
                         std::uint64_t generation);

}  // namespace phone_pairing

}  // namespace korvik
