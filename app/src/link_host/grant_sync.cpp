// The grant sync of a running host: right after the start and then every period, the
// server's grants are fetched and every trusted phone without one (past its grace after
// pairing) is untrusted; each period also kicks the service.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "app/src/link_host/link_host.h"
#include "model/core_api/typed_client.h"
#include "model/logger.h"
#include "platform/async/select.h"
#include "platform/async/time.h"
#include "platform/codec/base64.h"

namespace korvik::link_host {

namespace {
constexpr std::string_view kLog = "link-host";
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
}  // namespace

GrantMap granted_device_ids(std::vector<PhoneGrant> grants) {
  GrantMap map;
  for (PhoneGrant& g : grants) {
    auto key = codec::base64_decode(g.client_key_b64);
    if (!key || key->size() != 32) continue;
    crypto::Bytes32 k;
    std::copy(key->begin(), key->end(), k.begin());
    map.insert_or_assign(k, std::move(g.device_id));
  }
  return map;
}

void recount_trusted(const link::TrustStore& store, std::atomic<std::size_t>& trusted_count) {
  if (auto listed = store.load()) trusted_count.store(listed->size());
}

void apply_grants(const GrantSync& sync, const GrantMap& grants) {
  HostRecord& record = *sync.record;
  std::lock_guard start(record.start_lock);
  {
    std::lock_guard lock(record.state_mutex);
    const auto& s = record.state.status;
    if (!s || s->start_number != sync.start_number) return;
  }
  auto session = core_api::auth_session(*record.core);
  if (!session || session->user_id != sync.account_id) {
    log::info(kLog, "grants not applied: the session changed");
    return;
  }
  auto phones = sync.trust_store->load();
  if (!phones) return;
  const std::uint64_t now = record.unix_clock();
  const auto grace = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(record.timings.grant_grace).count());
  std::size_t untrusted = 0;
  for (const link::TrustedPhone& phone : *phones) {
    if (auto found = grants.find(phone.key); found != grants.end()) {
      if (found->second == phone.device_id) continue;
      link::TrustedPhone updated = phone;
      updated.device_id = found->second;
      (void)sync.trust_store->upsert_phone(updated);
      continue;
    }
    const std::uint64_t due = phone.paired_at > kNever - grace ? kNever : phone.paired_at + grace;
    if (now < due) continue;  // paired moments ago: its grant may not be listed yet
    sync.host_state->untrust_key(phone.key);
    (void)sync.trust_store->remove_phone(phone.key);
    ++untrusted;
  }
  if (untrusted != 0) log::info(kLog, "{} phone(s) no longer granted; untrusted", untrusted);
  recount_trusted(*sync.trust_store, *sync.trusted_count);
}

async::Task<void> run_grant_sync(GrantSync sync) {
  for (;;) {
    std::optional<core_api::Result<std::vector<PhoneGrant>>> fetched;
    try {
      auto job = [core = sync.record->core] { return core_api::phones_grants(*core); };
      fetched = co_await async::spawn_blocking(std::move(job));
    } catch (...) {
      // The job failed: the next try is a period away. (A task being stopped throws
      // again at its next wait.)
    }
    if (fetched && !*fetched) log::info(kLog, "grants not read ({})", fetched->error().code);
    if (fetched && *fetched) {
      // Owns its copies: a stopped task does not wait for the job it started.
      auto apply = [sync, grants = granted_device_ids(std::move(**fetched))] {
        apply_grants(sync, grants);
      };
      try {
        co_await async::spawn_blocking(std::move(apply));
      } catch (...) {}
    }
    auto waited = co_await async::select_random(sync.stop.changed(),
                                                async::sleep(sync.record->timings.grant_period));
    if (waited.index() == 0) co_return;
    if (sync.stop.borrow()) co_return;
    kick_service(sync.record);
  }
}

}  // namespace korvik::link_host
