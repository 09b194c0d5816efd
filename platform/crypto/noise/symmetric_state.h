// A Noise SymmetricState: the chaining key, the handshake hash and the handshake's
// CipherState, with the mixing operations the handshake tokens are made of.
#pragma once

#include <string_view>
#include <utility>

#include "platform/crypto/hash.h"
#include "platform/crypto/noise/cipher_state.h"

namespace korvik::crypto::noise {

class SymmetricState {
 public:
  SymmetricState(HashAlgorithm hash, std::string_view protocol_name);

  void mix_key(ByteView input_key_material);
  void mix_hash(ByteView data);
  void mix_key_and_hash(ByteView input_key_material);
  // Appends the ciphertext (plaintext while there is no key yet) to out.
  std::expected<void, CryptoError> encrypt_and_hash(ByteView plaintext, Bytes& out);
  std::expected<Bytes, CryptoError> decrypt_and_hash(ByteView ciphertext);
  // The initiator-to-responder and responder-to-initiator cipher states.
  std::pair<CipherState, CipherState> split() const;

  bool has_key() const { return cipher_.has_key(); }
  const Bytes32& handshake_hash() const { return h_; }

 private:
  HashAlgorithm hash_;
  SecureKey ck_;
  Bytes32 h_{};
  CipherState cipher_;
};

}  // namespace korvik::crypto::noise
