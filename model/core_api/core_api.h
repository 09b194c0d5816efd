// The one interface between the application and its account core: a call names a
// method, hands over JSON parameters and blocks until a JSON result or a CoreErr comes
// back. Implementations (the core itself, the configuring hook, the scripted core of
// the self-tests) accept calls from several threads at once; callers never call from
// the UI thread.
#pragma once

#include <expected>
#include <string_view>

#include "model/core_api/core_err.h"
#include "platform/codec/json.h"

namespace korvik {

using CoreResult = std::expected<codec::Json, CoreErr>;

class CoreApi {
 public:
  virtual ~CoreApi() = default;
  // Objects in params and results keep their member order.
  virtual CoreResult call(std::string_view method, codec::Json params) = 0;
};

// The application's description of itself and of where the core keeps its files, sent
// by core_api::config_set.
struct CoreSetup {
  std::string api_base;
  std::string state_dir;
  std::string app_version;
  std::string os_version;
  std::string device_name;
};

}  // namespace korvik
