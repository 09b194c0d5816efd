// Registry reads. Linux has no registry: every value is absent, so callers take the
// fallbacks they document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvik::os {

enum class RegistryHive { LocalMachine, CurrentUser };

std::optional<std::uint32_t> registry_dword(RegistryHive hive, std::string_view key,
                                            std::string_view value);
std::optional<std::string> registry_text(RegistryHive hive, std::string_view key,
                                         std::string_view value);

}  // namespace korvik::os
