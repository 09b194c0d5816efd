/*
 * Derives what the account section shows from the account model and keeps nothing itself. The
 * model's own account_error takes precedence over an error held by its state.
 */
#include "model/account/sign_in_prompt.h"

#include "model/i18n/error_text.h"

namespace korvik::account {

SignInPrompt sign_in_prompt(const AccountModel& model, bool google_available, bool english) {
  SignInPrompt prompt;
  const CoreErr* error = model.account_error ? &*model.account_error : model.state.error();
  if (error) {
    // The Google text is tried first; a code without one falls back to the general API text.
    auto text = i18n::google_sign_in_error_text(english, error->code);
    prompt.error_text = std::string(text ? *text : i18n::api_error_text(english, error->code));
  }
  const bool logged_in = model.state.logged_in();
  if (!logged_in)
    prompt.button_label =
        model.session_expired ? i18n::MessageId::SignInAgain : i18n::MessageId::SignInEllipsis;
  prompt.show_expired_notice = !logged_in && model.session_expired;
  prompt.signed_in = model.state.is<AccountState::Error>() ? model.session_valid : logged_in;
  prompt.offer_google_switch = model.can_link_google() && google_available;
  return prompt;
}

}  // namespace korvik::account
