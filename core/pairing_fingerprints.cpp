/*
 * Hashes a 32-byte public key to a short hex fingerprint, reads such keys from base64 text in
 * either alphabet, and gathers the fingerprints of a pairing list by id. Two spellings go straight
 * to a codec decoder; the other two are first rewritten into the alphabet that a decoder takes.
 * Unfit input gives nullopt or is skipped without an error, and nothing is kept between calls.
 */
#include "core/pairing_fingerprints.h"

#include <algorithm>

#include "platform/codec/base64.h"
#include "platform/crypto/hash.h"

namespace korvik::auth {
std::string key_fingerprint(const crypto::Bytes32& public_key) {
  auto digest = crypto::sha256(public_key);
  return crypto::to_hex(crypto::ByteView(digest.data(), 8));
}
}  // namespace korvik::auth

namespace korvik::pairing {

namespace {
// The other alphabet's text, for the forms the codec does not read itself; none when the
// text holds a character of that other alphabet (so each form keeps its own alphabet).
std::optional<std::string> swap_alphabet(std::string_view text, std::string_view from,
                                         std::string_view to) {
  std::string out(text);
  for (char& c : out) {
    // Tests the character as it came, before any swap. With "-_" to "+/", the text "a-b+" stops at
    // its own "+", while the "+" just made from "-" is not looked at again.
    if (c == to[0] || c == to[1]) return std::nullopt;
    if (c == from[0])
      c = to[0];
    else if (c == from[1])
      c = to[1];
  }
  return out;
}
}  // namespace

std::optional<crypto::Bytes32> decode_key32(std::string_view text) {
  using Decoded = std::expected<std::vector<std::uint8_t>, codec::Base64Error>;
  auto url_padded = [&]() -> Decoded {
    auto standard = swap_alphabet(text, "-_", "+/");
    if (!standard) return std::unexpected(codec::Base64Error::InvalidCharacter);
    return codec::base64_decode(*standard);
  };
  auto standard_unpadded = [&]() -> Decoded {
    if (text.find('=') != std::string_view::npos)
      return std::unexpected(codec::Base64Error::InvalidPadding);
    auto url = swap_alphabet(text, "+/", "-_");
    if (!url) return std::unexpected(codec::Base64Error::InvalidCharacter);
    return codec::base64url_decode(*url);
  };
  // Each later form runs only if the ones before it failed to decode. A form that decodes to the
  // wrong length ends the search: 31 bytes here give nullopt below.
  Decoded bytes = codec::base64url_decode(text);
  if (!bytes) bytes = url_padded();
  if (!bytes) bytes = codec::base64_decode(text);
  if (!bytes) bytes = standard_unpadded();
  // The length is settled before the copy because `key` has room for exactly 32 bytes, which is 43
  // base64 characters, or 44 with the padding.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  crypto::Bytes32 key;
  std::ranges::copy(*bytes, key.begin());
  return key;
}

void collect_fingerprint(FingerprintTable& table, const codec::Json& element) {
  if (!element.is_object()) return;
  auto id = element.find("pairing_id");
  if (id == element.end() || !id->is_string()) return;
  auto fingerprint = element.find("fingerprint");
  if (fingerprint == element.end() || !fingerprint->is_string()) return;
  const auto& id_text = id->get_ref<const std::string&>();
  const auto& fp_text = fingerprint->get_ref<const std::string&>();
  if (id_text.empty() || fp_text.empty()) return;
  table.insert_or_assign(id_text, fp_text);
}

FingerprintTable collect_fingerprints(const codec::Json& result) {
  FingerprintTable table;
  if (!result.is_object()) return table;
  auto pairings = result.find("pairings");
  if (pairings == result.end() || !pairings->is_array()) return table;
  // An unfit element is skipped on its own, so the ones after it still reach the table.
  for (const auto& element : *pairings) collect_fingerprint(table, element);
  return table;
}

}  // namespace korvik::pairing
