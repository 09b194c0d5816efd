/*
 * Turns one account event into field changes and a list of commands. `apply` wraps the model in a
 * `Step`, visits the event with the matching `on` overload and hands back what that overload
 * emitted. The sign-in paths converge on a machine list request: its outcome finds this machine
 * and enters LoggedIn, or registers the machine once and lists again. Ticks then keep the list and
 * heartbeat going through a single pending wake. Since outcomes can arrive late, handlers check
 * the state, the in-flight flags and any key carried by the outcome before they change anything.
 */
#include "model/account/account_model.h"

#include <limits>

#include "model/account/sign_in_checks.h"
#include "model/text/utf8_text.h"

namespace korvik {

std::optional<std::string> AccountState::machine_id() const {
  if (const auto* in = std::get_if<LoggedIn>(&value)) return in->machine_id;
  return std::nullopt;
}

// The pointer aims into the variant, so it dies with the next assignment to the state;
// `error_to_restore` returns a copy for that reason.
const CoreErr* AccountState::error() const {
  if (const auto* e = std::get_if<Error>(&value)) return &e->error;
  return nullptr;
}

namespace {

bool code_is(const CoreErr& err, std::initializer_list<std::string_view> codes) {
  for (std::string_view c : codes)
    if (err.code == c) return true;
  return false;
}

// Compares against the room left below the maximum, so the test itself cannot wrap around; a sum
// that would overflow stays at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Dividing the limit first keeps the comparison free of overflow: 60 gives 60,000, while anything
// above the maximum / 1000 becomes the maximum.
std::uint64_t seconds_to_ms(std::uint64_t secs) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return secs > kMax / 1000 ? kMax : secs * 1000;
}

}  // namespace

// One application of the reducer: the model, the time and the commands so far.
struct AccountModel::Step {
  AccountModel& m;
  // A Tick replaces this with its own time, and the rest of that step then uses the new value.
  std::uint64_t now;
  AccountCommands out;

  using S = AccountState;
  using C = AccountCommand;
  using E = AccountEvent;

  void emit(AccountCommand c) { out.push_back(std::move(c)); }

  // Does not look at `listing_machines` itself. Periodic callers test the flag first, while a
  // finished sign-in or registration asks for a fresh list regardless.
  void start_list() {
    m.listing_machines = true;
    m.machines_requested_at = now;
    emit(C::ListMachines{});
  }

  // Keeps one wake pending: a request made while the recorded one still lies ahead is dropped, and
  // the tick it causes plans the next. Without this, each list outcome would arm another timer.
  void schedule_wake(std::uint64_t at) {
    if (m.wake_at && *m.wake_at > now) return;
    m.wake_at = at;
    emit(C::WakeAt{at});
  }

  // Leaves `state`, `email_form`, `google_error` and `session_expired` alone. Callers set the
  // state afterwards, and an expiry noted just before the call survives it.
  void clear_account() {
    m.machines.clear();
    m.account_error.reset();
    m.google_attempt.reset();
    m.email.reset();
    m.auth_method.reset();
    m.identities.reset();
    m.removing_identity.reset();
    m.register_attempted = m.registered = m.register_refresh_requested = false;
    m.registering_again = m.listing_machines = m.signing_out = m.retrying = false;
    m.session_requested = m.session_valid = false;
  }

  // A form closed while Sending still has a CodeSent on its way, and that outcome carries no key,
  // so it is counted here. Send, close, send again: the counter is 1, the first outcome lowers it
  // to 0 and is dropped, the second applies to the new form.
  void close_email_form() {
    if (m.email_form && m.email_form->stage == EmailStage::Sending) ++m.stale_email_begins;
    m.email_form.reset();
  }

  // An Error is worth returning to only while the session is valid, because then it concerns
  // listing or registering rather than being signed out. It must be read before the state becomes
  // LoggingIn.
  std::optional<CoreErr> error_to_restore() const {
    if (const CoreErr* e = m.state.error(); e && m.session_valid) return *e;
    return std::nullopt;
  }

