/*
 * Runs a blocking HTTPS server on top of ServerCore, which hands sockets to State::serve. That
 * call does the TLS handshake and then loops over the connection's requests: parse, record, pick a
 * handler, answer. The routes, the patterns and the recorded requests are shared between
 * connections and the test's own calls, so one mutex guards them. Routes may be added while the
 * server runs; a request sees those registered at the moment it is looked up.
 */
#include "testing/https_server.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "testing/server_core.h"
#include "testing/tls_context.h"

namespace korvik::testing {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    // The sizes are compared first because this form of std::equal takes no end for name. The
    // casts are needed since std::tolower is undefined for negative char values.
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

bool path_matches(std::string_view pattern, std::string_view path) {
  for (;;) {
    auto p_end = pattern.find('/');
    auto s_end = path.find('/');
    std::string_view p = pattern.substr(0, p_end);
    std::string_view s = path.substr(0, s_end);
    if (p == "*" ? s.empty() : p != s) return false;
    // Once either side runs out, both must. "/a" against "/a/" gets here with npos and 1, so it
    // does not match.
    if (p_end == std::string_view::npos || s_end == std::string_view::npos) return p_end == s_end;
    pattern.remove_prefix(p_end + 1);
    path.remove_prefix(s_end + 1);
  }
}

struct HttpsServer::State {
  explicit State(const TlsIdentity& identity)
      : tls(make_server_context(identity)), core([this](tcp::socket s) { serve(std::move(s)); }) {}

  void serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    // Kept across requests: a read may already hold the first bytes of the next one, which would
    // be lost with a buffer per request.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u << 20);
      http::read(stream, buffer, parser, ec);
      if (ec) return;
      const auto& req = parser.get();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      rec.path = rec.target.substr(0, rec.target.find('?'));
      for (const auto& field : req)
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      rec.body = req.body();

      RouteHandler handler;
      {
        // The handler is copied under the lock but called after it is released, so a handler may
        // itself call route or requests, and a slow one does not hold up other connections.
        std::lock_guard lock(mutex);
        recorded.push_back(rec);
        if (auto it = routes.find({rec.method, rec.path}); it != routes.end()) {
          handler = it->second;
        } else {
          for (const auto& [method, pattern, h] : patterns)
            if (method == rec.method && path_matches(pattern, rec.path)) {
              handler = h;
              break;
            }
        }
      }
      TestResponse answer = handler ? handler(rec) : TestResponse{404, {}, "no route", {}};
      if (answer.delay.count() > 0 && !core.sleep_for(answer.delay)) return;
      // Checked after the delay, so the two combine: wait, then close without an answer.
      if (answer.drop) return;

      http::response<http::string_body> res;
      res.version(11);
      res.result(answer.status);
      for (const auto& [n, v] : answer.headers) res.insert(n, v);
      res.body() = std::move(answer.body);
      // Sets Content-Length from the body, so it has to follow the body assignment.
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      http::write(stream, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    stream.shutdown(ec);
  }

  std::unique_ptr<asio::ssl::context> tls;
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, RouteHandler> routes;
  std::vector<std::tuple<std::string, std::string, RouteHandler>> patterns;
  std::vector<RecordedRequest> recorded;
  ServerCore core;  // last: its threads use the members above
};

HttpsServer::HttpsServer(const TlsIdentity& identity) : state_(std::make_unique<State>(identity)) {}

HttpsServer::~HttpsServer() { state_->core.stop(); }

void HttpsServer::route(std::string method, std::string path, RouteHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpsServer::route_pattern(std::string method, std::string pattern, RouteHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->patterns.emplace_back(std::move(method), std::move(pattern), std::move(handler));
}

std::uint16_t HttpsServer::port() const { return state_->core.port(); }

std::string HttpsServer::url(std::string_view path) const {
  return fmt::format("https://localhost:{}{}", port(), path);
}

std::vector<RecordedRequest> HttpsServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

std::size_t HttpsServer::connections_accepted() const {
  return state_->core.connections_accepted();
}

}  // namespace korvik::testing
