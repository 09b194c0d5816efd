// The sign-in dialog as the main window uses it: an open flag, the mode (an ordinary
// sign-in or adding a Google identity), the focus handle of its current step, and its
// events. The sign-in forms come with the account subsystem; until then the dialog
// shows only its heading.
#pragma once

#include <cstdint>

#include "app/src/account/account_service.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"
#include "platform/ui/focus.h"
#include "platform/ui/window.h"

namespace korvik {

enum class SignInDialogEvent : std::uint8_t { Closed, FocusRequested };

class SignInDialog {
 public:
  static ui::Entity<SignInDialog> create(ui::App& app, ui::Entity<AccountService> account);

  bool is_open() const { return open_; }
  bool link_google() const { return link_google_; }
  // The control of the current step (the dialog itself in the Google-link mode).
  const ui::FocusHandle& step_focus() const { return focus_; }

  // Opens the dialog in that mode and focuses its current step.
  void focus_for_step(bool link_google, ui::Window& window, ui::Context<SignInDialog>& cx);
  void close(ui::Context<SignInDialog>& cx);
  ui::AnyElement render(ui::Window& window, ui::Context<SignInDialog>& cx);

 private:
  explicit SignInDialog(ui::Entity<AccountService> account) : account_(std::move(account)) {}

  ui::Entity<AccountService> account_;
  ui::FocusHandle focus_;
  bool open_ = false;
  bool link_google_ = false;
};

}  // namespace korvik
