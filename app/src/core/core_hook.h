// The application's CoreApi: wraps the core and sends the application's configuration
// to it once, before the first real call, so no caller has to think of "config.set".
// After a failed configuration the next call tries again; once configured, calls run
// concurrently without touching the hook's lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "model/core_api/core_api.h"

namespace korvik {

using CoreSetupProvider = std::function<std::expected<CoreSetup, CoreErr>()>;

class CoreHook final : public CoreApi {
 public:
  CoreHook(std::unique_ptr<CoreApi> inner, CoreSetupProvider provider)
      : inner_(std::move(inner)), provider_(std::move(provider)) {}

  // "config.set" goes straight through and leaves the hook as it was.
  CoreResult call(std::string_view method, codec::Json params) override;

  bool configured() const { return configured_.load(std::memory_order_acquire); }

 private:
  std::unique_ptr<CoreApi> inner_;
  CoreSetupProvider provider_;
  std::mutex mutex_;  // serialises the configuration step only
  std::atomic<bool> configured_{false};
};

}  // namespace korvik
