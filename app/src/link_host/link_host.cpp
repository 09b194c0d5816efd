/*
 * Keeps at most one link host running for the reported account and carries trusted-phone changes
 * into it. LinkHost stores an account and kicks a pass; run_service compares the account and the
 * core's session with the running host, then keeps it, stops it, or has start_host_blocking build
 * a new one. That start spawns the relay registration and the grant sync, and a failed
 * registration comes back through finish_registration. The tasks share one HostRecord, whose
 * state_mutex guards the status, while start_lock puts starts and trust file changes in sequence.
 * A start number ties each late report to the host it belongs to.
 */
#include "app/src/link_host/link_host.h"

#include <future>
#include <thread>
#include <utility>

#include "link/host_session.h"
#include "link/noise.h"
#include "link/relay/registration.h"
#include "link/ticket_claims.h"
#include "model/core_api/typed_client.h"
#include "model/logger.h"
#include "platform/async/time.h"

namespace korvik {

namespace link_host {

namespace {

constexpr std::string_view kLog = "link-host";
constexpr std::string_view kHostVersion = "1.7.3";
// How long a drop waits for the runtime to end before it abandons what still runs.
constexpr std::chrono::milliseconds kShutdownWait{300};

// Boxes each joined circuit into a host session on the host's runtime.
class SessionSpawner final : public link_relay::CircuitHandler {
 public:
  explicit SessionSpawner(std::shared_ptr<link::HostState> host) : host_(std::move(host)) {}
  void on_circuit(std::unique_ptr<link::CircuitIo> circuit) override {
    // The task's handle is not kept: stopping a host ends its sessions through close_all_sessions
    // on the shared state, not by joining them here.
    async::spawn(link::run_host_session(host_, std::move(circuit)));
  }