  // Goes back to the earlier Error with its retries, or to `fallback` when there was none or the
  // session has since been lost. The wake counts from the last list request: requested at 20,000
  // and restored at 50,000, it is set for 35,000, already due, so the next tick can list at once.
  void restore_after_failed_sign_in(std::optional<CoreErr> saved, AccountState fallback) {
    m.signing_in = false;
    if (saved && m.session_valid) {
      m.state = {S::Error{std::move(*saved)}};
      m.retrying = true;
      schedule_wake(m.machines_requested_at + kListEveryMs);
    } else {
      m.state = std::move(fallback);
    }
  }

  void google_failed(GooglePurpose purpose, CoreErr err) {
    std::optional<CoreErr> saved;
    // The saved error has to be moved out before the reset destroys the attempt.
    if (m.google_attempt) saved = std::move(m.google_attempt->saved_error);
    m.google_attempt.reset();
    // A cancel is the user's choice, so no error is recorded; a sign-in just leaves LoggingIn, and
    // a link never changed the state.
    if (err.code == "google_cancelled") {
      if (purpose == GooglePurpose::SignIn)
        restore_after_failed_sign_in(std::move(saved), {S::LoggedOut{}});
      return;
    }
    if (purpose == GooglePurpose::Link) {
      m.account_error = std::move(err);
      return;
    }
    // Copied here because the same error is moved into the fallback state on the next line.
    // `google_error` keeps it even when the saved Error is restored instead.
    m.google_error = err;
    restore_after_failed_sign_in(std::move(saved), {S::Error{std::move(err)}});
  }

  EmailForm* active_form() {
    return m.email_form && m.email_form->active ? &*m.email_form : nullptr;
  }

  // A successful sign-in of any kind: the list that follows decides the state.
  void signed_in(const GoogleSignIn& result) {
    m.session_valid = true;
    m.email = result.email;
    m.auth_method = result.auth_method;
    m.account_error.reset();
  }

  // ---- the events

  void on(E::RefreshMachines&) {
    if (!m.listing_machines) start_list();
  }

