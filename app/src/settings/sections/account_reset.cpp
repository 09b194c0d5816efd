// The Account section (the account model as the card shows it, the sign-in, sign-out,
// switch and remove buttons and the account-deletion page) and the Reset section.
#include "app/src/settings/sections/account_reset.h"

#include "app/src/services/services.h"
#include "app/src/services/settings_service.h"
#include "app/src/settings/sections/shortcuts_section.h"
#include "app/src/settings/sections/terminal_cards.h"
#include "app/src/settings/settings_pages.h"
#include "app/src/settings/settings_view.h"
#include "app/src/widgets/button.h"
#include "app/src/widgets/card.h"
#include "app/src/widgets/theme_colors.h"
#include "model/account/sign_in_prompt.h"
#include "model/core_api/update_status.h"
#include "model/i18n/formatting.h"
#include "model/i18n/messages.h"
#include "model/settings/settings_search.h"
#include "model/text/shown_name.h"

namespace korvik {
namespace {

using i18n::MessageId;
using ui::px;

std::string msg(bool english, MessageId id) { return std::string(i18n::text(english, id)); }
bool english(ui::App& app) { return app.global<Services>().english; }

ui::Div button_row(ui::Div button) {
  ui::Div r = ui::div();
  r.flex().flex_row().child(std::move(button));
  return r;
}

// Builds one linked sign-in method: its name and address on the left and, for Apple only, a remove
// button on the right. The row is rebuilt from the model on each render and keeps no state of its
// own.
ui::Div method_row(const SignInMethod& m, const AccountModel& model, bool en,
                   ui::Context<SettingsView>& cx) {
  const bool apple = m.provider == "apple";
  // Google is the fallback, so a provider string other than "apple" or "email" is also labelled as
  // a Google account.
  const MessageId provider = apple                   ? MessageId::AppleId
                             : m.provider == "email" ? MessageId::EmailCodeMethod
                                                     : MessageId::GoogleAccount;
  ui::Div texts = ui::div();
  // The zero minimum width lets the text column shrink below the width of its content, so a long
  // address does not push the remove button out of the row.
  texts.flex().flex_col().flex_1().min_w(px(0)).gap(px(2));
  texts.child(ui::div().text_color(theme::text()).child(msg(en, provider)));
  // Only Apple gets the hidden-address text, either for an empty address or for a private one;
  // other providers show the address as it stands, even when empty.
  texts.child(settings::section_block(apple && (m.email.empty() || m.is_private_email)
                                          ? msg(en, MessageId::HiddenEmail)
                                          : m.email));
  if (apple && m.linked_via_device_name)
    texts.child(
        settings::section_block(i18n::added_from_text(en, shown_name(*m.linked_via_device_name))));
  ui::Div row = ui::div();
  row.flex().flex_row().items_center().gap(px(8)).child(std::move(texts));
  if (apple) {
    // True only for the row whose identity the model names as being removed, so the other rows
    // keep a working button meanwhile.
    const bool removing = model.removing_identity == m.identity_id;
    ui::Div b = button::button("settings-remove-" + m.identity_id, msg(en, MessageId::RemoveMethod),
                               true, removing);
    // Without a handler the button cannot send a second RemoveIdentity for the same identity. The
    // id is captured by value because m belongs to the model, which may have changed by the time
    // of the click.
    if (!removing)
      b.on_click(cx.listener<ui::ClickEvent>(
          [id = m.identity_id](SettingsView& v, const ui::ClickEvent&, ui::Window&,
                               ui::Context<SettingsView>& c) {
            v.account_service().update(c.app(), [&](AccountService& a, auto& acx) {
              a.apply(AccountEvent::RemoveIdentity{id}, acx);
            });
          }));
    row.child(std::move(b));
  }
  return row;
}

// What the reset of every setting asks of the view.
class ViewHooks final : public settings_service::SettingsViewHooks {
 public:
  // Keeps references to the view and its context, so an object of this class must not outlive the
  // call that made it; reset_all creates it on its stack.
  ViewHooks(SettingsView& view, ui::Context<SettingsView>& cx) : view_(view), cx_(cx) {}
  void refresh_number_fields() override { view_.refresh_number_fields(cx_); }
  // Only records the flag on the terminal card; the redraw is requested separately, through
  // notify().
  void set_shell_choice_failed(bool failed) override { view_.terminal_card().save_failed = failed; }
  void sync_command_field() override { terminal_cards::sync_command_field(view_, cx_); }
  void refresh_shells() override { terminal_cards::refresh_shells(view_, cx_); }
  void refresh_shortcut_list() override { view_.clear_shortcut_message(cx_.app()); }
  void notify() override { cx_.notify(); }

