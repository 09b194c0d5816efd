// One blocking function per core method that the application uses: typed arguments
// become the method's JSON parameters (keys in a fixed order, every value a string),
// the core's CoreErr comes back unchanged, and a result that does not decode into its
// record is "bad_response" "{method}: {decoder's text}". No state, no locks, never on
// the UI thread.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "model/core_api/core_api.h"
#include "model/core_api/records.h"

namespace korvik::core_api {

template <typename T>
using Result = std::expected<T, CoreErr>;

Result<void> config_set(CoreApi& core, const CoreSetup& setup);
Result<LoginInfo> auth_login(CoreApi& core, std::string_view email, std::string_view password);
Result<void> auth_logout(CoreApi& core);
Result<SessionInfo> auth_session(CoreApi& core);
Result<EmailChallenge> auth_email_begin(CoreApi& core, std::string_view email,
                                        std::string_view locale);
Result<GoogleSignIn> auth_email_finish(CoreApi& core, std::string_view challenge_id,
                                       std::string_view code);
Result<GoogleBegin> auth_google_begin(CoreApi& core, bool link);
Result<GoogleSignIn> auth_google_finish(CoreApi& core, std::string_view flow_id);
Result<void> auth_google_cancel(CoreApi& core, std::string_view flow_id);
Result<bool> auth_google_available(CoreApi& core);
Result<std::vector<SignInMethod>> account_identities_list(CoreApi& core);
Result<void> account_identities_remove(CoreApi& core, std::string_view identity_id);
Result<Registered> machines_register(CoreApi& core, std::string_view name,
                                     std::string_view os_version, std::string_view app_version);
Result<std::vector<MachineInfo>> machines_list(CoreApi& core);
Result<void> machines_heartbeat(CoreApi& core);
Result<VersionInfo> version_check(CoreApi& core);
Result<TicketFile> tickets_mint_file(CoreApi& core, std::string_view target_machine_id,
                                     std::string_view write_to);
Result<LinkTicket> tickets_mint_link(CoreApi& core);
Result<PairRequested> pair_request(CoreApi& core, std::string_view to_machine_id);
Result<PairPoll> pair_poll(CoreApi& core, std::string_view pairing_id,
                           std::string_view write_invite_to);
Result<std::vector<PendingPhone>> phones_pending(CoreApi& core);
Result<void> phones_approve(CoreApi& core, std::string_view pairing_id);
Result<void> phones_deny(CoreApi& core, std::string_view pairing_id);
Result<std::vector<PhoneGrant>> phones_grants(CoreApi& core);
Result<void> phones_revoke(CoreApi& core, std::string_view grant_id);

// The shared tail of the two calls that end in a GoogleSignIn.
Result<GoogleSignIn> call_sign_in(CoreApi& core, std::string_view method, codec::Json params);

}  // namespace korvik::core_api
