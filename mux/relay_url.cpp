/*
 * Builds the addresses used to reach a relay, shortens them for display and classifies the relay's
 * error codes. A route first goes through endpoint_url, which settles the WebSocket scheme and the
 * path. Its result can then be given to circuit_url, which recognises a "relay+do" endpoint by
 * that path, because the scheme has become wss by then. The functions keep no state and change
 * copies of the URLs passed in.
 */
#include "mux/relay_url.h"

#include <array>
#include <string_view>

namespace korvik::mux_relay {

namespace {

struct SpecialScheme {
  std::string_view name;
  int default_port;  // 0: none
};

constexpr std::array<SpecialScheme, 6> special_schemes{{
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
    {"ftp", 21},
    {"file", 0},
}};

// Gives a pointer into the constant table, or null for a scheme it lacks, such as "relay+wss".
const SpecialScheme* special(std::string_view scheme) {
  for (const auto& s : special_schemes)
    if (s.name == scheme) return &s;
  return nullptr;
}

}  // namespace

std::string redacted_url(const net::Url& url) {
  net::Url copy = url;
  copy.remove_userinfo();
  copy.remove_query();
  copy.remove_fragment();
  const SpecialScheme* scheme = special(copy.scheme());
  if (scheme && scheme->default_port != 0 && copy.port() == scheme->default_port)
    (void)copy.set_port(std::nullopt);
  (void)copy.set_encoded_path("");
  // Nothing follows the path any more, so the "/" of a special scheme is appended as text.
  return scheme ? copy.text() + "/" : copy.text();
}

std::expected<net::Url, mux::TransportError> circuit_url(const net::Url& endpoint,
                                                         std::string_view circuit) {
  auto path = endpoint.path();
  if (!path.starts_with("/v1/slots/")) return endpoint;
  net::Url out = endpoint;
  out.set_segments({std::string_view("v1"), std::string_view("circuits"), circuit});
  if (!out.path().starts_with("/v1/circuits/"))
    return std::unexpected(mux::TransportConfiguration{"relay URL cannot be a base URL"});
  return out;
}

bool is_durable_object_url(std::string_view route) {
  auto url = net::Url::parse(route);
  return url && url->scheme() == "relay+do";
}

std::expected<net::Url, mux::TransportError> endpoint_url(const net::Url& route,
                                                          std::string_view slot) {
  using mux::TransportConfiguration;
  const auto scheme = route.scheme();
  const bool durable = scheme == "relay+do";
  if (durable) {
    // The slot becomes a path segment, and these characters need no escaping there. A slot of 128
    // characters passes; one of 129 and an empty one do not. On other routes the slot is not
    // examined.
    bool ok = !slot.empty() && slot.size() <= 128;
    for (char c : slot)
      ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-');
    if (!ok)
      return std::unexpected(
          TransportConfiguration{"Durable Object relay slots must be 1-128 base64url characters"});
  }
  std::string ws;
  if (scheme == "ws" || scheme == "relay+ws") {
    ws = "ws";
  } else if (scheme == "wss" || scheme == "https" || scheme == "relay+wss" ||
             scheme == "relay+https" || durable) {
    ws = "wss";
  } else {
    return std::unexpected(mux::TransportUnsupportedScheme{scheme});
  }
  if (ws == "ws" && !route.is_loopback_host())
    return std::unexpected(TransportConfiguration{"relay URL would send the ticket unencrypted"});
  const auto& text = route.text();
  const auto at = text.find("://");
  if (at == std::string::npos)
    return std::unexpected(TransportConfiguration{"relay URL has no authority"});
  auto url = net::Url::parse(ws + text.substr(at));
  if (!url)
    return std::unexpected(TransportConfiguration{"invalid relay URL: " + url.error().message});
  if (durable) {
    url->set_segments(
        {std::string_view("v1"), std::string_view("slots"), slot, std::string_view("connect")});
  } else if (auto path = url->path(); path.empty() || path == "/") {
    if (!url->set_encoded_path("/v1/relay"))
      return std::unexpected(TransportConfiguration{"relay URL cannot be a base URL"});
  }
  url->remove_query();
  url->remove_fragment();
  return std::move(*url);
}

bool is_authentication_code(std::string_view code) {
  return code == "unauthorized" || code == "invalid-ticket" || code == "ticket-expired" ||
         code == "registration-expired";
}

// The code is tested even when the relay calls the error retryable: "ticket-expired" with true is
// still a refusal, while an unlisted code with true becomes a link error carrying
// `temporary_text`. Neither error includes the code itself.
mux::TransportError map_relay_error(std::string_view code, bool retryable,
                                    std::string_view temporary_text) {
  if (!retryable || is_authentication_code(code))
    return mux::TransportProviderFailure{"relay rejected the authenticated operation"};
  return mux::TransportLink{mux::LinkTransport{std::string(temporary_text)}};
}

}  // namespace korvik::mux_relay
