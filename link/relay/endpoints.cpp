/*
 * Turns failures, URLs, ticket times and retry counts into the decisions the relay connections act
 * on. A RelayError is a variant, and its visitors decide whether to try again and which short text
 * the log shows. A ticket's relay address goes through normalize_url() first, and circuit_url()
 * later derives the join address from that result. RelayBackoff carries state from one call to the
 * next, so each retry loop needs its own object.
 */
#include "link/relay/endpoints.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <openssl/ssl.h>

#include "link/relay/host_services.h"

namespace korvik::link_relay {

RelayError RelayError::from_websocket_error(net::WsError error) {
  switch (error.kind) {
    case net::WsErrorKind::UpgradeRefused: {
      // 503 becomes a retryable "http-503", 401 a non-retryable "http-401".
      const unsigned status = error.status;
      return rejected(status == 429 || (status >= 500 && status <= 599),
                      "http-" + std::to_string(status));
    }
    case net::WsErrorKind::InvalidUrl:
      return invalid(messages::kUrlInvalid);
    default:
      return closed();
  }
}

bool RelayError::is_retryable() const {
  struct Visit {
    bool operator()(const Rejected& r) const {
      static constexpr std::array<std::string_view, 4> kFinal = {
          "unauthorized", "invalid-ticket", "ticket-expired", "registration-expired"};
      // The four final codes win over the relay's own flag: "ticket-expired" sent with retryable
      // set still gives false.
      return r.retryable && std::ranges::find(kFinal, r.code) == kFinal.end();
    }
    bool operator()(const Closed&) const { return true; }
    bool operator()(const Timeout&) const { return true; }
    bool operator()(const Invalid&) const { return false; }
    bool operator()(const Other& o) const { return o.retryable; }
  };
  return std::visit(Visit{}, value);
}

std::string RelayError::reason() const {
  struct Visit {
    std::string operator()(const Rejected& r) const { return r.code; }
    std::string operator()(const Closed&) const { return "closed"; }
    std::string operator()(const Timeout&) const { return "timeout"; }
    std::string operator()(const Invalid&) const { return "url"; }
    std::string operator()(const Other& o) const { return o.message; }
  };
  return std::visit(Visit{}, value);
}

std::expected<net::Url, RelayError> normalize_url(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos)
    return std::unexpected(RelayError::invalid(messages::kUrlInvalid));
  std::string scheme(text.substr(0, sep));
  // Only ASCII letters are lowered, so the result does not depend on the process locale.
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  std::string_view mapped;
  if (scheme == "ws" || scheme == "http" || scheme == "relay+ws") {
    mapped = "ws";
  } else if (scheme == "wss" || scheme == "https" || scheme == "relay+wss") {
    mapped = "wss";
  } else {
    return std::unexpected(RelayError::invalid(messages::kSchemeUnsupported));
  }
  std::string rebuilt(mapped);
  rebuilt += "://";
  rebuilt += text.substr(sep + 3);
  auto url = net::Url::parse(rebuilt);
  if (!url || url->host_kind() == net::HostKind::None)
    return std::unexpected(RelayError::invalid(messages::kUrlInvalid));
  // Tested after the mapping, so a plain "http" address of another machine is refused too.
  if (mapped == "ws" && !url->is_loopback_host())
    return std::unexpected(RelayError::invalid(messages::kUnencrypted));
  url->remove_query();
  url->remove_fragment();
  const std::string path = url->path();
  if (path.empty() || path == "/") url->set_segments({"v1", "relay"});
  return std::move(*url);
}

net::Url circuit_url(const net::Url& registration, std::string_view circuit) {
  net::Url url = registration;
  if (url.path().starts_with("/v1/slots/")) url.set_segments({"v1", "circuits", circuit});
  return url;
}

std::string short_id(std::string_view id) {
  std::size_t chars = 0;
  // The ninth character start ends the copy, so a multi-byte character is not cut: "0123456789"
  // stops at i = 8 and gives "01234567".
  for (std::size_t i = 0; i < id.size(); ++i) {
    // A character starts at every byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(id[i]) & 0xC0) != 0x80 && chars++ == 8)
      return std::string(id.substr(0, i));
  }
  return std::string(id);
}

std::chrono::duration<double> renew_after(std::optional<std::uint64_t> issued_at,
                                          std::uint64_t expires_at, std::uint64_t now) {
  const std::uint64_t start = issued_at.value_or(now);
  // The comparison comes first because the unsigned subtraction would wrap to a huge lifetime for
  // an expiry in the past.
  const double lifetime = expires_at > start ? static_cast<double>(expires_at - start) : 0.0;
  // A 60 s lifetime gives max(40, 30, 1) = 40 s; 30 s gives max(10, 15, 1) = 15 s. Below 40 s the
  // half is the larger.
  return std::chrono::duration<double>(std::max({lifetime - 20.0, lifetime / 2.0, 1.0}));
}

std::chrono::nanoseconds RelayBackoff::next_delay() {
  using namespace std::chrono_literals;
  ++step_;
  if (step_ <= 4) {
    const auto current = delay_;
    delay_ = std::min<std::chrono::nanoseconds>(delay_ * 2, 5s);
    return current;
  }
  // Every fifth call lands here, with pauses of 1, 2, 4, 8, 16 and then 30 s. Testing cycle_ first
  // also keeps the shift below the width of the type.
  const std::chrono::seconds pause(cycle_ >= 5 ? 30 : std::min(1u << cycle_, 30u));
  // Stops at the maximum, since wrapping to 0 would bring the short pauses back.
  if (cycle_ != UINT32_MAX) ++cycle_;
  step_ = 0;
  delay_ = 100ms;
  return pause;
}

void RelayBackoff::reset() { *this = RelayBackoff{}; }

void ensure_tls_provider() {
  static std::once_flag once;
  // OpenSSL 3 would set itself up on first use; doing it here keeps that out of the
  // first connection's deadline. A refusal changes nothing: the connection reports it.
  std::call_once(once, [] { OPENSSL_init_ssl(0, nullptr); });
}

}  // namespace korvik::link_relay

namespace korvik::link_host {

// Reads the wall clock, not a steady one, because the result is compared with ticket times in Unix
// seconds.
std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace korvik::link_host
