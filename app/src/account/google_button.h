// The "Continue with Google" button in the provider's light style: white face, grey
// outline, the "G" mark and a dark label, the same in every theme. Only its looks: the
// caller adds the click handler and the disabled look.
#pragma once

#include <string>

#include "platform/ui/element.h"

namespace korvik::google_button {

inline constexpr std::uint32_t kFace = 0xFFFFFF;
inline constexpr std::uint32_t kOutline = 0x747775;
inline constexpr std::uint32_t kLabel = 0x1F1F1F;

ui::Div google_button(std::string label);

}  // namespace korvik::google_button
