// The application's core client: a fresh in-process core behind a CoreHook whose
// configuration comes from app::core_config_provider.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/src/core/core_hook.h"

namespace korvik {

namespace app {
// The built-in base of the account and relay service; there is no override.
inline constexpr std::string_view kApiBase = "https://api.korvik.app";
inline constexpr std::string_view kAppVersion = "1.7.3";

// The core's setup: the built-in service base, the data folder's "core" folder (created
// with its parents), the program version and the two given texts; "state_dir" "Korvik
// state folder: {error}" when the folder cannot be named or created.
std::expected<CoreSetup, CoreErr> core_config_provider(std::string_view os_version,
                                                       std::string_view device_name);
}  // namespace app

namespace services {
std::unique_ptr<CoreHook> new_core_client(std::string os_version, std::string device_name);
}  // namespace services

}  // namespace korvik