 private:
  std::shared_ptr<link::HostState> host_;
};

// The loop is a local of this coroutine, so it lives in the coroutine's frame for as long as run()
// is suspended.
async::Task<std::expected<void, link_relay::RelayError>> real_registration(RegistrationArgs args) {
  link_relay::RegistrationLoop loop(std::move(args.link_slot), std::move(args.tickets),
                                    std::move(args.circuits), std::move(args.stop));
  auto ended = co_await loop.run();
  co_return ended;
}

// Takes its arguments by value so that they live in the coroutine's frame, independent of the
// closure that started it. The start number is fixed at spawn time and names the host this task
// may stop.
async::Task<void> run_relay_registration(RegistrationArgs args, std::shared_ptr<HostRecord> record,
                                         std::uint64_t start_number) {
  RegistrationRunner runner = record->registration ? record->registration : real_registration;
  auto ended = co_await runner(std::move(args));
  // A loop that ended without an error leaves the status alone; only a failure goes on to
  // finish_registration.
  if (ended) co_return;
  // The host tells the ends apart by the relay's or the ticket mint's code.
  const std::string code = ended.error().reason();
  log::warn(kLog, "registration ended ({})", code);
  finish_registration(record, start_number, code);
}

// The first six characters of the slot, counted as UTF-8 characters.
std::string_view slot_head(std::string_view slot) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < slot.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and do not begin a character. In "é" (C3
    // A9), C3 is counted and A9 is skipped, so a cut never falls inside a character.
    if ((static_cast<unsigned char>(slot[i]) & 0xC0) == 0x80) continue;
    // The cut comes at the start of the seventh character: for "abcdefgh" the count is 6 when i is
    // 6, which gives "abcdef". A slot of six characters or fewer reaches the end and is returned
    // whole. The result is a view into the caller's text.
    if (chars++ == 6) return slot.substr(0, i);
  }
  return slot;
}

}  // namespace

void HostRecord::notify_ui(LinkNotice notice) {
  UiNotifier copy;
  {
    std::lock_guard lock(notifier_mutex);
    // The copy lets the notifier run after the mutex is released, so it may itself call
    // set_ui_notifier without a deadlock. A notifier replaced meanwhile can still get this one
    // notice.
    copy = notifier;
  }
  if (copy) copy(notice);
}

void kick_service(const std::shared_ptr<HostRecord>& record) {
  // The flag is set before the runtime is looked at and before the pass is spawned, so the new
  // pass, or one already waiting for its turn, sees the request.
  record->config_changed.exchange(true);
  async::Runtime* runtime = record->runtime.load();
  if (!runtime) return;
  auto pass = [record] { return run_service(record); };
  runtime->spawn(std::move(pass));
}

async::Task<void> run_service(std::shared_ptr<HostRecord> record) {
  // The permit is held to the end of the pass, across every suspension, so two passes never stop
  // and start hosts at the same time.
  async::Semaphore::Permit turn = co_await record->service_lock.acquire();
  // Clearing the flag merges requests. If three kicks come while a pass is waiting, the first pass
  // to get the permit serves all three and the other two return here. A kick that comes after this
  // line sets the flag again, and its own pass then does the work.
  if (!record->config_changed.exchange(false)) co_return;
  std::optional<HostAccount> account;
  {
    std::lock_guard lock(record->state_mutex);
    account = record->state.account;
  }
  if (!account) {
    {
      std::lock_guard lock(record->state_mutex);
      // With no account there is nothing to hold back, so a later sign-in starts without the old
      // failure and may ask for a registration again.
      record->state.host_failure.reset();
      record->state.relink_requested = false;
    }
    co_await stop_host(record);
    co_return;
  }
  std::optional<core_api::Result<SessionInfo>> session;
  try {
    // Named first: g++ 12 destroys a closure made inside a co_await expression twice.
    auto job = [core = record->core] { return core_api::auth_session(*core); };
    session = co_await async::spawn_blocking(std::move(job));
  } catch (...) {
    co_return;  // the job failed: nothing changes
  }
  if (!*session) {
    // Only a definite sign-out stops the host. Any other error, such as an unreachable server,
    // leaves a running host as it is.
    if (session->error().code == "not_logged_in") {
      co_await stop_host(record);
    } else {
      log::warn(kLog, "session unavailable ({})", session->error().code);
    }
    co_return;
  }
  const std::string account_id = (*session)->user_id;
  {
    std::lock_guard lock(record->state_mutex);
    const auto& s = record->state.status;
    // The account id comes from the core's session, the other two from the UI's report. All three
    // must match for the host to be kept; a new slot on the same machine, for example, leads to a
    // stop and a fresh start.
    if (s && s->account_id == account_id && s->machine_id == account->machine_id &&
        s->link_slot == account->link_slot)
      co_return;
  }
  // The old host goes before the hold-back check, so a host of a previous account does not stay up
  // while the new one is being held back.
  co_await stop_host(record);
  {
    std::lock_guard lock(record->state_mutex);
    const auto& f = record->state.host_failure;
    // Only the same machine and slot are held back. With the default of 60 s, a pass 59 s after
    // the failure returns here and one at 60 s goes on; a different slot starts at once.
    if (f && f->machine_id == account->machine_id && f->link_slot == account->link_slot &&
        record->now() - f->at < record->timings.hold_back)
      co_return;
  }
  bool started = false;
  try {
    auto job = [&] {
      return start_host_blocking(account_id, account->machine_id, account->link_slot, record);
    };
    started = co_await async::spawn_blocking(std::move(job));
  } catch (...) {
    // An exception in the job counts as not started, and no failure is recorded here, so the next
    // pass is not held back by it.
    started = false;
  }
  if (started) record->notify_ui(LinkNotice::StatusChanged);
}

bool start_host_blocking(const std::string& account_id, const std::string& machine_id,
                         const std::string& link_slot, const std::shared_ptr<HostRecord>& record) {
  // Held from reading the trust file until the status is set. A trust change running on the pool
  // therefore either reaches the file before it is read or finds the new host live; in between it
  // could be missed by both.
  std::lock_guard start(record->start_lock);
  auto store = std::make_shared<link::TrustStore>(record->state_dir, account_id);
  auto key = store->load_or_create_host_key();
  if (!key) {
    log::warn(kLog, "host key unavailable ({})", key.error().text());
    std::lock_guard lock(record->state_mutex);
    // Recording the failure makes passes within the hold-back return early instead of trying the
    // key again each time.
    record->state.host_failure = HostFailure{machine_id, link_slot, record->now()};
    return false;
  }
  std::vector<link::TrustedPhone> phones;
  if (auto listed = store->load()) {
    phones = std::move(*listed);
  } else {
    // An unreadable list does not prevent the start: the host runs with an empty trusted set and a
    // count of 0.
    log::warn(kLog, "trust list unreadable ({}); starting with none", listed.error().text());
  }
  std::vector<crypto::Bytes32> keys;
  keys.reserve(phones.size());
  for (const auto& p : phones) keys.push_back(p.key);
  RunningHost host;
  host.public_key = link::noise::public_key(*key);
  host.trusted_count = std::make_shared<std::atomic<std::size_t>>(phones.size());
  host.host_state = link::HostState::create(std::string(kHostVersion), record->device_name,
                                            record->surfaces, *key, keys);
  host.trust_store = store;
  // One stop channel serves both tasks: the registration gets this receiver and the grant sync
  // subscribes to the same sender, so a single send(true) reaches both.
  auto [stop_tx, stop_rx] = async::watch::channel(false);
  host.stop = std::move(stop_tx);
  host.account_id = account_id;
  host.machine_id = machine_id;
  host.link_slot = link_slot;

  // Taken before the tasks are spawned and kept until the status is set. A registration that fails
  // at once must wait for this lock in finish_registration; otherwise it would find no status with
  // its number, and its report would be dropped while a dead host stayed listed.
  std::lock_guard lock(record->state_mutex);
  async::Runtime* runtime = record->runtime.load();
  // The handle is being destroyed. Nothing has been spawned or published yet, so the local host is
  // simply dropped.
  if (!runtime) return false;
  // Numbers only grow within a record, so a report from host 3 cannot be taken for one about host
  // 4, even when account and slot are the same.
  host.start_number = ++record->state.start_number;
  RegistrationArgs args{link_slot, std::make_shared<LinkTicketSource>(link_slot, record->core),
                        std::make_shared<SessionSpawner>(host.host_state), std::move(stop_rx)};
  host.registration =
      runtime->spawn([args = std::move(args), record, n = host.start_number]() mutable {
        return run_relay_registration(std::move(args), record, n);
      });
  GrantSync sync{account_id,         record,
                 host.host_state,    host.trust_store,
                 host.trusted_count, host.stop.subscribe(),
                 host.start_number};
  runtime->spawn([sync = std::move(sync)]() mutable { return run_grant_sync(std::move(sync)); });
  log::info(kLog, "host started: slot {}, {} trusted phone(s)", slot_head(link_slot),
            phones.size());
  host.keep_awake = os::KeepAwake::start();
  record->state.status = std::move(host);
  return true;
}

async::Task<void> stop_host(std::shared_ptr<HostRecord> record) {
  std::optional<RunningHost> host;
  {
    std::lock_guard lock(record->state_mutex);
    // Taking the host out under the lock makes this call its sole owner: a registration that fails
    // from now on finds no status and returns. The explicit reset is needed because a moved-from
    // optional still counts as holding a value.
    host = std::move(record->state.status);
    record->state.status.reset();
  }
  if (!host) co_return;
  if (host->stop) host->stop.send(true);
  if (host->host_state) host->host_state->close_all_sessions();
  if (host->registration) {
    // The task gets stop_bound, 5 s by default, to end by itself after the stop signal, and is
    // aborted if it is still running then.
    auto ended = co_await async::timeout(record->timings.stop_bound, host->registration.join());
    if (!ended) host->registration.abort();
  }
  // Released before the notice, so a UI that reacts to it finds the old host's resources already
  // let go.
  host.reset();
  log::info(kLog, "host stopped");
  record->notify_ui(LinkNotice::StatusChanged);
}

async::Task<std::expected<link_relay::LinkTicket, link_relay::TicketError>> check_link_ticket(
    std::shared_ptr<CoreApi> core, std::string link_slot) {
  std::optional<core_api::Result<LinkTicket>> minted;
  try {
    auto job = [core] { return core_api::tickets_mint_link(*core); };
    minted = co_await async::spawn_blocking(std::move(job));
  } catch (...) {
    // A mint job that threw is reported with the flag true, as the errors outside the two final
    // codes below are.
    co_return std::unexpected(link_relay::TicketError{true, "mint_task"});
  }
  if (!*minted) {
    const std::string& code = minted->error().code;
    // These two codes are about the account or machine itself, so the flag becomes false; any
    // other code of the core gives true.
    const bool final = code == "not_registered" || code == "not_logged_in";
    co_return std::unexpected(link_relay::TicketError{!final, code});
  }
  auto claims = link::TicketClaims::decode((*minted)->ticket);
  // A ticket that cannot be decoded is treated like one for another slot. finish_registration
  // answers this code with a request to register the machine again.
  if (!claims || claims->slot != link_slot)
    co_return std::unexpected(link_relay::TicketError{false, "link_slot_mismatch"});
  co_return link_relay::LinkTicket{std::move((*minted)->ticket), std::move((*minted)->relay_url),
                                   (*minted)->expires_at_unix};
}

void finish_registration(const std::shared_ptr<HostRecord>& record, std::uint64_t start_number,
                         std::string_view reason) {
  std::optional<RunningHost> host;
  LinkNotice notice = LinkNotice::RefreshMachines;
  {
    std::lock_guard lock(record->state_mutex);
    auto& state = record->state;
    // A late report must not stop a newer host: if host 3 was replaced by host 4, a report
    // numbered 3 ends here without a notice.
    if (!state.status || state.status->start_number != start_number) return;
    host = std::move(state.status);
    state.status.reset();
    // The first such failure asks for a registration and records no hold-back, so the host can
    // start again as soon as the UI reports the new account. If it fails in the same way again,
    // relink_requested is still set, and the other branch applies the hold-back, which breaks an
    // endless loop of registrations.
    if ((reason == "not_registered" || reason == "link_slot_mismatch") && !state.relink_requested) {
      state.relink_requested = true;
      notice = LinkNotice::RegisterMachine;
    } else {
      state.host_failure = HostFailure{host->machine_id, host->link_slot, record->now()};
    }
  }
  // The signal and the closing of sessions come after the lock is released, as state_mutex may be
  // held only briefly. The signal also ends the grant sync of this host.
  if (host->stop) host->stop.send(true);
  if (host->host_state) host->host_state->close_all_sessions();
  // This runs inside the registration task, whose handle goes with the status.
  host.reset();
  record->notify_ui(LinkNotice::StatusChanged);
  record->notify_ui(notice);
}

namespace {

// Turns the error into fixed words for the log. The two invalid kinds return at once; an Os error
// leaves the switch and is sorted by its code, with "system error" for the rest.
std::string_view kind_in_words(const link::TrustError& e) {
  switch (e.kind) {
    case link::TrustErrorKind::InvalidInput:
      return "invalid input";
    case link::TrustErrorKind::InvalidData:
      return "invalid data";
    case link::TrustErrorKind::Os:
      break;
  }
  if (e.code == std::errc::no_such_file_or_directory) return "missing folder";
  if (e.code == std::errc::permission_denied) return "access denied";
  return "system error";
}

// Shared copies of the running host's parts, so a caller can go on using them after state_mutex is
// released, even if the host is stopped meanwhile.
struct Live {
  std::shared_ptr<link::HostState> host_state;
  std::shared_ptr<link::TrustStore> trust_store;
  std::shared_ptr<std::atomic<std::size_t>> trusted_count;
};

std::optional<Live> live_host(HostRecord& record, const std::string& account_id,
                              const std::string& link_slot) {
  std::lock_guard lock(record.state_mutex);
  const auto& s = record.state.status;
  // A host without a host_state counts as none, so callers can use that pointer without checking
  // it.
  if (!s || !s->host_state || s->account_id != account_id || s->link_slot != link_slot)
    return std::nullopt;
  return Live{s->host_state, s->trust_store, s->trusted_count};
}

void recount(const Live& live) {
  if (!live.trust_store || !live.trusted_count) return;
  // The count is read back from the file instead of being stepped by one, so allowing a phone
  // already listed does not raise it. If the list cannot be read, the old count stays.
  if (auto listed = live.trust_store->load()) live.trusted_count->store(listed->size());
}

}  // namespace

void trust_blocking(const std::shared_ptr<HostRecord>& record, const std::string& account_id,
                    const std::string& link_slot, const link::TrustedPhone& phone) {
  std::lock_guard start(record->start_lock);
  auto live = live_host(*record, account_id, link_slot);
  // The live set comes before the file, so the phone can connect without waiting for the write.
  // When the write fails, the phone stays trusted in the running host.
  if (live) live->host_state->trust_key(phone.key);
  link::TrustStore store(record->state_dir, account_id);
  if (auto saved = store.upsert_phone(phone); !saved)
    log::warn(kLog, "trust list not written ({})", kind_in_words(saved.error()));
  if (live) recount(*live);
}

void untrust_blocking(const std::shared_ptr<HostRecord>& record, const std::string& account_id,
                      const std::string& link_slot, const crypto::Bytes32& key) {
  std::lock_guard start(record->start_lock);
  link::TrustStore store(record->state_dir, account_id);
  if (auto saved = store.remove_phone(key); !saved)
    log::warn(kLog, "trust list not written ({})", kind_in_words(saved.error()));
  // Looked up after the write, yet no host can start in between because start_lock is held. Taking
  // the key out again after untrust_phone did so also covers a host that started between that call
  // and this job.
  if (auto live = live_host(*record, account_id, link_slot)) {
    live->host_state->untrust_key(key);
    recount(*live);
  }
}

}  // namespace link_host

