// A fake of the makers' account service for tests of the core's server client, over
// HttpsServer with the test CA at "https://localhost:<port>". It keeps accounts with their
// passwords, the tokens it issued (a revoked or unknown one gets 401), the machines with
// their keys, the version answer and the notifications sent, and it answers the
// endpoints with their paths, records and error bodies {"error": {"code": ...}}:
//   POST /v1/auth/login, POST /v1/auth/logout, GET and POST /v2/machines,
//   POST /v2/machines/{id}/heartbeat, GET /v1/version, POST /v2/notifications,
//   POST /v1/auth/email/code and /v1/auth/email/verify (the mailed code readable by the
//   test), POST /v1/auth/nonce, POST /v1/auth/google and /v1/auth/google/link (an ID
//   token that the fake Google issued, taken once with the nonce it names), GET
//   /v1/account/identities and DELETE /v1/account/identities/{id},
//   POST /v2/relay/tickets ("v2" tickets with the claims and lifetime the test chose),
//   GET /v2/phone-pairings and POST /v2/phone-pairings/{id}/approve|deny (requests the
//   test adds; an approval makes a grant), GET /v2/phone-grants and DELETE
//   /v2/phone-grants/{id}, POST and GET /v2/shares, DELETE /v2/shares/{id} and POST
//   /v2/shares/{id}/host-ticket, POST and GET /v2/pairings and POST
//   /v2/pairings/{id}/approve|deny (both roles; the test may rewrite a pairing).
// Faults are scripted per request: the next request to a method and path gets it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/https_server.h"
#include "testing/test_ca.h"

namespace korvik::testing {

struct Fault {
  std::optional<unsigned> status;         // answer this status instead
  std::optional<std::string> error_code;  // with {"error": {"code": ...}} as the body
  std::optional<std::string> body;        // or this body as is (malformed, trailing text)
  std::chrono::milliseconds delay{0};     // wait before answering (then answer as usual)
  bool oversized = false;                 // a 200 answer of 1 MiB + 1 byte of valid JSON
  bool redirect = false;                  // a 302 to the same path
  bool drop = false;                      // the connection closed instead of an answer

  static Fault with_status(unsigned status, std::optional<std::string> code = std::nullopt) {
    Fault f;
    f.status = status;
    f.error_code = std::move(code);
    return f;
  }
  static Fault with_body(unsigned status, std::string body) {
    Fault f;
    f.status = status;
    f.body = std::move(body);
    return f;
  }
  static Fault delayed(std::chrono::milliseconds d) {
    Fault f;
    f.delay = d;
    return f;
  }
  static Fault dropped() {
    Fault f;
    f.drop = true;
    return f;
  }
};

struct FakeMachine {
  std::string machine_id;
  std::string owner;  // user id
  std::string name;
  std::string platform;
  std::string os_version;
  std::string app_version;
  std::optional<std::string> key_b64;  // none: the list carries null
  std::optional<std::uint64_t> last_seen_unix;
  bool online = false;
  bool can_host = true;
  int heartbeats = 0;
};

// One sign-in identity of an account, as the identities list gives it.
struct FakeIdentity {
  std::string identity_id;
  std::string owner;     // user id
  std::string provider;  // "password", "email", "google"
  std::string email;
  bool is_private_email = false;
  std::optional<std::string> linked_via_device_name = std::nullopt;
  std::uint64_t created_at_unix = 1'700'000'000;
};

// A code mailed by /v1/auth/email/code.
struct FakeMail {
  std::string challenge_id;
  std::string email;
  std::string locale;
  std::string code;
};

struct FakeLogin {
  std::string email;
  std::string user_id;
  std::string device_name;
  std::string device_platform;
  std::string public_key;
  std::optional<std::string> bearer;  // the token the request came with
};

// How /v2/relay/tickets answers: a "v2" ticket whose slot is the machine's link slot
// (register) or the target (connect) unless `slot` names one.
struct TicketAnswer {
  std::string relay_url = "wss://relay.test/v2";
  std::uint64_t issued_at_unix = 1'700'000'000;
  std::uint64_t lifetime_s = 600;
  std::optional<std::string> slot;
};

// A phone's request to pair with a machine of the account.
struct FakePhonePairing {
  std::string pairing_id;
  std::string owner;  // user id
  std::optional<std::string> device_name = "Pixel";
  std::optional<std::string> platform = "android";
  std::string client_key_b64;
  std::string proof_b64;
  std::uint64_t created_at_unix = 1'700'000'000;
  std::optional<bool> links_apple_id;
  std::string status = "pending";
};

struct FakeGrant {
  std::string grant_id;
  std::string owner;
  std::string device_id;
  std::string device_name = "Pixel";
  std::string platform = "android";
  std::string client_key_b64;
  std::uint64_t created_at_unix = 1'700'000'000;
  std::optional<std::uint64_t> last_seen_unix;
};

struct FakeShare {
  std::string owner;
  std::string body;  // the create request as received
  std::string id;
};

// An access request between two machines of the account.
struct FakePairing {
  std::string pairing_id;
  std::string owner;
  std::string from_machine_id;
  std::string to_machine_id;
  std::string requester_fingerprint;  // computed from the key the requester sent
  std::optional<std::string> requester_x25519_b64;
  std::string code;
  std::string status = "pending";
  std::optional<std::string> sealed_invite_b64;
};

class AccountServer {
 public:
  // How a registration answer gives the link slot.
  enum class LinkSlot { Assigned, Empty, Absent };

