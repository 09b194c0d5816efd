// The two readers the connect flow runs before it opens anything: a paired Mac's relay
// route made into the relay transport's URL, and an invitation file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "mux/invitation.h"
#include "platform/net/url.h"

namespace korvik::remote {

// "ws" routes become "relay+ws", "wss" and "https" ones "relay+wss"; "relay+do" routes go
// to the relay transport as they are; any other scheme is refused.
std::expected<net::Url, std::string> parse_relay_route(std::string_view route);

// The enrollment URI in the file. An expired invitation asks for access again.
std::expected<mux::EnrollmentInvitation, std::string> read_invitation(
    const std::filesystem::path& path);

}  // namespace korvik::remote
