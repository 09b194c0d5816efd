// The Noise protocols Korvik speaks (Noise revision 34): XX over 25519 and ChaChaPoly
// with SHA-256 (the phone link) or BLAKE2s (the multiplexer), and XXpsk3 with BLAKE2s
// (multiplexer enrollment with an invitation secret).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "platform/crypto/hash.h"

namespace korvik::crypto::noise {

enum class Protocol {
  XX_25519_ChaChaPoly_SHA256,
  XX_25519_ChaChaPoly_BLAKE2s,
  XXpsk3_25519_ChaChaPoly_BLAKE2s,
};

enum class Role { Initiator, Responder };

// The largest Noise message, handshake or transport.
inline constexpr std::size_t max_message_length = 65535;
// The largest transport plaintext: a message less the 16-byte tag.
inline constexpr std::size_t max_plaintext_length = max_message_length - 16;
inline constexpr std::size_t dh_length = 32;

enum class Token { E, S, EE, ES, SE, SS, Psk };

struct ProtocolInfo {
  Protocol protocol;
  std::string_view name;  // the full protocol name, e.g. "Noise_XX_25519_ChaChaPoly_SHA256"
  HashAlgorithm hash;
  bool psk;  // psk modifier: every e token also mixes the key
  std::span<const std::span<const Token>> messages;  // initiator writes the even ones
};

const ProtocolInfo& protocol_info(Protocol protocol);
std::string_view protocol_name(Protocol protocol);
// nullopt for any name other than the three above.
std::optional<Protocol> find_protocol(std::string_view name);

}  // namespace korvik::crypto::noise
