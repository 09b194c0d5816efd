// The one road from the core to the account server: a blocking HTTPS request with the
// core's fixed headers and an optional bearer token, and one rule for turning answers
// into records or CoreErr values:
//   - a transport failure (including the 1 MiB body limit and the time limits) is
//     "network" "{path}: {client's description}";
//   - a non-2xx answer is the server's own error code when its body carries a usable one
//     ({"error": {"code": "..."}}), else "http_{status}";
//   - a 2xx body that is not the record is "server" with the path and the body length,
//     never the body.
// Nothing here retries, caches or logs, and no credential reaches a message.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core_config.h"
#include "core/records_account.h"
#include "core/records_machines.h"
#include "core/records_pairing.h"
#include "model/core_api/core_err.h"
#include "platform/net/http_client.h"

namespace korvik {

enum class HttpMethod { Get, Post, Delete };

// An answer whose body was read in full (at most 1 MiB); the body is wiped when it goes.
struct ServerResponse {
  std::uint16_t status = 0;
  WipedText body;
};

// The request layer's limits. The defaults are the product's; tests shorten them.
struct ServerLimits {
  std::chrono::milliseconds overall{20'000};
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds logout{2'000};  // the sign-out request's own limit
  // Not the request layer's, but kept with its limits: how long a Google sign-in waits
  // for the browser's redirect.
  std::chrono::milliseconds google_flow{300'000};
};

namespace server {

inline constexpr std::size_t kBodyLimit = 1'048'576;

// The shared client: system certificate check, no redirects, no proxy, every status an
// answer, no User-Agent of its own.
std::unique_ptr<net::HttpClient> build_agent(const ServerLimits& limits = {});

// Sends one request to config.api_base followed by `path` (which may carry a query). A
// Post without a body sends "{}". `limit` replaces the overall limit for this request.
std::expected<ServerResponse, CoreErr> request(
    net::HttpClient& client, const CoreConfig& config, std::optional<std::string_view> token,
    HttpMethod method, std::string_view path, std::optional<std::string_view> body = std::nullopt,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Passes 2xx; otherwise the CoreErr of the server's failure, labelled with `path`.
std::expected<void, CoreErr> check_status(std::string_view path, const ServerResponse& response);

// check_status, then the whole body as one record of type T.
template <typename T>
std::expected<T, CoreErr> decode(std::string_view path, const ServerResponse& response);

// The instances, one per answer record (defined below).
inline std::expected<EmailCodeResponse, CoreErr> decode_email_code_response(
    std::string_view path, const ServerResponse& r);
inline std::expected<ListResponse, CoreErr> decode_list_response(std::string_view path,
                                                                 const ServerResponse& r);
inline std::expected<RegisterResponse, CoreErr> decode_register_response(std::string_view path,
                                                                         const ServerResponse& r);
inline std::expected<VersionResponse, CoreErr> decode_version_response(std::string_view path,
                                                                       const ServerResponse& r);
inline std::expected<NonceResponse, CoreErr> decode_nonce_response(std::string_view path,
                                                                   const ServerResponse& r);
inline std::expected<CreateResponse, CoreErr> decode_create_response(std::string_view path,
                                                                     const ServerResponse& r);
inline std::expected<PairingList, CoreErr> decode_pairing_list(std::string_view path,
                                                               const ServerResponse& r);
inline std::expected<LoginResponse, CoreErr> decode_login_response(std::string_view path,
                                                                   const ServerResponse& r);
inline std::expected<Sent, CoreErr> decode_sent(std::string_view path, const ServerResponse& r);
inline std::expected<MintResponse, CoreErr> decode_mint_response(std::string_view path,
                                                                 const ServerResponse& r);
inline std::expected<GoogleAuthResponse, CoreErr> decode_google_auth_response(
    std::string_view path, const ServerResponse& r);
// Any JSON value, as the strict reader's tree.
std::expected<codec::Value, CoreErr> decode_json_value(std::string_view path,
                                                       const ServerResponse& r);

// "server" "{path}: unexpected response body ({n} bytes)".
CoreErr unexpected_body(std::string_view path, std::size_t length);

using FormPair = std::pair<std::string_view, std::string_view>;

// "key=value" per pair, both percent-encoded (unreserved bytes kept, %20 for a space).
std::vector<std::string> encode_form_pairs(std::span<const FormPair> pairs);

// A form POST to an absolute URL with only a User-Agent and the form Content-Type.
std::expected<ServerResponse, CoreErr> form_post(
    net::HttpClient& client, const CoreConfig& config, std::string_view url,
    std::span<const FormPair> pairs, std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace server

template <typename T>
std::expected<T, CoreErr> server::decode(std::string_view path, const ServerResponse& response) {
  if (auto ok = check_status(path, response); !ok) return std::unexpected(std::move(ok.error()));
  auto record = records::parse<T>(response.body);
  if (!record) return std::unexpected(unexpected_body(path, response.body.size()));
  return std::move(*record);
}

inline std::expected<EmailCodeResponse, CoreErr> server::decode_email_code_response(
    std::string_view path, const ServerResponse& r) {
  return decode<EmailCodeResponse>(path, r);
}
inline std::expected<ListResponse, CoreErr> server::decode_list_response(std::string_view path,
                                                                         const ServerResponse& r) {
  return decode<ListResponse>(path, r);
}
inline std::expected<RegisterResponse, CoreErr> server::decode_register_response(
    std::string_view path, const ServerResponse& r) {
  return decode<RegisterResponse>(path, r);
}
inline std::expected<VersionResponse, CoreErr> server::decode_version_response(
    std::string_view path, const ServerResponse& r) {
  return decode<VersionResponse>(path, r);
}
inline std::expected<NonceResponse, CoreErr> server::decode_nonce_response(
    std::string_view path, const ServerResponse& r) {
  return decode<NonceResponse>(path, r);
}
inline std::expected<CreateResponse, CoreErr> server::decode_create_response(
    std::string_view path, const ServerResponse& r) {
  return decode<CreateResponse>(path, r);
}
inline std::expected<PairingList, CoreErr> server::decode_pairing_list(std::string_view path,
                                                                       const ServerResponse& r) {
  return decode<PairingList>(path, r);
}
inline std::expected<LoginResponse, CoreErr> server::decode_login_response(
    std::string_view path, const ServerResponse& r) {
  return decode<LoginResponse>(path, r);
}
inline std::expected<Sent, CoreErr> server::decode_sent(std::string_view path,
                                                        const ServerResponse& r) {
  return decode<Sent>(path, r);
}
inline std::expected<MintResponse, CoreErr> server::decode_mint_response(std::string_view path,
                                                                         const ServerResponse& r) {
  return decode<MintResponse>(path, r);
}
inline std::expected<GoogleAuthResponse, CoreErr> server::decode_google_auth_response(
    std::string_view path, const ServerResponse& r) {
  return decode<GoogleAuthResponse>(path, r);
}

}  // namespace korvik
