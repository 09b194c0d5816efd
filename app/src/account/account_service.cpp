#include "app/src/account/account_service.h"

namespace korvik {

ui::Entity<AccountService> AccountService::create(ui::App& app, std::shared_ptr<CoreApi> core,
                                                  AccountDevice device) {
  return app.new_entity<AccountService>([&](ui::Context<AccountService>&) {
    return AccountService(std::move(core), std::move(device));
  });
}

void AccountService::set_update_status(UpdateStatus status, ui::Context<AccountService>& cx) {
  if (status == update_status_) return;
  update_status_ = std::move(status);
  cx.notify();
}

}  // namespace korvik