  void on(E::MachinesLoaded& e) {
    m.listing_machines = false;
    // While a sign-in is pending, a list requested earlier must not replace LoggingIn with an
    // answer about the previous session. The in-flight flag is cleared before this return, or
    // later ticks would take the list as still running.
    if (m.state.is<S::LoggedOut>() || m.signing_in) return;
    if (e.outcome) {
      m.session_valid = true;
      m.retrying = false;
      m.machines = std::move(*e.outcome);
      // Points into `m.machines`, which must therefore stay unchanged for the rest of this branch.
      const MachineInfo* self = nullptr;
      for (const auto& machine : m.machines)
        if (machine.is_this_machine) {
          self = &machine;
          break;
        }
      if (self) {
        const bool was_in = m.state.logged_in();
        m.state = {S::LoggedIn{self->machine_id}};
        // Runs on entering LoggedIn, not on each refresh. Resetting the heartbeat clock on every
        // 15 s list would keep a 30 s heartbeat from ever falling due.
        if (!was_in) {
          m.heartbeat_at = now;
          close_email_form();
          m.session_expired = false;
          m.google_error.reset();
        }
        m.register_attempted = false;
        m.machines_requested_at = now;
        // Wakes for whichever comes first. With the last heartbeat at 0 and a list answered at
        // 15,200, the candidates are 30,000 and 30,200, so the heartbeat wins; that tick then
        // plans 30,200 for the list.
        schedule_wake(std::min(m.heartbeat_at + kHeartbeatEveryMs, now + kListEveryMs));
        // Refreshes the registration of a machine that was already in the list.
        // `register_refresh_requested` stays set after a failure, so the following lists do not
        // send it again.
        if (!m.registered && !m.register_refresh_requested) {
          m.register_refresh_requested = m.registering_again = true;
          emit(C::RegisterMachine{});
        }
        // The Google and e-mail code sign-ins bring the address with their result; other ways in
        // have to ask for it, once per sign-in.
        if (!was_in && !m.email && !m.session_requested) {
          m.session_requested = true;
          emit(C::LoadSession{});
        }
      } else if (m.register_attempted) {
        // Registering again here could loop between list and register without end, so a second
        // miss becomes an Error that keeps listing on the timer.
        m.state = {S::Error{
            CoreErr("not_registered", "this machine is missing from the list after registering")}};
        m.retrying = true;
        m.machines_requested_at = now;
        schedule_wake(now + kListEveryMs);
      } else {
        // First miss: register once. The MachineRegistered handler then requests the list that is
        // meant to contain this machine.
        m.register_attempted = true;
        m.state = {S::LoggingIn{}};
        emit(C::RegisterMachine{});
      }
      return;
    }
    const CoreErr& err = e.outcome.error();
    if (code_is(err, {"http_401", "unauthorized", "not_logged_in"})) {
      // Read before it is cleared, because the expiry test below needs to know whether a session
      // had worked. In the Unknown state, "not_logged_in" just means nobody was signed in and
      // leaves `session_expired` as it was, whereas "http_401" sets it.
      const bool was_valid = m.session_valid;
      m.session_valid = false;
      if (m.state.logged_in() ||
          (code_is(err, {"http_401", "unauthorized"}) && (was_valid || m.state.is<S::Unknown>())))
        m.session_expired = true;
      clear_account();
      m.state = {S::LoggedOut{}};
      return;
    }
    // Any other failure, such as a lost connection, says nothing against the session. A LoggedIn
    // state and its last list are kept, and other states show the error; both try again in 15 s.
    m.session_valid = true;
    if (!m.state.logged_in()) {
      m.state = {S::Error{err}};
      m.retrying = true;
    }
    schedule_wake(now + kListEveryMs);
  }

  void on(E::PasswordSignIn& e) {
    if (m.state.is<S::LoggingIn>()) return;
    m.state = {S::LoggingIn{}};
    m.retrying = false;
    // Separates a sign-in call from the LoggingIn state used while registering this machine.
    // PasswordSignInDone requires both, and list outcomes are ignored while the flag is set.
    m.signing_in = true;
    m.account_error.reset();
    emit(C::Login{std::move(e.email), std::move(e.password)});
  }

  void on(E::PasswordSignInDone& e) {
    if (!m.state.is<S::LoggingIn>() || !m.signing_in) return;
    m.signing_in = false;
    if (e.outcome) {
      m.session_valid = true;
      // Lets the list that follows register this machine once, even if an earlier session had
      // already tried.
      m.register_attempted = false;
      start_list();
    } else {
      // `retrying` was cleared when the sign-in began, so ticks do not list from this Error; it
      // waits for the user.
      m.state = {S::Error{std::move(e.outcome.error())}};
    }
  }

  void on(E::MachineRegistered& e) {
    if (e.outcome) {
      m.session_valid = true;
      m.registered = true;
      // Read before the flag is cleared. A refresh while LoggedIn changes nothing that needs a
      // list, but a registration during sign-in does, since the list supplies the machine id.
      const bool was_refresh = m.registering_again;
      m.registering_again = false;
      if (!(was_refresh && m.state.logged_in())) start_list();
      return;
    }
    // A failed refresh is dropped quietly: the machine is in the list already, and an Error state
    // would sign the window out over a background call.
    if (m.registering_again && m.state.logged_in()) {
      m.registering_again = false;
      return;
    }
    m.registering_again = false;
    m.session_valid = true;
    // Cleared so that the retried list may register the machine again instead of reporting
    // "not_registered".
    m.register_attempted = false;
    m.state = {S::Error{std::move(e.outcome.error())}};
    m.retrying = true;
    schedule_wake(now + kListEveryMs);
  }

