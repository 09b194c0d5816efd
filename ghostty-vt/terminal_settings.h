// The terminal settings that new terminals take from the process: the scrollback limit
// the settings service stores whenever settings are applied.
#pragma once

#include <cstdint>

namespace korvik::terminal_settings {

inline constexpr std::uint64_t kUnsetScrollback = ~std::uint64_t{0};
inline constexpr std::uint64_t kDefaultScrollbackBytes = 50ull * 1'000'000;

// The stored limit in bytes, or 50,000,000 while the settings service has stored none.
std::uint64_t scrollback_bytes();
// Stores the limit (the settings service: megabytes times 1,000,000).
void set_scrollback_bytes(std::uint64_t bytes);

}  // namespace korvik::terminal_settings
