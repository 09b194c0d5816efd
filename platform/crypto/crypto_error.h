// The one error type of the crypto library, primitives and Noise alike. Each value has a
// fixed lower-case text; callers that wrap it print it after their own prefix.
#pragma once

#include <string_view>

namespace korvik::crypto {

enum class CryptoError {
  RandomFailed,          // the system random source failed
  DecryptFailed,         // authentication failed (wrong key, nonce, data or tag)
  InvalidPublicKey,      // X25519 with a low-order point: the shared secret is all zeros
  InvalidKeyLength,      // a key, psk or ephemeral of the wrong size
  UnsupportedProtocol,   // a Noise protocol name this library does not speak
  MissingStaticKey,      // the pattern sends s but no static key was given
  MissingPsk,            // a psk pattern without its pre-shared key
  UnexpectedPsk,         // a pre-shared key for a pattern without psk
  NotOurTurn,            // write when a read is due, or the other way round
  HandshakeFinished,     // a handshake message after the last one
  HandshakeNotFinished,  // split before the last handshake message
  HandshakeFailed,       // the handshake state is unusable after an earlier error
  MessageTooLong,        // a Noise message over 65535 bytes
  MessageTooShort,       // a Noise message too short for its tokens or its tag
  NonceExhausted,        // the cipher nonce reached 2^64-1, which is reserved
  NoCipherKey,           // transport use of a cipher state without a key (moved from)
};

std::string_view text(CryptoError error);

}  // namespace korvik::crypto
