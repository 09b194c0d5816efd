// The two transport CipherStates a finished handshake splits into, with the Noise
// message limit applied: a message is its plaintext plus the 16-byte tag and at most
// 65535 bytes.
#pragma once

#include <optional>

#include "platform/crypto/noise/cipher_state.h"
#include "platform/crypto/noise/protocol.h"

namespace korvik::crypto::noise {

class TransportState {
 public:
  TransportState(Role role, CipherState send, CipherState receive, const Bytes32& handshake_hash,
                 std::optional<Bytes32> remote_static);
  TransportState(TransportState&&) noexcept = default;
  TransportState& operator=(TransportState&&) noexcept = default;

  // Next nonce of the sending side. MessageTooLong for a plaintext over 65519 bytes,
  // NonceExhausted once the counter reaches 2^64-1.
  std::expected<Bytes, CryptoError> encrypt(ByteView plaintext);
  // Next nonce of the receiving side. MessageTooLong over 65535 bytes, MessageTooShort
  // under 16, DecryptFailed when the tag does not verify (the nonce stays where it was).
  std::expected<Bytes, CryptoError> decrypt(ByteView message);

  // Explicit-nonce forms for records that carry their own nonce; same limits, no
  // state changes, callable from several threads at once.
  std::expected<Bytes, CryptoError> encrypt_with_nonce(std::uint64_t nonce,
                                                       ByteView plaintext) const;
  std::expected<Bytes, CryptoError> decrypt_with_nonce(std::uint64_t nonce, ByteView message) const;
  // encrypt_with_nonce appending the message to `out` (nothing is appended on failure).
  std::expected<void, CryptoError> encrypt_append_with_nonce(std::uint64_t nonce,
                                                             ByteView plaintext, Bytes& out) const;

  void rekey_send() { send_.rekey(); }
  void rekey_receive() { receive_.rekey(); }

  CipherState& send_cipher() { return send_; }
  const CipherState& send_cipher() const { return send_; }
  CipherState& receive_cipher() { return receive_; }
  const CipherState& receive_cipher() const { return receive_; }

  Role role() const { return role_; }
  const Bytes32& handshake_hash() const { return handshake_hash_; }
  // The peer's static public key (always present after XX).
  const std::optional<Bytes32>& remote_static() const { return remote_static_; }

 private:
  Role role_;
  CipherState send_;
  CipherState receive_;
  Bytes32 handshake_hash_;
  std::optional<Bytes32> remote_static_;
};

}  // namespace korvik::crypto::noise
