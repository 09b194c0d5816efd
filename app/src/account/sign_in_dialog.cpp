/*
 * Works out what the sign-in dialog shows, enables and focuses, and turns clicks, keys and typing
 * into account events. The functions in sign_in derive step, enabled controls and Tab order from
 * the model and the field texts without changing anything. SignInDialog sends its events through
 * AccountService; the service's notification comes back to on_account_changed, and sync then
 * brings fields, step and focus target in line with the model. focus_for_step opens the dialog and
 * finish_close ends it; sync and the input handlers do nothing while it is closed. In switch mode,
 * which links Google to an account, steps and sync are bypassed.
 */
#include "app/src/account/sign_in_dialog.h"

#include <chrono>

#include "app/src/services/services.h"
#include "model/account/sign_in_checks.h"
#include "model/i18n/messages.h"
#include "platform/ui/task.h"

namespace korvik {

namespace {

using T = FocusTarget;
using MessageId = i18n::MessageId;

// Tab order for each step group. Disabled controls are listed too and skipped by tab_from; a
// control missing from the current list cannot take the focus.
constexpr T kAddressOrder[] = {T::EmailField, T::SendCode, T::Google, T::Cancel};
constexpr T kAddressOrderNoGoogle[] = {T::EmailField, T::SendCode, T::Cancel};
constexpr T kCodeOrder[] = {T::CodeField, T::Verify, T::Resend, T::ChangeEmail, T::Cancel};
constexpr T kSigningInOrder[] = {T::Cancel};

// English is the fallback when the app has no Services global.
bool english_of(ui::App& app) {
  return app.has_global<Services>() ? app.global<Services>().english : true;
}

// True while an input method is still composing, when the field's text is not final yet.
bool composing(const TextField& f) { return f.edit().marked_range().has_value(); }

// Unicode white space at either end, as the address is sent.
std::string trim_unicode(std::string_view s) {
  // Returns the byte length of the white space character that t starts with, or 0. The listed
  // characters take two or three bytes in UTF-8.
  auto space_at_start = [](std::string_view t) -> std::size_t {
    static constexpr std::string_view kMulti[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
                                                  "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                                  "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                                  "\u2029", "\u202f", "\u205f", "\u3000"};
    if (t.empty()) return 0;
    const char c = t.front();
    // Space, and the ASCII range from tab to carriage return.
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (auto m : kMulti)
      if (t.starts_with(m)) return m.size();
    return 0;
  };
  // Tries the last one, two and three bytes; a match must fill the whole tail. For a text ending
  // in U+3000 the tails of one and two bytes start inside the character and match nothing, and the
  // tail of three gives 3.
  auto space_at_end = [&](std::string_view t) -> std::size_t {
    for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n)
      if (space_at_start(t.substr(t.size() - n)) == n) return n;
    return 0;
  };
  while (std::size_t n = space_at_start(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_end(s)) s.remove_suffix(n);
  return std::string(s);
}

}  // namespace

// ---- the pure rules

namespace sign_in {

// Maps the model's email step and its Google attempt to a dialog step and a busy flag. The busy
// flag blocks the buttons of that step in view_of.
StepState step_of(const AccountModel& m) {
  const bool google = m.google_attempt.has_value();
  switch (m.email_step()) {
    case 0:
      return {SignInStep::Address, google};
    case 1:
      // While a code is being sent, an address already sent to keeps the code step up as busy;
      // without one the dialog shows Sending.
      if (m.last_sent_email()) return {SignInStep::Code, true};
      return {SignInStep::Sending, false};
    case 2:
      return {SignInStep::Code, false};
    case 3:
      return {SignInStep::Code, true};
    default:
      // A Google attempt is tested before LoggingIn, so its whole flow stays on the address step
      // as busy and SigningIn appears only without one.
      if (google) return {SignInStep::Address, true};
      if (m.state.is<AccountState::LoggingIn>()) return {SignInStep::SigningIn, false};
      return {SignInStep::Address, false};
  }
}

// Address and Sending share a group, so going from one to the other is no change of group in sync
// and does not by itself reset the focus.
StepGroup group_of(SignInStep step) {
  switch (step) {
    case SignInStep::Address:
    case SignInStep::Sending:
      return StepGroup::Address;
    case SignInStep::Code:
      return StepGroup::Code;
    case SignInStep::SigningIn:
      break;
  }
  return StepGroup::SigningIn;
}

// The model pointer must not be null. Each branch switches on only what its step allows. Cancel is
// set in no branch, so its state comes from SignInView itself.
SignInView view_of(const SignInInputs& in) {
  const AccountModel& m = *in.model;
  SignInView v;
  const StepState s = step_of(m);
  v.step = s.step;
  v.busy = s.busy;
  v.google_offered = in.google_available.value_or(false);
  auto set = [&](T t, bool on) { v.enabled[static_cast<std::size_t>(t)] = on; };
  switch (group_of(v.step)) {
    case StepGroup::Address:
      set(T::EmailField, v.step == SignInStep::Address);
      // The email field was set before this break, so it stays editable while a Google flow runs,
      // though both buttons stay off.
      if (v.step == SignInStep::Sending || v.busy) break;
      set(T::SendCode,
          m.not_logging_in() && !in.email_composing && sign_in::is_plausible_email(in.email_text));
      set(T::Google, v.google_offered && m.not_logging_in());
      break;
    case StepGroup::Code:
      // A busy code step enables neither the field nor its buttons.
      if (v.busy) break;
      set(T::CodeField, m.is_awaiting_code());
      // Composing leaves the field enabled, since the user is typing in it, but holds back Verify,
      // Resend and ChangeEmail.
      if (in.code_composing) break;
      set(T::Verify, m.is_awaiting_code() && sign_in::normalize_code(in.code_text).has_value());
      set(T::Resend, m.resend_wait_secs(in.now_ms) == 0);
      set(T::ChangeEmail, true);
      break;
    case StepGroup::SigningIn:
      break;
  }
  return v;
}

// The span points to constants with static lifetime, so it outlives the view.
std::span<const FocusTarget> focus_order(const SignInView& view) {
  switch (group_of(view.step)) {
    case StepGroup::Address:
      if (view.google_offered) return kAddressOrder;
      return kAddressOrderNoGoogle;
    case StepGroup::Code:
      return kCodeOrder;
    case StepGroup::SigningIn:
      break;
  }
  return kSigningInOrder;
}

// The first control in the group's focus order.
FocusTarget default_target(StepGroup group) {
  switch (group) {
    case StepGroup::Address:
      return T::EmailField;
    case StepGroup::Code:
      return T::CodeField;
    case StepGroup::SigningIn:
      break;
  }
  return T::Cancel;
}

namespace {
bool in_order(const SignInView& view, T t) {
  for (T o : focus_order(view))
    if (o == t) return true;
  return false;
}
}  // namespace

// Whether t may hold the focus, which is looser than whether Tab may go there; see reachable.
bool acceptable(const SignInView& view, FocusTarget t) {
  // The Google button keeps the focus while its flow runs.
  if (t == T::Google && view.google_offered && group_of(view.step) == StepGroup::Address &&
      view.busy)
    return true;
  if (!in_order(view, t)) return false;
  // A field may hold the focus even when disabled, so during Sending the focus stays in the email
  // field. A button must be enabled.
  return t == T::EmailField || t == T::CodeField || view.is_enabled(t);
}

// Stricter than acceptable: Tab passes over a disabled field.
bool reachable(const SignInView& view, FocusTarget t) {
  return in_order(view, t) && view.is_enabled(t);
}

// Walks the order as a ring from current and returns the first reachable control, or current if
// there is none.
FocusTarget tab_from(const SignInView& view, FocusTarget current, bool backwards) {
  const auto order = focus_order(view);
  const std::size_t n = order.size();
  std::size_t i = 0;
  while (i < n && order[i] != current) ++i;
  // current is not part of this step, for example Google when it is not offered. The first
  // reachable control is taken, whatever the direction.
  if (i == n) {
    for (T t : order)
      if (reachable(view, t)) return t;
    return current;
  }
  for (std::size_t step = 1; step < n; ++step) {
    // Adding n first keeps the unsigned index from wrapping. With four controls, one step back
    // from index 0 gives (0 + 4 - 1) % 4 = 3, which is Cancel.
    const std::size_t j = backwards ? (i + n - step) % n : (i + step) % n;
    if (reachable(view, order[j])) return order[j];
  }
  return current;
}

}  // namespace sign_in

// ---- the entity

ui::Entity<TextField> SignInDialog::create_email_field(ui::App& app, bool english) {
  return TextField::create(app, std::string(i18n::text(english, MessageId::EmailAddress)));
}

ui::Entity<TextField> SignInDialog::create_code_field(ui::App& app, bool english) {
  return TextField::create(app, std::string(i18n::text(english, MessageId::CodePlaceholder)));
}

void SignInDialog::relabel_email_field(TextField& field, bool english, ui::Context<TextField>& cx) {
  const std::string_view text = i18n::text(english, MessageId::EmailAddress);
  field.set_placeholder(text, cx);
}

void SignInDialog::relabel_code_field(TextField& field, bool english, ui::Context<TextField>& cx) {
  const std::string_view text = i18n::text(english, MessageId::CodePlaceholder);
  field.set_placeholder(text, cx);
}

ui::Entity<SignInDialog> SignInDialog::create(ui::App& app, ui::Entity<AccountService> account,
                                              ui::Window& window) {
  const bool english = english_of(app);
  auto email = create_email_field(app, english);
  auto code = create_code_field(app, english);
  return app.new_entity<SignInDialog>([&](ui::Context<SignInDialog>& cx) {
    SignInDialog d(account, email, code);
    // Text field events arrive without a window, so it is looked up by this id; if it is gone, the
    // event is dropped.
    d.window_id_ = window.id();
    auto& subs = d.subscriptions_;
    subs.push_back(cx.observe(
        account, [](SignInDialog& s, const auto&, auto& c) { s.on_account_changed(c); }));
    subs.push_back(
        cx.observe(email, [](SignInDialog& s, const auto&, auto& c) { s.on_email_input(c); }));
    subs.push_back(
        cx.observe(code, [](SignInDialog& s, const auto&, auto& c) { s.on_code_input(c); }));
    auto field_events = [&](const ui::Entity<TextField>& field, T target) {
      subs.push_back(cx.template subscribe<TextFieldEvent>(
          field, [target](SignInDialog& s, const auto&, const TextFieldEvent& e, auto& c) {
            if (ui::Window* w = c.app().window(s.window_id_))
              s.on_text_field_event(target, e, *w, c);
          }));
    };
    field_events(email, T::EmailField);
    field_events(code, T::CodeField);
    // d is a local that is returned at the end, so the focus callbacks reach the dialog through a
    // weak handle and not through its address.
    auto weak = cx.weak_entity();
    subs.push_back(window.on_focus_in(d.focus_handle_, [weak](ui::Window& w, ui::App& a) {
      weak.update(a, [&](SignInDialog& s, auto& c) { s.on_dialog_focused(w, c); });
    }));
    auto focused = [&](const ui::FocusHandle& handle, T target) {
      subs.push_back(window.on_focus_in(handle, [weak, target](ui::Window& w, ui::App& a) {
        weak.update(a, [&](SignInDialog& s, auto& c) { s.on_control_focused(target, w, c); });
      }));
    };
    focused(email.read(app).focus_handle(), T::EmailField);
    focused(code.read(app).focus_handle(), T::CodeField);
    focused(d.send_focus_, T::SendCode);
    focused(d.google_focus_, T::Google);
    focused(d.verify_focus_, T::Verify);
    focused(d.resend_focus_, T::Resend);
    focused(d.change_email_focus_, T::ChangeEmail);
    focused(d.cancel_focus_, T::Cancel);
    return d;
  });
}

const ui::FocusHandle& SignInDialog::handle_of(FocusTarget t, const ui::App& app) const {
  switch (t) {
    case T::EmailField:
      return email_field_.read(app).focus_handle();
    case T::SendCode:
      return send_focus_;
    case T::Google:
      return google_focus_;
    case T::CodeField:
      return code_field_.read(app).focus_handle();
    case T::Verify:
      return verify_focus_;
    case T::Resend:
      return resend_focus_;
    case T::ChangeEmail:
      return change_email_focus_;
    case T::Cancel:
      // Cancel leaves the switch and shares the final return.
      break;
  }
  return cancel_focus_;
}

// Prefers the wanted control, then the current one, then the group's default. If a disabled Verify
// is pressed while the code field is current, the focus stays with the code field.
FocusTarget SignInDialog::next_focus(const SignInView& view, FocusTarget current,
                                     FocusTarget wanted) {
  if (sign_in::acceptable(view, wanted)) return wanted;
  if (sign_in::acceptable(view, current)) return current;
  return sign_in::default_target(sign_in::group_of(view.step));
}

// Computed anew from model, clock and field texts on each call, so send_code and verify test the
// present state and not that of the last sync.
SignInView SignInDialog::view_state(const ui::App& app) const {
  const AccountService& service = account_.read(app);
  const TextField& email = email_field_.read(app);
  const TextField& code = code_field_.read(app);
  return sign_in::view_of({.model = &service.model(),
                           .google_available = service.google_available(),
                           .now_ms = service.now_ms(app),
                           .email_text = email.edit().text(),
                           .code_text = code.edit().text(),
                           .email_composing = composing(email),
                           .code_composing = composing(code)});
}

// Goes through AccountService::apply, which notifies even when nothing changed, so
// on_account_changed sees the outcome.
void SignInDialog::send(AccountEvent event, ui::Context<SignInDialog>& cx) {
  account_.update(cx.app(), [&](AccountService& s, ui::Context<AccountService>& scx) {
    s.apply(std::move(event), scx);
  });
}

// Opens the dialog and drops what an earlier opening left: error flag, last code and field
// contents.
void SignInDialog::focus_for_step(bool switch_mode, ui::Window& window,
                                  ui::Context<SignInDialog>& cx) {
  ui::App& app = cx.app();
  switch_mode_ = switch_mode;
  open_ = true;
  show_google_error_ = false;
  last_code_.reset();
  email_seen_.clear();
  // Resets counted before this opening must not clear a code typed later.
  seen_code_resets_ = model(app).code_resets;
  for (auto* field : {&email_field_, &code_field_})
    field->update(app, [](TextField& f, ui::Context<TextField>& fcx) { f.reset(fcx); });
  if (switch_mode) {
    // Switch mode puts the focus on the dialog itself, which is also the condition for Enter in
    // on_key_down.
    window.focus(focus_handle_);
  } else {
    // Asks again only if no answer is known, for instance after a failed check.
    account_.update(app, [](AccountService& s, ui::Context<AccountService>& scx) {
      s.request_google_check(scx);
    });
    // step_ is set before sync runs, so sync finds no change of group and the opening is announced
    // by the emit below.
    const StepState s = sign_in::step_of(model(app));
    step_ = s.step;
    busy_ = s.busy;
    focus_target_ = sign_in::default_target(sign_in::group_of(step_));
    window.focus(handle_of(focus_target_, app));
    sync(cx);
  }
  cx.emit(SignInDialogEvent{true});
  cx.notify();
}

// Ends a running Google attempt as well. The email form is closed only outside switch mode, which
// does not use it.
void SignInDialog::close(ui::Context<SignInDialog>& cx) {
  if (model(cx.app()).google_attempt) send(AccountEvent::GoogleCancel{}, cx);
  if (!switch_mode_) send(AccountEvent::CloseEmailForm{}, cx);
  finish_close(cx);
  cx.notify();
}

void SignInDialog::finish_close(ui::Context<SignInDialog>& cx) {
  // Lets close call this even if on_account_changed has already finished the dialog; the closing
  // event goes out once.
  if (!open_) return;
  ui::App& app = cx.app();
  open_ = false;
  show_google_error_ = false;
  last_code_.reset();
  email_seen_.clear();
  // close has sent its events by now, so a reset they caused counts as seen.
  seen_code_resets_ = model(app).code_resets;
  for (auto* field : {&email_field_, &code_field_})
    field->update(app, [](TextField& f, ui::Context<TextField>& fcx) { f.reset(fcx); });
  cx.emit(SignInDialogEvent{false});
}

// Applies the model to the fields, the focus target and the stored step. It has no window to move
// the focus with, so it emits an event when the target changes.
void SignInDialog::sync(ui::Context<SignInDialog>& cx) {
  if (!open_ || switch_mode_) return;
  ui::App& app = cx.app();
  const AccountModel& m = model(app);
  // A clear that falls into a composition is put off: the seen count stays behind, say 2 against
  // 3, and a later sync makes up for it.
  if (m.code_resets != seen_code_resets_ && !composing(code_field_.read(app))) {
    seen_code_resets_ = m.code_resets;
    last_code_.reset();
    code_field_.update(app, [](TextField& f, ui::Context<TextField>& fcx) { f.clear(fcx); });
  }
  // Taken after the clear, so the enabled states match the emptied field.
  const SignInView view = view_state(app);
  email_field_.update(app, [&](TextField& f, ui::Context<TextField>& fcx) {
    f.set_enabled(view.is_enabled(T::EmailField), fcx);
  });
  code_field_.update(app, [&](TextField& f, ui::Context<TextField>& fcx) {
    f.set_enabled(view.is_enabled(T::CodeField), fcx);
  });
  const StepGroup group = sign_in::group_of(view.step);
  bool emit = false;
  // A new group starts at its default control. Within a group the target changes only when it can
  // no longer hold the focus: after a click on Resend the step is busy, the button goes off and
  // the target becomes the code field.
  if (group != sign_in::group_of(step_)) {
    focus_target_ = sign_in::default_target(group);
    emit = true;
  } else if (!sign_in::acceptable(view, focus_target_)) {
    const T replacement = sign_in::default_target(group);
    emit = replacement != focus_target_;
    focus_target_ = replacement;
  }
  step_ = view.step;
  busy_ = view.busy;
  if (emit) cx.emit(SignInDialogEvent{true});
  // Starts at most one countdown; step_ and busy_ must be updated first, as they decide it.
  if (step_ == SignInStep::Code && !busy_ && !countdown_running_ &&
      m.resend_wait_secs(account_.read(app).now_ms(app)) > 0)
    start_countdown(cx);
}

namespace {

// Redraws the dialog once a second while a resend wait runs. The weak handle is held by value, so
// the countdown does not keep the dialog alive and ends when the dialog is gone.
ui::Task<void> tick_countdown(ui::WeakEntity<SignInDialog> dialog, ui::App& app) {
  for (;;) {
    co_await app.timer(std::chrono::seconds(1));
    bool keep = false;
    const bool alive = dialog.update(app, [&](SignInDialog& d, ui::Context<SignInDialog>& cx) {
      // Notified before the check, so the last tick still redraws and the display can reach zero.
      cx.notify();
      keep = d.countdown_tick(cx.app());
    });
    if (!alive || !keep) co_return;
  }
}

}  // namespace

// Also lowers countdown_running_ when the wait is over or the step has changed, which allows sync
// to start a new countdown later.
bool SignInDialog::countdown_tick(const ui::App& app) {
  const AccountService& s = account_.read(app);
  countdown_running_ =
      open_ && step_ == SignInStep::Code && !busy_ && s.model().resend_wait_secs(s.now_ms(app)) > 0;
  return countdown_running_;
}

void SignInDialog::start_countdown(ui::Context<SignInDialog>& cx) {
  // Raised before the task starts, so another sync does not start a second one.
  countdown_running_ = true;
  ui::App& app = cx.app();
  countdown_task_ = cx.spawn([&app](ui::WeakEntity<SignInDialog> weak, ui::App&) {
    return tick_countdown(std::move(weak), app);
  });
}

// Steps from focus_target_, not from the control the window reports as focused.
void SignInDialog::move_focus(bool backwards, ui::Window& window, ui::Context<SignInDialog>& cx) {
  if (switch_mode_) return;
  focus_target_ = sign_in::tab_from(view_state(cx.app()), focus_target_, backwards);
  window.focus(handle_of(focus_target_, cx.app()));
  cx.notify();
}

void SignInDialog::send_code(ui::Context<SignInDialog>& cx) {
  ui::App& app = cx.app();
  // Enter in the field comes here without the button, so the button's condition is tested again.
  if (!view_state(app).is_enabled(T::SendCode)) return;
  std::string email = trim_unicode(email_field_.read(app).edit().text());
  show_google_error_ = false;
  send(AccountEvent::SendCode{std::move(email), english_of(app) ? "en" : "vi"}, cx);
}

void SignInDialog::verify(ui::Context<SignInDialog>& cx) {
  ui::App& app = cx.app();
  if (!view_state(app).is_enabled(T::Verify)) return;
  auto code = sign_in::normalize_code(code_field_.read(app).edit().text());
  if (!code) return;
  // Noted before sending, so on_code_input passes it to code_changed as the last code submitted.
  last_code_ = *code;
  send(AccountEvent::VerifyCode{std::move(*code)}, cx);
}

void SignInDialog::start_google(ui::Context<SignInDialog>& cx) {
  ui::App& app = cx.app();
  const AccountService& s = account_.read(app);
  const AccountModel& m = s.model();
  // Only one Google flow runs at a time, in either mode.
  if (m.google_attempt) return;
  if (switch_mode_) {
    // An unknown availability counts as not offered, because an empty optional differs from true.
    // Switch mode asks the model instead.
    if (!m.can_link_google()) return;
  } else if (!m.not_logging_in() || s.google_available() != true) {
    return;
  }
  // Also marks that a flow was started from this opening, which on_account_changed requires before
  // it closes the dialog in switch mode.
  show_google_error_ = true;
  send(AccountEvent::GoogleStart{switch_mode_ ? GooglePurpose::Link : GooglePurpose::SignIn}, cx);
  cx.notify();
}

// Switch mode reacts to Google and Cancel only. Otherwise the clicked control becomes the focus
// target before its action runs, so a sync that follows judges the new target.
void SignInDialog::click(FocusTarget t, ui::Context<SignInDialog>& cx) {
  if (switch_mode_) {
    if (t == T::Google) start_google(cx);
    if (t == T::Cancel) close(cx);
    return;
  }
  focus_target_ = t;
  switch (t) {
    case T::SendCode:
      return send_code(cx);
    case T::Google:
      return start_google(cx);
    case T::Verify:
      return verify(cx);
    case T::Resend:
      // Tested here because the event is sent directly; send_code, start_google and verify test
      // for themselves.
      if (view_state(cx.app()).is_enabled(T::Resend)) send(AccountEvent::ResendCode{}, cx);
      return;
    case T::ChangeEmail:
      if (view_state(cx.app()).is_enabled(T::ChangeEmail)) send(AccountEvent::ChangeEmail{}, cx);
      return;
    case T::Cancel:
      return close(cx);
    case T::EmailField:
    case T::CodeField:
      return;
  }
}

void SignInDialog::on_key_down(const ui::KeyDownEvent& e, ui::Window& window,
                               ui::Context<SignInDialog>& cx) {
  const auto& k = e.keystroke;
  // Combinations with these modifiers are left to others. Shift passes, since it turns Tab
  // backwards.
  if (k.modifiers.control || k.modifiers.alt || k.modifiers.platform) return;
  if (k.key == "tab") {
    const bool field = focus_target_ == T::EmailField || focus_target_ == T::CodeField;
    // A focused text field reports Tab as FocusNext or FocusPrevious, which on_text_field_event
    // handles; acting here too would move the focus twice. If the dialog itself has the focus, Tab
    // is handled here.
    if (!focus_handle_.is_focused(window) && field) return;
    window.stop_propagation();
    move_focus(k.modifiers.shift, window, cx);
  } else if (k.key == "enter") {
    // Outside switch mode, Enter is left to the focused control.
    if (!switch_mode_ || !focus_handle_.is_focused(window)) return;
    window.stop_propagation();
    start_google(cx);
  } else if (k.key == "escape") {
    window.stop_propagation();
    close(cx);
  }
}

void SignInDialog::on_text_field_event(FocusTarget field, TextFieldEvent e, ui::Window& window,
                                       ui::Context<SignInDialog>& cx) {
  // A blur must not reach the next line, or the field just left would become the target again.
  if (e == TextFieldEvent::Blurred || !open_) return;
  focus_target_ = field;
  switch (e) {
    case TextFieldEvent::Submit:
      if (field == T::EmailField)
        send_code(cx);
      else
        verify(cx);
      break;
    case TextFieldEvent::Cancel:
      close(cx);
      break;
    case TextFieldEvent::FocusNext:
      move_focus(false, window, cx);
      break;
    case TextFieldEvent::FocusPrevious:
      move_focus(true, window, cx);
      break;
    case TextFieldEvent::Blurred:
      break;
  }
}

void SignInDialog::on_email_input(ui::Context<SignInDialog>& cx) {
  if (!open_) return;
  const std::string& text = email_field_.read(cx.app()).edit().text();
  // The observer also fires when the text is unchanged, for instance on a new enabled state. Only
  // a real edit clears the errors, and email_seen_ is updated before the event goes out.
  if (text != email_seen_) {
    email_seen_ = text;
    show_google_error_ = false;
    send(AccountEvent::ClearEmailError{}, cx);
  }
  sync(cx);
  cx.notify();
}

void SignInDialog::on_code_input(ui::Context<SignInDialog>& cx) {
  if (!open_) return;
  // Runs first, because a reset put off during composition may be due now and the test below
  // relies on a current step_ and busy_.
  sync(cx);
  ui::App& app = cx.app();
  const TextField& field = code_field_.read(app);
  const bool can_submit =
      model(app).is_awaiting_code() && step_ == SignInStep::Code && !busy_ && !composing(field);
  // Submits without a press of Verify when code_changed returns a code. A text still being
  // composed is not submitted.
  if (auto next = sign_in::code_changed(last_code_, field.edit().text(), can_submit)) {
    last_code_ = *next;
    send(AccountEvent::VerifyCode{std::move(*next)}, cx);
  }
  cx.notify();
}

void SignInDialog::on_account_changed(ui::Context<SignInDialog>& cx) {
  if (open_) {
    const AccountModel& m = model(cx.app());
    // In switch mode an account that already uses Google must not close the dialog at once, so a
    // flow must have been started here and have ended. Otherwise being logged in is enough.
    const bool done = switch_mode_ ? show_google_error_ && !m.google_attempt &&
                                         m.auth_method == std::optional<std::string>("google")
                                   : m.state.logged_in();
    if (done) finish_close(cx);
  }
  sync(cx);
  cx.notify();
}

// Puts the focus back when a control that may not hold it gets it.
void SignInDialog::on_control_focused(FocusTarget t, ui::Window& window,
                                      ui::Context<SignInDialog>& cx) {
  if (!open_ || switch_mode_) return;
  const T now = next_focus(view_state(cx.app()), focus_target_, t);
  focus_target_ = now;
  // Refocusing only on a difference stops the repetition: the control chosen is acceptable, so its
  // own focus callback changes nothing.
  if (now != t) window.focus(handle_of(now, cx.app()));
  cx.notify();
}

// The dialog's own handle only passes the focus on to the current target; in switch mode it keeps
// it.
void SignInDialog::on_dialog_focused(ui::Window& window, ui::Context<SignInDialog>& cx) {
  if (open_ && !switch_mode_) window.focus(handle_of(focus_target_, cx.app()));
}

// Looks one frame later, when the press has had its effect on the focus. If the dialog itself
// holds the focus then, it goes back to the current target; any other holder is left alone.
void SignInDialog::on_overlay_pressed(ui::Window& window, ui::Context<SignInDialog>& cx) {
  auto weak = cx.weak_entity();
  window.on_next_frame([weak](ui::Window& w, ui::App& a) {
    weak.update(a, [&](SignInDialog& d, ui::Context<SignInDialog>& c) {
      if (d.focus_handle_.is_focused(w)) d.on_dialog_focused(w, c);
    });
  });
}

}  // namespace korvik