std::shared_ptr<LinkHost> LinkHost::start(std::shared_ptr<CoreApi> core, std::string device_name,
                                          std::filesystem::path state_dir,
                                          std::shared_ptr<link::SurfaceProvider> surfaces,
                                          link_host::HostTimings timings) {
  auto host = std::make_shared<LinkHost>();
  // The blocking pool's threads carry the runtime's name too.
  host->runtime_ =
      std::make_unique<async::Runtime>("link-host", 2, async::BlockingOptions{"link-host"});
  auto& r = *host->record_;
  r.device_name = std::move(device_name);
  r.state_dir = std::move(state_dir);
  r.core = std::move(core);
  r.surfaces = std::move(surfaces);
  r.timings = timings;
  // Set last: a kick does nothing while this pointer is null, so no task sees a half-filled
  // record.
  r.runtime.store(host->runtime_.get());
  return host;
}

LinkHost::LinkHost() : record_(std::make_shared<link_host::HostRecord>()) {}

LinkHost::~LinkHost() {
  std::optional<link_host::RunningHost> host;
  {
    std::lock_guard lock(record_->state_mutex);
    host = std::move(record_->state.status);
    record_->state.status.reset();
  }
  // From here kicks and trust changes find no runtime and spawn nothing; the record itself can
  // outlive this handle in tasks that still share it.
  record_->runtime.store(nullptr);
  if (host) {
    if (host->stop) host->stop.send(true);
    if (host->host_state) host->host_state->close_all_sessions();
    host.reset();  // ends and joins "link-wake"
  }
  if (!runtime_) return;
  // The workers end here: a relay connection being set up is cancelled, and no worker is
  // still inside the TLS library or the host's state when the process exits.
  runtime_->stop_workers(std::chrono::milliseconds(100));
  // The blocking pool may hold a core call for as long as the server takes. It is joined
  // on a thread of its own; quitting waits for it only briefly and otherwise abandons the
  // calls in flight.
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> done = ended->get_future();
  // The thread owns the runtime and shares the promise, because it may still be running after this
  // destructor has returned. Waiting on the future limits the delay to kShutdownWait, 300 ms.
  std::thread([runtime = std::move(runtime_), ended]() mutable {
    runtime->shutdown();
    runtime.reset();
    ended->set_value();
  }).detach();
  done.wait_for(link_host::kShutdownWait);
}

