// The account's sign-in identities (a password, a Google account, an e-mail address):
// "account.identities.list" lists them, "account.identities.remove" removes one. Both are
// session-bound; an identity id is 1 to 128 of A-Z a-z 0-9 "_" "-", which the list keeps
// to and the removal demands, so the id goes into the request path unchanged.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "core/records_account.h"
#include "model/core_api/core_api.h"

namespace korvik {

struct CoreCall;

namespace account {
CoreResult identities_list(CoreCall& call);
CoreResult identities_remove(CoreCall& call);

bool is_valid_identity_id(std::string_view text);
std::vector<std::reference_wrapper<const IdentityItem>> keep_valid_identities(
    const std::vector<IdentityItem>& items);
codec::Json identities_to_json(
    const std::vector<std::reference_wrapper<const IdentityItem>>& items);
}  // namespace account

}  // namespace korvik
