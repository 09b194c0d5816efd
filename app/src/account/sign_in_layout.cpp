// The drawing of the sign-in dialog: a scrim below the title bar with the card centred
// on it, the steps of sign-in mode or the switch content, and a 2 px outline around each
// button that is always there (transparent when unfocused) so moving the focus moves
// nothing.
#include "app/src/account/google_button.h"
#include "app/src/account/sign_in_dialog.h"
#include "app/src/services/services.h"
#include "app/src/widgets/button.h"
#include "app/src/widgets/layer_frame.h"
#include "app/src/widgets/theme_colors.h"
#include "model/account/sign_in_checks.h"
#include "model/i18n/error_text.h"
#include "model/i18n/formatting.h"
#include "model/i18n/messages.h"

namespace korvik {

namespace {

using T = FocusTarget;
using MessageId = i18n::MessageId;

// Copies the text into an owned string, because the line helpers below take theirs by value and
// move it into the element.
std::string msg(bool english, MessageId id) { return std::string(i18n::text(english, id)); }

ui::AnyElement title_line(std::string text) {
  return ui::div()
      .text_size(15)
      .font_weight(600)
      .text_color(theme::text_strong())
      .child(std::move(text));
}

ui::AnyElement hint_line(std::string text) {
  return ui::div().text_size(11).text_color(theme::text_muted()).child(std::move(text));
}

ui::AnyElement error_line(std::string text) {
  return ui::div().text_size(11).text_color(theme::danger_text()).child(std::move(text));
}

ui::AnyElement strong_line(std::string text) {
  return ui::div().text_color(theme::text_strong()).child(std::move(text));
}

// Stands where the Google button would be in both modes while an attempt runs, so no second
// attempt can be started from the card.
ui::AnyElement waiting_block(bool english) {
  return ui::div()
      .flex()
      .flex_col()
      .gap(ui::px(4))
      .child(strong_line(msg(english, MessageId::WaitingForGoogle)))
      .child(hint_line(msg(english, MessageId::BrowserHint)));
}

ui::AnyElement left_row(ui::AnyElement element) {
  return ui::div().flex().flex_row().child(std::move(element));
}

// The setters change the temporary Div in place, and the move builds the returned Div from it
// before the temporary ends; a reference to it must not leave the function.
ui::Div centred_row() { return std::move(ui::div().flex().flex_row().justify_center()); }

ui::AnyElement cancel_row(ui::AnyElement element) {
  return ui::div().flex().flex_row().justify_end().child(std::move(element));
}

}  // namespace

// Wraps a button of sign-in mode in its focus outline and wires it to its target. The caller
// passes the enabled flag, which has to match the look it gave the button, since nothing here
// checks the two against each other.
ui::AnyElement SignInDialog::outlined(ui::Div button, FocusTarget t, bool enabled,
                                      ui::Window& window, bool full_width, float radius,
                                      ui::Context<SignInDialog>& cx) {
  const ui::FocusHandle& handle = handle_of(t, cx.app());
  // Asks the window for the real focus and not focus_target_, so the outline goes out when the
  // focus rests on something else, such as the dialog itself.
  const ui::Hsla colour = handle.is_focused(window) ? theme::accent_border() : ui::Hsla{0, 0, 0, 0};
  // A disabled button gets neither the focus handle nor a click handler. The handler captures only
  // the target and is handed the dialog when it runs, so it keeps nothing of this render alive.
  if (enabled) {
    button.track_focus(handle).on_click(
        cx.listener<ui::ClickEvent>([t](SignInDialog& d, const ui::ClickEvent&, ui::Window&,
                                        ui::Context<SignInDialog>& c) { d.click(t, c); }));
  }
  if (full_width) button.w_full();
  ui::Div wrapper = ui::div();
  // The id is built from the enum's number, so each target has its own and keeps it across
  // renders: Verify gives "sign-in-outline-4".
  wrapper.id(ui::ElementId(std::string("sign-in-outline-") + std::to_string(static_cast<int>(t))))
      .flex()
      .border(2)
      .border_color(colour)
      .rounded(ui::px(radius));
  // Both parts need the full width: the wrapper to fill the card, the button to fill the wrapper.
  if (full_width) wrapper.w_full();
  wrapper.child(std::move(button));
  return wrapper;
}

// Builds the card's children from top to bottom. One view, computed at the start, decides both the
// step drawn and the enabled flags, so the two cannot disagree within a render. The title and
// Cancel frame whichever step is shown.
std::vector<ui::AnyElement> SignInDialog::render_sign_in(bool english, ui::Window& window,
                                                         ui::Context<SignInDialog>& cx) {
  ui::App& app = cx.app();
  const AccountService& service = account_.read(app);
  const AccountModel& m = service.model();
  const SignInView view = view_state(app);
  std::vector<ui::AnyElement> out;
  out.push_back(title_line(msg(english, MessageId::SignInTitle)));
  switch (sign_in::group_of(view.step)) {
    case StepGroup::Address: {
      out.push_back(hint_line(msg(english, MessageId::FirstSignInCreatesAccount)));
      out.push_back(email_field_);
      // Worked out before the address errors because it suppresses them, but drawn only below the
      // Google button. An error code without a text leaves it empty, and the address errors then
      // get their turn.
      std::optional<std::string> google_error;
      if (show_google_error_ && view.google_offered && !view.busy && m.google_error)
        if (auto text = i18n::google_sign_in_error_text(english, m.google_error->code))
          google_error = std::string(*text);
      if (!google_error) {
        // At most one address error is shown, the model's before the local limit check. The local
        // check waits while the field has marked text, so an unfinished input-method composition
        // is not reported as an invalid address.
        const TextField& field = email_field_.read(app);
        if (auto err = m.email_error())
          out.push_back(error_line(std::string(i18n::email_code_error_text(english, err->code))));
        else if (!field.edit().marked_range() && sign_in::email_out_of_limits(field.edit().text()))
          out.push_back(error_line(msg(english, MessageId::InvalidEmail)));
      }
      const bool send = view.is_enabled(T::SendCode);
      out.push_back(outlined(
          button::button("sign-in-send-code", msg(english, MessageId::SendCode), false, !send),
          T::SendCode, send, window, true, 9, cx));
      if (view.google_offered) {
        out.push_back(ui::div()
                          .flex()
                          .flex_row()
                          .justify_center()
                          .text_size(11)
                          .text_color(theme::text_muted())
                          .child(msg(english, MessageId::OrDivider)));
        // While busy, the waiting text replaces the button, so the Google target has no element in
        // that render.
        if (view.busy) {
          out.push_back(waiting_block(english));
        } else {
          const bool google = view.is_enabled(T::Google);
          ui::Div b = google_button::google_button(msg(english, MessageId::ContinueWithGoogle));
          // The Google button takes no disabled argument as the others do, so it is dimmed by hand
          // while a code is being sent; whether it reacts depends on the flag given to outlined.
          if (view.step == SignInStep::Sending) b.opacity(0.5f);
          out.push_back(
              centred_row().child(outlined(std::move(b), T::Google, google, window, false, 6, cx)));
        }
        // Nothing is lost by drawing this inside the branch, since the error is set only when
        // Google is offered.
        if (google_error) out.push_back(error_line(std::move(*google_error)));
      }
      break;
    }
    case StepGroup::Code: {
      if (auto to = m.code_sent_to())
        out.push_back(strong_line(i18n::code_sent_text(english, *to)));
      out.push_back(code_field_);
      if (auto err = m.email_error())
        out.push_back(error_line(std::string(i18n::email_code_error_text(english, err->code))));
      const bool verify = view.is_enabled(T::Verify);
      out.push_back(outlined(
          button::button("sign-in-verify", msg(english, MessageId::VerifyCode), false, !verify),
          T::Verify, verify, window, true, 9, cx));
      // The wait is taken anew from the service's clock at each render and chooses only the label:
      // 12 seconds left gives the countdown text with 12, and 0 gives the plain resend label.
      // Whether the button reacts comes from the view.
      const std::uint64_t wait = m.resend_wait_secs(service.now_ms(app));
      const std::string resend_label = wait > 0 ? i18n::resend_countdown_text(english, wait)
                                                : msg(english, MessageId::ResendCode);
      const bool resend = view.is_enabled(T::Resend);
      out.push_back(left_row(outlined(button::button("sign-in-resend", resend_label, true, !resend),
                                      T::Resend, resend, window, false, 9, cx)));
      const bool change = view.is_enabled(T::ChangeEmail);
      out.push_back(left_row(
          outlined(button::button("sign-in-change-email",
                                  msg(english, MessageId::UseDifferentEmail), true, !change),
                   T::ChangeEmail, change, window, false, 9, cx)));
      break;
    }
    case StepGroup::SigningIn:
      out.push_back(strong_line(msg(english, MessageId::SigningIn)));
      break;
  }
  // Cancel is drawn in every step, also while signing in. The fixed true agrees with
  // SignInView::is_enabled, which accepts Cancel without looking at its table.
  out.push_back(cancel_row(
      outlined(button::button("sign-in-cancel", msg(english, MessageId::Cancel), true, false),
               T::Cancel, true, window, false, 9, cx)));
  return out;
}

// Builds the children of switch mode. Its buttons get no focus handle and no outline, because in
// this mode top_focus keeps the focus on the dialog's own handle; that is also why no window is
// passed in.
std::vector<ui::AnyElement> SignInDialog::render_switch(bool english,
                                                        ui::Context<SignInDialog>& cx) {
  const AccountModel& m = model(cx.app());
  std::vector<ui::AnyElement> out;
  out.push_back(title_line(msg(english, MessageId::SwitchToGoogle)));
  out.push_back(hint_line(msg(english, MessageId::SwitchToGoogleIntro)));
  // An error left from an earlier attempt is not drawn while a new one runs, as the error line
  // belongs to the other branch.
  if (m.google_attempt) {
    out.push_back(waiting_block(english));
  } else {
    ui::Div b = google_button::google_button(msg(english, MessageId::ContinueWithGoogle));
    b.on_click(
        cx.listener<ui::ClickEvent>([](SignInDialog& d, const ui::ClickEvent&, ui::Window&,
                                       ui::Context<SignInDialog>& c) { d.click(T::Google, c); }));
    out.push_back(centred_row().child(std::move(b)));
    // Linking reports its failure in account_error, whereas sign-in mode reads google_error. A
    // code that has no text shows no line.
    if (show_google_error_ && m.account_error)
      if (auto text = i18n::google_sign_in_error_text(english, m.account_error->code))
        out.push_back(error_line(std::string(*text)));
  }
  ui::Div cancel = button::button("sign-in-cancel", msg(english, MessageId::Cancel), true, false);
  cancel.on_click(
      cx.listener<ui::ClickEvent>([](SignInDialog& d, const ui::ClickEvent&, ui::Window&,
                                     ui::Context<SignInDialog>& c) { d.click(T::Cancel, c); }));
  out.push_back(cancel_row(std::move(cancel)));
  return out;
}

ui::AnyElement SignInDialog::render(ui::Window& window, ui::Context<SignInDialog>& cx) {
  ui::App& app = cx.app();
  // Falls back to English when the app has no Services global, so the dialog can be drawn without
  // them.
  const bool english = app.has_global<Services>() ? app.global<Services>().english : true;
  // The fields are entities that outlive a render, so their labels are set again each time, before
  // the children are built; a changed language thus reaches them at the next render.
  email_field_.update(app, [&](TextField& f, ui::Context<TextField>& fcx) {
    relabel_email_field(f, english, fcx);
  });
  code_field_.update(
      app, [&](TextField& f, ui::Context<TextField>& fcx) { relabel_code_field(f, english, fcx); });
  std::vector<ui::AnyElement> children =
      switch_mode_ ? render_switch(english, cx) : render_sign_in(english, window, cx);
  ui::Hsla scrim = theme::background();
  // Scales the theme's own alpha instead of replacing it: an opaque background becomes 0.6, one at
  // 0.5 becomes 0.3.
  scrim.a *= 0.6f;
  ui::Div overlay = ui::div();
  // The dialog's focus handle and its key and mouse handlers sit on the overlay and not on the
  // card, so a press on the scrim beside the card also reaches on_overlay_pressed.
  layers::below_title_bar(overlay.id("sign-in-dialog"))
      .track_focus(focus_handle_)
      .on_key_down(cx.listener<ui::KeyDownEvent>(
          [](SignInDialog& d, const ui::KeyDownEvent& e, ui::Window& w,
             ui::Context<SignInDialog>& c) { d.on_key_down(e, w, c); }))
      .on_mouse_down(ui::MouseButton::Left,
                     cx.listener<ui::MouseDownEvent>(
                         [](SignInDialog& d, const ui::MouseDownEvent&, ui::Window& w,
                            ui::Context<SignInDialog>& c) { d.on_overlay_pressed(w, c); }))
      .flex()
      .items_center()
      .justify_center()
      .occlude()
      .bg(scrim)
      .child(ui::div()
                 .id("sign-in-card")
                 .flex()
                 .flex_col()
                 .gap(ui::px(12))
                 .w(ui::px(340))
                 .p(ui::px(20))
                 .rounded(ui::px(10))
                 .border_1()
                 .border_color(theme::border())
                 .bg(theme::surface_raised())
                 .children(std::move(children)));
  return overlay;
}

}  // namespace korvik
