// An HTTPS server on 127.0.0.1 whose routes a test registers. It records every request
// (method, target, headers, body) so a test can check what the client really sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/test_ca.h"

namespace korvik::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// First header of that name, ASCII case ignored.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);
// Whether `path` fits `pattern` segment by segment, "*" standing for any non-empty one.
bool path_matches(std::string_view pattern, std::string_view path);

struct RecordedRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query as sent
  std::string path;    // target without the query
  Headers headers;     // in received order
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

struct TestResponse {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // Waits this long before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // Closes the connection instead of answering, the request already read.
  bool drop = false;
};

using RouteHandler = std::function<TestResponse(const RecordedRequest&)>;

class HttpsServer {
 public:
  // Serves TLS with this identity; requests without a route get 404.
  explicit HttpsServer(const TlsIdentity& identity);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Method and path (without query) select the handler; a later route replaces one.
  void route(std::string method, std::string path, RouteHandler handler);
  // A path pattern whose "*" segments each match one non-empty segment, such as
  // "/v2/machines/*/heartbeat". Exact routes win; patterns are tried in the order given.
  void route_pattern(std::string method, std::string pattern, RouteHandler handler);
  std::uint16_t port() const;
  // "https://localhost:<port>" followed by the path.
  std::string url(std::string_view path = "") const;
  std::vector<RecordedRequest> requests() const;
  std::size_t connections_accepted() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace korvik::testing
