// Blocking HTTPS client for the account server and token endpoints.
//
// Every HTTP status is an answer (status, headers, body); only failures of the transfer
// itself are errors. Redirects are never followed and no proxy is used, so a request
// goes exactly where its URL says. Server certificates are checked against the system
// store, or against the PEM file named by SSL_CERT_FILE (and the folder SSL_CERT_DIR)
// when set. One client is shared by many threads; it keeps connections open for reuse,
// except that a POST always opens its own, so nothing ever sends a POST body twice.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvik::net {

enum class HttpMethod { Get, Post, Put, Delete };

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::vector<HttpHeader> headers;                   // sent in this order
  std::optional<std::string> bearer;                 // adds "Authorization: Bearer <token>" last
  std::optional<std::string> body;                   // sent as given (also for Get/Delete when set)
  std::optional<std::chrono::milliseconds> timeout;  // replaces the overall limit

  // Sets the body and a "Content-Type: application/json" header.
  void set_json_body(std::string json);
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // of the final answer, in received order
  std::string body;

  // First header of that name, ASCII case ignored.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpErrorKind {
  InvalidRequest,  // bad URL, method or header value; nothing was sent
  Resolve,         // the host name did not resolve
  Connect,         // no TCP connection could be made
  Tls,             // handshake failed or the certificate was not trusted
  Timeout,         // the overall or connect limit passed
  BodyTooLarge,    // the answer's body exceeded the client's limit
  Transfer,        // sending or receiving failed, or the answer was malformed
};

// Fixed lower-case text of a kind, e.g. "timed out".
std::string_view text(HttpErrorKind kind);

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transfer;
  std::string detail;  // the transport's own description, may be empty

  // "<kind text>" or "<kind text>: <detail>".
  std::string text() const;
};

struct HttpClientOptions {
  std::chrono::milliseconds overall_timeout{20'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::size_t max_body_bytes = 1'048'576;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and blocks until the whole answer is read or the transfer fails.
  // Safe to call from several threads at once.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request);

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Pool;
  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// True when the bytes may stand in an HTTP header value: no control byte but tab, no DEL.
bool is_valid_header_value(std::string_view value);
// True for a non-empty RFC 9110 token.
bool is_valid_header_name(std::string_view name);

}  // namespace korvik::net
