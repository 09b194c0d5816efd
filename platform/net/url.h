// Absolute URLs (http, https, ws, wss and the relay route schemes) as Korvik's network
// code reads and builds them.
//
// A `Url` is a value holding its own text; accessors read parts of it and setters
// rewrite it with correct percent-encoding, so a caller never glues URL text together
// by hand. Schemes and host names are kept in lower case, as browsers and the relay
// compare them.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvik::net {

enum class HostKind {
  None,  // no authority or an empty host
  Name,  // a registered name such as "relay.example.com" or "localhost"
  Ipv4,
  Ipv6,  // host() gives it without brackets
};

struct UrlError {
  std::string message;  // "invalid url: ..." with the parser's reason
};

class Url {
 public:
  // An absolute URL with a scheme. Leading and trailing spaces, and any other byte a URI
  // cannot hold, are not accepted.
  static std::expected<Url, UrlError> parse(std::string_view text);

  const std::string& text() const { return text_; }

  std::string scheme() const;
  bool has_authority() const;
  std::string userinfo() const;  // encoded, empty when absent
  std::string host() const;      // decoded; IPv6 without brackets
  HostKind host_kind() const;
  std::optional<std::uint16_t> port() const;  // only when the text names one
  // The port named in the text, else 80 for http/ws and 443 for https/wss, else nullopt.
  std::optional<std::uint16_t> effective_port() const;
  std::string path() const;                     // encoded, may be empty
  std::vector<std::string> segments() const;    // decoded path segments
  std::optional<std::string> query() const;     // encoded, without "?"
  std::optional<std::string> fragment() const;  // encoded, without "#"
  // The query decoded into pairs ("+" stays "+"; use form decoding for forms); an empty
  // query has none.
  std::vector<std::pair<std::string, std::string>> query_params() const;

  // Request target for HTTP: the path ("/" when empty) and "?query" when present.
  std::string target() const;
  // Value of the HTTP Host header: host, brackets for IPv6, ":port" only when named.
  std::string host_header() const;
  // "localhost" (any case), 127.0.0.0/8 or ::1.
  bool is_loopback_host() const;

  std::expected<void, UrlError> set_scheme(std::string_view scheme);
  std::expected<void, UrlError> set_port(std::optional<std::uint16_t> port);
  // Every setter keeps parse(text()) equal to the Url: a change whose text would read
  // back as another URL is refused (an error where the setter returns one).
  // Replaces the path by these segments, each percent-encoded as one segment.
  void set_segments(std::span<const std::string> segments);
  void set_segments(std::initializer_list<std::string_view> segments);
  void append_segment(std::string_view segment);
  // Replaces the path by already-encoded text (for example "/v1/relay").
  std::expected<void, UrlError> set_encoded_path(std::string_view path);
  // Replaces the query by these pairs, each key and value percent-encoded.
  void set_query_params(std::span<const std::pair<std::string, std::string>> params);
  void remove_query();
  void remove_fragment();
  void remove_userinfo();

  friend bool operator==(const Url&, const Url&) = default;

 private:
  explicit Url(std::string text) : text_(std::move(text)) {}
  // Takes a mutated text when it reads back as itself; else the Url stays as it was.
  std::expected<void, UrlError> adopt(std::string_view text);
  std::string text_;
};

}  // namespace korvik::net
