/*
 * Builds HTTP requests, sends them through a client the caller holds and sorts the answers into
 * values and errors. request and form_post both end in send, which wipes the secrets in the
 * request. A non-2xx answer is still a result at that point, so a caller runs check_status, or a
 * decoder that starts with it, before using the body. Strings that carry credentials are reserved
 * at full size before filling, because a string that grows leaves its old buffer behind unwiped.
 */
#include "core/server.h"

#include <fmt/format.h>

#include "platform/codec/percent.h"

namespace korvik::server {

namespace {

constexpr std::string_view kGoogleLabel = "google token endpoint";

net::HttpMethod net_method(HttpMethod m) {
  // There is no default, so a compiler with switch warnings can point out a method added later;
  // the last return serves only values outside the enum.
  switch (m) {
    case HttpMethod::Get:
      return net::HttpMethod::Get;
    case HttpMethod::Post:
      return net::HttpMethod::Post;
    case HttpMethod::Delete:
      return net::HttpMethod::Delete;
  }
  return net::HttpMethod::Get;
}

std::string user_agent(const CoreConfig& config) {
  return fmt::format("Korvik/{} ({})", config.app_version, config.platform);
}

// Sends and wipes every copy of a secret the request held (bearer line, body), on
// success and on failure.
std::expected<ServerResponse, CoreErr> send(net::HttpClient& client, net::HttpRequest& request,
                                            std::string_view label) {
  auto answer = client.send(request);
  // Wiping has to wait until the client is done with the request. The name is compared exactly, so
  // it must be spelled as in request.
  for (auto& header : request.headers)
    if (header.name == "Authorization") wipe_text(header.value);
  if (request.body) wipe_text(*request.body);
  if (!answer)
    return std::unexpected(
        CoreErr::with_message("network", fmt::format("{}: {}", label, answer.error().text())));
  ServerResponse response;
  response.status = answer->status;
  // Moving through the std::string base lets response.body, which wipes itself, take over the
  // text.
  static_cast<std::string&>(response.body) = std::move(answer->body);
  return response;
}

// An exactly sized copy, so the only copy to wipe is this one.
std::string exact_copy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  out.append(text);
  return out;
}

// The code becomes part of a CoreErr and its message, hence the narrow form: "not_found" passes,
// while "Not-Found" and a text of 65 characters do not.
bool is_error_code(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  for (char c : code)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

}  // namespace

// Only overall and connect act on the client; a caller with another limit, such as logout, passes
// it with the request.
std::unique_ptr<net::HttpClient> build_agent(const ServerLimits& limits) {
  return std::make_unique<net::HttpClient>(net::HttpClientOptions{
      .overall_timeout = limits.overall,
      .connect_timeout = limits.connect,
      .max_body_bytes = kBodyLimit,
  });
}

// `path` is appended as it stands and also labels the errors, so it must arrive encoded and hold
// no secret. `body` is ignored unless the method is Post.
std::expected<ServerResponse, CoreErr> request(net::HttpClient& client, const CoreConfig& config,
                                               std::optional<std::string_view> token,
                                               HttpMethod method, std::string_view path,
                                               std::optional<std::string_view> body,
                                               std::optional<std::chrono::milliseconds> limit) {
  net::HttpRequest req;
  req.method = net_method(method);
  req.url = config.api_base;
  req.url += path;
  // Six is the most this function adds, so the vector does not grow once it holds the bearer line.
  req.headers.reserve(6);
  req.headers.push_back({"X-Korvik-Version", config.app_version});
  req.headers.push_back({"X-Korvik-Platform", config.platform});
  req.headers.push_back({"User-Agent", user_agent(config)});
  if (!config.os_version.empty()) req.headers.push_back({"X-Korvik-OS-Version", config.os_version});
  if (token) {
    std::string bearer;
    bearer.reserve(7 + token->size());
    bearer.append("Bearer ").append(*token);
    req.headers.push_back({"Authorization", std::move(bearer)});
  }
  if (method == HttpMethod::Post) {
    req.headers.push_back({"Content-Type", "application/json"});
    // send wipes this copy only; the text behind `body` remains the caller's to wipe.
    req.body = exact_copy(body.value_or("{}"));
  }
  req.timeout = limit;
  return send(client, req, path);
}

std::expected<void, CoreErr> check_status(std::string_view path, const ServerResponse& response) {
  if (response.status >= 200 && response.status <= 299) return {};
  // A 404 with {"error": {"code": "not_found"}} gives the code "not_found". A 502 with an HTML
  // page fails to parse and falls through to "http_502", as does a code that is_error_code
  // refuses.
  if (auto value = codec::parse_strict(response.body, records::kLimits);
      value && value->is_object()) {
    const auto* error = value->find_last("error");
    if (error && error->is_object()) {
      const auto* code = error->find_last("code");
      if (code && code->is_string() && is_error_code(code->string_value()))
        return std::unexpected(CoreErr::with_message(
            code->string_value(),
            fmt::format("{}: server answered {} {}", path, response.status, code->string_value())));
    }
  }
  return std::unexpected(
      CoreErr::with_message(fmt::format("http_{}", response.status),
                            fmt::format("{}: server answered {}", path, response.status)));
}

CoreErr unexpected_body(std::string_view path, std::size_t length) {
  return CoreErr::with_message(
      "server", fmt::format("{}: unexpected response body ({} bytes)", path, length));
}

std::expected<codec::Value, CoreErr> decode_json_value(std::string_view path,
                                                       const ServerResponse& r) {
  // The status comes first, or the JSON of an error answer would be returned as the value.
  if (auto ok = check_status(path, r); !ok) return std::unexpected(std::move(ok.error()));
  auto value = codec::parse_strict(r.body, records::kLimits);
  if (!value) return std::unexpected(unexpected_body(path, r.body.size()));
  return std::move(*value);
}

std::vector<std::string> encode_form_pairs(std::span<const FormPair> pairs) {
  std::vector<std::string> texts;
  texts.reserve(pairs.size());
  for (const auto& [key, value] : pairs) {
    std::string text;
    // A byte takes at most three characters encoded, and '=' one more: "code" with "a/b" reserves
    // 22 and fills 10, code=a%2Fb.
    text.reserve((key.size() + value.size()) * 3 + 1);  // never reallocates: values are secrets
    codec::append_percent_encoded(text, key);
    text += '=';
    codec::append_percent_encoded(text, value);
    texts.push_back(std::move(text));
  }
  return texts;
}

std::expected<ServerResponse, CoreErr> form_post(net::HttpClient& client, const CoreConfig& config,
                                                 std::string_view url,
                                                 std::span<const FormPair> pairs,
                                                 std::optional<std::chrono::milliseconds> limit) {
  auto texts = encode_form_pairs(pairs);
  std::size_t total = 0;
  // Allows a separator per pair, one more than needed: "a=1" and "b=2" reserve 8, and "a=1&b=2"
  // fills 7. The sum is taken before the loop below wipes the texts.
  for (const auto& t : texts) total += t.size() + 1;
  net::HttpRequest req;
  req.method = net::HttpMethod::Post;
  req.url = std::string(url);
  req.headers.push_back({"User-Agent", user_agent(config)});
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  std::string body;
  body.reserve(total);
  for (auto& t : texts) {
    // Each text holds at least '=', so the body is empty only before the first pair.
    if (!body.empty()) body += '&';
    body += t;
    wipe_text(t);
  }
  req.body = std::move(body);
  req.timeout = limit;
  // Errors carry this fixed label, whatever `url` was given.
  return send(client, req, kGoogleLabel);
}

}  // namespace korvik::server
