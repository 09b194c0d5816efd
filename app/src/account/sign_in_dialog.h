// The sign-in dialog: the main window's modal card for signing in with a code sent by
// e-mail or with Google, and, opened in switch mode, for linking Google sign-in to an
// account that signed in with a password. It keeps no account data: every decision reads
// the account service's model, and every user action reaches the model as an event
// applied by the service. The dialog keeps only what is presentation: open and mode, the
// step of its last sync, the control that holds (or should hold) the keyboard focus, the
// last code it submitted and whether Google errors may be shown.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/account/account_service.h"
#include "app/src/widgets/text_field.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"
#include "platform/ui/focus.h"
#include "platform/ui/task.h"
#include "platform/ui/window.h"

namespace korvik {

// The focusable controls of sign-in mode.
enum class FocusTarget : std::uint8_t {
  EmailField = 0,
  SendCode = 1,
  Google = 2,
  CodeField = 3,
  Verify = 4,
  Resend = 5,
  ChangeEmail = 6,
  Cancel = 7,
};

enum class SignInStep : std::uint8_t { Address = 0, Sending = 1, Code = 2, SigningIn = 3 };
enum class StepGroup : std::uint8_t { Address, Code, SigningIn };

struct StepState {
  SignInStep step = SignInStep::Address;
  bool busy = false;
  friend bool operator==(const StepState&, const StepState&) = default;
};

// What one decision of the dialog sees: computed afresh each time.
struct SignInView {
  bool google_offered = false;
  std::array<bool, 7> enabled{};  // per target 0..6; Cancel is always usable
  SignInStep step = SignInStep::Address;
  bool busy = false;
  bool is_enabled(FocusTarget t) const {
    return t == FocusTarget::Cancel || enabled[static_cast<std::size_t>(t)];
  }
};

// What the view state is computed from.
struct SignInInputs {
  const AccountModel* model = nullptr;
  std::optional<bool> google_available;
  std::uint64_t now_ms = 0;
  std::string_view email_text, code_text;
  bool email_composing = false, code_composing = false;
};

namespace sign_in {
StepState step_of(const AccountModel& model);
StepGroup group_of(SignInStep step);
SignInView view_of(const SignInInputs& in);
std::span<const FocusTarget> focus_order(const SignInView& view);
FocusTarget default_target(StepGroup group);
bool acceptable(const SignInView& view, FocusTarget t);
bool reachable(const SignInView& view, FocusTarget t);
// The target after Tab (or Shift+Tab) from current.
FocusTarget tab_from(const SignInView& view, FocusTarget current, bool backwards);
}  // namespace sign_in

struct SignInDialogEvent {
  bool open = false;
};

class SignInDialog {
 public:
  static ui::Entity<SignInDialog> create(ui::App& app, ui::Entity<AccountService> account,
                                         ui::Window& window);

  static ui::Entity<TextField> create_email_field(ui::App& app, bool english);
  static ui::Entity<TextField> create_code_field(ui::App& app, bool english);
  static void relabel_email_field(TextField& field, bool english, ui::Context<TextField>& cx);
  static void relabel_code_field(TextField& field, bool english, ui::Context<TextField>& cx);

  static FocusTarget next_focus(const SignInView& view, FocusTarget current, FocusTarget wanted);

  bool is_open() const { return open_; }
  bool switch_mode() const { return switch_mode_; }
  FocusTarget focus_target() const { return focus_target_; }
  SignInStep step() const { return step_; }
  bool busy() const { return busy_; }
  bool show_google_error() const { return show_google_error_; }
  bool countdown_running() const { return countdown_running_; }
  const std::optional<std::string>& last_code() const { return last_code_; }
  const ui::FocusHandle& focus_handle() const { return focus_handle_; }
  const ui::Entity<TextField>& email_field() const { return email_field_; }
  const ui::Entity<TextField>& code_field() const { return code_field_; }
  // The handle of a control (the text fields' own for the fields).
  const ui::FocusHandle& handle_of(FocusTarget t, const ui::App& app) const;
  // What the window's focus belongs on while this layer is on top.
  const ui::FocusHandle& top_focus(const ui::App& app) const {
    return switch_mode_ ? focus_handle_ : handle_of(focus_target_, app);
  }

