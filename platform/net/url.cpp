#include "platform/net/url.h"

#include <algorithm>
#include <cctype>

// Boost.URL compiled into this one translation unit.
#include <boost/url.hpp>
#include <boost/url/src.hpp>

#include "platform/codec/percent.h"

namespace korvik::net {
namespace urls = boost::urls;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

UrlError error(std::string_view what) { return UrlError{"invalid url: " + std::string(what)}; }

urls::url_view view(const std::string& text) {
  // The text was validated when the Url was made, so parsing it again cannot fail.
  return urls::parse_uri(text).value();
}

std::optional<std::uint16_t> parse_port(std::string_view digits, bool& ok) {
  ok = true;
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      ok = false;
      return std::nullopt;
    }
  }
  return static_cast<std::uint16_t>(value);
}

// The bytes a URI may hold at all (RFC 3986 unreserved, reserved and '%'). Boost.URL's
// own checks assert on some text outside this set, so it never sees such text.
bool is_uri_byte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// The text of a URL as Korvik keeps it: validated, scheme and host name in lower case.
// Applied to the parser's input and to every setter's result, so that reparsing the text
// of any Url gives that Url again.
std::expected<std::string, UrlError> normalize(std::string_view text) {
  if (!std::ranges::all_of(text, [](char c) { return is_uri_byte(static_cast<unsigned char>(c)); }))
    return std::unexpected(error("invalid character"));
  // An empty path after the scheme followed by '?', '#', '[' or ']' ("a:?q", "a:]") trips
  // another of Boost.URL 1.81's assertions. Such a URL has neither host nor path; none
  // that Korvik uses looks so.
  if (auto colon = text.find(':');
      colon != std::string_view::npos && colon + 1 < text.size() &&
      std::string_view("?#[]").find(text[colon + 1]) != std::string_view::npos)
    return std::unexpected(error("empty path after the scheme"));
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::unexpected(error(parsed.error().message()));
  urls::url_view v = *parsed;
  bool port_ok = true;
  if (v.has_port()) parse_port(v.port(), port_ok);
  // The parser ends a port at its first non-digit and takes the rest for the path.
  if (v.has_authority() && !v.encoded_path().empty() && !v.encoded_path().starts_with('/'))
    port_ok = false;
  if (!port_ok) return std::unexpected(error("port out of range"));
  const bool lower_scheme = lower(v.scheme()) == v.scheme();
  const bool lower_host =
      v.host_type() != urls::host_type::name || lower(v.encoded_host()) == v.encoded_host();
  // Only a change goes through the mutators, which may also rewrite the path.
  if (lower_scheme && lower_host) return std::string(text);
  urls::url u(v);
  if (!lower_scheme) u.set_scheme(lower(u.scheme()));
  if (!lower_host) u.set_encoded_host(lower(u.encoded_host()));
  return std::string(u.buffer());
}

// A setter's result as the Url's text. Boost's mutators can produce text that reads
// back differently (a dot segment taken for a prefix, say); normalizing until the text
// is stable keeps parse(text) == the Url.
std::expected<std::string, UrlError> settle(std::string_view text) {
  auto once = normalize(text);
  if (!once) return once;
  auto twice = normalize(*once);
  if (!twice) return twice;
  if (*twice != *once) return std::unexpected(error("text does not read back as itself"));
  return twice;
}

}  // namespace

std::expected<Url, UrlError> Url::parse(std::string_view text) {
  auto normal = normalize(text);
  if (!normal) return std::unexpected(normal.error());
  return Url(std::move(*normal));
}

std::string Url::scheme() const { return std::string(view(text_).scheme()); }
bool Url::has_authority() const { return view(text_).has_authority(); }
std::string Url::userinfo() const { return std::string(view(text_).encoded_userinfo()); }

std::string Url::host() const {
  auto v = view(text_);
  switch (v.host_type()) {
    case urls::host_type::ipv6:
      return v.host_ipv6_address().to_string();
    case urls::host_type::ipv4:
      return v.host_ipv4_address().to_string();
    default:
      return v.host();
  }
}

HostKind Url::host_kind() const {
  auto v = view(text_);
  if (!v.has_authority() || v.encoded_host().empty()) return HostKind::None;
  switch (v.host_type()) {
    case urls::host_type::ipv4:
      return HostKind::Ipv4;
    case urls::host_type::ipv6:
      return HostKind::Ipv6;
    case urls::host_type::name:
      return HostKind::Name;
    default:
      return HostKind::None;  // IPvFuture
  }
}

std::optional<std::uint16_t> Url::port() const {
  auto v = view(text_);
  if (!v.has_port()) return std::nullopt;
  bool ok = true;
  return parse_port(v.port(), ok);
}

