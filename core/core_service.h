// The in-process account core behind CoreApi: 32 methods by exact name, each behind its
// guard (configuration, state folder, session), routed through a table of handlers, and
// a session forgotten when a session-bound call comes back with its token rejected.
//
// The server client's handlers (machines, version, notifications, password and e-mail
// and Google sign-in, sign-out, identities, relay tickets, phones, shares, pairings) talk to the
// account server through one shared HTTPS client, made on first use. A method whose
// handler is not built yet answers "unavailable". Tests install stubs with set_handler.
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
#include "core/google_flow.h"
#include "core/machines.h"
#include "core/pairing_fingerprints.h"
#include "core/server.h"
#include "core/session_file.h"
#include "core/state_files.h"
#include "model/core_api/core_api.h"
#include "platform/net/http_client.h"

namespace korvik {

class CoreService;

// What a handler gets for one call.
struct CoreCall {
  std::string_view method;
  codec::Json params;
  const CoreConfig& config;
  StateDirHandle dir;                            // none for "auth.google.available" and
                                                 // ".cancel"; may be none for "version.check"
  std::optional<std::string> token;              // the session's: session-bound methods and
                                                 // "version.check" when there is one
  std::optional<std::string> shown_fingerprint;  // "pair.approve": cached by "pair.pending"
  CoreService& core;
};
using CoreHandler = std::function<CoreResult(CoreCall&)>;

class CoreService final : public CoreApi {
 public:
  // The method table, in lookup order.
  static std::span<const std::string_view> methods();
  static bool is_session_bound(std::string_view method);

  explicit CoreService(ServerLimits limits = {});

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
  GoogleFlowTable& google_flows() { return google_flows_; }
  // The one HTTPS client, made by the first request (concurrent first requests wait for
  // that one and share it).
  net::HttpClient& http_client();
  const ServerLimits& limits() const { return limits_; }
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
  // The token the dispatcher loaded for this call.
  static std::expected<std::string_view, CoreErr> require_session(const CoreCall& call) {
    if (!call.token)
      return std::unexpected(CoreErr("not_logged_in", "auth.login has not been called"));
    return std::string_view(*call.token);
  }
  // One request of a session-bound call with the call's token.
  static std::expected<ServerResponse, CoreErr> send(
      CoreCall& call, HttpMethod method, std::string_view path,
      std::optional<std::string_view> body = std::nullopt) {
    auto token = require_session(call);
    if (!token) return std::unexpected(token.error());
    return server::request(call.core.http_client(), call.config, *token, method, path, body);
  }
  static std::expected<std::optional<MachineFile>, CoreErr> load_machine(const StateDir& dir) {
    return machines::load(dir);
  }
  static std::expected<MachineFile, CoreErr> require_machine(const StateDir& dir) {
    return machines::require(dir);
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
  GoogleFlowTable google_flows_;
  ServerLimits limits_;
  std::once_flag http_once_;
  std::unique_ptr<net::HttpClient> http_client_;
  std::map<std::string, CoreHandler, std::less<>> handlers_;
};

namespace auth {
// The handler of "auth.google.available": {"available": both client texts non-empty}.
CoreResult google_available(const CoreConfig& config);
}  // namespace auth

}  // namespace korvik