  void focus_for_step(bool switch_mode, ui::Window& window, ui::Context<SignInDialog>& cx);
  void close(ui::Context<SignInDialog>& cx);
  SignInView view_state(const ui::App& app) const;
  void sync(ui::Context<SignInDialog>& cx);
  void move_focus(bool backwards, ui::Window& window, ui::Context<SignInDialog>& cx);
  void send_code(ui::Context<SignInDialog>& cx);
  void verify(ui::Context<SignInDialog>& cx);
  void start_google(ui::Context<SignInDialog>& cx);
  // A click on a control of sign-in mode (the layout installs it only on enabled ones).
  void click(FocusTarget t, ui::Context<SignInDialog>& cx);
  // One second of the resend countdown: whether it goes on.
  bool countdown_tick(const ui::App& app);

  void on_key_down(const ui::KeyDownEvent& e, ui::Window& window, ui::Context<SignInDialog>& cx);
  void on_text_field_event(FocusTarget field, TextFieldEvent e, ui::Window& window,
                           ui::Context<SignInDialog>& cx);
  void on_email_input(ui::Context<SignInDialog>& cx);
  void on_code_input(ui::Context<SignInDialog>& cx);
  void on_account_changed(ui::Context<SignInDialog>& cx);
  void on_control_focused(FocusTarget t, ui::Window& window, ui::Context<SignInDialog>& cx);
  void on_dialog_focused(ui::Window& window, ui::Context<SignInDialog>& cx);
  // A press inside the overlay: when it focused no control, the dialog itself holds the
  // focus, and that is checked once the press is handled.
  void on_overlay_pressed(ui::Window& window, ui::Context<SignInDialog>& cx);

  ui::AnyElement render(ui::Window& window, ui::Context<SignInDialog>& cx);

 private:
  SignInDialog(ui::Entity<AccountService> account, ui::Entity<TextField> email,
               ui::Entity<TextField> code)
      : account_(std::move(account)),
        email_field_(std::move(email)),
        code_field_(std::move(code)) {}
  const AccountModel& model(const ui::App& app) const { return account_.read(app).model(); }
  void send(AccountEvent event, ui::Context<SignInDialog>& cx);
  void finish_close(ui::Context<SignInDialog>& cx);
  void start_countdown(ui::Context<SignInDialog>& cx);
  std::vector<ui::AnyElement> render_sign_in(bool english, ui::Window& window,
                                             ui::Context<SignInDialog>& cx);
  std::vector<ui::AnyElement> render_switch(bool english, ui::Context<SignInDialog>& cx);
  ui::AnyElement outlined(ui::Div button, FocusTarget t, bool enabled, ui::Window& window,
                          bool full_width, float radius, ui::Context<SignInDialog>& cx);

  ui::Entity<AccountService> account_;
  ui::Entity<TextField> email_field_;
  ui::Entity<TextField> code_field_;
  ui::FocusHandle send_focus_, google_focus_, verify_focus_, resend_focus_, change_email_focus_,
      cancel_focus_;
  ui::FocusHandle focus_handle_;
  std::vector<ui::Subscription> subscriptions_;
  std::string email_seen_;
  std::optional<std::string> last_code_;
  std::uint64_t seen_code_resets_ = 0;
  SignInStep step_ = SignInStep::Address;
  bool busy_ = false;
  bool switch_mode_ = false;
  bool open_ = false;
  bool show_google_error_ = false;
  bool countdown_running_ = false;
  FocusTarget focus_target_ = FocusTarget::EmailField;
  std::uint64_t window_id_ = 0;
  // Dropped with the dialog, so a pending tick never outlives it.
  ui::Task<void> countdown_task_;
};

}  // namespace korvik