  void on(E::RegisterAgain&) {
    if (!m.state.logged_in() || m.registering_again) return;
    m.registered = false;
    m.register_refresh_requested = m.registering_again = true;
    emit(C::RegisterMachine{});
  }

  void on(E::Tick& e) {
    now = e.at_ms;
    // A wake that has come is forgotten first; the calls below can then arm the next one.
    if (m.wake_at && now >= *m.wake_at) m.wake_at.reset();
    if (m.state.logged_in()) {
      if (!m.listing_machines && now >= m.machines_requested_at + kListEveryMs) start_list();
      if (now >= m.heartbeat_at + kHeartbeatEveryMs) {
        // Moves on when the heartbeat is sent, not when it is answered, so a slow or failed one
        // does not cause a burst.
        m.heartbeat_at = now;
        emit(C::Heartbeat{});
      }
      schedule_wake(std::min(m.heartbeat_at + kHeartbeatEveryMs, next_list_at()));
    } else if (m.state.is<S::Error>() && m.retrying) {
      if (!m.listing_machines && now >= m.machines_requested_at + kListEveryMs) start_list();
      schedule_wake(next_list_at());
    }
  }

  // While a list is in flight its outcome plans the next one; the wake only has to come
  // once more in case that outcome never does, so it must lie ahead of now (a time
  // already past would make every tick ask for an immediate one).
  std::uint64_t next_list_at() const {
    // For a list sent at 15,000 and still unanswered at 31,000, the usual sum gives 30,000, which
    // is past; this gives 46,000.
    if (m.listing_machines) return now + kListEveryMs;
    return m.machines_requested_at + kListEveryMs;
  }

  void on(E::HeartbeatDone& e) {
    if (e.outcome || m.state.is<S::LoggedOut>()) return;
    // These two codes say the machine is gone from the account. Clearing `register_attempted` lets
    // the next list register it again; other failures wait for the next heartbeat.
    if (!code_is(e.outcome.error(), {"not_registered", "machine_not_found"})) return;
    m.register_attempted = false;
    if (!m.listing_machines && !m.signing_in) start_list();
  }

  void on(E::SignOut&) {
    if (m.signing_out) return;
    m.signing_out = true;
    m.account_error.reset();
    emit(C::Logout{});
  }

  void on(E::SignOutDone& e) {
    // "not_logged_in" counts as success, because the wanted result already holds. Any other error
    // keeps the account and state, and reopens sign-out for another try.
    if (!e.outcome && e.outcome.error().code != "not_logged_in") {
      m.signing_out = false;
      m.account_error = std::move(e.outcome.error());
      return;
    }
    clear_account();
    m.state = {S::LoggedOut{}};
  }

  void on(E::GoogleStart& e) {
    if (m.google_attempt) return;
    std::optional<CoreErr> saved;
    if (e.purpose == GooglePurpose::Link) {
      if (!m.can_link_google()) return;
    } else {
      if (m.state.is<S::LoggingIn>()) return;
      // A code that is being sent, awaited or verified blocks a Google sign-in; a form back at the
      // address stage is simply closed.
      if (m.email_form && m.email_form->stage != EmailStage::EnterAddress) return;
      close_email_form();
      // Must come before the state is overwritten, as the error is read from it.
      saved = error_to_restore();
      m.google_error.reset();
      m.state = {S::LoggingIn{}};
      m.retrying = false;
      m.signing_in = true;
    }
    m.account_error.reset();
    m.google_attempt = GoogleAttempt{e.purpose, std::nullopt, std::move(saved)};
    emit(C::GoogleBegin{e.purpose});
  }

