/*
 * Holds the fixed table of supported protocols and looks entries up by enum value or by exact
 * name. Each entry points to a list of messages, and each message to its tokens, all with static
 * storage, so references and spans handed out stay valid.
 */
#include "platform/crypto/noise/protocol.h"

#include <array>

namespace korvik::crypto::noise {

namespace {

using enum Token;
constexpr Token xx_1[] = {E};
constexpr Token xx_2[] = {E, EE, S, ES};
constexpr Token xx_3[] = {S, SE};
constexpr Token xxpsk3_3[] = {S, SE, Psk};

constexpr std::span<const Token> xx[] = {xx_1, xx_2, xx_3};
constexpr std::span<const Token> xxpsk3[] = {xx_1, xx_2, xxpsk3_3};

// Entries must stand in the order of the Protocol enumerators, because protocol_info uses the enum
// value as index without a check.
constexpr std::array<ProtocolInfo, 3> protocols = {{
    {Protocol::XX_25519_ChaChaPoly_SHA256, "Noise_XX_25519_ChaChaPoly_SHA256",
     HashAlgorithm::Sha256, false, xx},
    {Protocol::XX_25519_ChaChaPoly_BLAKE2s, "Noise_XX_25519_ChaChaPoly_BLAKE2s",
     HashAlgorithm::Blake2s, false, xx},
    {Protocol::XXpsk3_25519_ChaChaPoly_BLAKE2s, "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s",
     HashAlgorithm::Blake2s, true, xxpsk3},
}};

}  // namespace

const ProtocolInfo& protocol_info(Protocol protocol) {
  return protocols[static_cast<std::size_t>(protocol)];
}

std::string_view protocol_name(Protocol protocol) { return protocol_info(protocol).name; }

std::optional<Protocol> find_protocol(std::string_view name) {
  for (const auto& info : protocols) {
    if (info.name == name) return info.protocol;
  }
  return std::nullopt;
}

}  // namespace korvik::crypto::noise
