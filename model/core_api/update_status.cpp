/*
 * Turns the core's version answer into one of the UpdateStatus states, then answers the views'
 * questions from that state alone. A link is stored exactly as sent and is checked on each read
 * through download_url(), so code that reads the field directly skips the check.
 */
#include "model/core_api/update_status.h"

#include <fmt/format.h>

#include "platform/codec/utf8.h"

namespace korvik {

namespace urls {

namespace {
bool is_control_or_space(char32_t c) {
  if (c <= 0x20 || (c >= 0x7F && c <= 0xA0)) return true;
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}
}  // namespace

bool is_safe_https_url(std::string_view text) {
  // Eight bytes of scheme plus at least one more; this also keeps text[i] in range in the loop
  // below.
  if (text.size() < 9) return false;
  constexpr std::string_view kScheme = "https://";
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  // Must come before the lossy decoding, which would otherwise hide malformed bytes behind
  // replacement characters that the loop accepts.
  if (!codec::is_valid_utf8(text)) return false;
  for (char32_t c : codec::decode_utf8_lossy(text))
    if (is_control_or_space(c)) return false;
  return true;
}

}  // namespace urls

UpdateStatus UpdateStatus::from_result(std::expected<VersionInfo, CoreErr> result) {
  // The empty braces select the variant's first alternative, Unrecognized, so reordering the
  // alternatives would change what a failed check means.
  if (!result) return {};
  return from_version_info(std::move(*result));
}

UpdateStatus UpdateStatus::from_version_info(VersionInfo info) {
  if (info.status == "ok") return {UpToDate{}};
  // A status without its version falls through to Unrecognized.
  if (info.status == "update_required" && info.min_version)
    return {Required{std::move(*info.min_version), std::move(info.download_url)}};
  if (info.status == "update_available" && info.latest_version)
    return {Available{std::move(*info.latest_version), std::move(info.download_url)}};
  return {};
}

std::optional<std::string_view> UpdateStatus::download_url() const {
  const std::optional<std::string>* url = nullptr;
  if (auto* a = std::get_if<Available>(&state)) url = &a->download_url;
  if (auto* r = std::get_if<Required>(&state)) url = &r->download_url;
  if (url == nullptr || !*url || !urls::is_safe_https_url(**url)) return std::nullopt;
  // The view points into this object's state and dies with it.
  return std::string_view(**url);
}

namespace update_banner {
std::optional<std::string> title(const UpdateStatus& status, bool english) {
  auto* a = std::get_if<UpdateStatus::Available>(&status.state);
  if (a == nullptr) return std::nullopt;
  return english ? fmt::format("Update Available: {}", a->latest_version)
                 : fmt::format("Có bản cập nhật: {}", a->latest_version);
}
}  // namespace update_banner

}  // namespace korvik
