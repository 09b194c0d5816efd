#include "platform/net/url.h"

#include <algorithm>
#include <cctype>

// Boost.URL compiled into this one translation unit.
#include <boost/url.hpp>
#include <boost/url/src.hpp>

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

}  // namespace

std::expected<Url, UrlError> Url::parse(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::unexpected(error(parsed.error().message()));
  urls::url u(*parsed);
  bool port_ok = true;
  if (u.has_port()) {
    parse_port(u.port(), port_ok);
  }
  // The parser ends a port at its first non-digit and takes the rest for the path.
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/'))
    port_ok = false;
  if (!port_ok) return std::unexpected(error("port out of range"));
  u.set_scheme(lower(u.scheme()));
  if (u.host_type() == urls::host_type::name) u.set_encoded_host(lower(u.encoded_host()));
  return Url(std::string(u.buffer()));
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
  std::vector<std::pair<std::string, std::string>> out;
  auto v = view(text_);
  if (!v.has_query()) return out;
  for (auto p : v.encoded_params()) {
    out.emplace_back(percent_decode(p.key), p.has_value ? percent_decode(p.value) : std::string());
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

std::expected<void, UrlError> Url::set_scheme(std::string_view scheme) {
  urls::url u(view(text_));
  try {
    u.set_scheme(lower(scheme));
  } catch (const std::exception& e) {
    return std::unexpected(error(e.what()));
  }
  text_ = std::string(u.buffer());
  return {};
}

std::expected<void, UrlError> Url::set_port(std::optional<std::uint16_t> port) {
  urls::url u(view(text_));
  if (!u.has_authority()) return std::unexpected(error("url has no authority"));
  if (port)
    u.set_port_number(*port);
  else
    u.remove_port();
  text_ = std::string(u.buffer());
  return {};
}

void Url::set_segments(std::span<const std::string> segments) {
  urls::url u(view(text_));
  u.set_encoded_path("");
  auto segs = u.segments();
  for (const auto& s : segments) segs.push_back(s);
  if (u.has_authority() && !segments.empty() && !u.is_path_absolute()) u.set_path_absolute(true);
  text_ = std::string(u.buffer());
}

void Url::set_segments(std::initializer_list<std::string_view> segments) {
  std::vector<std::string> copy(segments.begin(), segments.end());
  set_segments(std::span<const std::string>(copy));
}

void Url::append_segment(std::string_view segment) {
  urls::url u(view(text_));
  if (u.has_authority() && u.encoded_path().empty()) u.set_path_absolute(true);
  u.segments().push_back(segment);
  text_ = std::string(u.buffer());
}

std::expected<void, UrlError> Url::set_encoded_path(std::string_view path) {
  urls::url u(view(text_));
  try {
    u.set_encoded_path(path);
  } catch (const std::exception& e) {
    return std::unexpected(error(e.what()));
  }
  text_ = std::string(u.buffer());
  return {};
}

void Url::set_query_params(std::span<const std::pair<std::string, std::string>> params) {
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += '&';
    query += percent_encode(k);
    query += '=';
    query += percent_encode(v);
  }
  urls::url u(view(text_));
  u.set_encoded_query(query);
  text_ = std::string(u.buffer());
}

void Url::remove_query() {
  urls::url u(view(text_));
  u.remove_query();
  text_ = std::string(u.buffer());
}

void Url::remove_fragment() {
  urls::url u(view(text_));
  u.remove_fragment();
  text_ = std::string(u.buffer());
}

void Url::remove_userinfo() {
  urls::url u(view(text_));
  u.remove_userinfo();
  text_ = std::string(u.buffer());
}

std::string percent_encode(std::string_view bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = nibble(text[i + 1]), lo = nibble(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace korvik::net