void LinkHost::set_ui_notifier(UiNotifier notifier) {
  std::lock_guard lock(record_->notifier_mutex);
  record_->notifier = std::move(notifier);
}

void LinkHost::set_account(bool signed_in, std::optional<std::string> machine_id,
                           std::optional<std::string> link_slot) {
  std::optional<HostAccount> account;
  if (signed_in && machine_id && link_slot)
    account = HostAccount{std::move(*machine_id), std::move(*link_slot)};
  {
    std::lock_guard lock(record_->state_mutex);
    // Cleared together with the account under one lock, so a pass never sees the new account
    // absent but the old failure still there. An account with only one of the two texts counts as
    // none.
    if (!account) {
      record_->state.host_failure.reset();
      record_->state.relink_requested = false;
    }
    record_->state.account = std::move(account);
  }
  {
    std::lock_guard lock(ui_mutex_);
    ++account_updates_;
  }
  // Comes after the account is stored, since the pass reads it from the record and not from an
  // argument.
  link_host::kick_service(record_);
}

std::optional<HostIdentity> LinkHost::identity() const {
  std::lock_guard lock(record_->state_mutex);
  const auto& s = record_->state.status;
  if (!s) return std::nullopt;
  return HostIdentity{s->account_id, s->machine_id, s->link_slot, record_->device_name,
                      s->public_key};
}

