/*
 * Turns error codes into user texts through four constant tables, one per kind of request. A
 * public function picks its table, `find` looks the code up, and `lookup` turns the resulting id
 * into the wanted language, with `ServerProblem` standing in for a miss. Google sign-in is the
 * exception: a miss in its own table leads to a second search in the API table. Nothing here
 * changes at run time, so calls need no order.
 */
#include "model/i18n/error_text.h"

#include <span>

#include "model/i18n/messages.h"

namespace korvik::i18n {
namespace {

struct CodeMessage {
  std::string_view code;
  MessageId message;
};

constexpr CodeMessage kEmailCodeErrors[] = {
    {"network", MessageId::RelayUnreachable},
    {"invalid_code", MessageId::InvalidCode},
    {"code_expired", MessageId::CodeExpired},
    {"rate_limited", MessageId::RateLimited},
    {"invalid_email", MessageId::InvalidEmail},
    {"disposable_email", MessageId::DisposableEmail},
    {"email_send_failed", MessageId::EmailSendFailed},
    {"email_sign_in_disabled", MessageId::SignInUnavailable},
    {"switch_from_signed_in_device", MessageId::SwitchFromSignedInDevice},
};

// Codes absent here still get a second chance in `kApiErrors`, so this table needs only the codes
// whose meaning is special to Google sign-in or that should not depend on that fallback.
constexpr CodeMessage kGoogleErrors[] = {
    {"network", MessageId::RelayUnreachable},
    {"invalid_credentials", MessageId::GoogleFailed},
    {"browser_unavailable", MessageId::BrowserUnavailable},
    {"email_in_use", MessageId::EmailInUse},
    {"google_state_mismatch", MessageId::GoogleStateMismatch},
    {"google_timeout", MessageId::GoogleTimedOut},
    {"identity_in_use", MessageId::IdentityInUse},
    {"switch_from_signed_in_device", MessageId::SwitchFromSignedInDevice},
};

constexpr CodeMessage kApiErrors[] = {
    {"network", MessageId::RelayUnreachable},
    {"http_401", MessageId::SessionExpired},
    {"unauthorized", MessageId::SessionExpired},
    {"http_404", MessageId::SignInUnavailable},
    {"not_found", MessageId::SignInUnavailable},
    {"not_configured", MessageId::SignInUnavailable},
    {"email_sign_in_disabled", MessageId::SignInUnavailable},
    {"password_sign_in_removed", MessageId::SignInUnavailable},
    {"rate_limited", MessageId::RateLimited},
    {"switch_from_signed_in_device", MessageId::SwitchFromSignedInDevice},
};

// The same code can need other words here: "http_401" gives `PairingSessionExpired`, while
// `kApiErrors` gives `SessionExpired` for it. Merging the tables would lose that difference.
constexpr CodeMessage kAccessRequestErrors[] = {
    {"network", MessageId::RelayUnreachable},
    {"http_401", MessageId::PairingSessionExpired},
    {"unauthorized", MessageId::PairingSessionExpired},
    {"not_logged_in", MessageId::PairingSessionExpired},
    {"forbidden", MessageId::PairingRefused},
    {"desktop_only", MessageId::PairingRefused},
    {"not_granted", MessageId::NeedsPairing},
    {"host_offline", MessageId::HostOffline},
    {"rate_limited", MessageId::RateLimited},
    {"machine_not_found", MessageId::MachineGone},
    {"pairing_removed", MessageId::RequestGone},
    {"pairing_not_found", MessageId::RequestGone},
    {"pairing_expired", MessageId::Expired},
    {"pairing_not_pending", MessageId::RequestAlreadyAnswered},
};

// Scans in table order and stops at the first match, so a second row with the same code would
// never be reached. An empty result leaves the choice of default to the caller.
std::optional<MessageId> find(std::span<const CodeMessage> table, std::string_view code) {
  for (const auto& row : table) {
    if (row.code == code) return row.message;
  }
  return std::nullopt;
}

std::string_view lookup(bool english, std::span<const CodeMessage> table, std::string_view code) {
  return text(english, find(table, code).value_or(MessageId::ServerProblem));
}

}  // namespace

std::string_view email_code_error_text(bool english, std::string_view code) {
  return lookup(english, kEmailCodeErrors, code);
}

std::optional<std::string_view> google_sign_in_error_text(bool english, std::string_view code) {
  // This code is in neither table, so without this early return a cancelled sign-in would be shown
  // as `ServerProblem`.
  if (code == "google_cancelled") return std::nullopt;
  if (const auto id = find(kGoogleErrors, code)) return text(english, *id);
  // For example, "rate_limited" is not in `kGoogleErrors` and gets its `RateLimited` text here.
  return api_error_text(english, code);
}

std::string_view api_error_text(bool english, std::string_view code) {
  return lookup(english, kApiErrors, code);
}

std::string_view access_request_error_text(bool english, std::string_view code) {
  return lookup(english, kAccessRequestErrors, code);
}

}  // namespace korvik::i18n
