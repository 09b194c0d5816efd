#include "app/src/app_start.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>

#include <fmt/format.h>

#include "app/src/build_identity.h"
#include "app/src/core/core_client.h"
#include "app/src/link_host/link_bridge.h"
#include "app/src/link_host/link_host.h"
#include "app/src/root/root_view.h"
#include "app/src/services/services.h"
#include "app/src/services/settings_service.h"
#include "app/src/services/sysinfo.h"
#include "app/src/services/ui_assets.h"
#include "app/src/settings/settings_host.h"
#include "app/src/startup.h"
#include "model/data_folder.h"
#include "model/i18n/language.h"
#include "model/logger.h"
#include "platform/os/environment.h"
#include "platform/os/panic.h"
#include "platform/os/ui_language.h"
#include "platform/ui/sdl/sdl_platform.h"
#include "platform/ui/text_system.h"
#include "platform/ui/window.h"

namespace korvik::app {

namespace {

constexpr ui::Size kDefaultSize{1200, 760};
constexpr ui::Size kMinimumSize{720, 420};
constexpr const char* kAppId = "app.korvik.desktop";

bool positive_normal(double v) { return std::isnormal(v) && v > 0; }

WindowPlacement fallback_placement() { return {{{0, 0}, kDefaultSize}, true}; }

}  // namespace

WindowPlacement main_window_placement(const std::optional<os::MonitorRecord>& primary) {
  if (!primary || !primary->dpi) return fallback_placement();
  double scale = static_cast<double>(*primary->dpi) / 96.0;
  if (!positive_normal(scale)) scale = 1;
  const auto& work = primary->work_area;
  const double width = static_cast<double>(std::int64_t{work.right} - work.left) / scale;
  const double height = static_cast<double>(std::int64_t{work.bottom} - work.top) / scale;
  if (!positive_normal(width) || !positive_normal(height)) return fallback_placement();
  // Whole logical pixels that fit the work area.
  const double w = std::floor(std::min<double>(kDefaultSize.width, width));
  const double h = std::floor(std::min<double>(kDefaultSize.height, height));
  // From the monitor's top-left corner; the work area's own offset is not added.
  const double x = primary->monitor.left / scale + std::round((width - w) / 2);
  const double y = primary->monitor.top / scale + std::round((height - h) / 2);
  const bool maximized = w < kMinimumSize.width || h < kMinimumSize.height;
  return {{{static_cast<float>(x), static_cast<float>(y)},
           {static_cast<float>(w), static_cast<float>(h)}},
          maximized};
}

ui::WindowOptions main_window_options(const WindowPlacement& placement) {
  ui::WindowOptions o;
  o.title = "Korvik";
  o.app_id = kAppId;
  o.bounds = placement.bounds;
  o.maximized = placement.maximized;
  o.min_size = kMinimumSize;
  // The root view draws its own title bar with the caption buttons.
  o.decorations = false;
  return o;
}

void quit(ui::App& app) {
  for (ui::Window* w : app.windows())
    if (!settings_host::is_settings_window(app, w->id())) return;
  settings_host::close_all_windows(app);
  settings_service::run_shutdown_hook();
  startup::clear_start_marker();
  app.quit();
}

void start(ui::App& app, std::shared_ptr<CoreApi> core) {
  // 1. The framework has read the compatibility switch; shells must not inherit it.
  if (startup::StartupState* state = startup::stored_state();
      state && (state->switch_set_by_us.load() || state->retry)) {
    if (!os::unset_env(startup::kCompatibleDisplaySwitch)) {
      os::panic(fmt::format("{} could not be removed", startup::kCompatibleDisplaySwitch));
    }
  }
  // 2. Fonts and the embedded assets (a font failure is logged inside).
  ui_assets::install(app);
  // 3. The link request channel: its receiving end and the listing's feed go to the root
  // view, its sending end is the link host's surface provider.
  link_bridge::RequestChannel link = link_bridge::new_request_channel();
  // 4. The core API client, configured before its first call.
  const std::string computer_name = sysinfo::computer_name();
  Services services;
  services.core_api = core ? std::move(core)
                           : std::shared_ptr<CoreApi>(services::new_core_client(
                                 sysinfo::windows_version(), computer_name));
  // 5. The link host, only with its state folder; without one every phone feature is off
  // and the root view's request task ends at once.
  if (auto dir = paths::link_dir()) {
    services.link_host = LinkHost::start(services.core_api, computer_name, *dir, link.bridge);
  } else {
    log::warn(kAppLogTarget, "phone link is off: no state folder ({})", dir.error().text());
  }
  link.bridge.reset();
  // 6.-7. The start language and the services.
  const auto lang = os::get_env("KORVIK_LANG");
  services.english = i18n::english_from_env_or_system(
      lang ? std::optional<std::string_view>(*lang) : std::nullopt, os::user_default_ui_language());
  app.set_global(std::move(services));
  // 8. The settings service.
  SettingsService::init(app);
  // 9.-10. Placement and the main window.
  const WindowPlacement placement = main_window_placement([] -> std::optional<os::MonitorRecord> {
    auto primary = os::primary_monitor();
    return primary ? os::monitor_record(*primary) : std::nullopt;
  }());
  startup::StartupState* state = startup::stored_state();
  const bool relaunched = state && state->decision.reason == startup::RenderReason::StandardFailed;
  std::expected<ui::WindowHandle, std::string> opened =
      std::unexpected(std::string("crash test: the window was not opened"));
  std::optional<ui::Entity<RootView>> root;
  if (crash_test_kind() != CrashTestKind::Window || relaunched) {
    opened = app.open_window(main_window_options(placement), typeid(RootView),
                             [&root, &link](ui::Window& w, ui::App& a) -> ui::AnyView {
                               root = root_view_new(w, a, link.feed, link.requests);
                               return *root;
                             });
  }
  // 11. A window that cannot open: relaunch or report; does not return.
  if (!opened) startup::on_window_failed(ChainError{opened.error(), {}});
  // 12. The window's set-up.
  opened->update(app,
                 [&](ui::Window& w, ui::App& a) { root::attach_window_appearance(w, a, *root); });
  // 13. Crash tests on a UI task of their own.
  const CrashTestKind kind = crash_test_kind();
  if (kind == CrashTestKind::Panic || kind == CrashTestKind::Native) {
    app.post([kind](ui::App&) {
      settings_service::run_shutdown_hook();
      startup::clear_start_marker();
      if (kind == CrashTestKind::Panic) {
        os::panic("crash test: a panic on the UI thread (--crash-test panic)");
      }
      volatile char* invalid = reinterpret_cast<volatile char*>(8);
      *invalid = 1;
    });
  }
  // 14. Quit once the last main window is gone.
  app.on_window_closed(quit);
}

int run_ui(std::shared_ptr<CoreApi> core) {
  // Fontconfig reads its caches while SDL connects to the display.
  auto text_system = std::async(std::launch::async, [] { return ui::make_system_text_system(); });
  auto platform = ui::sdl::SdlPlatform::create(kAppId);
  std::shared_ptr<ui::TextSystem> fonts = text_system.get();
  if (!platform)
    startup::on_window_failed(ChainError{"the display could not be opened", {platform.error()}});
  ui::App app(std::move(*platform), std::move(fonts));
  start(app, std::move(core));
  app.run();
  return 0;
}

}  // namespace korvik::app
