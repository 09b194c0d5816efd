// A fake of Google's OAuth endpoints for desktop clients, over HttpsServer with the test
// CA. The authorization endpoint records its query and redirects (302) to the given
// redirect_uri with a fresh code and the state; the token endpoint takes the form only
// in the order and with the values a desktop client must send (client id and secret,
// the redirect_uri of that code, a code_verifier whose S256 is the recorded challenge),
// spends the code and issues an ID token that the account server takes once with the
// nonce of the authorization.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/account_server.h"
#include "testing/https_server.h"

namespace korvik::testing {

class FakeGoogle {
 public:
  FakeGoogle(AccountServer& account, std::string client_id, std::string client_secret);
  ~FakeGoogle();

  std::string auth_url() const { return https_.url("/authorize"); }
  std::string token_url() const { return https_.url("/token"); }
  // The address the user picks in the browser; its ID tokens sign in as that.
  void set_email(std::string email);
  // The next token request gets this status with an error body.
  void fail_next_token(unsigned status);

  // The query members of each authorization request, decoded.
  std::vector<std::map<std::string, std::string>> authorizations() const;
  std::vector<RecordedRequest> requests() const { return https_.requests(); }

 private:
  struct Grant {
    std::string challenge;
    std::string redirect_uri;
    std::string nonce;
  };
  TestResponse authorize(const RecordedRequest& req);
  TestResponse token(const RecordedRequest& req);

  AccountServer& account_;
  const std::string client_id_;
  const std::string client_secret_;
  mutable std::mutex mutex_;
  std::string email_ = "g@gmail.com";
  std::optional<unsigned> token_fault_;
  std::vector<std::map<std::string, std::string>> authorizations_;
  std::map<std::string, Grant> codes_;
  int counter_ = 0;
  HttpsServer https_;  // last: its threads use the members above
};

// Percent-decoding of a query or form value, "+" as a space.
std::string form_value_decode(std::string_view text);

}  // namespace korvik::testing
