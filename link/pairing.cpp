/*
 * Makes a pairing link around a random code and checks that a phone knows that code. link()
 * carries the code to the phone, which answers with an HMAC keyed by it; verify_proof recomputes
 * that HMAC through proof() for the phone key it is given and compares the two.
 */
#include "link/pairing.h"

#include <cstdlib>

#include "link/protocol.h"
#include "platform/codec/base64.h"
#include "platform/codec/percent.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"
#include "platform/crypto/secure_bytes.h"

namespace korvik::link {

namespace {
crypto::ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

PairingOffer::PairingOffer(std::string machine_id, std::string slot,
                           const crypto::Bytes32& host_key, std::string device_name,
                           std::uint64_t created_at)
    : machine_id_(std::move(machine_id)),
      slot_(std::move(slot)),
      device_name_(std::move(device_name)),
      host_key_(host_key),
      created_at_(created_at) {
  // An offer with a guessable code would let anyone pair; without randomness we stop.
  if (!crypto::random_bytes(code_)) std::abort();
}

PairingOffer::~PairingOffer() { crypto::wipe(code_); }

std::string PairingOffer::percent_encode(std::string_view text) {
  return codec::percent_encode(text);
}

std::string PairingOffer::link() const {
  // The texts are percent-encoded so that an "&" in a device name cannot start a new field.
  return "korvik-link://pair?v=1&m=" + percent_encode(machine_id_) + "&s=" + percent_encode(slot_) +
         "&k=" + codec::base64url_encode(host_key_) + "&c=" + codec::base64url_encode(code_) +
         "&n=" + percent_encode(device_name_);
}

crypto::Bytes32 PairingOffer::proof(const crypto::Bytes32& phone_key) const {
  static constexpr std::uint8_t kZero[1] = {0};
  // The zero bytes mark where the texts end, so machine "ab" with slot "c" gives another proof
  // than "a" with "bc". The two keys have a fixed 32 bytes and need no mark. Including phone_key
  // ties a proof to one phone.
  const crypto::ByteView parts[] = {view(kProofLabel), kZero, view(machine_id_), kZero,
                                    view(slot_),       kZero, host_key_,         phone_key};
  return crypto::hmac(crypto::HashAlgorithm::Sha256, code_, parts);
}

bool PairingOffer::verify_proof(const crypto::Bytes32& phone_key, crypto::ByteView given) const {
  auto expected = proof(phone_key);
  // The length test comes first, so the comparison only sees equal sizes.
  bool ok = given.size() == expected.size() && crypto::constant_time_equal(expected, given);
  crypto::wipe_key32(expected);
  return ok;
}

}  // namespace korvik::link
