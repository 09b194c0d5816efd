// The application's service bundle, a UI-framework global stored by the application
// start before the main window opens: the shared core API client, the optional link
// host and the UI-language flag the views read at every frame.
#pragma once

#include <memory>

#include "model/core_api/core_api.h"

namespace korvik {

class LinkHost;

struct Services {
  std::shared_ptr<CoreApi> core_api;    // shared by every holder
  std::shared_ptr<LinkHost> link_host;  // none while the phone link is off
  bool english = true;                  // rewritten by the settings service
};

}  // namespace korvik
