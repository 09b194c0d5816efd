/*
 * Plays the account service for tests, over HTTPS and from memory. Every route leads to serve(),
 * which spends a queued fault or passes the request to answer(). That handles the version and
 * sign-in routes first, then turns the bearer token into a user and offers the request to
 * answer_pairing() before the remaining routes. Tests set up and inspect the same state through
 * the public methods, so mutex_ guards it on both sides; the private helpers rely on their caller
 * holding it. One counter numbers the ids, so they depend on the order of calls.
 */
#include "testing/account_server.h"

#include <fmt/format.h>

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "testing/test_relay.h"

namespace korvik::testing {

namespace {

using json = nlohmann::ordered_json;

// The json alias is the ordered kind, so members are sent in the order in which the code lists
// them.
TestResponse json_answer(unsigned status, const json& body) {
  return TestResponse{status, {{"Content-Type", "application/json"}}, body.dump(), {}};
}

// Gives the error shape shared by the routes: code "not_found" becomes
// {"error":{"code":"not_found"}}.
TestResponse error_answer(unsigned status, std::string_view code) {
  return json_answer(status, json{{"error", {{"code", code}}}});
}

// The body as a JSON object, or none.
std::optional<json> object_body(const RecordedRequest& req) {
  // With exceptions switched off, malformed text comes back as a discarded value, which the next
  // line turns into none.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

// Checks that the names are present as strings and ignores further members. Routes that accept an
// exact set of members compare size() as well.
bool has_strings(const json& object, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return false;
  }
  return true;
}

// Tests the device's members and kind but not the form of public_key; the password login does that
// itself with is_base64url_key.
bool has_device(const json& body) {
  auto it = body.find("device");
  return it != body.end() && it->is_object() &&
         has_strings(*it, {"kind", "name", "platform", "public_key"}) && (*it)["kind"] == "desktop";
}

bool is_base64url_key(const std::string& text) {
  // 32 bytes take 43 characters without padding: 43 times 6 is 258 bits, which holds the 256 bits
  // of the key.
  if (text.size() != 43) return false;
  // The cast matters because isalnum is undefined for a negative char.
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// Base64 of either alphabet, padded or not; none on any other byte.
std::optional<std::string> decode_base64(std::string_view text) {
  static constexpr std::string_view kStd =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  // acc collects 6 bits per character and bits counts those not yet written out. For "TW" the
  // values 19 and 22 make 1238 in 12 bits; shifting right by 4 gives 77, the byte 'M', and 4 bits
  // stay for the next round. Older bits may run off the top of acc without harm, since the mask
  // keeps the low byte.
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
    auto at = kStd.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Left-over bits are too few for a byte and are dropped: 43 characters give 32 bytes and 2 spare
  // bits.
  return out;
}

// The first 8 bytes of the key's SHA-256 in hexadecimal; empty for a key that is no key.
std::string fingerprint_of(std::string_view key_b64) {
  auto key = decode_base64(key_b64);
  if (!key || key->size() != 32) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key->data()), key->size(), digest);
  std::string hex;
  // Two digits per byte, so the fingerprint is 16 characters long.
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The caller must have checked that path starts with prefix; substr throws when the path is
// shorter than that.
std::string after(const std::string& path, std::string_view prefix) {
  return path.substr(prefix.size());
}

TestResponse no_content() { return TestResponse{204, {}, "", {}}; }

}  // namespace

AccountServer::AccountServer() : https_(shared_test_ca().localhost()) {
  version_answer_ =
      R"({"min_agent":"1.0.0","latest_agent":{"version":"1.7.3",)"
      R"("mac_url":"https://example.invalid/mac","win_url":"https://example.invalid/win"}})";
  // The handler keeps a pointer to this object, so the server must stay at its address while
  // https_ can still call it. One handler serves every route, and answer() tells them apart by
  // path and method, so a new route needs both a line here and a branch there.
  auto route = [this](const RecordedRequest& req) { return serve(req); };
  https_.route("POST", "/v1/auth/login", route);
  https_.route("POST", "/v1/auth/logout", route);
  https_.route("GET", "/v2/machines", route);
  https_.route("POST", "/v2/machines", route);
  https_.route_pattern("POST", "/v2/machines/*/heartbeat", route);
  https_.route("GET", "/v1/version", route);
  https_.route("POST", "/v2/notifications", route);
  for (const char* path : {"/v1/auth/email/code", "/v1/auth/email/verify", "/v1/auth/nonce",
                           "/v1/auth/google", "/v1/auth/google/link"})
    https_.route("POST", path, route);
  https_.route("GET", "/v1/account/identities", route);
  https_.route_pattern("DELETE", "/v1/account/identities/*", route);
  https_.route("POST", "/v2/relay/tickets", route);
  https_.route("GET", "/v2/phone-pairings", route);
  https_.route_pattern("POST", "/v2/phone-pairings/*/approve", route);
  https_.route_pattern("POST", "/v2/phone-pairings/*/deny", route);
  https_.route("GET", "/v2/phone-grants", route);
  https_.route_pattern("DELETE", "/v2/phone-grants/*", route);
  https_.route("GET", "/v2/shares", route);
  https_.route("POST", "/v2/shares", route);
  https_.route_pattern("DELETE", "/v2/shares/*", route);
  https_.route_pattern("POST", "/v2/shares/*/host-ticket", route);
  https_.route("GET", "/v2/pairings", route);
  https_.route("POST", "/v2/pairings", route);
  https_.route_pattern("POST", "/v2/pairings/*/approve", route);
  https_.route_pattern("POST", "/v2/pairings/*/deny", route);
}

// The setting stays until it is replaced and serves both the relay tickets and the host tickets of
// shares.
void AccountServer::set_ticket_answer(TicketAnswer answer) {
  std::lock_guard lock(mutex_);
  ticket_answer_ = std::move(answer);
}

// Returns a copy made under the lock, as the other list getters do, so a test can read it while
// requests keep changing the original.
std::vector<std::string> AccountServer::ticket_requests() const {
  std::lock_guard lock(mutex_);
  return ticket_requests_;
}

void AccountServer::add_phone_pairing(FakePhonePairing pairing) {
  std::lock_guard lock(mutex_);
  phone_pairings_.push_back(std::move(pairing));
}

std::vector<FakePhonePairing> AccountServer::phone_pairings() const {
  std::lock_guard lock(mutex_);
  return phone_pairings_;
}

void AccountServer::add_grant(FakeGrant grant) {
  std::lock_guard lock(mutex_);
  grants_.push_back(std::move(grant));
}

std::vector<FakeGrant> AccountServer::grants() const {
  std::lock_guard lock(mutex_);
  return grants_;
}

std::vector<FakeShare> AccountServer::shares() const {
  std::lock_guard lock(mutex_);
  return shares_;
}

std::vector<FakePairing> AccountServer::pairings() const {
  std::lock_guard lock(mutex_);
  return pairings_;
}

// edit runs with mutex_ held, so it should change the pairing and not call back into this object.
// An unknown id changes nothing.
void AccountServer::edit_pairing(const std::string& pairing_id,
                                 const std::function<void(FakePairing&)>& edit) {
  std::lock_guard lock(mutex_);
  for (auto& p : pairings_)
    if (p.pairing_id == pairing_id) edit(p);
}

// Answers the ticket, phone, share and pairing routes for a user whose token was already checked,
// or returns none so that answer() goes on with its own routes. The caller holds mutex_. An entry
// of another user is treated as if it did not exist, so its id gives 404 and not a refusal.
std::optional<TestResponse> AccountServer::answer_pairing(const RecordedRequest& req,
                                                          const std::string& user) {
  if (req.path == "/v2/relay/tickets") {
    auto body = object_body(req);
    if (!body || !has_strings(*body, {"machine_id", "permission"}))
      return error_answer(400, "invalid_request");
    // The raw body is kept for the test to inspect, and only once the request has passed the check
    // above.
    ticket_requests_.push_back(req.body);
    std::string machine = (*body)["machine_id"].get<std::string>();
    std::string permission = (*body)["permission"].get<std::string>();
    std::string slot;
    // A slot set by the test wins. Next, "connect" with a target uses the target's id as the slot.
    // Otherwise the slot comes from the machine's own id: "m-5" gives "l-5", the link slot that
    // registration hands out for that machine, and an id without "m-" is used as it stands.
    if (ticket_answer_.slot) {
      slot = *ticket_answer_.slot;
    } else if (permission == "connect" && has_strings(*body, {"target_machine_id"})) {
      slot = (*body)["target_machine_id"].get<std::string>();
    } else {
      slot = machine.starts_with("m-") ? "l-" + machine.substr(2) : machine;
    }
    const auto& t = ticket_answer_;
    std::uint64_t expires = t.issued_at_unix + t.lifetime_s;
    return json_answer(
        200, json{{"ticket", make_relay_ticket(slot, t.issued_at_unix, expires, permission)},
                  {"expires_at_unix", expires},
                  {"relay_url", t.relay_url}});
  }

  if (req.path == "/v2/phone-pairings") {
    json list = json::array();
    for (const auto& p : phone_pairings_) {
      // A pairing leaves this list as soon as it is approved or denied.
      if (p.owner != user || p.status != "pending") continue;
      json item{{"pairing_id", p.pairing_id}};
      // Optional values are left out of the item when unset, not sent as null.
      if (p.device_name) item["device_name"] = *p.device_name;
      if (p.platform) item["platform"] = *p.platform;
      item["client_key_b64"] = p.client_key_b64;
      item["proof_b64"] = p.proof_b64;
      item["created_at_unix"] = p.created_at_unix;
      if (p.links_apple_id) item["links_apple_id"] = *p.links_apple_id;
      list.push_back(std::move(item));
    }
    return json_answer(200, json{{"pairings", std::move(list)}});
  }

  if (req.path.starts_with("/v2/phone-pairings/")) {
    std::string rest = after(req.path, "/v2/phone-pairings/");
    auto slash = rest.find('/');
    // For "/v2/phone-pairings/x1/approve" the id is "x1" and the verb "approve". Without a second
    // slash, find gives npos, the whole rest is the id and the verb stays empty.
    std::string id = rest.substr(0, slash);
    std::string verb = slash == std::string::npos ? "" : rest.substr(slash + 1);
    for (auto& p : phone_pairings_) {
      if (p.pairing_id != id || p.owner != user) continue;
      if (verb != "approve" && verb != "deny") return error_answer(404, "not_found");
      // A pairing is decided once. A second approve or deny gets 409, which also keeps a repeated
      // approve from adding a second grant.
      if (p.status != "pending") return error_answer(409, "pairing_not_pending");
      p.status = verb == "approve" ? "approved" : "denied";
      // Approval is what creates the grant that the phone-grants list then shows. The initializers
      // run in order, so with the counter at 4 the grant is "g-5" and its device "d-6".
      if (verb == "approve")
        grants_.push_back(FakeGrant{.grant_id = fmt::format("g-{}", ++counter_),
                                    .owner = user,
                                    .device_id = fmt::format("d-{}", ++counter_),
                                    .device_name = p.device_name.value_or(""),
                                    .platform = p.platform.value_or(""),
                                    .client_key_b64 = p.client_key_b64});
      return json_answer(200, json::object());
    }
    return error_answer(404, "pairing_not_found");
  }

  if (req.path == "/v2/phone-grants") {
    json list = json::array();
    for (const auto& g : grants_) {
      if (g.owner != user) continue;
      json item{{"grant_id", g.grant_id},
                {"device_id", g.device_id},
                {"device_name", g.device_name},
                {"platform", g.platform},
                {"client_key_b64", g.client_key_b64},
                {"created_at_unix", g.created_at_unix}};
      if (g.last_seen_unix) item["last_seen_unix"] = *g.last_seen_unix;
      list.push_back(std::move(item));
    }
    return json_answer(200, json{{"grants", std::move(list)}});
  }

  if (req.path.starts_with("/v2/phone-grants/")) {
    std::string id = after(req.path, "/v2/phone-grants/");
    for (auto it = grants_.begin(); it != grants_.end(); ++it) {
      if (it->grant_id != id || it->owner != user) continue;
      grants_.erase(it);
      // erase invalidates the iterator, so the loop must be left at once.
      return no_content();
    }
    return error_answer(404, "grant_not_found");
  }

  // Creating a share needs the method test, because listing uses the same path; the branch after
  // this one takes the GET.
  if (req.path == "/v2/shares" && req.method == "POST") {
    auto body = object_body(req);
    if (!body || !has_strings(*body, {"id", "permission", "lifetime", "access"}))
      return error_answer(400, "invalid_request");
    std::string id = (*body)["id"].get<std::string>();
    // Keeps the whole request body next to the id, so that a test can check the members the server
    // itself does not use.
    shares_.push_back(FakeShare{user, req.body, id});
    // The times are fixed and independent of the clock; the claim period ends 600 seconds before
    // the share expires.
    return json_answer(200, json{{"id", id},
                                 {"slot", "share-" + id},
                                 {"expires_at_unix", 1'700'000'900},
                                 {"claim_until_unix", 1'700'000'300}});
  }

  if (req.path == "/v2/shares") {
    json list = json::array();
    for (const auto& s : shares_)
      if (s.owner == user) list.push_back(json{{"id", s.id}, {"slot", "share-" + s.id}});
    return json_answer(200, json{{"shares", std::move(list)}});
  }

  if (req.path.starts_with("/v2/shares/")) {
    std::string rest = after(req.path, "/v2/shares/");
    // Two routes lead here: POST asks for a host ticket and DELETE removes the share, so the
    // method alone decides.
    bool host_ticket = req.method == "POST";
    if (host_ticket) {
      if (!rest.ends_with("/host-ticket")) return error_answer(404, "not_found");
      // Cuts the 12 characters of the suffix: "abc/host-ticket" has 15 and leaves "abc".
      rest.resize(rest.size() - std::string_view("/host-ticket").size());
    }
    for (auto it = shares_.begin(); it != shares_.end(); ++it) {
      if (it->id != rest || it->owner != user) continue;
      if (!host_ticket) {
        shares_.erase(it);
        return no_content();
      }
      // Takes the times and relay URL from the ticket setting but not its slot: a share's ticket
      // is made for "share-" plus its id, as in the list, with the permission "host".
      const auto& t = ticket_answer_;
      std::uint64_t expires = t.issued_at_unix + t.lifetime_s;
      return json_answer(
          200,
          json{{"ticket", make_relay_ticket("share-" + rest, t.issued_at_unix, expires, "host")},
               {"expires_at_unix", expires},
               {"relay_url", t.relay_url}});
    }
    return error_answer(404, "share_not_found");
  }

  if (req.path == "/v2/pairings" && req.method == "POST") {
    auto body = object_body(req);
    if (!body || !has_strings(*body, {"from_machine_id", "to_machine_id", "requester_x25519_b64"}))
      return error_answer(400, "invalid_request");
    FakePairing p;
    // One number makes both the id and the code, so they can be foretold: 1 gives "p-1" and
    // "104729", and 10 gives "p-10" and "047290", where the remainder 47290 is filled up to six
    // digits.
    std::uint64_t n = ++counter_;
    p.pairing_id = fmt::format("p-{}", n);
    p.owner = user;
    p.from_machine_id = (*body)["from_machine_id"].get<std::string>();
    p.to_machine_id = (*body)["to_machine_id"].get<std::string>();
    p.requester_x25519_b64 = (*body)["requester_x25519_b64"].get<std::string>();
    // A key that does not decode to 32 bytes is still accepted; its fingerprint is then empty.
    p.requester_fingerprint = fingerprint_of(*p.requester_x25519_b64);
    p.code = fmt::format("{:06}", (n * 104'729) % 1'000'000);
    pairings_.push_back(p);
    return json_answer(200, json{{"pairing_id", p.pairing_id}, {"code", p.code}});
  }

  if (req.path == "/v2/pairings") {
    json list = json::array();
    for (const auto& p : pairings_) {
      // Decided pairings stay in this list, unlike those of phones, so the requester can read the
      // new status and the sealed invite.
      if (p.owner != user) continue;
      json item{{"pairing_id", p.pairing_id},
                {"from_machine_id", p.from_machine_id},
                {"to_machine_id", p.to_machine_id},
                {"requester_fingerprint", p.requester_fingerprint}};
      if (p.requester_x25519_b64) item["requester_x25519_b64"] = *p.requester_x25519_b64;
      item["code"] = p.code;
      item["status"] = p.status;
      if (p.sealed_invite_b64) item["sealed_invite_b64"] = *p.sealed_invite_b64;
      list.push_back(std::move(item));
    }
    return json_answer(200, json{{"pairings", std::move(list)}});
  }

  if (req.path.starts_with("/v2/pairings/")) {
    std::string rest = after(req.path, "/v2/pairings/");
    auto slash = rest.find('/');
    std::string id = rest.substr(0, slash);
    std::string verb = slash == std::string::npos ? "" : rest.substr(slash + 1);
    for (auto& p : pairings_) {
      if (p.pairing_id != id || p.owner != user) continue;
      if (verb != "approve" && verb != "deny") return error_answer(404, "not_found");
      if (p.status != "pending") return error_answer(409, "pairing_not_pending");
      // Approval must bring the sealed invite. It is checked before the status changes, so a bad
      // body leaves the pairing pending and a later try can succeed. Denial does not read the
      // body.
      if (verb == "approve") {
        auto body = object_body(req);
        if (!body || !has_strings(*body, {"sealed_invite_b64"}))
          return error_answer(400, "invalid_request");
        p.sealed_invite_b64 = (*body)["sealed_invite_b64"].get<std::string>();
      }
      p.status = verb == "approve" ? "approved" : "denied";
      return json_answer(200, json::object());
    }
    return error_answer(404, "pairing_not_found");
  }
  // None of the paths above matched; answer() continues with its own.
  return std::nullopt;
}

AccountServer::~AccountServer() = default;

// Registers a password account along with its "password" identity, so the identities route lists
// it too. The identity takes copies first, because the last line moves the strings away. A second
// call with the same e-mail replaces the password and user.
void AccountServer::add_account(std::string email, std::string password, std::string user_id) {
  std::lock_guard lock(mutex_);
  identities_.push_back({.identity_id = fmt::format("pw-{}", user_id),
                         .owner = user_id,
                         .provider = "password",
                         .email = email});
  accounts_[std::move(email)] = {std::move(password), std::move(user_id)};
}

// Makes a Google sign-in possible for this token, but only together with this nonce, which the
// nonce route must have issued as well. A test therefore requests a nonce, reads it with
// last_nonce() and passes it here.
void AccountServer::accept_id_token(std::string id_token, std::string email, std::string nonce) {
  std::lock_guard lock(mutex_);
  id_tokens_[std::move(id_token)] = {std::move(email), std::move(nonce)};
}

void AccountServer::add_identity(FakeIdentity identity) {
  std::lock_guard lock(mutex_);
  identities_.push_back(std::move(identity));
}

std::vector<FakeIdentity> AccountServer::identities() const {
  std::lock_guard lock(mutex_);
  return identities_;
}

std::vector<FakeMail> AccountServer::mails() const {
  std::lock_guard lock(mutex_);
  return mails_;
}

std::optional<std::string> AccountServer::last_nonce() const {
  std::lock_guard lock(mutex_);
  return last_nonce_;
}

// Finds the user by e-mail address, so signing in by code and by Google with one address leads to
// one user. An unknown address gets a new account: with the counter at 4 and provider "email",
// user "u-5" and identity "email-6".
std::string AccountServer::user_for_email(const std::string& email, const std::string& provider) {
  std::string user;
  if (auto it = accounts_.find(email); it != accounts_.end()) {
    user = it->second.second;
  } else {
    user = fmt::format("u-{}", ++counter_);
    accounts_[email] = {"", user};
  }
  // One identity per user and provider is enough; a repeated sign-in must not add another.
  bool known = false;
  for (const auto& i : identities_) known = known || (i.owner == user && i.provider == provider);
  if (!known)
    identities_.push_back({.identity_id = fmt::format("{}-{}", provider, ++counter_),
                           .owner = user,
                           .provider = provider,
                           .email = email});
  return user;
}

std::string AccountServer::new_session(const std::string& user, const std::string& key) {
  // The counter makes the token unique even when one user signs in many times.
  std::string token = fmt::format("tok-{}-{}", user, ++counter_);
  tokens_[token] = {user, false};
  // A device is known by user and key together, so signing in again with the same key keeps its
  // id. The counter still moves, because the new id is built before the lookup; numbers may
  // therefore skip.
  devices_.try_emplace(user + "/" + key, fmt::format("d-{}", ++counter_));
  return token;
}

TestResponse AccountServer::sign_in_answer(const std::string& user, const std::string& email,
                                           const std::string& key) {
  // Must come first: it creates the device entry that the answer reads.
  std::string token = new_session(user, key);
  return json_answer(200, json{{"user_id", user},
                               {"device_id", devices_[user + "/" + key]},
                               {"token", token},
                               {"email", email}});
}

// Trades an id token for its e-mail address and spends both the token and the nonce. The nonce
// must have been issued and not yet used, and the token must have been registered with that same
// nonce. On failure neither is spent.
std::expected<std::string, TestResponse> AccountServer::take_id_token(const std::string& id_token,
                                                                      const std::string& nonce) {
  auto issued = nonces_.find(nonce);
  auto token = id_tokens_.find(id_token);
  if (issued == nonces_.end() || issued->second || token == id_tokens_.end() ||
      token->second.second != nonce)
    return std::unexpected(error_answer(401, "invalid_id_token"));
  issued->second = true;
  // The address is copied out before erase destroys the entry that holds it.
  std::string email = token->second.first;
  id_tokens_.erase(token);
  return email;
}

void AccountServer::add_machine(FakeMachine machine) {
  std::lock_guard lock(mutex_);
  machines_.push_back(std::move(machine));
}

// Gives a test a working token without a sign-in, so no login or device is recorded for it.
std::string AccountServer::issue_token(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  std::string token = fmt::format("tok-{}-{}", user_id, ++counter_);
  tokens_[token] = {user_id, false};
  return token;
}

// Marks the token instead of removing it; user_of then treats it like an unknown one. A token that
// was not issued is ignored.
void AccountServer::revoke(const std::string& token) {
  std::lock_guard lock(mutex_);
  if (auto it = tokens_.find(token); it != tokens_.end()) it->second.second = true;
}

bool AccountServer::is_valid(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(token);
  return it != tokens_.end() && !it->second.second;
}

// The text is sent as it is and not parsed here, so a test can also serve a malformed answer.
void AccountServer::set_version_answer(std::string json_text) {
  std::lock_guard lock(mutex_);
  version_answer_ = std::move(json_text);
}

// Affects machines registered from now on; those already registered keep the answer they were
// given.
void AccountServer::set_link_slot(LinkSlot mode) {
  std::lock_guard lock(mutex_);
  link_slot_ = mode;
}

// The number is what the notification route reports as "sent".
void AccountServer::set_phone_count(std::uint64_t phones) {
  std::lock_guard lock(mutex_);
  phones_ = phones;
}

// Queues a fault for one request with this method and path; several are spent in the order added.
// The path is compared whole, so a heartbeat needs the machine's id in it, as in
// "/v2/machines/m-5/heartbeat".
void AccountServer::fail_next(std::string method, std::string path, Fault fault) {
  std::lock_guard lock(mutex_);
  faults_[{std::move(method), std::move(path)}].push_back(std::move(fault));
}

std::vector<FakeMachine> AccountServer::machines() const {
  std::lock_guard lock(mutex_);
  return machines_;
}

std::vector<FakeLogin> AccountServer::logins() const {
  std::lock_guard lock(mutex_);
  return logins_;
}

std::vector<std::string> AccountServer::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

// Gives the user of a live token, or none when the header is missing, has another scheme, or names
// an unknown or revoked token. The caller holds mutex_.
std::optional<std::string> AccountServer::user_of(const RecordedRequest& req) const {
  auto header = req.header("Authorization");
  if (!header || !header->starts_with("Bearer ")) return std::nullopt;
  // 7 is the length of "Bearer ".
  auto it = tokens_.find(header->substr(7));
  if (it == tokens_.end() || it->second.second) return std::nullopt;
  return it->second.first;
}

TestResponse AccountServer::serve(const RecordedRequest& req) {
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mutex_);
    auto it = faults_.find({req.method, req.path});
    // A queue stays in the map after its last fault is spent, so it must be tested for being empty
    // before front().
    if (it != faults_.end() && !it->second.empty()) {
      fault = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  // The lock is already released here, because answer() takes it itself.
  if (!fault) return answer(req);
  TestResponse out;
  // The first matching kind wins, in the order of these branches. A fault that makes its own
  // response keeps the request from answer(), so nothing is recorded or changed for it.
  if (fault->oversized) {
    std::string body = "{}";
    // One byte more than 1 MiB. The padding is spaces, so the body is still valid JSON and can be
    // refused for its size alone.
    body.resize(1'048'577, ' ');
    out = TestResponse{200, {{"Content-Type", "application/json"}}, std::move(body), {}};
  } else if (fault->drop) {
    out.drop = true;
  } else if (fault->redirect) {
    // Points back to the same target on this server, so a client that follows redirects would show
    // up as a further request.
    out = TestResponse{302, {{"Location", https_.url(req.target)}}, "", {}};
  } else if (fault->body) {
    out = TestResponse{fault->status.value_or(200), {}, *fault->body, {}};
  } else if (fault->status) {
    out = fault->error_code ? error_answer(*fault->status, *fault->error_code)
                            : TestResponse{*fault->status, {}, "", {}};
  } else {
    // A fault with nothing but a delay: the request is handled as usual and its answer is held
    // back.
    out = answer(req);
  }
  out.delay = fault->delay;
  return out;
}

TestResponse AccountServer::answer(const RecordedRequest& req) {
  // Held for the whole request, so its checks and changes form one step for other requests and for
  // the test.
  std::lock_guard lock(mutex_);
  if (req.path == "/v1/version") return TestResponse{200, {}, version_answer_, {}};

  if (req.path == "/v1/auth/login") {
    auto body = object_body(req);
    // The order matters: "device" must be known to exist and be an object before its members are
    // looked up.
    if (!body || !has_strings(*body, {"email", "password"}) || !body->contains("device") ||
        !(*body)["device"].is_object() ||
        !has_strings((*body)["device"], {"kind", "name", "platform", "public_key"}) ||
        (*body)["device"]["kind"] != "desktop" ||
        !is_base64url_key((*body)["device"]["public_key"].get<std::string>()))
      return error_answer(400, "invalid_request");
    auto account = accounts_.find((*body)["email"].get<std::string>());
    // A wrong password and an unknown address get the same answer.
    if (account == accounts_.end() ||
        account->second.first != (*body)["password"].get<std::string>())
      return error_answer(401, "invalid_credentials");
    const std::string& user = account->second.second;
    const auto& device = (*body)["device"];
    std::string key = device["public_key"].get<std::string>();
    // Signing in again with a known key keeps the first device id, as in new_session; the counter
    // moves on in either case.
    auto [dev, fresh] = devices_.try_emplace(user + "/" + key, fmt::format("d-{}", ++counter_));
    std::string token = fmt::format("tok-{}-{}", user, ++counter_);
    tokens_[token] = {user, false};
    FakeLogin login{account->first,
                    user,
                    device["name"].get<std::string>(),
                    device["platform"].get<std::string>(),
                    key,
                    std::nullopt};
    // Login needs no token, but a header that was sent is noted whole, "Bearer " included, so a
    // test can tell whether the client sent one.
    if (auto auth = req.header("Authorization")) login.bearer = *auth;
    logins_.push_back(std::move(login));
    return json_answer(200, json{{"user_id", user}, {"device_id", dev->second}, {"token", token}});
  }

  if (req.path == "/v1/auth/email/code") {
    auto body = object_body(req);
    // Exactly these two members are accepted; an extra one is an error.
    if (!body || !has_strings(*body, {"email", "locale"}) || body->size() != 2)
      return error_answer(400, "invalid_request");
    // Challenge and code come from one number: 1 gives "ch-1" and "007919". The code is not part
    // of the answer; a test reads it from mails().
    std::uint64_t n = ++counter_;
    FakeMail mail{fmt::format("ch-{}", n), (*body)["email"].get<std::string>(),
                  (*body)["locale"].get<std::string>(),
                  fmt::format("{:06}", (n * 7919) % 1'000'000)};
    mails_.push_back(mail);
    return json_answer(200, json{{"challenge_id", mail.challenge_id},
                                 {"expires_in", 600},
                                 {"resend_in", 60},
                                 {"email", mail.email}});
  }

  if (req.path == "/v1/auth/email/verify") {
    auto body = object_body(req);
    if (!body || !has_strings(*body, {"challenge_id", "code"}) || !has_device(*body))
      return error_answer(400, "invalid_request");
    // An unknown or spent challenge is an error of the code, never a 404 (which reads as
    // a server without e-mail sign-in).
    for (auto it = mails_.begin(); it != mails_.end(); ++it) {
      // An empty code marks a spent challenge, which is passed over like an unknown one and ends
      // in "code_expired".
      if (it->challenge_id != (*body)["challenge_id"].get<std::string>() || it->code.empty())
        continue;
      // A wrong code does not spend the challenge, so the right one still works afterwards.
      if (it->code != (*body)["code"].get<std::string>()) return error_answer(400, "invalid_code");
      it->code.clear();  // spent
      std::string user = user_for_email(it->email, "email");
      return sign_in_answer(user, it->email, (*body)["device"]["public_key"].get<std::string>());
    }
    return error_answer(400, "code_expired");
  }

  if (req.path == "/v1/auth/nonce") {
    // Fills up with zeros on the left to 43 characters: counter value 3 gives 41 zeros and "n3".
    std::string nonce = fmt::format("{:0>43}", fmt::format("n{}", ++counter_));
    // The flag tells whether the nonce was used; take_id_token sets it.
    nonces_[nonce] = false;
    last_nonce_ = nonce;
    return json_answer(200, json{{"nonce", nonce}, {"expires_in", 300}});
  }

  if (req.path == "/v1/auth/google") {
    auto body = object_body(req);
    // Checked before take_id_token, so a malformed request spends neither the token nor the nonce.
    if (!body || !has_strings(*body, {"id_token", "nonce"}) || !has_device(*body))
      return error_answer(400, "invalid_request");
    auto email =
        take_id_token((*body)["id_token"].get<std::string>(), (*body)["nonce"].get<std::string>());
    if (!email) return email.error();
    std::string user = user_for_email(*email, "google");
    return sign_in_answer(user, *email, (*body)["device"]["public_key"].get<std::string>());
  }

  // The routes from here on need a live token. An unknown path without one thus gets 401, not 404.
  auto user = user_of(req);
  if (!user) return error_answer(401, "unauthorized");
  if (auto answered = answer_pairing(req, *user)) return std::move(*answered);

  if (req.path == "/v1/auth/google/link") {
    auto body = object_body(req);
    if (!body || !has_strings(*body, {"id_token", "nonce"}) || body->size() != 2)
      return error_answer(400, "invalid_request");
    auto email =
        take_id_token((*body)["id_token"].get<std::string>(), (*body)["nonce"].get<std::string>());
    if (!email) return email.error();
    // The identity goes to the signed-in user whatever its address, and accounts_ is not changed,
    // so a later Google sign-in still finds its user by e-mail.
    identities_.push_back({.identity_id = fmt::format("google-{}", ++counter_),
                           .owner = *user,
                           .provider = "google",
                           .email = *email});
    // Linking starts another session under the fixed device key "link"; the token used for the
    // request stays valid.
    std::string token = new_session(*user, "link");
    return json_answer(200, json{{"user_id", *user},
                                 {"device_id", devices_[*user + "/link"]},
                                 {"token", token},
                                 {"email", *email}});
  }

  if (req.path == "/v1/account/identities") {
    json list = json::array();
    for (const auto& i : identities_) {
      if (i.owner != *user) continue;
      list.push_back(json{{"identity_id", i.identity_id},
                          {"provider", i.provider},
                          {"email", i.email},
                          {"is_private_email", i.is_private_email},
                          {"linked_via_device_name",
                           i.linked_via_device_name ? json(*i.linked_via_device_name) : json()},
                          {"created_at_unix", i.created_at_unix}});
    }
    return json_answer(200, json{{"identities", std::move(list)}});
  }

  if (req.path.starts_with("/v1/account/identities/")) {
    std::string id = req.path.substr(std::string_view("/v1/account/identities/").size());
    // Counted first so that a user's last identity can be refused. The refusal comes after the id
    // was found, so an unknown id gives 404 even for a user with one identity.
    std::size_t owned = 0;
    for (const auto& i : identities_) owned += i.owner == *user;
    for (auto it = identities_.begin(); it != identities_.end(); ++it) {
      if (it->identity_id != id || it->owner != *user) continue;
      if (owned == 1) return error_answer(409, "last_identity");
      identities_.erase(it);
      return TestResponse{204, {}, "", {}};
    }
    return error_answer(404, "identity_not_found");
  }

  if (req.path == "/v1/auth/logout") {
    // user_of has accepted this header, so it is present and its token is in the map.
    tokens_[req.header("Authorization")->substr(7)].second = true;
    return json_answer(200, json::object());
  }

  if (req.path == "/v2/machines" && req.method == "GET") {
    json list = json::array();
    for (const auto& m : machines_) {
      if (m.owner != *user) continue;
      list.push_back(json{{"machine_id", m.machine_id},
                          {"name", m.name},
                          {"platform", m.platform},
                          {"online", m.online},
                          {"last_seen_unix", m.last_seen_unix ? json(*m.last_seen_unix) : json()},
                          {"noise_public_key_b64", m.key_b64 ? json(*m.key_b64) : json()},
                          {"can_host", m.can_host}});
    }
    return json_answer(200, json{{"machines", std::move(list)}});
  }

  if (req.path == "/v2/machines") {
    auto body = object_body(req);
    if (!body || !has_strings(*body, {"name", "platform", "os_version", "app_version",
                                      "noise_public_key_b64"}))
      return error_answer(400, "invalid_request");
    // One number ties the ids together: 5 gives machine "m-5", slot "s-5" and link slot "l-5". The
    // ticket route relies on this when it turns "m-5" into "l-5".
    std::uint64_t n = ++counter_;
    // The values are given by position and must follow the order of FakeMachine's fields.
    FakeMachine m{fmt::format("m-{}", n),
                  *user,
                  (*body)["name"].get<std::string>(),
                  (*body)["platform"].get<std::string>(),
                  (*body)["os_version"].get<std::string>(),
                  (*body)["app_version"].get<std::string>(),
                  (*body)["noise_public_key_b64"].get<std::string>(),
                  std::nullopt,
                  true,
                  true,
                  0};
    json out{{"machine_id", m.machine_id}, {"slot", fmt::format("s-{}", n)}};
    // In the remaining mode the member is left out altogether.
    if (link_slot_ == LinkSlot::Assigned) out["link_slot"] = fmt::format("l-{}", n);
    if (link_slot_ == LinkSlot::Empty) out["link_slot"] = "";
    machines_.push_back(std::move(m));
    return json_answer(200, out);
  }

  if (req.path.starts_with("/v2/machines/")) {
    // 13 is the length of "/v2/machines/". For "/v2/machines/m-5/heartbeat" that leaves 26 - 13 -
    // 10 = 3 characters, "m-5". The subtraction relies on the suffix being there, which the
    // registered pattern provides.
    std::string id =
        req.path.substr(13, req.path.size() - 13 - std::string_view("/heartbeat").size());
    for (auto& m : machines_) {
      if (m.machine_id != id || m.owner != *user) continue;
      ++m.heartbeats;
      m.online = true;
      // Follows the number of heartbeats and not the clock: the first gives 1'700'000'001.
      m.last_seen_unix = 1'700'000'000 + m.heartbeats;
      return TestResponse{204, {}, "", {}};
    }
    return error_answer(404, "machine_not_found");
  }

  if (req.path == "/v2/notifications") {
    auto body = object_body(req);
    if (!body || !has_strings(*body, {"kind", "request_id"}))
      return error_answer(400, "invalid_request");
    const auto kind = (*body)["kind"].get<std::string>();
    // "resolved" takes kind and request_id and nothing else; "needs_you" takes exactly those two
    // plus agent and workspace_title. Another kind is refused.
    bool ok = kind == "resolved" ? body->size() == 2
                                 : kind == "needs_you" && body->size() == 4 &&
                                       has_strings(*body, {"agent", "workspace_title"});
    if (!ok) return error_answer(400, "invalid_request");
    // Only accepted notifications are recorded, as raw text, so a test can check exactly what was
    // sent.
    notifications_.push_back(req.body);
    return json_answer(200, json{{"sent", phones_}});
  }
  return error_answer(404, "not_found");
}

}  // namespace korvik::testing