  void on(E::GoogleStarted& e) {
    auto cancel_flow = [&] {
      if (e.outcome) emit(C::GoogleCancel{std::move(e.outcome->flow_id)});
    };
    // A begin cancelled before its answer came is dropped here. If it did open a flow, that flow
    // is cancelled in the core too, since no attempt owns it any more.
    if (m.stale_google_begins > 0) {
      --m.stale_google_begins;
      cancel_flow();
      return;
    }
    if (!m.google_attempt || m.google_attempt->flow_id || m.google_attempt->purpose != e.purpose) {
      cancel_flow();
      return;
    }
    if (!e.outcome) {
      google_failed(e.purpose, std::move(e.outcome.error()));
      return;
    }
    // Copied, because the id is moved into GoogleFinish below; GoogleFinished and GoogleCancel
    // both need it from the attempt.
    m.google_attempt->flow_id = e.outcome->flow_id;
    emit(C::OpenUrl{std::move(e.outcome->auth_url)});
    emit(C::GoogleFinish{std::move(e.outcome->flow_id)});
  }

  void on(E::GoogleFinished& e) {
    // An attempt without a flow_id compares unequal to any id, so outcomes of an earlier flow
    // cannot end a newer attempt.
    if (!m.google_attempt || m.google_attempt->flow_id != e.flow_id) return;
    const GooglePurpose purpose = m.google_attempt->purpose;
    if (!e.outcome) {
      google_failed(purpose, std::move(e.outcome.error()));
      return;
    }
    m.google_attempt.reset();
    m.google_error.reset();
    signed_in(*e.outcome);
    // Linking leaves the state alone and reloads the identities, so the new one comes from the
    // core.
    if (purpose == GooglePurpose::Link) {
      emit(C::ListIdentities{});
      return;
    }
    m.register_attempted = false;
    m.signing_in = false;
    start_list();
  }

  void on(E::GoogleCancel&) {
    if (!m.google_attempt) return;
    // Without a flow_id there is nothing to cancel in the core yet, so the attempt ends now and
    // its pending begin is counted for GoogleStarted to discard. Once the flow runs, the attempt
    // stays in place until its GoogleFinished arrives.
    if (!m.google_attempt->flow_id) {
      GoogleAttempt attempt = std::move(*m.google_attempt);
      m.google_attempt.reset();
      ++m.stale_google_begins;
      if (attempt.purpose == GooglePurpose::SignIn)
        restore_after_failed_sign_in(std::move(attempt.saved_error), {S::LoggedOut{}});
      return;
    }
    emit(C::GoogleCancel{*m.google_attempt->flow_id});
  }

  void on(E::SessionLoaded& e) {
    // A failed load is ignored, as the address and method are extra details; an answer that comes
    // after sign-out must not bring them back.
    if (!e.outcome || !m.state.logged_in()) return;
    if (e.outcome->email) m.email = std::move(e.outcome->email);
    m.auth_method = std::move(e.outcome->auth_method);
  }

  void on(E::RefreshIdentities&) {
    if (m.state.logged_in()) emit(C::ListIdentities{});
  }

  void on(E::IdentitiesLoaded& e) {
    if (!m.state.logged_in()) return;
    if (e.outcome)
      m.identities = std::move(*e.outcome);
    else
      m.account_error = std::move(e.outcome.error());
  }

  void on(E::RemoveIdentity& e) {
    // One removal at a time. The stored id is what IdentityRemoved must match, and sign-out clears
    // it, so a late answer has no effect.
    if (!m.state.logged_in() || m.removing_identity) return;
    m.removing_identity = e.identity_id;
    m.account_error.reset();
    emit(C::RemoveIdentity{std::move(e.identity_id)});
  }

  void on(E::IdentityRemoved& e) {
    if (!m.removing_identity || *m.removing_identity != e.identity_id) return;
    m.removing_identity.reset();
    if (e.outcome)
      emit(C::ListIdentities{});
    else
      m.account_error = std::move(e.outcome.error());
  }

