/*
 * Answers nullopt for every hive, key and value, without looking at the arguments.
 */
#include "platform/os/registry.h"

namespace korvik::os {

std::optional<std::uint32_t> registry_dword(RegistryHive, std::string_view, std::string_view) {
  return std::nullopt;
}

std::optional<std::string> registry_text(RegistryHive, std::string_view, std::string_view) {
  return std::nullopt;
}

}  // namespace korvik::os
