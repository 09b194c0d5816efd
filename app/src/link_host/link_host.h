// The link host as the main window uses it: the account the UI last reported, the
// notifier through which the host wakes the UI, the running host's identity, and the
// trust changes the pairing dialog hands over. The host's runtime, relay registration and
// phone sessions are not built yet, so no host starts on its own: `host_started`,
// `host_stopped` and `registration_failed` stand in for what its threads would report,
// and trust changes are only recorded. Every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/trust.h"
#include "platform/crypto/bytes.h"

namespace korvik {

// The running link host's identity.
struct HostIdentity {
  std::string account_id;
  std::string machine_id;
  std::string link_slot;
  std::string device_name;
  crypto::Bytes32 host_public_key{};
  bool operator==(const HostIdentity&) const = default;
};

// What the host tells the UI; the values are the interface with the host.
enum class LinkNotice : std::uint8_t {
  StatusChanged = 0,    // the host started or stopped: re-read its identity
  RefreshMachines = 1,  // as 0, and the account's machine list should be fetched again
  RegisterMachine = 2,  // as 0, and this machine should be registered again
};

struct HostAccount {
  std::string machine_id;
  std::string link_slot;
  bool operator==(const HostAccount&) const = default;
};

class LinkHost {
 public:
  // Called on the host's threads; must not block.
  using UiNotifier = std::function<void(LinkNotice)>;

  void set_ui_notifier(UiNotifier notifier);
  // The account is kept only when signed in with both texts; without one the host also
  // forgets that it asked for a registration.
  void set_account(bool signed_in, std::optional<std::string> machine_id,
                   std::optional<std::string> link_slot);
  // None while no host runs.
  std::optional<HostIdentity> identity() const;
  void trust_phone(const std::string& account_id, const std::string& link_slot,
                   link::TrustedPhone phone);
  void untrust_phone(const std::string& account_id, const std::string& link_slot,
                     const crypto::Bytes32& key);

  // ---- what the host's threads report
  void host_started(HostIdentity identity);
  void host_stopped();
  // A registration of the running host ended with this error code: the host stops and
  // asks once per account for a new registration ("not_registered",
  // "link_slot_mismatch"), otherwise for a fresh machine list.
  void registration_failed(std::string_view code);

  // ---- what the UI handed over
  std::optional<HostAccount> account() const;
  std::uint32_t account_updates() const;
  bool relink_requested() const;
  struct TrustChange {
    std::string account_id;
    std::string link_slot;
    link::TrustedPhone phone;  // only the key for a removal
    bool trusted = true;
  };
  std::vector<TrustChange> trust_changes() const;

 private:
  void notify(LinkNotice notice);

  mutable std::mutex state_mutex_;
  std::optional<HostAccount> account_;
  std::uint32_t account_updates_ = 0;
  bool relink_requested_ = false;
  std::optional<HostIdentity> running_;
  std::vector<TrustChange> trust_changes_;

  std::mutex notifier_mutex_;  // never held together with the state lock
  UiNotifier notifier_;
};

}  // namespace korvik
