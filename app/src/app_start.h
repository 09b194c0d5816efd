// The application start inside the UI loop: the services are created and wired in a
// fixed order, the settings service starts, the main window opens with the root view,
// a requested crash test fires, and the handler that quits once no main window is left
// is registered.
//
//   return app::run_ui();   // from the program entry, for the interactive run
#pragma once

#include <memory>
#include <optional>

#include "model/core_api/core_api.h"

#include "platform/os/monitors.h"
#include "platform/ui/app.h"
#include "platform/ui/geometry.h"
#include "platform/ui/platform.h"

namespace korvik::app {

inline constexpr const char* kAppLogTarget = "korvik_desktop::ui::app";

struct WindowPlacement {
  ui::Bounds bounds;
  bool maximized = false;
  bool operator==(const WindowPlacement&) const = default;
};

// Where the main window opens on the primary monitor; unusable facts open it
// maximised at (0, 0, 1200, 760).
WindowPlacement main_window_placement(const std::optional<os::MonitorRecord>& primary);
ui::WindowOptions main_window_options(const WindowPlacement& placement);

// The start callback: everything up to the registered quit handler. A main window that
// cannot open ends the process through the start-up state's failure path. Without a
// core client the built-in one, with the built-in service base, is made.
void start(ui::App& app, std::shared_ptr<CoreApi> core = nullptr);
// After any window closed: when only settings windows (or none) are left, closes them,
// writes the pending settings, clears the start marker and quits.
void quit(ui::App& app);

// The interactive run: the desktop platform, the start callback and the loop. Returns
// the exit code.
int run_ui(std::shared_ptr<CoreApi> core = nullptr);

}  // namespace korvik::app