  void on(E::SendCode& e) {
    if (m.google_attempt) return;
    // Refused while LoggingIn or LoggedIn. An existing form may be replaced only at the address
    // stage, so no request or challenge is lost.
    if (!(m.state.is<S::Unknown>() || m.state.is<S::LoggedOut>() || m.state.is<S::Error>())) return;
    if (m.email_form && m.email_form->stage != EmailStage::EnterAddress) return;
    if (!sign_in::is_plausible_email(e.email)) return;
    std::string address(i18n::trim_white_space(e.email));
    m.google_error.reset();
    EmailForm form;
    form.address = address;
    form.locale = e.locale;
    form.stage = EmailStage::Sending;
    m.email_form = std::move(form);
    emit(C::EmailBegin{std::move(address), std::move(e.locale)});
  }

  void on(E::ClearEmailError&) {
    if (EmailForm* f = active_form(); f && f->stage == EmailStage::EnterAddress) f->error.reset();
  }

  void on(E::ResendCode&) {
    if (m.google_attempt) return;
    EmailForm* f = active_form();
    // `challenge_id` and `sent_to` survive the resend: if it fails, the code sent before may still
    // be used.
    if (!f || f->stage != EmailStage::CodeSent || now < f->resend_at) return;
    f->stage = EmailStage::Sending;
    f->error.reset();
    emit(C::EmailBegin{f->address, f->locale});
  }

  void on(E::CodeSent& e) {
    if (m.stale_email_begins > 0) {
      --m.stale_email_begins;
      return;
    }
    if (!m.email_form || m.email_form->stage != EmailStage::Sending) return;
    EmailForm& f = *m.email_form;
    if (e.outcome) {
      f.stage = EmailStage::CodeSent;
      f.challenge_id = std::move(e.outcome->challenge_id);
      f.sent_to = std::move(e.outcome->email);
      f.error.reset();
      // Sent at 10,000 with a wait of 60 seconds, the next resend opens at 70,000.
      f.resend_at = saturating_add(now, seconds_to_ms(e.outcome->resend_in));
      ++m.code_resets;
      return;
    }
    CoreErr& err = e.outcome.error();
    // `sent_to` is set once a code has gone out, so this was a resend: return to code entry and
    // allow another try at once. A first send that fails goes back to the address.
    if (f.sent_to) {
      f.stage = EmailStage::CodeSent;
      f.resend_at = 0;
      // These two codes also drop the old challenge, after which VerifyCode refuses input until a
      // new code is sent.
      if (code_is(err, {"email_send_failed", "email_sign_in_disabled"})) {
        f.challenge_id.reset();
        ++m.code_resets;
      }
    } else {
      f.stage = EmailStage::EnterAddress;
    }
    f.error = std::move(err);
  }

  void on(E::VerifyCode& e) {
    if (m.google_attempt || m.state.is<S::LoggingIn>()) return;
    EmailForm* f = active_form();
    if (!f || f->stage != EmailStage::CodeSent || !f->challenge_id) return;
    // Checked before anything changes, so a malformed code leaves the form and state as they were.
    auto code = sign_in::normalize_code(e.code);
    if (!code) return;
    f->stage = EmailStage::Verifying;
    f->error.reset();
    f->saved_error = error_to_restore();
    m.state = {S::LoggingIn{}};
    m.retrying = false;
    m.signing_in = true;
    m.account_error.reset();
    emit(C::EmailFinish{*f->challenge_id, std::move(*code)});
  }

  void on(E::CodeVerified& e) {
    // Does not ask for an active form: a verification that succeeds after its dialog closed still
    // signs the user in.
    if (!m.is_verifying_challenge(e.challenge_id)) return;
    if (e.outcome) {
      m.email_form.reset();
      signed_in(*e.outcome);
      m.register_attempted = false;
      m.signing_in = false;
      start_list();
      return;
    }
    EmailForm& f = *m.email_form;
    std::optional<CoreErr> saved = std::move(f.saved_error);
    // Moving from an optional leaves it engaged with a moved-from value, so it needs an explicit
    // reset.
    f.saved_error.reset();
    restore_after_failed_sign_in(std::move(saved), {S::LoggedOut{}});
    // The dialog is gone, so nobody could read the error; the form was kept just to receive this
    // outcome.
    if (!f.active) {
      m.email_form.reset();
      return;
    }
    CoreErr& err = e.outcome.error();
    f.stage = EmailStage::CodeSent;
    // A wrong code keeps the challenge for another attempt, an expired one needs a resend, and
    // "switch_from_signed_in_device" returns to the address. Other errors go back to code entry
    // with the typed code left in place.
    if (err.code == "invalid_code") {
      ++m.code_resets;
    } else if (err.code == "code_expired") {
      f.challenge_id.reset();
      f.resend_at = 0;
      ++m.code_resets;
    } else if (err.code == "switch_from_signed_in_device") {
      f.stage = EmailStage::EnterAddress;
      f.challenge_id.reset();
      f.sent_to.reset();
      f.resend_at = 0;
      ++m.code_resets;
    }
    f.error = std::move(err);
  }

