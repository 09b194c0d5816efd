// Small reads the terminal view's parts share: the UI language and the settings record
// (the defaults where no settings service runs).
#pragma once

#include "app/src/services/services.h"
#include "app/src/services/settings_service.h"
#include "ghostty-vt/terminal_session.h"
#include "platform/ui/app.h"

namespace korvik::term_view {

inline constexpr std::string_view kLogTarget = "korvik_desktop::ui::term_view";

inline bool english(ui::App& app) {
  return !app.has_global<Services>() || app.global<Services>().english;
}

inline const SettingsRecord& settings(ui::App& app) {
  static const SettingsRecord defaults{};
  return app.has_global<SharedSettings>() ? SettingsService::global(app) : defaults;
}

// The pane shows history above the bottom: typing scrolls it back down, which the next
// frame must show even when the shell echoes nothing.
inline bool scrolled_back(ghostty::TerminalSession* terminal) {
  const auto bar = terminal ? terminal->terminal().scrollbar() : std::nullopt;
  return bar && bar->offset + bar->len < bar->total;
}

}  // namespace korvik::term_view
