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

}  // namespace korvik::mux_relay
