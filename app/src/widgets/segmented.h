// A strip of choices bound to a choice setting: each segment writes its option value
// through the settings service on a click, Space or Enter.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "model/settings/settings.h"
#include "platform/ui/element.h"

namespace korvik::segmented {

// options: (value text, label text) in display order.
ui::Div segmented(std::string name, const std::vector<std::pair<std::string, std::string>>& options,
                  const std::string& current, bool disabled, settings::SettingId id);

}  // namespace korvik::segmented
