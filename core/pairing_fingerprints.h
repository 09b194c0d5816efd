// The fingerprints that "pair.pending" showed the user, kept so that "pair.approve"
// checks the requester key against what was shown rather than what a caller passes.
#pragma once

#include <map>
#include <string>

#include "platform/codec/json.h"

namespace korvik::pairing {

using FingerprintTable = std::map<std::string, std::string, std::less<>>;

// Stores pairing_id -> fingerprint for one element when both are non-empty strings; a
// later element with the same id replaces the earlier one.
void collect_fingerprint(FingerprintTable& table, const codec::Json& element);
// Over the "pairings" array of a "pair.pending" result (none when missing or no array).
FingerprintTable collect_fingerprints(const codec::Json& result);

}  // namespace korvik::pairing
