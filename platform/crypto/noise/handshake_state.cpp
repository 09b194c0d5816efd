/*
 * Runs a handshake by walking the token list of the current message and applying each token to the
 * symmetric state, on the writing side while building bytes and on the reading side while
 * consuming them. Both sides must mix the same values in the same order, or the next authenticated
 * decryption fails. Turn and length are checked before anything is mixed; an error after that sets
 * the failed flag for good. The message counter moves on only when tokens and payload have both
 * succeeded, and once it reaches the end of the pattern the state can be split into transport
 * ciphers.
 */
#include "platform/crypto/noise/handshake_state.h"

#include <algorithm>

namespace korvik::crypto::noise {

namespace {

constexpr std::size_t tag_length = 16;

std::span<const std::uint8_t, 32> key_span(const Bytes32& key) { return key; }

}  // namespace

std::expected<HandshakeState, CryptoError> HandshakeState::create(const HandshakeConfig& config) {
  const ProtocolInfo& info = protocol_info(config.protocol);
  if (config.static_private.empty()) return std::unexpected(CryptoError::MissingStaticKey);
  // Must precede the first<dh_length>() call below, which requires at least 32 bytes.
  if (config.static_private.size() != dh_length)
    return std::unexpected(CryptoError::InvalidKeyLength);
  if (info.psk && config.psk.empty()) return std::unexpected(CryptoError::MissingPsk);
  if (!info.psk && !config.psk.empty()) return std::unexpected(CryptoError::UnexpectedPsk);
  if (info.psk && config.psk.size() != 32) return std::unexpected(CryptoError::InvalidKeyLength);
  if (!config.fixed_ephemeral.empty() && config.fixed_ephemeral.size() != dh_length) {
    return std::unexpected(CryptoError::InvalidKeyLength);
  }

  HandshakeState state(info, config.role, x25519_keypair(config.static_private.first<dh_length>()));
  if (info.psk) state.psk_.emplace().assign(config.psk);
  if (!config.fixed_ephemeral.empty())
    state.fixed_ephemeral_.emplace().assign(config.fixed_ephemeral);
  // Mixed even when empty, since hashing in an empty string still changes the handshake hash and
  // both ends have to take the same steps.
  state.symmetric_.mix_hash(config.prologue);
  return state;
}

// Keeps a pointer to info, so it must outlive the state; create() passes an entry of the static
// protocol table.
HandshakeState::HandshakeState(const ProtocolInfo& info, Role role, X25519Keypair local_static)
    : info_(&info),
      role_(role),
      symmetric_(info.hash, info.name),
      local_static_(std::move(local_static)) {}

// The failed flag is tested first, so a broken handshake reports HandshakeFailed whatever its turn
// or position.
std::expected<void, CryptoError> HandshakeState::check_turn(bool writing) const {
  if (failed_) return std::unexpected(CryptoError::HandshakeFailed);
  if (is_finished()) return std::unexpected(CryptoError::HandshakeFinished);
  if (is_write_turn() != writing) return std::unexpected(CryptoError::NotOurTurn);
  return {};
}

// Bytes a message adds around its payload; known before anything is mixed, so a length
// can be refused without touching the state.
std::size_t HandshakeState::overhead(std::size_t message) const {
  // Replays on a local flag how the key state will change. With XX, the first message adds 32
  // bytes (e, no key yet); the second adds 32 for e, 48 for s encrypted after ee, and 16 for the
  // payload tag, 96 in all; the third adds 48 + 16 = 64. With the psk, e already sets a key, so
  // the first message adds 32 + 16 = 48.
  bool has_key = symmetric_.has_key();
  std::size_t total = 0;
  for (Token token : info_->messages[message]) {
    switch (token) {
      case Token::E:
        total += dh_length;
        if (info_->psk) has_key = true;
        break;
      case Token::S:
        total += dh_length + (has_key ? tag_length : 0);
        break;
      default:
        has_key = true;
        break;
    }
  }
  return total + (has_key ? tag_length : 0);
}

void HandshakeState::mix_ephemeral(const Bytes32& e) {
  symmetric_.mix_hash(e);
  if (info_->psk) symmetric_.mix_key(e);
}

// The tokens that mix a secret: psk and the four DH tokens.
std::expected<void, CryptoError> HandshakeState::mix_secret(Token token) {
  if (token == Token::Psk) {
    symmetric_.mix_key_and_hash(psk_->span());
    return {};
  }
  const bool initiator = role_ == Role::Initiator;
  // The first letter of a DH token names the initiator's key and the second the responder's. For
  // ES the initiator uses its ephemeral key with the peer's static one, while the responder uses
  // its static key with the peer's ephemeral one, so both reach the same shared secret.
  bool local_is_ephemeral =
      token == Token::EE || (token == Token::ES && initiator) || (token == Token::SE && !initiator);
  bool remote_is_ephemeral =
      token == Token::EE || (token == Token::ES && !initiator) || (token == Token::SE && initiator);
  const X25519Keypair* local =
      local_is_ephemeral ? (local_ephemeral_ ? &*local_ephemeral_ : nullptr) : &local_static_;
  const std::optional<Bytes32>& remote = remote_is_ephemeral ? remote_ephemeral_ : remote_static_;
  // A key is absent if the token that creates or delivers it has not been processed yet.
  if (local == nullptr || !remote) return std::unexpected(CryptoError::HandshakeFailed);
  auto shared = x25519(local->private_key.span(), key_span(*remote));
  if (!shared) return std::unexpected(shared.error());
  symmetric_.mix_key(shared->span());
  return {};
}

std::expected<void, CryptoError> HandshakeState::write_tokens(Bytes& out) {
  for (Token token : info_->messages[next_message_]) {
    switch (token) {
      case Token::E: {
        if (fixed_ephemeral_) {
          local_ephemeral_ = x25519_keypair(fixed_ephemeral_->span());
        } else {
          auto generated = x25519_generate();
          if (!generated) return std::unexpected(generated.error());
          local_ephemeral_ = std::move(*generated);
        }
        // The public key goes out in the clear and is mixed exactly as read_tokens mixes it on the
        // other side.
        const Bytes32& e = local_ephemeral_->public_key;
        out.insert(out.end(), e.begin(), e.end());
        mix_ephemeral(e);
        break;
      }
      case Token::S:
        // In the XX patterns a DH result has been mixed before s, so the static key leaves
        // encrypted.
        if (auto ok = symmetric_.encrypt_and_hash(local_static_.public_key, out); !ok) return ok;
        break;
      default:
        if (auto ok = mix_secret(token); !ok) return ok;
        break;
    }
  }
  return {};
}

std::expected<void, CryptoError> HandshakeState::read_tokens(ByteView message,
                                                             std::size_t& offset) {
  for (Token token : info_->messages[next_message_]) {
    switch (token) {
      case Token::E: {
        Bytes32 e{};
        // There is no bounds check here: read_message has already compared the size with
        // overhead(), which counts the same token lengths.
        std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(offset), e.size(), e.begin());
        offset += e.size();
        remote_ephemeral_ = e;
        mix_ephemeral(e);
        break;
      }
      case Token::S: {
        // Has to be worked out at this token, because earlier tokens of the same message may have
        // set the key; then s takes 48 bytes instead of 32.
        std::size_t length = dh_length + (symmetric_.has_key() ? tag_length : 0);
        auto s = symmetric_.decrypt_and_hash(message.subspan(offset, length));
        if (!s) return std::unexpected(s.error());
        offset += length;
        Bytes32 key{};
        std::ranges::copy(*s, key.begin());
        remote_static_ = key;
        break;
      }
      default:
        if (auto ok = mix_secret(token); !ok) return ok;
        break;
    }
  }
  return {};
}

