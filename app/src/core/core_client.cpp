/*
 * Puts a fresh CoreService behind a CoreHook and gives the hook a provider that gathers the setup.
 * The provider runs only when the hook needs the setup, so a folder error comes back from that
 * call and not from new_core_client.
 */
#include "app/src/core/core_client.h"

#include "core/core_service.h"
#include "model/data_folder.h"
#include "platform/codec/utf8.h"

namespace korvik {

namespace app {
std::expected<CoreSetup, CoreErr> core_config_provider(std::string_view os_version,
                                                       std::string_view device_name) {
  auto folder = paths::core_dir();
  if (!folder)
    return std::unexpected(CoreErr("state_dir", "Korvik state folder: " + folder.error().text()));
  CoreSetup setup;
  setup.api_base = std::string(kApiBase);
  // A Linux path may hold bytes that are not valid UTF-8, so it is converted before it enters the
  // setup as text.
  setup.state_dir = codec::to_valid_utf8(folder->string());
  setup.app_version = std::string(kAppVersion);
  setup.os_version = std::string(os_version);
  setup.device_name = std::string(device_name);
  return setup;
}
}  // namespace app

namespace services {
std::unique_ptr<CoreHook> new_core_client(std::string os_version, std::string device_name) {
  // The closure owns both texts, because the hook may ask for the setup again after a failed
  // attempt.
  return std::make_unique<CoreHook>(std::make_unique<CoreService>(),
                                    [os = std::move(os_version), name = std::move(device_name)] {
                                      return app::core_config_provider(os, name);
                                    });
}
}  // namespace services

}  // namespace korvik
