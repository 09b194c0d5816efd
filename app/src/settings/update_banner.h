// The blocking layer shown while the version check says an update is required: the
// needed version and, for a safe address, a download button. It covers the window below
// the title bar and keeps every key from the panes except Alt+F4 and Alt+Space, which
// the window manager keeps.
#pragma once

#include <optional>
#include <string>

#include "platform/ui/element.h"
#include "platform/ui/focus.h"

namespace korvik::update_banner {

ui::AnyElement render_required_overlay(bool english, const std::string& min_version,
                                       const std::optional<std::string>& download_url,
                                       const ui::FocusHandle& focus);

}  // namespace korvik::update_banner