std::expected<Bytes, CryptoError> HandshakeState::write_message(ByteView payload) {
  if (auto ok = check_turn(true); !ok) return std::unexpected(ok.error());
  std::size_t extra = overhead(next_message_);
  // Subtracting on this side avoids overflow for a huge payload; extra is at most 96 in the listed
  // patterns, so the difference cannot go below zero.
  if (payload.size() > max_message_length - extra)
    return std::unexpected(CryptoError::MessageTooLong);

  Bytes out;
  out.reserve(payload.size() + extra);
  auto ok = write_tokens(out);
  // An empty payload is processed too: once there is a key it still yields a 16-byte tag that
  // authenticates the handshake so far.
  if (ok) ok = symmetric_.encrypt_and_hash(payload, out);
  if (!ok) {
    // Tokens may already have changed the keys and the hash, and there is no way back to the
    // earlier state.
    failed_ = true;
    return std::unexpected(ok.error());
  }
  ++next_message_;
  return out;
}

std::expected<Bytes, CryptoError> HandshakeState::read_message(ByteView message) {
  if (auto ok = check_turn(false); !ok) return std::unexpected(ok.error());
  if (message.size() > max_message_length) return std::unexpected(CryptoError::MessageTooLong);
  if (message.size() < overhead(next_message_))
    return std::unexpected(CryptoError::MessageTooShort);

  std::size_t offset = 0;
  auto ok = read_tokens(message, offset);
  // HandshakeFailed is only a placeholder here; when the tokens succeeded, the next statement
  // overwrites it.
  std::expected<Bytes, CryptoError> payload =
      std::unexpected(ok ? CryptoError::HandshakeFailed : ok.error());
  if (ok) payload = symmetric_.decrypt_and_hash(message.subspan(offset));
  if (!payload) {
    failed_ = true;
    return payload;
  }
  ++next_message_;
  return payload;
}

std::expected<TransportState, CryptoError> HandshakeState::split() && {
  if (failed_) return std::unexpected(CryptoError::HandshakeFailed);
  if (!is_finished()) return std::unexpected(CryptoError::HandshakeNotFinished);
  // Both ends derive the same pair in the same order. The responder passes it on swapped, so what
  // one side sends with is what the other receives with.
  auto [initiator_to_responder, responder_to_initiator] = symmetric_.split();
  bool initiator = role_ == Role::Initiator;
  return TransportState(role_,
                        std::move(initiator ? initiator_to_responder : responder_to_initiator),
                        std::move(initiator ? responder_to_initiator : initiator_to_responder),
                        symmetric_.handshake_hash(), remote_static_);
}

}  // namespace korvik::crypto::noise
