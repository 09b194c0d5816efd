// A Noise HandshakeState for the protocols of protocol.h, initiator or responder.
//
// Drive it by alternating write_message and read_message as the pattern says (the
// initiator writes first; is_write_turn tells whose turn it is); after the last message
// split() gives the transport state. Any failure while a message is processed leaves the
// state unusable (HandshakeFailed afterwards); a length refused up front does not.
// All secrets are wiped when the state goes away.
#pragma once

#include <optional>

#include "platform/crypto/noise/protocol.h"
#include "platform/crypto/noise/symmetric_state.h"
#include "platform/crypto/noise/transport_state.h"
#include "platform/crypto/x25519.h"

namespace korvik::crypto::noise {

struct HandshakeConfig {
  Protocol protocol = Protocol::XX_25519_ChaChaPoly_SHA256;
  Role role = Role::Initiator;
  ByteView prologue{};         // must be identical on both ends
  ByteView static_private{};   // 32 bytes; XX sends it, so required
  ByteView psk{};              // 32 bytes for XXpsk3, empty otherwise
  ByteView fixed_ephemeral{};  // empty: fresh from the random source; 32 bytes: test vectors only
};

class HandshakeState {
 public:
  // InvalidKeyLength, MissingStaticKey, MissingPsk or UnexpectedPsk for a bad config.
  static std::expected<HandshakeState, CryptoError> create(const HandshakeConfig& config);

  HandshakeState(HandshakeState&&) noexcept = default;
  HandshakeState& operator=(HandshakeState&&) noexcept = default;

  // The next message carrying the payload. MessageTooLong when it would exceed 65535
  // bytes (nothing changes then).
  std::expected<Bytes, CryptoError> write_message(ByteView payload = {});
  // Reads the next message and returns its payload.
  std::expected<Bytes, CryptoError> read_message(ByteView message);

  // The transport state; HandshakeNotFinished before the last message.
  std::expected<TransportState, CryptoError> split() &&;

  bool is_finished() const { return next_message_ == info_->messages.size(); }
  bool is_write_turn() const { return (next_message_ % 2 == 0) == (role_ == Role::Initiator); }
  Role role() const { return role_; }
  Protocol protocol() const { return info_->protocol; }
  // The peer's static key as soon as its s token has been read.
  const std::optional<Bytes32>& remote_static() const { return remote_static_; }
  // The handshake hash so far; after the last message it is the channel binding value.
  const Bytes32& handshake_hash() const { return symmetric_.handshake_hash(); }

 private:
  HandshakeState(const ProtocolInfo& info, Role role, X25519Keypair local_static);

  std::expected<void, CryptoError> check_turn(bool writing) const;
  std::size_t overhead(std::size_t message) const;
  std::expected<void, CryptoError> write_tokens(Bytes& out);
  std::expected<void, CryptoError> read_tokens(ByteView message, std::size_t& offset);
  void mix_ephemeral(const Bytes32& e);
  std::expected<void, CryptoError> mix_secret(Token token);

  const ProtocolInfo* info_;
  Role role_;
  SymmetricState symmetric_;
  X25519Keypair local_static_;
  std::optional<X25519Keypair> local_ephemeral_;
  std::optional<SecureKey> fixed_ephemeral_;
  std::optional<SecureKey> psk_;
  std::optional<Bytes32> remote_static_;
  std::optional<Bytes32> remote_ephemeral_;
  std::size_t next_message_ = 0;
  bool failed_ = false;
};

}  // namespace korvik::crypto::noise
