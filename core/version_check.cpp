/*
 * Compares the app's version with the minimum and latest versions named by the server and reports
 * whether an update is required, available or not needed. check fetches and decodes the answer,
 * evaluate turns it into a status, and is_older decides the order from two parsed versions. Text
 * that cannot be parsed is never older, so a malformed version on either side leads to no update.
 */
#include "core/version_check.h"

#include <charconv>

#include "core/core_service.h"
#include "core/server.h"
#include "model/core_api/json_values.h"

namespace korvik::version {

namespace {

constexpr std::string_view kPath = "/v1/version";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Pieces between dots, each non-empty; none otherwise.
std::optional<std::vector<std::string_view>> split_dots(std::string_view text) {
  // The pieces are views into the caller's text and must not outlive it.
  std::vector<std::string_view> pieces;
  for (;;) {
    auto dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    // Also catches a trailing dot: for "a." the second pass starts with empty text and finds an
    // empty piece.
    if (piece.empty()) return std::nullopt;
    pieces.push_back(piece);
    if (dot == std::string_view::npos) return pieces;
    text.remove_prefix(dot + 1);
  }
}

// Digits only, no leading zero unless exactly "0", within 64 bits.
std::optional<std::uint64_t> number(std::string_view digits) {
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  for (char c : digits)
    if (!is_digit(c)) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A value beyond 64 bits is reported through ec and refused here, so 18446744073709551616 does
  // not wrap to 0.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

codec::Json text_or_null(const std::optional<std::string>& text) {
  return text ? codec::Json(*text) : codec::Json(nullptr);
}

}  // namespace

std::optional<Parsed> parse(std::string_view text) {
  // The build part is cut off first because it may contain dashes, as in "1.2.3+b.1-2". It is
  // checked and then dropped, so it has no effect on the order.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = split_dots(text.substr(plus + 1));
    if (!build) return std::nullopt;
    for (auto piece : *build)
      for (char c : piece)
        if (!is_identifier_char(c)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // Stays empty when there is no dash. "1.2.3-" sets it to empty text instead, which split_dots
  // then refuses.
  std::optional<std::string_view> pre;
  // Splits at the first dash only; later ones belong to the identifiers, so "1.2.3-rc.x-y" gives
  // "rc" and "x-y".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (!core || core->size() != 3) return std::nullopt;
  Parsed out;
  std::uint64_t* parts[3] = {&out.major, &out.minor, &out.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = number((*core)[i]);
    if (!n) return std::nullopt;
    *parts[i] = *n;
  }
  if (pre) {
    auto ids = split_dots(*pre);
    if (!ids) return std::nullopt;
    for (auto id : *ids) {
      bool digits_only = true;
      for (char c : id) {
        if (!is_identifier_char(c)) return std::nullopt;
        digits_only = digits_only && is_digit(c);
      }
      // Digits alone make a number, so "01" or a value too large for 64 bits spoils the whole
      // version. "0a" has a letter and is kept as text.
      if (digits_only) {
        auto n = number(id);
        if (!n) return std::nullopt;
        out.pre_release.emplace_back(*n);
      } else {
        out.pre_release.emplace_back(std::string(id));
      }
    }
  }
  return out;
}

bool is_older(std::string_view a_text, std::optional<std::string_view> b_text) {
  if (!b_text) return false;
  auto a = parse(a_text);
  auto b = parse(*b_text);
  if (!a || !b) return false;
  // Tuples compare from left to right, so minor counts only when major is equal, and patch only
  // when both are.
  auto triple = [](const Parsed& v) { return std::tie(v.major, v.minor, v.patch); };
  if (triple(*a) != triple(*b)) return triple(*a) < triple(*b);
  // With equal numbers a release comes after its pre-releases: 2.0.0 is not older than 2.0.0-rc.1,
  // but the reverse holds. Testing a first also gives false when neither has a pre-release.
  if (a->pre_release.empty()) return false;
  if (b->pre_release.empty()) return true;
  std::size_t n = std::min(a->pre_release.size(), b->pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& x = a->pre_release[i];
    const auto& y = b->pre_release[i];
    // The first difference decides: for beta.2 and beta.11 the equal "beta" is skipped, then 2 <
    // 11 gives true.
    if (x == y) continue;
    // A numeric identifier sorts before an alphanumeric one; the variant's index order
    // (number first) and its comparison within one kind give exactly that.
    return x < y;
  }
  // The shared identifiers are all equal, so the shorter list is older: alpha comes before
  // alpha.1. Equal lengths mean equal versions and give false.
  return a->pre_release.size() < b->pre_release.size();
}

codec::Json evaluate(const CoreConfig& config, const VersionResponse& answer) {
  std::optional<std::string> latest;
  std::optional<std::string> download;
  // Without latest_agent both values stay empty and are reported as null. A platform other than
  // "windows" gets mac_url.
  if (answer.latest_agent) {
    latest = answer.latest_agent->version;
    download =
        config.platform == "windows" ? answer.latest_agent->win_url : answer.latest_agent->mac_url;
  }
  std::string_view status = "ok";
  // The minimum is tested first, so an app that is below both versions is told that the update is
  // required, not merely available.
  if (is_older(config.app_version, answer.min_agent))
    status = "update_required";
  else if (is_older(config.app_version, latest))
    status = "update_available";
  return json_object_from_entries({
      {"status", status},
      {"min_version", text_or_null(answer.min_agent)},
      {"latest_version", text_or_null(latest)},
      {"download_url", text_or_null(download)},
  });
}

CoreResult check(CoreCall& call) {
  std::optional<std::string_view> token;
  // The token is optional, so the check also works before sign-in. The view refers to the string
  // in call, which outlives the request.
  if (call.token) token = *call.token;
  auto answer =
      server::request(call.core.http_client(), call.config, token, HttpMethod::Get, kPath);
  if (!answer) return std::unexpected(answer.error());
  auto decoded = server::decode_version_response(kPath, *answer);
  if (!decoded) return std::unexpected(decoded.error());
  return evaluate(call.config, *decoded);
}

}  // namespace korvik::version
