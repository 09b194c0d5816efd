// The phone pairing dialog as the main window uses it: its open flag (which the main
// window reads and clears), its focus handle, the trust hooks it calls for a phone it
// approves or removes, and its close event. The pairing offer and QR code come with
// the pairing subsystem; until then the open dialog shows only its heading.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/src/link_host/link_host.h"
#include "model/core_api/records.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"
#include "platform/ui/focus.h"
#include "platform/ui/window.h"

namespace korvik {

using TrustPhoneHook =
    std::function<void(const HostIdentity&, const crypto::Bytes32&, const PendingPhone&)>;
using UntrustPhoneHook = std::function<void(const HostIdentity&, const crypto::Bytes32&)>;

// Emitted whenever the dialog closes.
struct PhonePairingDialogEvent {};

class PhonePairingDialog {
 public:
  static ui::Entity<PhonePairingDialog> create(ui::App& app, TrustPhoneHook trust,
                                               UntrustPhoneHook untrust, std::uint64_t now_unix);

  // The open flag; the main window clears it when Escape closes the dialog.
  bool open = false;
  const ui::FocusHandle& focus_handle() const { return focus_; }
  const std::optional<HostIdentity>& identity() const { return identity_; }
  bool signed_in() const { return signed_in_; }
  std::uint64_t generation() const { return generation_; }
  // How often the pairing model was reset for a host since the dialog was made.
  std::uint32_t resets() const { return resets_; }

  // Opens the dialog for that host and focuses it; an open dialog keeps its state.
  void open_for(std::optional<HostIdentity> identity, bool signed_in, ui::Window& window,
                ui::Context<PhonePairingDialog>& cx);
  // Only an open dialog takes a changed identity or signed-in flag.
  void set_host_identity(std::optional<HostIdentity> identity, bool signed_in,
                         ui::Context<PhonePairingDialog>& cx);
  // An approved pending phone and a removed paired one go to the hooks; only while a
  // host runs.
  void approve(const crypto::Bytes32& key, const PendingPhone& phone);
  void remove(const crypto::Bytes32& key);
  // Clears the open flag, emits the close event and re-renders; nothing when closed.
  void close(ui::Context<PhonePairingDialog>& cx);
  ui::AnyElement render(ui::Window& window, ui::Context<PhonePairingDialog>& cx);

 private:
  PhonePairingDialog(TrustPhoneHook trust, UntrustPhoneHook untrust, std::uint64_t now_unix)
      : trust_(std::move(trust)), untrust_(std::move(untrust)), reset_at_(now_unix) {}

  // The pairing model starts over for the host now held.
  void reset_for_host();

  TrustPhoneHook trust_;
  UntrustPhoneHook untrust_;
  ui::FocusHandle focus_;
  std::optional<HostIdentity> identity_;
  bool signed_in_ = false;
  std::uint64_t generation_ = 0;
  std::uint64_t reset_at_ = 0;
  std::uint32_t resets_ = 0;
};

}  // namespace korvik
