/*
 * Routes each named call to its handler after checking what that call needs: a known name, a
 * configuration, a state folder and, for session-bound methods, a session token. dispatch applies
 * these guards in order and builds the CoreCall, and handle_method adds the locking and
 * fingerprint upkeep some methods need around their handler. Configuration, folder cache and
 * fingerprints are shared between calls, each behind its own mutex. The handler table has no lock,
 * so it must be complete before the first call.
 */
#include "core/core_service.h"

#include <fmt/format.h>

#include <array>

#include "core/account.h"
#include "core/auth.h"
#include "core/auth_email.h"
#include "core/auth_google.h"
#include "core/notify.h"
#include "core/pairing.h"
#include "core/phones.h"
#include "core/shares.h"
#include "core/tickets.h"
#include "core/version_check.h"
#include "model/core_api/json_values.h"

namespace korvik {

namespace {

// The list dispatch accepts names from. The size must match the entries: too small does not
// compile, and too large leaves empty names that dispatch would accept as the method "".
constexpr std::array<std::string_view, 32> kMethods = {
    "config.set",
    "auth.login",
    "auth.logout",
    "auth.session",
    "auth.google.begin",
    "auth.google.finish",
    "auth.google.cancel",
    "auth.google.available",
    "auth.email.begin",
    "auth.email.finish",
    "machines.register",
    "machines.list",
    "machines.heartbeat",
    "tickets.mint",
    "shares.create",
    "shares.list",
    "shares.revoke",
    "shares.host_ticket",
    "pair.request",
    "pair.pending",
    "pair.approve",
    "pair.deny",
    "pair.poll",
    "phones.pending",
    "phones.approve",
    "phones.deny",
    "phones.grants",
    "phones.revoke",
    "notify.phones",
    "account.identities.list",
    "account.identities.remove",
    "version.check",
};

// Wipes a kept copy of a token on every way out of the call.
struct KeptToken {
  std::optional<std::string> text;
  // Being a destructor, it also covers early returns and exceptions; with no token held it does
  // nothing.
  ~KeptToken() {
    if (text) wipe_text(*text);
  }
};

}  // namespace

std::span<const std::string_view> CoreService::methods() { return kMethods; }

// The dot belongs to each prefix, so a name must be in that group and not merely begin with the
// same letters. "auth." and "version." are left out, as those calls can run without a session.
bool CoreService::is_session_bound(std::string_view method) {
  for (std::string_view prefix :
       {"machines.", "tickets.", "pair.", "phones.", "shares.", "notify.", "account."})
    if (method.starts_with(prefix)) return true;
  return false;
}

CoreService::CoreService(ServerLimits limits) : limits_(limits) {
  // Every name first gets an "unavailable" handler, because set_handler only replaces existing
  // entries and handle_method expects to find one.
  for (std::string_view method : kMethods) {
    handlers_.emplace(std::string(method), [](CoreCall& call) -> CoreResult {
      return std::unexpected(CoreErr::with_message(
          "unavailable", fmt::format("{} is not available in this build", call.method)));
    });
  }
  handlers_.erase("config.set");  // handled by the dispatcher itself
  set_handler("auth.session", [](CoreCall& call) { return auth::session(*call.dir); });
  set_handler("auth.google.available",
              [](CoreCall& call) { return auth::google_available(call.config); });
  set_handler("auth.login", auth::login);
  set_handler("auth.logout", auth::logout);
  set_handler("auth.google.begin", auth::google_begin);
  set_handler("auth.google.finish", auth::google_finish);
  set_handler("auth.google.cancel", auth::google_cancel);
  set_handler("auth.email.begin", auth::email_begin);
  set_handler("auth.email.finish", auth::email_finish);
  set_handler("account.identities.list", account::identities_list);
  set_handler("account.identities.remove", account::identities_remove);
  set_handler("machines.register", machines::register_machine);
  set_handler("machines.list", machines::list);
  set_handler("machines.heartbeat", machines::heartbeat);
  set_handler("notify.phones", notify::phones);
  set_handler("version.check", version::check);
  set_handler("tickets.mint", tickets::mint);
  set_handler("phones.pending", phones::pending);
  set_handler("phones.approve", [](CoreCall& call) { return phones::decide(call, "approve"); });
  set_handler("phones.deny", [](CoreCall& call) { return phones::decide(call, "deny"); });
  set_handler("phones.grants", phones::grants);
  set_handler("phones.revoke", phones::revoke);
  set_handler("shares.create", shares::create);
  set_handler("shares.list", shares::list);
  set_handler("shares.revoke", shares::revoke);
  set_handler("shares.host_ticket", shares::host_ticket);
  set_handler("pair.request", pairing::request);
  set_handler("pair.poll", pairing::poll);
  set_handler("pair.pending", pairing::pending);
  set_handler("pair.approve", pairing::approve);
  set_handler("pair.deny", pairing::deny);
}

// call_once also makes late callers wait until the client is built; if building throws, the next
// call tries again.
net::HttpClient& CoreService::http_client() {
  std::call_once(http_once_, [this] { http_client_ = server::build_agent(limits_); });
  return *http_client_;
}

bool CoreService::set_handler(std::string_view method, CoreHandler handler) {
  auto it = handlers_.find(method);
  if (it == handlers_.end()) return false;
  it->second = std::move(handler);
  return true;
}

// Returns a copy made under the lock, so the caller can read it without holding the mutex.
std::optional<CoreConfig> CoreService::config_snapshot() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

std::expected<StateDirHandle, CoreErr> CoreService::state_dir(const CoreConfig& config) {
  std::filesystem::path wanted(config.state_dir);
  // Held while the folder is created, so concurrent first calls create it once.
  std::lock_guard lock(dir_mutex_);
  // One folder is remembered. A different path replaces it, and a failed open is not stored, so
  // the next call tries again.
  if (dir_cache_ && dir_cache_->first == wanted) return dir_cache_->second;
  auto opened = state_files::open_dir(wanted);
  if (!opened) return std::unexpected(opened.error());
  dir_cache_.emplace(wanted, *opened);
  return *opened;
}

void CoreService::clear_pending_fingerprints() {
  std::lock_guard lock(fingerprint_mutex_);
  fingerprints_.clear();
}

std::optional<std::string> CoreService::pending_fingerprint(std::string_view pairing_id) const {
  std::lock_guard lock(fingerprint_mutex_);
  auto it = fingerprints_.find(pairing_id);
  if (it == fingerprints_.end()) return std::nullopt;
  return it->second;
}

// Validation comes before the lock, so rejected parameters leave the previous configuration and
// the fingerprints as they were.
CoreResult CoreService::config_set(const codec::Json& params) {
  auto config = CoreConfig::from_params(params);
  if (!config) return std::unexpected(config.error());
  {
    std::lock_guard lock(config_mutex_);
    config_ = std::move(*config);
  }
  clear_pending_fingerprints();
  return codec::Json::object();
}

CoreResult CoreService::dispatch(std::string_view method, codec::Json params) {
  bool known = false;
  for (std::string_view m : kMethods) known = known || m == method;
  if (!known)
    return std::unexpected(
        CoreErr::with_message("unknown_method", fmt::format("unknown method: {}", method)));
  if (method == "config.set") return config_set(params);

  auto config = config_snapshot();
  if (!config) return std::unexpected(CoreErr("not_configured", "config.set has not been called"));
  // call keeps a reference to this local config and a view of the method name, so a handler must
  // not keep the CoreCall beyond its return.
  CoreCall call{method, std::move(params), *config, nullptr, std::nullopt, std::nullopt, *this};
  KeptToken kept;

  // A failed folder or session load is not reported here; the handler simply finds dir or token
  // empty.
  if (method == "version.check") {
    // Runs without a session whenever the folder or the session file is unusable.
    if (auto dir = state_dir(*config)) {
      call.dir = *dir;
      if (auto loaded = SessionFile::load(**dir); loaded && *loaded) call.token = (*loaded)->token;
    }
    auto result = handle_method(call);
    if (call.token) wipe_text(*call.token);
    return result;
  }
  // Neither needs the state folder: a cancel must reach a flow whatever the folder does.
  if (method == "auth.google.available" || method == "auth.google.cancel")
    return handle_method(call);

  auto dir = state_dir(*config);
  if (!dir) return std::unexpected(dir.error());
  call.dir = *dir;
  // The remaining sign-in and sign-out methods get the folder but no token.
  if (!is_session_bound(method)) return handle_method(call);

  auto loaded = SessionFile::load(**dir);
  if (!loaded) return std::unexpected(loaded.error());
  auto token = require_session(*loaded);
  if (!token) return std::unexpected(token.error());
  kept.text = std::move(*token);
  // The handler works on its own copy, which is wiped right after the call; kept.text still holds
  // the token for the check below.
  call.token = *kept.text;
  auto result = handle_method(call);
  if (call.token) wipe_text(*call.token);
  // Only these two codes mean the token was rejected. Other failures, such as a network error,
  // leave the user signed in.
  if (!result && (result.error().code == "http_401" || result.error().code == "unauthorized"))
    forget_session_if_token(**dir, *kept.text);
  return result;
}

CoreResult CoreService::handle_method(CoreCall& call) {
  // The lookup cannot miss: dispatch has refused unknown names and handled "config.set", the one
  // name without an entry.
  auto& handler = handlers_.find(call.method)->second;
  std::string_view m = call.method;
  if (m == "auth.login" || m == "auth.logout") {
    std::lock_guard lock(auth_lock_);  // for the whole call, requests included
    // Cleared before the handler runs, so the old fingerprints are gone even if the sign-in or
    // sign-out fails.
    clear_pending_fingerprints();
    return handler(call);
  }
  // auth_lock_ is not taken around these: the Google one waits for the browser, and a login or
  // logout would be stuck behind it. Fingerprints go only on success, since a failed finish leaves
  // the current account in place.
  if (m == "auth.email.finish" || m == "auth.google.finish") {
    auto result = handler(call);
    if (result) clear_pending_fingerprints();
    return result;
  }
  if (m == "pair.pending") {
    auto result = handler(call);
    if (result) {
      // Built before locking to keep the lock short, then swapped in whole, so pairings absent
      // from the newest answer lose their fingerprint.
      auto table = pairing::collect_fingerprints(*result);
      std::lock_guard lock(fingerprint_mutex_);
      fingerprints_ = std::move(table);
    }
    return result;
  }
  // Looks up what the last successful "pair.pending" reported for this id. With no usable id or no
  // entry, shown_fingerprint stays empty and the handler still runs.
  if (m == "pair.approve" && call.params.is_object()) {
    auto id = call.params.find("pairing_id");
    if (id != call.params.end() && id->is_string())
      call.shown_fingerprint = pending_fingerprint(id->get_ref<const std::string&>());
  }
  return handler(call);
}

namespace auth {
CoreResult google_available(const CoreConfig& config) {
  // An id without a secret, or the reverse, counts as unavailable.
  bool available = !config.google_client_id.empty() && !config.google_client_secret.empty();
  return json_object_from_entries({{"available", available}});
}
}  // namespace auth

}  // namespace korvik
