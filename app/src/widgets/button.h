// The shared push button: primary (accent) or secondary, enabled or dimmed. The
// caller adds its click handler.
#pragma once

#include <string>

#include "platform/ui/element.h"

namespace korvik::button {

ui::Div button(ui::ElementId id, std::string label, bool secondary, bool disabled);

}  // namespace korvik::button