std::optional<LinkHost::Running> LinkHost::running_host(const std::string& account_id,
                                                        const std::string& link_slot) const {
  std::lock_guard lock(record_->state_mutex);
  const auto& s = record_->state.status;
  if (!s || s->account_id != account_id || s->link_slot != link_slot) return std::nullopt;
  return Running{s->host_state, s->trust_store, s->trusted_count};
}

void LinkHost::trust_phone(const std::string& account_id, const std::string& link_slot,
                           link::TrustedPhone phone) {
  {
    // Recorded first, so the change is listed even when there is no runtime and the job below is
    // not spawned.
    std::lock_guard lock(ui_mutex_);
    trust_changes_.push_back({account_id, link_slot, phone, true});
  }
  async::Runtime* runtime = record_->runtime.load();
  if (!runtime) return;
  auto job = [record = record_, account_id, link_slot, phone = std::move(phone)] {
    link_host::trust_blocking(record, account_id, link_slot, phone);
  };
  runtime->spawn([job = std::move(job)]() mutable -> async::Task<void> {
    co_await async::spawn_blocking(std::move(job));
  });
}

void LinkHost::untrust_phone(const std::string& account_id, const std::string& link_slot,
                             const crypto::Bytes32& key) {
  {
    link::TrustedPhone phone;
    phone.key = key;
    std::lock_guard lock(ui_mutex_);
    trust_changes_.push_back({account_id, link_slot, std::move(phone), false});
  }
  // The phone's sessions close now, before the file is written.
  if (auto running = running_host(account_id, link_slot); running && running->host_state)
    running->host_state->untrust_key(key);
  async::Runtime* runtime = record_->runtime.load();
  if (!runtime) return;
  auto job = [record = record_, account_id, link_slot, key] {
    link_host::untrust_blocking(record, account_id, link_slot, key);
  };
  runtime->spawn([job = std::move(job)]() mutable -> async::Task<void> {
    co_await async::spawn_blocking(std::move(job));
  });
}

