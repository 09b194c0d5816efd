/*
 * Puts a gate in front of the two ciphers a finished handshake leaves. A call first checks that
 * the cipher has a key and that the length fits, then hands the work to that cipher with empty
 * associated data. The counter forms use the cipher's own nonce, so the peer must decrypt in the
 * order of sending, while the const forms take the nonce from the caller.
 */
#include "platform/crypto/noise/transport_state.h"

#include "platform/crypto/chacha20_poly1305.h"

namespace korvik::crypto::noise {

namespace {

// A transport cipher without a key would pass data through in clear.
std::expected<void, CryptoError> check_plaintext(const CipherState& cipher, ByteView plaintext) {
  if (!cipher.has_key()) return std::unexpected(CryptoError::NoCipherKey);
  // The limit leaves room for the tag: 65519 + 16 = 65535, the largest message check_message lets
  // through.
  if (plaintext.size() > max_plaintext_length) return std::unexpected(CryptoError::MessageTooLong);
  return {};
}

std::expected<void, CryptoError> check_message(const CipherState& cipher, ByteView message) {
  if (!cipher.has_key()) return std::unexpected(CryptoError::NoCipherKey);
  if (message.size() > max_message_length) return std::unexpected(CryptoError::MessageTooLong);
  // Exactly 16 bytes pass, as that is the tag of an empty plaintext.
  if (message.size() < aead_tag_length) return std::unexpected(CryptoError::MessageTooShort);
  return {};
}

}  // namespace

// The ciphers come already arranged for this side: the initiator's send must be the responder's
// receive. The role is only recorded and swaps nothing here.
TransportState::TransportState(Role role, CipherState send, CipherState receive,
                               const Bytes32& handshake_hash, std::optional<Bytes32> remote_static)
    : role_(role),
      send_(std::move(send)),
      receive_(std::move(receive)),
      handshake_hash_(handshake_hash),
      remote_static_(remote_static) {}

std::expected<Bytes, CryptoError> TransportState::encrypt(ByteView plaintext) {
  if (auto ok = check_plaintext(send_, plaintext); !ok) return std::unexpected(ok.error());
  return send_.encrypt_with_ad({}, plaintext);
}

std::expected<Bytes, CryptoError> TransportState::decrypt(ByteView message) {
  if (auto ok = check_message(receive_, message); !ok) return std::unexpected(ok.error());
  return receive_.decrypt_with_ad({}, message);
}

std::expected<Bytes, CryptoError> TransportState::encrypt_with_nonce(std::uint64_t nonce,
                                                                     ByteView plaintext) const {
  if (auto ok = check_plaintext(send_, plaintext); !ok) return std::unexpected(ok.error());
  return send_.encrypt_with_nonce(nonce, {}, plaintext);
}

std::expected<void, CryptoError> TransportState::encrypt_append_with_nonce(std::uint64_t nonce,
                                                                           ByteView plaintext,
                                                                           Bytes& out) const {
  // Runs before `out` is touched, so a refused length or a missing key leaves it as it was.
  if (auto ok = check_plaintext(send_, plaintext); !ok) return std::unexpected(ok.error());
  return send_.encrypt_append_with_nonce(nonce, {}, plaintext, out);
}

std::expected<Bytes, CryptoError> TransportState::decrypt_with_nonce(std::uint64_t nonce,
                                                                     ByteView message) const {
  if (auto ok = check_message(receive_, message); !ok) return std::unexpected(ok.error());
  return receive_.decrypt_with_nonce(nonce, {}, message);
}

}  // namespace korvik::crypto::noise