  AccountServer();
  ~AccountServer();

  // "https://localhost:<port>".
  std::string base_url() const { return https_.url(); }
  HttpsServer& https() { return https_; }

  void add_account(std::string email, std::string password, std::string user_id);
  void add_machine(FakeMachine machine);
  // A token valid for the user without a sign-in.
  std::string issue_token(const std::string& user_id);
  void revoke(const std::string& token);
  bool is_valid(const std::string& token) const;

  void set_version_answer(std::string json);
  void set_link_slot(LinkSlot mode);
  void set_phone_count(std::uint64_t phones);
  void fail_next(std::string method, std::string path, Fault fault);

  // An ID token the account server will take once, for that address and nonce.
  void accept_id_token(std::string id_token, std::string email, std::string nonce);
  void add_identity(FakeIdentity identity);
  std::vector<FakeIdentity> identities() const;
  std::vector<FakeMail> mails() const;
  // The last nonce /v1/auth/nonce gave out.
  std::optional<std::string> last_nonce() const;

  void set_ticket_answer(TicketAnswer answer);
  std::vector<std::string> ticket_requests() const;  // the bodies, as received
  void add_phone_pairing(FakePhonePairing pairing);
  std::vector<FakePhonePairing> phone_pairings() const;
  void add_grant(FakeGrant grant);
  std::vector<FakeGrant> grants() const;
  std::vector<FakeShare> shares() const;
  std::vector<FakePairing> pairings() const;
  // Rewrites a pairing in place (status, expiry, a wrong fingerprint, a lost key).
  void edit_pairing(const std::string& pairing_id, const std::function<void(FakePairing&)>& edit);

  std::vector<FakeMachine> machines() const;
  std::vector<FakeLogin> logins() const;
  std::vector<std::string> notifications() const;  // the request bodies, as received
  std::vector<RecordedRequest> requests() const { return https_.requests(); }

 private:
  TestResponse serve(const RecordedRequest& req);
  TestResponse answer(const RecordedRequest& req);
  std::optional<std::string> user_of(const RecordedRequest& req) const;
  // The account of an address, made on first use; the caller holds the lock.
  std::string user_for_email(const std::string& email, const std::string& provider);
  std::optional<TestResponse> answer_pairing(const RecordedRequest& req, const std::string& user);
  std::string new_session(const std::string& user, const std::string& key);
  TestResponse sign_in_answer(const std::string& user, const std::string& email,
                              const std::string& key);
  // The email of an ID token taken with its nonce, or the error answer.
  std::expected<std::string, TestResponse> take_id_token(const std::string& id_token,
                                                         const std::string& nonce);

  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> accounts_;  // email -> password, id
  std::map<std::string, std::pair<std::string, bool>> tokens_;  // token -> user id, revoked
  std::map<std::string, std::string> devices_;                  // user + key -> device id
  std::vector<FakeMachine> machines_;
  std::vector<FakeLogin> logins_;
  std::vector<FakeIdentity> identities_;
  std::vector<FakeMail> mails_;
  std::optional<std::string> last_nonce_;
  std::map<std::string, bool> nonces_;                                    // nonce -> used
  std::map<std::string, std::pair<std::string, std::string>> id_tokens_;  // -> email, nonce
  std::vector<std::string> notifications_;
  TicketAnswer ticket_answer_;
  std::vector<std::string> ticket_requests_;
  std::vector<FakePhonePairing> phone_pairings_;
  std::vector<FakeGrant> grants_;
  std::vector<FakeShare> shares_;
  std::vector<FakePairing> pairings_;
  std::map<std::pair<std::string, std::string>, std::deque<Fault>> faults_;
  std::string version_answer_;
  LinkSlot link_slot_ = LinkSlot::Assigned;
  std::uint64_t phones_ = 1;
  std::uint64_t counter_ = 0;
  HttpsServer https_;  // last: its threads use the members above
};

}  // namespace korvik::testing
