// The switch bound to a boolean setting: a click, Space or Enter writes the opposite
// of what it shows through the settings service.
#pragma once

#include <string>

#include "model/settings/settings.h"
#include "platform/ui/element.h"

namespace korvik::toggle {

ui::Div toggle(std::string name, bool on, bool disabled, settings::SettingId id);

}  // namespace korvik::toggle
