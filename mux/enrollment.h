// The enrollment URI that carries an invitation: "qern://enroll/" and the invitation's
// JSON in base64url without padding, and the checks, in a fixed order, that the decoded
// invitation must pass before this PC tries to enrol with it. Nothing is logged here.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mux/errors.h"
#include "mux/invitation.h"
#include "platform/crypto/secure_bytes.h"

namespace korvik::enrollment {

inline constexpr std::string_view uri_prefix = "qern://enroll/";
inline constexpr std::size_t max_uri_payload = 16'384;
inline constexpr std::size_t max_bootstrap_routes = 2;

// The invitation, checked against the system clock.
std::expected<mux::EnrollmentInvitation, mux::IdentityError> parse_uri(std::string_view uri);
// The same against `now_unix`, the current second since the epoch.
std::expected<mux::EnrollmentInvitation, mux::IdentityError> parse_uri_at(std::string_view uri,
                                                                          std::uint64_t now_unix);

std::expected<crypto::SecureKey, mux::IdentityError> decode_key32(std::string_view text);
std::expected<crypto::SecureKey, mux::IdentityError> invitation_secret(
    const mux::EnrollmentInvitation& invitation);

std::expected<void, mux::IdentityError> check_bootstrap_routes(
    std::span<const std::string> route_hints,
    std::span<const mux::EnrollmentRelayAccess> relay_access);

}  // namespace korvik::enrollment
