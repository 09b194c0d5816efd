/*
 * Wraps the Noise library for the answering side of a phone circuit and turns its failures into
 * NoiseError. The calls follow the three XX messages: responder makes the state, read_handshake
 * takes message 1, write_handshake gives message 2, and finish_handshake takes message 3 and
 * yields the transport state for encrypt and decrypt. Noise counts transport messages implicitly,
 * so they must be decrypted in the order they were encrypted.
 */
#include "link/noise.h"

#include "link/protocol.h"
#include "platform/crypto/secure_bytes.h"
#include "platform/crypto/x25519.h"

namespace korvik::link::noise {

namespace {

NoiseError protocol_error(crypto::CryptoError e) {
  return {NoiseErrorKind::Protocol, std::string(crypto::text(e))};
}

crypto::ByteView prologue() {
  return {reinterpret_cast<const std::uint8_t*>(kPrologue.data()), kPrologue.size()};
}

}  // namespace

std::expected<Handshake, NoiseError> responder(const crypto::Bytes32& static_private) {
  crypto::Bytes32 copy = static_private;
  crypto::noise::HandshakeConfig config;
  config.protocol = crypto::noise::Protocol::XX_25519_ChaChaPoly_SHA256;
  config.role = crypto::noise::Role::Responder;
  config.prologue = prologue();
  config.static_private = copy;
  auto state = Handshake::create(config);
  // Wiped before the result is looked at, so a failed create clears this copy too.
  crypto::wipe_key32(copy);
  if (!state) return std::unexpected(protocol_error(state.error()));
  return std::move(*state);
}

std::expected<void, NoiseError> read_handshake(Handshake& state, crypto::ByteView message) {
  auto payload = state.read_message(message);
  if (!payload) return std::unexpected(protocol_error(payload.error()));
  // Messages 1 and 3 both pass through here, so neither may carry application data.
  if (!payload->empty()) return std::unexpected(NoiseError{NoiseErrorKind::UnexpectedPayload, {}});
  return {};
}

std::expected<crypto::Bytes, NoiseError> write_handshake(Handshake& state) {
  auto message = state.write_message({});
  if (!message) return std::unexpected(protocol_error(message.error()));
  return std::move(*message);
}

std::expected<std::pair<Transport, crypto::Bytes32>, NoiseError> finish_handshake(
    Handshake&& state, crypto::ByteView message) {
  if (auto r = read_handshake(state, message); !r) return std::unexpected(r.error());
  if (!state.remote_static())
    return std::unexpected(NoiseError{NoiseErrorKind::MissingRemoteKey, {}});
  // In XX the phone's static key arrives with message 3, so it is there only after the read above,
  // and it must be copied out before split consumes the state.
  crypto::Bytes32 phone = *state.remote_static();
  auto transport = std::move(state).split();
  if (!transport) return std::unexpected(protocol_error(transport.error()));
  return std::pair{std::move(*transport), phone};
}

std::expected<crypto::Bytes, NoiseError> encrypt(Transport& state, crypto::ByteView frame) {
  // 65,535 - 16 leaves 65,519 bytes for a frame; one more is refused before the state is used.
  if (frame.size() > kMaxMessage - kTagSize)
    return std::unexpected(protocol_error(crypto::CryptoError::MessageTooLong));
  auto message = state.encrypt(frame);
  if (!message) return std::unexpected(protocol_error(message.error()));
  return std::move(*message);
}

std::expected<crypto::Bytes, NoiseError> decrypt(Transport& state, crypto::ByteView message) {
  // Exactly 16 bytes can be an empty frame with its tag; 15 cannot even hold the tag.
  if (message.size() < kTagSize || message.size() > kMaxMessage)
    return std::unexpected(NoiseError{NoiseErrorKind::Decrypt, {}});
  auto frame = state.decrypt(message);
  if (!frame) return std::unexpected(NoiseError{NoiseErrorKind::Decrypt, {}});
  return std::move(*frame);
}

crypto::Bytes32 public_key(const crypto::Bytes32& static_private) {
  return crypto::x25519_public_key(static_private);
}

}  // namespace korvik::link::noise
