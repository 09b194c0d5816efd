// The in-process account core behind CoreApi: 32 methods by exact name, each behind its
// guard (configuration, state folder, session), routed through a table of handlers, and
// a session forgotten when a session-bound call comes back with its token rejected.
//
// Handlers of the server client, the sign-in flows and the pairing come with their own
// subsystems; until then their table entry answers "unavailable". Tests install stubs
// with set_handler.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/core_config.h"
#include "core/device_identity.h"
#include "core/pairing_fingerprints.h"
#include "core/session_file.h"
#include "core/state_files.h"
#include "model/core_api/core_api.h"

namespace korvik {

class CoreService;

// What a handler gets for one call.
struct CoreCall {
  std::string_view method;
  codec::Json params;
  const CoreConfig& config;
  StateDirHandle dir;                            // none for "auth.google.available"; may be
                                                 // none for "version.check"
  std::optional<std::string> token;              // "version.check": the session's, if any
  std::optional<std::string> shown_fingerprint;  // "pair.approve": cached by "pair.pending"
  CoreService& core;
};
using CoreHandler = std::function<CoreResult(CoreCall&)>;

class CoreService final : public CoreApi {
 public:
  // The method table, in lookup order.
  static std::span<const std::string_view> methods();
  static bool is_session_bound(std::string_view method);

  CoreService();

  CoreResult call(std::string_view method, codec::Json params) override {
    return dispatch(method, std::move(params));
  }
  CoreResult dispatch(std::string_view method, codec::Json params);

  // Replaces the handler of a method of the table (false for another name); before the
  // first call, since calls read the table without a lock.
  bool set_handler(std::string_view method, CoreHandler handler);

  std::optional<CoreConfig> config_snapshot() const;
  std::expected<StateDirHandle, CoreErr> state_dir(const CoreConfig& config);

  std::mutex& auth_lock() { return auth_lock_; }
  void clear_pending_fingerprints();
  std::optional<std::string> pending_fingerprint(std::string_view pairing_id) const;

  static std::expected<void, CoreErr> save_session(
      const StateDir& dir, const SessionFile& session,
      std::optional<std::string_view> previous_user_id) {
    return session::save(dir, session, previous_user_id);
  }
  void forget_session_if_token(const StateDir& dir, std::string_view token) {
    session::forget_if_token(dir, token, auth_lock_);
  }
  static std::expected<crypto::SecureKey, CoreErr> load_or_create_device_key(const StateDir& dir) {
    return device_identity::load_or_create_key(dir);
  }
  static std::expected<crypto::Bytes32, CoreErr> device_public_key(const StateDir& dir) {
    return device_identity::public_key(dir);
  }
  static std::string device_name(const CoreConfig& config) {
    return device_identity::device_name(config);
  }
  static std::expected<std::string, CoreErr> require_session(
      const std::optional<SessionFile>& loaded) {
    return session::require(loaded);
  }

 private:
  CoreResult handle_method(CoreCall& call);
  CoreResult config_set(const codec::Json& params);

  mutable std::mutex config_mutex_;
  std::optional<CoreConfig> config_;
  std::mutex dir_mutex_;
  std::optional<std::pair<std::filesystem::path, StateDirHandle>> dir_cache_;
  mutable std::mutex fingerprint_mutex_;
  pairing::FingerprintTable fingerprints_;
  std::mutex auth_lock_;
  std::map<std::string, CoreHandler, std::less<>> handlers_;
};

namespace auth {
// The handler of "auth.google.available": {"available": both client texts non-empty}.
CoreResult google_available(const CoreConfig& config);
}  // namespace auth

}  // namespace korvik