  void on(E::ChangeEmail&) {
    // Works from CodeSent alone, so no send or verification is in flight; the address stays in the
    // form for editing.
    EmailForm* f = active_form();
    if (!f || f->stage != EmailStage::CodeSent) return;
    f->stage = EmailStage::EnterAddress;
    f->challenge_id.reset();
    f->sent_to.reset();
    f->error.reset();
    f->resend_at = 0;
    ++m.code_resets;
  }

  void on(E::CloseEmailForm&) {
    if (!m.email_form) return;
    // The verification is already with the core and may still sign in, so the form is hidden
    // rather than destroyed; CodeVerified needs its challenge and saved error.
    if (m.email_form->stage == EmailStage::Verifying)
      m.email_form->active = false;
    else
      close_email_form();
  }
};

AccountCommands AccountModel::apply(AccountEvent event, std::uint64_t now) {
  Step step{*this, now, {}};
  // The event is held by value, which lets handlers move strings and errors out of it. A new event
  // type does not compile until it has an `on` overload.
  std::visit([&](auto& e) { step.on(e); }, event.value);
  return std::move(step.out);
}

const EmailForm* AccountModel::active_form() const {
  return email_form && email_form->active ? &*email_form : nullptr;
}

std::uint8_t AccountModel::email_step() const {
  const EmailForm* f = active_form();
  // 4 lies just past the enum's values 0 to 3, so it cannot be mistaken for a stage.
  return f ? static_cast<std::uint8_t>(f->stage) : 4;
}

std::optional<CoreErr> AccountModel::email_error() const {
  const EmailForm* f = active_form();
  return f ? f->error : std::nullopt;
}

std::optional<std::string> AccountModel::last_sent_email() const {
  const EmailForm* f = active_form();
  return f ? f->sent_to : std::nullopt;
}

bool AccountModel::is_awaiting_code() const {
  const EmailForm* f = active_form();
  return f && f->stage == EmailStage::CodeSent && f->challenge_id;
}

std::optional<std::string> AccountModel::code_sent_to() const {
  const EmailForm* f = active_form();
  // Stays set during a resend, but turns none once the challenge is dropped, while
  // `last_sent_email` still gives the address.
  return f && f->challenge_id ? f->sent_to : std::nullopt;
}

std::uint64_t AccountModel::resend_wait_secs(std::uint64_t now) const {
  const EmailForm* f = active_form();
  if (!f || f->resend_at <= now) return 0;
  const std::uint64_t left = f->resend_at - now;
  // Rounds up so the countdown reaches 0 only when ResendCode would be accepted: 59,999 ms left
  // shows 60, and 1 ms shows 1.
  return left / 1000 + (left % 1000 != 0 ? 1 : 0);
}

bool AccountModel::can_link_google() const {
  // An unknown `auth_method` compares unequal, so linking stays off until the method is known.
  return state.logged_in() && auth_method == "password";
}

bool AccountModel::is_verifying_challenge(std::string_view challenge_id) const {
  return email_form && email_form->stage == EmailStage::Verifying && email_form->challenge_id &&
         *email_form->challenge_id == challenge_id;
}

}  // namespace korvik
