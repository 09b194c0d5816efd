// Values the desktop and the phone must agree on, kept in one header so the test phone
// in testing/ uses the very same bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace korvik::link {

// The Noise prologue of every phone circuit (13 bytes).
inline constexpr std::string_view kPrologue = "korvik-link/1";
// The HMAC label of a pairing proof (18 bytes).
inline constexpr std::string_view kProofLabel = "korvik-pair-proof1";

inline constexpr int kProtocolVersion = 1;
// The largest plaintext of one Noise transport message: 65,535 less the 16-byte tag.
inline constexpr std::size_t kMaxFrame = 65'519;

// The session's time limits; tests shorten them.
struct LinkTimings {
  std::chrono::milliseconds handshake_timeout{45'000};
  std::chrono::milliseconds silence_timeout{45'000};
  std::chrono::milliseconds ping_interval{20'000};
  std::chrono::milliseconds stop_wait{2'000};
};

}  // namespace korvik::link
