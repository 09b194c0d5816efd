// The two readers the connect flow runs before it opens anything: a paired Mac's relay
// route made into the relay transport's URL, and an invitation file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "mux/invitation.h"
#include "platform/net/url.h"

namespace korvik::remote {

// Why a relay route gave no URL: not a URL, or a scheme that is no relay's.
struct RouteError {
  enum class Kind : std::uint8_t { Invalid, NotARelay };
  Kind kind = Kind::Invalid;
  std::string message;

  // "invalid relay route {route}: {why}" or "relay route scheme {scheme} is not a relay".
  std::string text() const { return message; }
  bool operator==(const RouteError&) const = default;
};

// "ws" routes become "relay+ws", "wss" and "https" ones "relay+wss"; "relay+do" routes go
// to the relay transport as they are; any other scheme is refused.
std::expected<net::Url, RouteError> parse_relay_route(std::string_view route);

// Why an invitation file gave no invitation. Only a new access request cures Expired.
struct InvitationError {
  enum class Kind : std::uint8_t { Unreadable, Invalid, Expired };
  Kind kind = Kind::Invalid;
  std::string message;  // the full text, the file's path included

  // "could not read the invitation {path}: {why}", "invalid invitation: {why}" or "the
  // invitation has expired; request access again".
  std::string text() const { return message; }
  bool operator==(const InvitationError&) const = default;
};

// The enrollment URI in the file.
std::expected<mux::EnrollmentInvitation, InvitationError> read_invitation(
    const std::filesystem::path& path);

}  // namespace korvik::remote
