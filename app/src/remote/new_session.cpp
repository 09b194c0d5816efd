/*
 * Gathers the folders, the device name, the link store and the core client into one config and
 * starts a session from it, giving up with a local error when a folder is unavailable.
 */
#include "app/src/remote/new_session.h"

#include "app/src/services/sysinfo.h"
#include "model/data_folder.h"
#include "remote/mac_client.h"

namespace korvik::remote_session {

std::expected<std::shared_ptr<remote::RemoteSession>, RemoteError> new_session(
    std::shared_ptr<CoreApi> core, const remote::RemoteLink& link) {
  auto remote_dir = paths::remote_dir();
  if (!remote_dir) return std::unexpected(RemoteError::local(remote_dir.error().text()));
  auto core_dir = paths::core_dir();
  if (!core_dir) return std::unexpected(RemoteError::local(core_dir.error().text()));
  // Built on the first call that gets past the folder checks and then shared by the later
  // sessions; the language makes this initialization thread-safe.
  static const auto connector = std::make_shared<remote::MacConnector>();
  remote::SessionConfig config;
  config.link = link;
  config.remote_dir = *remote_dir;
  config.tickets_dir = *core_dir / "tickets";
  config.device_name = sysinfo::computer_name();
  config.links = remote::links_location();
  config.core = std::move(core);
  config.connector = connector;
  return remote::RemoteSession::start(std::move(config));
}

}  // namespace korvik::remote_session
