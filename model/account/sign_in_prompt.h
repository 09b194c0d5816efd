// What the account section of the settings shows about signing in.
#pragma once

#include <optional>
#include <string>

#include "model/account/account_model.h"
#include "model/i18n/message_id.h"

namespace korvik {

struct SignInPrompt {
  std::optional<std::string> error_text;
  std::optional<i18n::MessageId> button_label;  // none while signed in
  bool show_expired_notice = false;
  bool signed_in = false;  // in the Error state: whether the session is still accepted
  bool offer_google_switch = false;
};

namespace account {
// google_available: the service's knowledge that Google sign-in is offered.
SignInPrompt sign_in_prompt(const AccountModel& model, bool google_available, bool english);
}  // namespace account

}  // namespace korvik
