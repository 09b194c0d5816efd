#include "app/src/account/sign_in_dialog.h"

#include "app/src/services/services.h"
#include "app/src/widgets/layer_frame.h"
#include "model/i18n/messages.h"

namespace korvik {

ui::Entity<SignInDialog> SignInDialog::create(ui::App& app, ui::Entity<AccountService> account) {
  return app.new_entity<SignInDialog>(
      [&](ui::Context<SignInDialog>&) { return SignInDialog(std::move(account)); });
}

void SignInDialog::focus_for_step(bool link_google, ui::Window& window,
                                  ui::Context<SignInDialog>& cx) {
  link_google_ = link_google;
  open_ = true;
  window.focus(focus_);
  cx.emit(SignInDialogEvent::FocusRequested);
  cx.notify();
}

void SignInDialog::close(ui::Context<SignInDialog>& cx) {
  if (!open_) return;
  open_ = false;
  link_google_ = false;
  cx.emit(SignInDialogEvent::Closed);
  cx.notify();
}

ui::AnyElement SignInDialog::render(ui::Window&, ui::Context<SignInDialog>& cx) {
  const bool english = cx.app().has_global<Services>() ? cx.app().global<Services>().english : true;
  return layers::heading_card("sign-in-dialog", focus_,
                              std::string(i18n::text(english, i18n::MessageId::Login)));
}

}  // namespace korvik
