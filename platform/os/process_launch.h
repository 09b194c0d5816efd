// Starting a program (normally this executable again) without waiting for it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/io_error.h"

namespace korvik::os {

// Starts `program` with `args` (without the program name) and this process's
// environment plus `env_overrides`, and does not wait for it: a thread of its own reaps
// it when it ends.
std::expected<void, IoError> spawn_detached(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env_overrides);

}  // namespace korvik::os