void LinkHost::host_started(HostIdentity identity) {
  {
    std::lock_guard lock(record_->state_mutex);
    link_host::RunningHost host;
    host.account_id = std::move(identity.account_id);
    host.machine_id = std::move(identity.machine_id);
    host.link_slot = std::move(identity.link_slot);
    host.public_key = identity.host_public_key;
    // Takes a number from the same counter as a real start, so registration_failed can later name
    // this host.
    host.start_number = ++record_->state.start_number;
    record_->device_name = std::move(identity.device_name);
    record_->state.status = std::move(host);
  }
  record_->notify_ui(LinkNotice::StatusChanged);
}

void LinkHost::host_stopped() {
  {
    std::lock_guard lock(record_->state_mutex);
    record_->state.status.reset();
  }
  record_->notify_ui(LinkNotice::StatusChanged);
}

void LinkHost::registration_failed(std::string_view code) {
  std::uint64_t number = 0;
  {
    // The stand-in reports for the host of the last account, running or not.
    std::lock_guard lock(record_->state_mutex);
    auto& state = record_->state;
    if (!state.status) {
      // finish_registration ignores reports with no matching status, so one is made up for it.
      // With the counter at 4, the status gets number 5 and the report below carries 5.
      state.status.emplace();
      state.status->start_number = ++state.start_number;
      if (state.account) {
        // Copied so that a recorded failure names this machine and slot, which is what the
        // hold-back compares.
        state.status->machine_id = state.account->machine_id;
        state.status->link_slot = state.account->link_slot;
      }
    }
    number = state.status->start_number;
  }
  link_host::finish_registration(record_, number, code);
}

std::optional<HostAccount> LinkHost::account() const {
  std::lock_guard lock(record_->state_mutex);
  return record_->state.account;
}

std::uint32_t LinkHost::account_updates() const {
  std::lock_guard lock(ui_mutex_);
  return account_updates_;
}

bool LinkHost::relink_requested() const {
  std::lock_guard lock(record_->state_mutex);
  return record_->state.relink_requested;
}

std::vector<LinkHost::TrustChange> LinkHost::trust_changes() const {
  // Returns a copy made under the lock, so the caller can walk the list while further changes are
  // added.
  std::lock_guard lock(ui_mutex_);
  return trust_changes_;
}

}  // namespace korvik
