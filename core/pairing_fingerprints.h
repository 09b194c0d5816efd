// Key fingerprints: the 16-hex-digit fingerprint of a 32-byte public key, the tolerant
// reader of such keys as the server writes them, and the fingerprints that "pair.pending"
// showed the user, kept so that "pair.approve" checks the requester key against what was
// shown rather than what a caller passes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codec/json.h"
#include "platform/crypto/bytes.h"

namespace korvik::auth {
// The first 8 bytes of the key's SHA-256 digest in lower-case hexadecimal.
std::string key_fingerprint(const crypto::Bytes32& public_key);
}  // namespace korvik::auth

namespace korvik::pairing {

// Base64 in the first of four forms that reads the text (URL-safe unpadded, URL-safe
// padded, standard padded, standard unpadded); a key only when that gives 32 bytes.
std::optional<crypto::Bytes32> decode_key32(std::string_view text);

using FingerprintTable = std::map<std::string, std::string, std::less<>>;

// Stores pairing_id -> fingerprint for one element when both are non-empty strings; a
// later element with the same id replaces the earlier one.
void collect_fingerprint(FingerprintTable& table, const codec::Json& element);
// Over the "pairings" array of a "pair.pending" result (none when missing or no array).
FingerprintTable collect_fingerprints(const codec::Json& result);

}  // namespace korvik::pairing
