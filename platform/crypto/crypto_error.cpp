/*
 * Maps each CryptoError value to a fixed text. The views point at string literals, so they stay
 * valid for the whole run and cost no allocation.
 */
#include "platform/crypto/crypto_error.h"

namespace korvik::crypto {

std::string_view text(CryptoError error) {
  // Without a default label, compilers can warn when a new enumerator has no text here.
  switch (error) {
    case CryptoError::RandomFailed:
      return "random source failed";
    case CryptoError::DecryptFailed:
      return "decrypt failed";
    case CryptoError::InvalidPublicKey:
      return "invalid public key";
    case CryptoError::InvalidKeyLength:
      return "invalid key length";
    case CryptoError::UnsupportedProtocol:
      return "unsupported protocol";
    case CryptoError::MissingStaticKey:
      return "missing static key";
    case CryptoError::MissingPsk:
      return "missing pre-shared key";
    case CryptoError::UnexpectedPsk:
      return "unexpected pre-shared key";
    case CryptoError::NotOurTurn:
      return "not our turn";
    case CryptoError::HandshakeFinished:
      return "handshake already finished";
    case CryptoError::HandshakeNotFinished:
      return "handshake not finished";
    case CryptoError::HandshakeFailed:
      return "handshake failed";
    case CryptoError::MessageTooLong:
      return "message too long";
    case CryptoError::MessageTooShort:
      return "message too short";
    case CryptoError::NonceExhausted:
      return "nonce exhausted";
    case CryptoError::NoCipherKey:
      return "no cipher key";
  }
  // All the enumerators return above, so this is reached only by a value cast from an integer
  // outside the enumeration.
  return "unknown crypto error";
}

}  // namespace korvik::crypto
