// The live state of one running link host, shared by all its sessions: who the host is,
// its static key, the phones trusted right now and the sessions admitted. An untrust or a
// host stop reaches running sessions through their close notifiers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "link/surface_provider.h"
#include "platform/async/sync.h"
#include "platform/crypto/bytes.h"

namespace korvik::link {

struct LiveSession {
  std::shared_ptr<async::Notify> closer;  // keeps one permit for the session's next round
  std::uint64_t id = 0;
  crypto::Bytes32 phone_key{};
};

class HostState {
 public:
  static std::shared_ptr<HostState> create(std::string host_version, std::string machine_name,
                                           std::shared_ptr<SurfaceProvider> provider,
                                           const crypto::Bytes32& static_key,
                                           const std::vector<crypto::Bytes32>& trusted);
  ~HostState();
  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  const std::string& host_version() const { return host_version_; }
  const std::string& machine_name() const { return machine_name_; }
  const std::shared_ptr<SurfaceProvider>& provider() const { return provider_; }
  const crypto::Bytes32& static_key() const { return static_key_; }

  void trust_key(const crypto::Bytes32& key);
  // Closes every session of that phone, trusted or not.
  void untrust_key(const crypto::Bytes32& key);
  void close_all_sessions();
  bool admit(const crypto::Bytes32& phone_key, std::shared_ptr<async::Notify> closer,
             std::uint64_t session_id);
  void release_session(std::uint64_t session_id);

  // Copies for diagnostics and tests.
  std::vector<LiveSession> sessions() const;
  bool is_trusted(const crypto::Bytes32& key) const;

  // Session ids are unique within the process, from 1.
  static std::uint64_t next_session_id();

 private:
  HostState() = default;

  std::string host_version_;
  std::string machine_name_;
  std::shared_ptr<SurfaceProvider> provider_;
  crypto::Bytes32 static_key_{};
  mutable std::mutex lock_;
  std::vector<LiveSession> sessions_;
  std::set<crypto::Bytes32> trusted_;
};

}  // namespace korvik::link
