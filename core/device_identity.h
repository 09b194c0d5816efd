// This device's identity towards the account service: its X25519 key in "device.key",
// created once (two first uses agree on one key by an exclusive hard link) and never
// rewritten, and the device name sent with sign-ins.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_config.h"
#include "core/state_files.h"
#include "platform/crypto/bytes.h"
#include "platform/crypto/secure_bytes.h"

namespace korvik::device_identity {

// The 32-byte private key; a wrong-sized file is reported and left alone.
std::expected<crypto::SecureKey, CoreErr> load_or_create_key(const StateDir& dir);
std::expected<crypto::Bytes32, CoreErr> public_key(const StateDir& dir);
// The configured name, else the host name, trimmed and cut to 100 characters; else "Korvik".
std::string device_name(const CoreConfig& config);
std::string device_name_from(std::string_view configured, std::optional<std::string> host);

}  // namespace korvik::device_identity
