// Process environment: read, set and remove variables. Values are raw OS strings
// (bytes); callers that need Unicode check it themselves.
#pragma once

#include <optional>
#include <string>

namespace korvik::os {

// The value of `name`, or nullopt when it is not set.
std::optional<std::string> get_env(const char* name);
// The value when set and not empty.
std::optional<std::string> get_env_nonempty(const char* name);
// Both return false when the environment could not be changed.
bool set_env(const char* name, const std::string& value);
bool unset_env(const char* name);

}  // namespace korvik::os
