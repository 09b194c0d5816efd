/*
 * Passes calls on to the inner core, first sending the setup if that has not yet succeeded.
 */
#include "app/src/core/core_hook.h"

#include "model/core_api/typed_client.h"

namespace korvik {

CoreResult CoreHook::call(std::string_view method, codec::Json params) {
  if (method != "config.set" && !configured_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mutex_);
    // Checked again under the lock, since another thread may have finished the configuration while
    // this one waited.
    if (!configured_.load(std::memory_order_relaxed)) {
      auto setup = provider_();
      if (!setup) return std::unexpected(std::move(setup.error()));
      if (auto sent = core_api::config_set(*inner_, *setup); !sent)
        return std::unexpected(std::move(sent.error()));
      // Set only after success, so both error returns above leave the next call free to retry. The
      // release store pairs with the acquire load at the top.
      configured_.store(true, std::memory_order_release);
    }
  }
  return inner_->call(method, std::move(params));
}

}  // namespace korvik
