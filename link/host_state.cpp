/*
 * Holds what the sessions of one running link host share: an identity fixed at creation, plus the
 * trusted keys and admitted sessions, which change under one lock. admit lists a session,
 * release_session takes it off, and in between untrust_key or close_all_sessions can signal its
 * closer.
 */
#include "link/host_state.h"

#include <algorithm>
#include <atomic>

#include "platform/crypto/secure_bytes.h"

namespace korvik::link {

std::shared_ptr<HostState> HostState::create(std::string host_version, std::string machine_name,
                                             std::shared_ptr<SurfaceProvider> provider,
                                             const crypto::Bytes32& static_key,
                                             const std::vector<crypto::Bytes32>& trusted) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<HostState> s(new HostState());
  s->host_version_ = std::move(host_version);
  s->machine_name_ = std::move(machine_name);
  s->provider_ = std::move(provider);
  s->static_key_ = static_key;
  s->trusted_.insert(trusted.begin(), trusted.end());
  return s;
}

HostState::~HostState() { crypto::wipe_key32(static_key_); }

std::uint64_t HostState::next_session_id() {
  static std::atomic<std::uint64_t> counter{0};
  // fetch_add gives the value before the addition, so the first id is 0 + 1 = 1.
  return counter.fetch_add(1) + 1;
}

void HostState::trust_key(const crypto::Bytes32& key) {
  std::lock_guard g(lock_);
  trusted_.insert(key);
}

void HostState::untrust_key(const crypto::Bytes32& key) {
  std::lock_guard g(lock_);
  trusted_.erase(key);
  for (const auto& s : sessions_)
    if (s.phone_key == key) s.closer->notify_one();
}

void HostState::close_all_sessions() {
  std::lock_guard g(lock_);
  for (const auto& s : sessions_) s.closer->notify_one();
}

bool HostState::admit(const crypto::Bytes32& phone_key, std::shared_ptr<async::Notify> closer,
                      std::uint64_t session_id) {
  // The trust check and the listing share one lock hold: an untrust_key either runs first and the
  // phone is refused, or runs later and finds the session to signal.
  std::lock_guard g(lock_);
  if (!trusted_.contains(phone_key)) return false;
  sessions_.push_back(LiveSession{std::move(closer), session_id, phone_key});
  return true;
}

void HostState::release_session(std::uint64_t session_id) {
  std::lock_guard g(lock_);
  std::erase_if(sessions_, [&](const LiveSession& s) { return s.id == session_id; });
}

std::vector<LiveSession> HostState::sessions() const {
  std::lock_guard g(lock_);
  return sessions_;
}

bool HostState::is_trusted(const crypto::Bytes32& key) const {
  std::lock_guard g(lock_);
  return trusted_.contains(key);
}

}  // namespace korvik::link
