// The PNG decoding hook the engine calls for kitty images sent as PNG: it checks the
// data, decodes it within fixed memory bounds and hands back 8-bit RGBA pixels in the
// engine's memory.
#pragma once

#include <cstdint>

#include "platform/vt/ghostty_vt.h"

namespace korvik::ghostty::kitty {

inline constexpr std::uint64_t kPngMaxInput = 10'000'000;
inline constexpr std::uint64_t kPngMaxPixels = 2'500'000;
inline constexpr std::uint64_t kPngMaxBytes = 10'000'000;

// True when it filled `result` with pixels from kvt_alloc; on false `result` is untouched.
bool decode_png(void* hook_userdata, const GhosttyAllocator* alloc, const std::uint8_t* png,
                std::uint64_t len, KvtPngResult* result) noexcept;

// Registers decode_png with the engine once per process; every call returns the
// engine's result of that one registration.
int install_png_decoder();

}  // namespace korvik::ghostty::kitty