std::optional<std::uint16_t> Url::effective_port() const {
  if (auto p = port()) return p;
  const std::string s = scheme();
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  return std::nullopt;
}

std::string Url::path() const { return std::string(view(text_).encoded_path()); }

std::vector<std::string> Url::segments() const {
  std::vector<std::string> out;
  for (auto s : view(text_).segments()) out.push_back(s);
  return out;
}

std::optional<std::string> Url::query() const {
  auto v = view(text_);
  if (!v.has_query()) return std::nullopt;
  return std::string(v.encoded_query());
}

std::optional<std::string> Url::fragment() const {
  auto v = view(text_);
  if (!v.has_fragment()) return std::nullopt;
  return std::string(v.encoded_fragment());
}

std::vector<std::pair<std::string, std::string>> Url::query_params() const {
  // Split here rather than with Boost.URL 1.81's parameter iterator, which reads past
  // the end of an empty query followed by a fragment ("h/?#frag").
  std::vector<std::pair<std::string, std::string>> out;
  auto v = view(text_);
  if (!v.has_query()) return out;
  std::string_view query = v.encoded_query();
  if (query.empty()) return out;
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    out.emplace_back(
        codec::percent_decode(pair.substr(0, eq)),
        eq == std::string_view::npos ? std::string() : codec::percent_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string Url::target() const {
  auto v = view(text_);
  std::string out(v.encoded_path());
  if (out.empty()) out = "/";
  if (v.has_query()) {
    out += '?';
    out += v.encoded_query();
  }
  return out;
}

std::string Url::host_header() const {
  std::string out = host_kind() == HostKind::Ipv6 ? "[" + host() + "]" : host();
  if (auto p = port()) out += ":" + std::to_string(*p);
  return out;
}

bool Url::is_loopback_host() const {
  auto v = view(text_);
  switch (v.host_type()) {
    case urls::host_type::name:
      return lower(v.host()) == "localhost";
    case urls::host_type::ipv4:
      return v.host_ipv4_address().to_bytes()[0] == 127;
    case urls::host_type::ipv6:
      return v.host_ipv6_address().is_loopback();
    default:
      return false;
  }
}

std::expected<void, UrlError> Url::adopt(std::string_view text) {
  auto settled = settle(text);
  if (!settled) return std::unexpected(settled.error());
  text_ = std::move(*settled);
  return {};
}

std::expected<void, UrlError> Url::set_scheme(std::string_view scheme) {
  urls::url u(view(text_));
  try {
    u.set_scheme(lower(scheme));
  } catch (const std::exception& e) {
    return std::unexpected(error(e.what()));
  }
  return adopt(u.buffer());
}

std::expected<void, UrlError> Url::set_port(std::optional<std::uint16_t> port) {
  urls::url u(view(text_));
  if (!u.has_authority()) return std::unexpected(error("url has no authority"));
  if (port)
    u.set_port_number(*port);
  else
    u.remove_port();
  return adopt(u.buffer());
}

void Url::set_segments(std::span<const std::string> segments) {
  urls::url u(view(text_));
  u.set_encoded_path("");
  auto segs = u.segments();
  for (const auto& s : segments) segs.push_back(s);
  if (u.has_authority() && !segments.empty() && !u.is_path_absolute()) u.set_path_absolute(true);
  (void)adopt(u.buffer());
}

void Url::set_segments(std::initializer_list<std::string_view> segments) {
  std::vector<std::string> copy(segments.begin(), segments.end());
  set_segments(std::span<const std::string>(copy));
}

void Url::append_segment(std::string_view segment) {
  urls::url u(view(text_));
  if (u.has_authority() && u.encoded_path().empty()) u.set_path_absolute(true);
  u.segments().push_back(segment);
  (void)adopt(u.buffer());
}

std::expected<void, UrlError> Url::set_encoded_path(std::string_view path) {
  urls::url u(view(text_));
  try {
    u.set_encoded_path(path);
  } catch (const std::exception& e) {
    return std::unexpected(error(e.what()));
  }
  return adopt(u.buffer());
}

void Url::set_query_params(std::span<const std::pair<std::string, std::string>> params) {
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += '&';
    query += codec::percent_encode(k);
    query += '=';
    query += codec::percent_encode(v);
  }
  urls::url u(view(text_));
  u.set_encoded_query(query);
  (void)adopt(u.buffer());
}

void Url::remove_query() {
  urls::url u(view(text_));
  u.remove_query();
  (void)adopt(u.buffer());
}

void Url::remove_fragment() {
  urls::url u(view(text_));
  u.remove_fragment();
  (void)adopt(u.buffer());
}

void Url::remove_userinfo() {
  urls::url u(view(text_));
  u.remove_userinfo();
  (void)adopt(u.buffer());
}

}  // namespace korvik::net
