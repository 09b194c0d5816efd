// The link host: lets trusted phones reach this PC's terminals. It runs apart from the UI
// thread on a runtime of its own ("link-host", two workers). `LinkHost` is the handle the
// application keeps; every task of the host holds the shared `HostRecord`. Each account
// report kicks one service pass, which starts, stops or keeps the host; a running host
// keeps its relay slot registered and the machine awake. Every operation may be called
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/host_state.h"
#include "link/relay/endpoints.h"
#include "link/relay/host_services.h"
#include "link/trust.h"
#include "model/core_api/core_api.h"
#include "model/core_api/records.h"
#include "platform/async/channel_watch.h"
#include "platform/async/runtime.h"
#include "platform/async/sync.h"
#include "platform/crypto/bytes.h"
#include "platform/os/keep_awake.h"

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

namespace link_host {

using Clock = std::chrono::steady_clock;

// The host's fixed delays.
struct HostTimings {
  std::chrono::milliseconds hold_back{60'000};  // no restart after a failure before this
  std::chrono::milliseconds stop_bound{5'000};  // the registration task's time to end
  std::chrono::milliseconds grant_period{600'000};
  std::chrono::milliseconds grant_grace{120'000};
};

struct HostFailure {
  std::string machine_id;
  std::string link_slot;
  Clock::time_point at;
};

struct RunningHost {
  os::KeepAwake keep_awake;
  std::string account_id;
  std::string machine_id;
  std::string link_slot;
  std::shared_ptr<link::HostState> host_state;
  std::shared_ptr<link::TrustStore> trust_store;
  std::shared_ptr<std::atomic<std::size_t>> trusted_count;
  async::watch::Sender<bool> stop;
  async::JoinHandle<void> registration;
  std::uint64_t start_number = 0;
  crypto::Bytes32 public_key{};
};

struct HostRecordState {
  std::optional<RunningHost> status;
  std::optional<HostAccount> account;
  std::optional<HostFailure> host_failure;
  std::uint64_t start_number = 0;
  bool relink_requested = false;
};

// Called on the host's threads; must not block.
using UiNotifier = std::function<void(LinkNotice)>;

// What a running host's relay registration is given; tests replace the loop with it.
struct RegistrationArgs {
  std::string link_slot;
  std::shared_ptr<link_relay::TicketSource> tickets;
  std::shared_ptr<link_relay::CircuitHandler> circuits;
  async::watch::Receiver<bool> stop;
};
// The relay registration loop: success, or the failure it gave up on (its reason() is the
// relay's or the ticket mint's code).
using RegistrationRunner =
    std::function<async::Task<std::expected<void, link_relay::RelayError>>(RegistrationArgs)>;

struct HostRecord {
  std::atomic<async::Runtime*> runtime{nullptr};  // null once the handle is gone
  std::string device_name;
  std::filesystem::path state_dir;
  std::shared_ptr<CoreApi> core;
  std::shared_ptr<link::SurfaceProvider> surfaces;
  HostTimings timings;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<std::uint64_t()> unix_clock = [] { return unix_now(); };
  RegistrationRunner registration;  // the real loop unless a test sets another

  mutable std::mutex state_mutex;  // last in the lock order, held briefly
  HostRecordState state;
  async::Semaphore service_lock{1};
  std::mutex notifier_mutex;
  UiNotifier notifier;
  std::mutex start_lock;
  std::atomic<bool> config_changed{false};

  // Calls the notifier with no lock of the record held; nothing when none is installed.
  void notify_ui(LinkNotice notice);
};

// One more service pass after the ones already asked for.
void kick_service(const std::shared_ptr<HostRecord>& record);
// One pass: stop, start or keep the host for the account last reported.
async::Task<void> run_service(std::shared_ptr<HostRecord> record);
// Runs on the blocking pool; true when a host started.
bool start_host_blocking(const std::string& account_id, const std::string& machine_id,
                         const std::string& link_slot, const std::shared_ptr<HostRecord>& record);
async::Task<void> stop_host(std::shared_ptr<HostRecord> record);

// A fresh link ticket for the slot from the core, checked to name that slot.
async::Task<std::expected<link_relay::LinkTicket, link_relay::TicketError>> check_link_ticket(
    std::shared_ptr<CoreApi> core, std::string link_slot);

class LinkTicketSource final : public link_relay::TicketSource {
 public:
  LinkTicketSource(std::string link_slot, std::shared_ptr<CoreApi> core)
      : link_slot_(std::move(link_slot)), core_(std::move(core)) {}
  async::Task<std::expected<link_relay::LinkTicket, link_relay::TicketError>> mint() override {
    return check_link_ticket(core_, link_slot_);
  }

 private:
  std::string link_slot_;
  std::shared_ptr<CoreApi> core_;
};

// What the host does once its registration loop gave up with `reason`: unless a newer
// host runs, the host stops and the UI hears 0, then 2 (the first "not_registered" or
// "link_slot_mismatch") or 1 (with `host_failure` recorded).
void finish_registration(const std::shared_ptr<HostRecord>& record, std::uint64_t start_number,
                         std::string_view reason);

// The grants' device ids by the phone's static key; grants whose key is not 32 bytes of
// padded standard base64 are dropped, a later grant of one key wins.
using GrantMap = std::map<crypto::Bytes32, std::string>;
GrantMap granted_device_ids(std::vector<PhoneGrant> grants);

// What a running host's grant sync holds.
struct GrantSync {
  std::string account_id;
  std::shared_ptr<HostRecord> record;
  std::shared_ptr<link::HostState> host_state;
  std::shared_ptr<link::TrustStore> trust_store;
  std::shared_ptr<std::atomic<std::size_t>> trusted_count;
  async::watch::Receiver<bool> stop;
  std::uint64_t start_number = 0;
};
// Fetches the grants now and after every period until the host stops; each period ends
// with a kick of the service.
async::Task<void> run_grant_sync(GrantSync sync);
// On the blocking pool, under the start lock: unless another host runs now or the session
// names another user, phones without a grant leave the live set and the trust list once
// past their grace, and granted ones get the grant's device id.
void apply_grants(const GrantSync& sync, const GrantMap& grants);
void recount_trusted(const link::TrustStore& store, std::atomic<std::size_t>& trusted_count);

// A phone allowed or removed in the UI: the running host's live set first, then the
// account's trust file, then the count. Run on the blocking pool under the start lock.
void trust_blocking(const std::shared_ptr<HostRecord>& record, const std::string& account_id,
                    const std::string& link_slot, const link::TrustedPhone& phone);
void untrust_blocking(const std::shared_ptr<HostRecord>& record, const std::string& account_id,
                      const std::string& link_slot, const crypto::Bytes32& key);

}  // namespace link_host

class LinkHost {
 public:
  using UiNotifier = link_host::UiNotifier;

  // The real host: its runtime starts now, its first host waits for set_account.
  static std::shared_ptr<LinkHost> start(std::shared_ptr<CoreApi> core, std::string device_name,
                                         std::filesystem::path state_dir,
                                         std::shared_ptr<link::SurfaceProvider> surfaces,
                                         link_host::HostTimings timings = {});
  // A host with no runtime, for tests of the UI side: set_account only stores the account
  // and the three reports below stand in for the host's tasks.
  LinkHost();
  // Stops a running host at once (no wait for its registration task nor a core call),
  // then the runtime.
  ~LinkHost();
  LinkHost(const LinkHost&) = delete;
  LinkHost& operator=(const LinkHost&) = delete;

  void set_ui_notifier(UiNotifier notifier);
  // The account is kept only when signed in with both texts; without one the host also
  // forgets its last failure and that it asked for a registration.
  void set_account(bool signed_in, std::optional<std::string> machine_id,
                   std::optional<std::string> link_slot);
  // None while no host runs.
  std::optional<HostIdentity> identity() const;
  struct Running {
    std::shared_ptr<link::HostState> host_state;
    std::shared_ptr<link::TrustStore> trust_store;
    std::shared_ptr<std::atomic<std::size_t>> trusted_count;
  };
  // The running host of that account and slot (the machine id is not compared).
  std::optional<Running> running_host(const std::string& account_id,
                                      const std::string& link_slot) const;
  void trust_phone(const std::string& account_id, const std::string& link_slot,
                   link::TrustedPhone phone);
  void untrust_phone(const std::string& account_id, const std::string& link_slot,
                     const crypto::Bytes32& key);

  const std::shared_ptr<link_host::HostRecord>& record() const { return record_; }

  // ---- stand-ins for the host's tasks, on a host made without a runtime
  void host_started(HostIdentity identity);
  void host_stopped();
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
  std::unique_ptr<async::Runtime> runtime_;
  std::shared_ptr<link_host::HostRecord> record_;
  mutable std::mutex ui_mutex_;
  std::uint32_t account_updates_ = 0;
  std::vector<TrustChange> trust_changes_;
};

}  // namespace korvik