 private:
  SettingsView& view_;
  ui::Context<SettingsView>& cx_;
};

}  // namespace

namespace account {

// Returns false and opens nothing when the address fails the HTTPS check. True means that the
// address was handed to the app, not that a page was seen to open.
bool open_delete_account_page(ui::App& app) {
  const std::string url(kDeleteAccountUrl);
  if (!urls::is_safe_https_url(url)) return false;
  app.open_url(url);
  return true;
}

// Builds the card from the account model and from the prompt derived from it. Clicks do not change
// the model directly: signing in leaves as a SettingsViewEvent for whoever listens to the view,
// while sign-out and removal go to the account service as AccountEvents.
ui::AnyElement render_section(SettingsView& view, ui::Context<SettingsView>& cx) {
  ui::App& app = cx.app();
  const bool en = english(app);
  const AccountService& service = view.account_service().read(app);
  const AccountModel& model = service.model();
  const bool logged_in = model.state.logged_in();
  // Google availability that is not yet known counts as unavailable here.
  const SignInPrompt prompt =
      ::korvik::account::sign_in_prompt(model, service.google_available().value_or(false), en);

  ui::Div body = settings::card_body();
  // The first line is the address when logged in, a plain "signed in" text when the model has no
  // address, and the "not logged in" text otherwise.
  body.child(ui::div()
                 .text_color(theme::text_strong())
                 .child(logged_in ? (model.email ? *model.email : msg(en, MessageId::SignedIn))
                                  : msg(en, MessageId::NotLoggedIn)));
  if (!logged_in) body.child(settings::section_block(msg(en, MessageId::SignInSubtitle)));
  if (prompt.offer_google_switch) {
    ui::Div b =
        button::button("settings-switch-google", msg(en, MessageId::SwitchEllipsis), false, false);
    // The handler runs after this render has returned, so it uses the view and context passed to
    // it and captures neither of the ones here. The flag is true here and false on the ordinary
    // sign-in button, which lets the receiver tell the two requests apart.
    b.on_click(cx.listener<ui::ClickEvent>(
        [](SettingsView&, const ui::ClickEvent&, ui::Window&, ui::Context<SettingsView>& c) {
          c.emit(SettingsViewEvent{SettingsViewEvent::SignIn{true}});
        }));
    body.child(ui::div()
                   .flex()
                   .flex_col()
                   .gap(px(4))
                   .child(ui::div()
                              .text_color(theme::text_strong())
                              .child(msg(en, MessageId::SwitchToGoogle)))
                   .child(settings::section_block(msg(en, MessageId::SwitchToGoogleIntro)))
                   .child(button_row(std::move(b))));
  }
  if (logged_in) {
    ui::Div methods = ui::div();
    methods.flex().flex_col().gap(px(6)).pt(px(6)).child(
        ui::div()
            .text_size(10)
            .font_weight(600)
            .text_color(theme::text_muted())
            .child(msg(en, MessageId::SignInMethods)));
    // The list may be absent even when logged in; the heading then stands alone, just as it does
    // for an empty list.
    if (model.identities)
      for (const SignInMethod& m : *model.identities) methods.child(method_row(m, model, en, cx));
    body.child(std::move(methods));
    ui::Div del =
        button::button("settings-delete-account", msg(en, MessageId::DeleteAccount), true, false);
    // Needs only the app, so it is a plain handler and not a view listener. The click opens a web
    // page and leaves the account state here as it is.
    del.on_click(
        [](const ui::ClickEvent&, ui::Window&, ui::App& a) { (void)open_delete_account_page(a); });
    body.child(button_row(std::move(del)));
  }
  // The error and the expiry notice are tested separately, so both can appear; sign_in_prompt
  // decides which are set.
  if (prompt.error_text)
    body.child(ui::div().text_size(11).text_color(theme::danger_text()).child(*prompt.error_text));
  if (prompt.show_expired_notice)
    body.child(settings::section_block(msg(en, MessageId::SessionExpired)));
  // The label is also the condition: no label means no sign-in button.
  if (prompt.button_label) {
    ui::Div b = button::button("settings-sign-in", msg(en, *prompt.button_label), false, false);
    b.on_click(cx.listener<ui::ClickEvent>(
        [](SettingsView&, const ui::ClickEvent&, ui::Window&, ui::Context<SettingsView>& c) {
          c.emit(SettingsViewEvent{SettingsViewEvent::SignIn{false}});
        }));
    body.child(button_row(std::move(b)));
  }
  // Follows the prompt and not logged_in above, so a change to when sign-out is offered belongs in
  // sign_in_prompt.
  if (prompt.signed_in) {
    ui::Div b = button::button("settings-logout", msg(en, MessageId::Logout), true, false);
    b.on_click(cx.listener<ui::ClickEvent>(
        [](SettingsView& v, const ui::ClickEvent&, ui::Window&, ui::Context<SettingsView>& c) {
          v.account_service().update(
              c.app(), [](AccountService& a, auto& acx) { a.apply(AccountEvent::SignOut{}, acx); });
        }));
    body.child(button_row(std::move(b)));
  }
  ui::Div c = card::card();
  c.flex_none();  // the page scrolls; its cards keep their height
  c.child(std::move(body));
  ui::Div page = settings::section_page();
  page.child(card::section_title(msg(en, MessageId::Account)))
      .child(view.setting_row("account", std::move(c), app));
  return page;
}

}  // namespace account

namespace reset {

// The hooks and the lambda refer to locals of this function, so reset_all_settings must be done
// with both when it returns. The shell choice goes through its own callback, which returns the I/O
// error that set_shell_choice_failed then reports on the card.
void reset_all(SettingsView& view, ui::Context<SettingsView>& cx) {
  ViewHooks hooks(view, cx);
  auto state = terminal_cards::shell_state(view);
  settings_service::reset_all_settings(cx.app(), hooks, [&]() {
    return shells::set_shell_choice(*state, shell::ShellChoice::automatic());
  });
}

ui::AnyElement render_section(SettingsView& view, ui::Context<SettingsView>& cx) {
  ui::App& app = cx.app();
  const bool en = english(app);
  ui::Div c = card::card();
  c.flex_none();  // the page scrolls; its cards keep their height
  // The button depends on the search table having a "resetAll" entry; without one the section
  // still shows its title and an empty card. The same key is passed to setting_row below, so the
  // two must stay equal.
  if (settings_search::row_entry("resetAll")) {
    ui::Div b = button::button("settings-reset-all", msg(en, MessageId::SettingsResetAllSettings),
                               true, false);
    // Inside the handler c is the view's context, not the card of the same name outside.
    b.on_click(cx.listener<ui::ClickEvent>([](SettingsView& v, const ui::ClickEvent&, ui::Window&,
                                              ui::Context<SettingsView>& c) { reset_all(v, c); }));
    ui::Div row = ui::div();
    row.flex().flex_row().justify_center().px(px(14)).py(px(12)).child(std::move(b));
    c.child(view.setting_row("resetAll", std::move(row), app));
  }
  ui::Div page = settings::section_page();
  page.child(card::section_title(msg(en, MessageId::SettingsReset))).child(std::move(c));
  return page;
}

}  // namespace reset
}  // namespace korvik
