/*
 * Plays the browser and token halves of an OAuth code sign-in. An authorization request stores a
 * grant in codes_ under a new code, with its challenge, redirect_uri and nonce; the token request
 * finds that grant, checks the form against it and registers a new ID token with the account
 * server before answering. So the authorization must come first, and a code serves one successful
 * exchange. mutex_ guards the state that both handlers share with the test's setters.
 */
#include "testing/fake_google.h"

#include <fmt/format.h>
#include <openssl/sha.h>

namespace korvik::testing {

namespace {

// Decodes after splitting, so an escaped "&" or "=" stays inside its name or value. For a repeated
// name the map keeps the first value, while order lists the name each time.
std::map<std::string, std::string> decode_pairs(std::string_view text,
                                                std::vector<std::string>* order = nullptr) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    auto eq = piece.find('=');
    std::string key = form_value_decode(piece.substr(0, eq));
    if (order) order->push_back(key);
    out.emplace(key, eq == std::string_view::npos ? "" : form_value_decode(piece.substr(eq + 1)));
  }
  return out;
}

// Base64url without padding, the form PKCE compares. The 32 digest bytes give 42 characters from
// 252 bits; the 4 bits left over, shifted left by 2, make the 43rd.
std::string s256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int have = 0;
  for (unsigned char byte : digest) {
    bits = (bits << 8) | byte;
    have += 8;
    while (have >= 6) {
      have -= 6;
      out += alphabet[(bits >> have) & 63];
    }
  }
  if (have > 0) out += alphabet[(bits << (6 - have)) & 63];
  return out;
}

std::string encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

TestResponse oauth_error(unsigned status) {
  return TestResponse{
      status, {{"Content-Type", "application/json"}}, R"({"error":"invalid_grant"})", {}};
}

}  // namespace

// A "%" without two hex digits after it passes through unchanged: "%41" gives "A", "%4" stays
// "%4".
std::string form_value_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() &&
               std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

FakeGoogle::FakeGoogle(AccountServer& account, std::string client_id, std::string client_secret)
    : account_(account),
      client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      https_(shared_test_ca().localhost()) {
  https_.route("GET", "/authorize", [this](const RecordedRequest& r) { return authorize(r); });
  https_.route("POST", "/token", [this](const RecordedRequest& r) { return token(r); });
}

FakeGoogle::~FakeGoogle() = default;

void FakeGoogle::set_email(std::string email) {
  std::lock_guard lock(mutex_);
  email_ = std::move(email);
}

void FakeGoogle::fail_next_token(unsigned status) {
  std::lock_guard lock(mutex_);
  token_fault_ = status;
}

std::vector<std::map<std::string, std::string>> FakeGoogle::authorizations() const {
  std::lock_guard lock(mutex_);
  return authorizations_;
}

TestResponse FakeGoogle::authorize(const RecordedRequest& req) {
  auto q = req.target.find('?');
  auto query =
      decode_pairs(q == std::string::npos ? "" : std::string_view(req.target).substr(q + 1));
  std::lock_guard lock(mutex_);
  // Recorded before the checks, so a refused request is listed too, and before the lookups below,
  // which insert empty members for absent names.
  authorizations_.push_back(query);
  if (query["client_id"] != client_id_ || query["response_type"] != "code" ||
      query["code_challenge_method"] != "S256" ||
      !query["redirect_uri"].starts_with("http://127.0.0.1:"))
    return TestResponse{400, {}, "bad authorization request", {}};
  std::string code = fmt::format("gcode-{}", ++counter_);
  codes_[code] = {query["code_challenge"], query["redirect_uri"], query["nonce"]};
  // decode_pairs has decoded the state, so it is escaped again: "a b" goes back as "a%20b".
  std::string location =
      fmt::format("{}?state={}&code={}", query["redirect_uri"], encode(query["state"]), code);
  return TestResponse{302, {{"Location", location}}, "", {}};
}

TestResponse FakeGoogle::token(const RecordedRequest& req) {
  std::vector<std::string> order;
  auto form = decode_pairs(req.body, &order);
  std::lock_guard lock(mutex_);
  // A scripted fault is used up by one request and answered before any check, which leaves the
  // code unspent for a retry.
  if (auto fault = std::exchange(token_fault_, std::nullopt)) return oauth_error(*fault);
  const std::vector<std::string> expected_order = {"code",         "client_id",  "client_secret",
                                                   "redirect_uri", "grant_type", "code_verifier"};
  auto grant = codes_.find(form["code"]);
  // An extra or repeated field also lengthens order and fails here. The end() test has to come
  // before the uses of grant->second.
  if (order != expected_order ||
      req.header("Content-Type") != "application/x-www-form-urlencoded" ||
      form["client_id"] != client_id_ || form["client_secret"] != client_secret_ ||
      form["grant_type"] != "authorization_code" || grant == codes_.end() ||
      grant->second.redirect_uri != form["redirect_uri"] ||
      grant->second.challenge != s256(form["code_verifier"]))
    return oauth_error(400);
  std::string id_token = fmt::format("idtoken-{}", ++counter_);
  // The address is read at this point, so a set_email() made after the authorization still counts.
  // The nonce must be read before erase() invalidates grant.
  account_.accept_id_token(id_token, email_, grant->second.nonce);
  codes_.erase(grant);
  return TestResponse{
      200,
      {{"Content-Type", "application/json"}},
      fmt::format(R"({{"access_token":"at","id_token":"{}","token_type":"Bearer"}})", id_token),
      {}};
}

}  // namespace korvik::testing
