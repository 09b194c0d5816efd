/*
 * Checks and converts a relay route string and an invitation file, answering each failure with a
 * kind and its full text. The route is trimmed, parsed, given a relay scheme and parsed again, so
 * the caller gets a URL that passed the parser in its final form. The invitation is read with a
 * size bound, checked as UTF-8 and parsed, and its read buffer is overwritten on success and
 * failure alike.
 */
#include "remote/relay_route.h"

#include <span>

#include <fmt/format.h>

#include "model/file_store.h"
#include "model/text/utf8_text.h"
#include "mux/enrollment.h"
#include "platform/crypto/secure_bytes.h"
#include "remote/utf8_error.h"

namespace korvik::remote {

namespace {

// Invitation files are small; a bigger one is not an invitation.
constexpr std::size_t kMaxInvitationFile = 64 * 1024;

// An empty answer means the scheme is no relay's, which parse_relay_route turns into NotARelay.
// Relay schemes are accepted too, with "relay+https" folded into "relay+wss".
std::string_view mapped_scheme(std::string_view scheme) {
  if (scheme == "ws" || scheme == "relay+ws") return "relay+ws";
  if (scheme == "wss" || scheme == "https" || scheme == "relay+wss" || scheme == "relay+https")
    return "relay+wss";
  if (scheme == "relay+do") return "relay+do";
  return {};
}

}  // namespace

std::expected<net::Url, RouteError> parse_relay_route(std::string_view route) {
  using Kind = RouteError::Kind;
  std::string_view trimmed = i18n::trim_white_space(route);
  auto url = net::Url::parse(trimmed);
  if (!url)
    return std::unexpected(RouteError{
        Kind::Invalid, fmt::format("invalid relay route {}: {}", route, url.error().message)});
  std::string scheme = url->scheme();
  std::string_view to = mapped_scheme(scheme);
  if (to.empty())
    return std::unexpected(
        RouteError{Kind::NotARelay, fmt::format("relay route scheme {} is not a relay", scheme)});
  // The default port of the route's own scheme says nothing once the scheme changes.
  std::optional<std::uint16_t> port = url->port();
  // With "wss", port 443 is dropped and 8443 kept; "ws" with 443 keeps it, since 80 is the default
  // there.
  if (port &&
      ((scheme == "ws" && *port == 80) || ((scheme == "wss" || scheme == "https") && *port == 443)))
    (void)url->set_port(std::nullopt);
  // Read after the port is cleared, so the text no longer carries it. Everything from "://" on is
  // copied as it stands.
  const std::string& text = url->text();
  std::size_t sep = text.find("://");
  if (sep == std::string::npos)
    return std::unexpected(RouteError{Kind::Invalid, "invalid relay route"});
  auto rebuilt = net::Url::parse(std::string(to) + text.substr(sep));
  if (!rebuilt)
    return std::unexpected(
        RouteError{Kind::Invalid, "invalid relay route: " + rebuilt.error().message});
  return std::move(*rebuilt);
}

std::expected<mux::EnrollmentInvitation, InvitationError> read_invitation(
    const std::filesystem::path& path) {
  auto file = file_store::read_bounded(path, kMaxInvitationFile);
  // The buffer holds the invitation text, so both exits below overwrite it before its memory is
  // released.
  auto wipe = [&file] {
    crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(file.bytes.data()), file.bytes.size()));
  };
  std::string failure;
  switch (file.status) {
    case file_store::FileRead::Status::Read:
      if (auto bad = utf8_error(file.bytes)) failure = "stream did not contain valid UTF-8";
      break;
    case file_store::FileRead::Status::Missing:
      failure = std::make_error_code(std::errc::no_such_file_or_directory).message();
      break;
    case file_store::FileRead::Status::NotRegular:
      failure = "not a regular file";
      break;
    case file_store::FileRead::Status::TooLarge:
      failure = fmt::format("larger than {} bytes", kMaxInvitationFile);
      break;
    case file_store::FileRead::Status::Failed:
      failure = file.error.text();
      break;
  }
  if (!failure.empty()) {
    wipe();
    return std::unexpected(InvitationError{
        InvitationError::Kind::Unreadable,
        fmt::format("could not read the invitation {}: {}", path.string(), failure)});
  }
  // The trimmed view points into file.bytes, so the wipe has to wait until parsing is done.
  auto invitation = enrollment::parse_uri(i18n::trim_white_space(file.bytes));
  wipe();
  if (!invitation) {
    // Retrying cannot help: only a new access request brings a new invitation.
    if (invitation.error().is<mux::IdentityInvitationExpired>())
      return std::unexpected(InvitationError{InvitationError::Kind::Expired,
                                             "the invitation has expired; request access again"});
    return std::unexpected(InvitationError{InvitationError::Kind::Invalid,
                                           "invalid invitation: " + invitation.error().text()});
  }
  return std::move(*invitation);
}

}  // namespace korvik::remote
