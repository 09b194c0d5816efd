// Everything the window side knows about the user's account, and the one reducer that
// changes it. The model performs no input or output: `apply` takes one event (a user
// action, a timer tick or a core call's outcome) with the time on the account service's
// monotonic millisecond clock, updates the fields and returns the commands to carry out
// (core calls, a URL to open, a timer to arm). The same events at the same times always
// give the same commands, so tests drive it synchronously.
//
// Outcomes come back in any order relative to user actions and to each other; the
// reducer copes through its in-flight flags, the keys that outcomes carry (flow_id,
// challenge_id, identity_id, purpose) and two counters of outcomes to ignore.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "model/core_api/core_err.h"
#include "model/core_api/records.h"

namespace korvik {

struct AccountState {
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  struct LoggedOut {
    friend bool operator==(const LoggedOut&, const LoggedOut&) = default;
  };
  struct LoggingIn {
    friend bool operator==(const LoggingIn&, const LoggingIn&) = default;
  };
  // This machine's entry in the account's machine list.
  struct LoggedIn {
    std::string machine_id;
    friend bool operator==(const LoggedIn&, const LoggedIn&) = default;
  };
  struct Error {
    CoreErr error;
    friend bool operator==(const Error&, const Error&) = default;
  };

  std::variant<Unknown, LoggedOut, LoggingIn, LoggedIn, Error> value;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  bool logged_in() const { return is<LoggedIn>(); }
  // The machine id while LoggedIn.
  std::optional<std::string> machine_id() const;
  // The error of the Error state.
  const CoreErr* error() const;

  friend bool operator==(const AccountState&, const AccountState&) = default;
};

enum class GooglePurpose : std::uint8_t { SignIn = 0, Link = 1 };

enum class EmailStage : std::uint8_t { EnterAddress = 0, Sending = 1, CodeSent = 2, Verifying = 3 };

// The e-mail code sign-in in progress.
struct EmailForm {
  std::string address;  // trimmed
  std::string locale;   // "en" or "vi", sent with every code request of this form
  std::optional<std::string> sent_to;
  std::optional<std::string> challenge_id;
  std::optional<CoreErr> error;
  std::optional<CoreErr> saved_error;  // the Error state to return to when verifying fails
  std::uint64_t resend_at = 0;         // 0: at once
  bool active = true;                  // false once the dialog closed during verification
  EmailStage stage = EmailStage::EnterAddress;
};

// The Google sign-in or link in progress: starting while flow_id is none, then running.
struct GoogleAttempt {
  GooglePurpose purpose = GooglePurpose::SignIn;
  std::optional<std::string> flow_id;
  std::optional<CoreErr> saved_error;  // always none for a link
};

template <typename T>
using Outcome = std::expected<T, CoreErr>;
using Done = std::expected<void, CoreErr>;

struct AccountEvent {
  struct RefreshMachines {};
  struct MachinesLoaded {
    Outcome<std::vector<MachineInfo>> outcome;
  };
  struct PasswordSignIn {
    std::string email, password;
  };
  struct PasswordSignInDone {
    Outcome<LoginInfo> outcome;
  };
  struct MachineRegistered {
    Outcome<Registered> outcome;
  };
  struct RegisterAgain {};
  struct Tick {
    std::uint64_t at_ms = 0;
  };
  struct HeartbeatDone {
    Done outcome;
  };
  struct SignOut {};
  struct SignOutDone {
    Done outcome;
  };
  struct GoogleStart {
    GooglePurpose purpose = GooglePurpose::SignIn;
  };
  struct GoogleStarted {
    GooglePurpose purpose = GooglePurpose::SignIn;
    Outcome<GoogleBegin> outcome;
  };
  struct GoogleFinished {
    Outcome<GoogleSignIn> outcome;
    std::string flow_id;
  };
  struct GoogleCancel {};
  struct SessionLoaded {
    Outcome<SessionInfo> outcome;
  };
  struct RefreshIdentities {};
  struct IdentitiesLoaded {
    Outcome<std::vector<SignInMethod>> outcome;
  };
  struct RemoveIdentity {
    std::string identity_id;
  };
  struct IdentityRemoved {
    Done outcome;
    std::string identity_id;
  };
  struct SendCode {
    std::string email, locale;
  };
  struct ClearEmailError {};
  struct ResendCode {};
  struct CodeSent {
    Outcome<EmailChallenge> outcome;
  };
  struct VerifyCode {
    std::string code;
  };
  struct CodeVerified {
    Outcome<GoogleSignIn> outcome;
    std::string challenge_id;
  };
  struct ChangeEmail {};
  struct CloseEmailForm {};

  std::variant<RefreshMachines, MachinesLoaded, PasswordSignIn, PasswordSignInDone,
               MachineRegistered, RegisterAgain, Tick, HeartbeatDone, SignOut, SignOutDone,
               GoogleStart, GoogleStarted, GoogleFinished, GoogleCancel, SessionLoaded,
               RefreshIdentities, IdentitiesLoaded, RemoveIdentity, IdentityRemoved, SendCode,
               ClearEmailError, ResendCode, CodeSent, VerifyCode, CodeVerified, ChangeEmail,
               CloseEmailForm>
      value;

  template <typename T>
    requires std::is_constructible_v<decltype(value), T>
  AccountEvent(T event) : value(std::move(event)) {}
};

struct AccountCommand {
  struct ListMachines {
    friend bool operator==(const ListMachines&, const ListMachines&) = default;
  };
  struct Login {
    std::string email, password;
    friend bool operator==(const Login&, const Login&) = default;
  };
  struct RegisterMachine {
    friend bool operator==(const RegisterMachine&, const RegisterMachine&) = default;
  };
  struct Heartbeat {
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
  };
  struct Logout {
    friend bool operator==(const Logout&, const Logout&) = default;
  };
  struct WakeAt {
    std::uint64_t at_ms = 0;
    friend bool operator==(const WakeAt&, const WakeAt&) = default;
  };
  struct GoogleBegin {
    GooglePurpose purpose = GooglePurpose::SignIn;
    friend bool operator==(const GoogleBegin&, const GoogleBegin&) = default;
  };
  struct OpenUrl {
    std::string url;
    friend bool operator==(const OpenUrl&, const OpenUrl&) = default;
  };
  struct GoogleFinish {
    std::string flow_id;
    friend bool operator==(const GoogleFinish&, const GoogleFinish&) = default;
  };
  struct GoogleCancel {
    std::string flow_id;
    friend bool operator==(const GoogleCancel&, const GoogleCancel&) = default;
  };
  struct LoadSession {
    friend bool operator==(const LoadSession&, const LoadSession&) = default;
  };
  struct ListIdentities {
    friend bool operator==(const ListIdentities&, const ListIdentities&) = default;
  };
  struct RemoveIdentity {
    std::string identity_id;
    friend bool operator==(const RemoveIdentity&, const RemoveIdentity&) = default;
  };
  struct EmailBegin {
    std::string email, locale;
    friend bool operator==(const EmailBegin&, const EmailBegin&) = default;
  };
  struct EmailFinish {
    std::string challenge_id, code;
    friend bool operator==(const EmailFinish&, const EmailFinish&) = default;
  };

  std::variant<ListMachines, Login, RegisterMachine, Heartbeat, Logout, WakeAt, GoogleBegin,
               OpenUrl, GoogleFinish, GoogleCancel, LoadSession, ListIdentities, RemoveIdentity,
               EmailBegin, EmailFinish>
      value;

  template <typename T>
    requires std::is_constructible_v<decltype(value), T>
  AccountCommand(T command) : value(std::move(command)) {}
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  friend bool operator==(const AccountCommand&, const AccountCommand&) = default;
};

using AccountCommands = std::vector<AccountCommand>;

// The machine list is fetched every 15 s while signed in (and while retrying in the Error
// state); a heartbeat goes every 30 s while signed in.
inline constexpr std::uint64_t kListEveryMs = 15'000;
inline constexpr std::uint64_t kHeartbeatEveryMs = 30'000;

class AccountModel {
 public:
  AccountState state;
  std::vector<MachineInfo> machines;  // the last list received without error
  std::optional<std::string> email;
  std::optional<std::string> auth_method;
  std::optional<std::vector<SignInMethod>> identities;
  std::optional<std::string> removing_identity;
  std::optional<CoreErr> account_error;  // sign-out, identities, Google link
  std::optional<EmailForm> email_form;
  std::optional<GoogleAttempt> google_attempt;
  std::optional<CoreErr> google_error;  // the last Google sign-in (not link) failure
  std::optional<std::uint64_t> wake_at;
  std::uint64_t machines_requested_at = 0;
  std::uint64_t heartbeat_at = 0;
  std::uint64_t code_resets = 0;  // the dialog clears its code field on a new value
  std::uint32_t stale_google_begins = 0;
  std::uint32_t stale_email_begins = 0;
  bool listing_machines = false;
  bool signing_in = false;
  bool signing_out = false;
  bool register_attempted = false;
  bool registered = false;
  bool register_refresh_requested = false;
  bool registering_again = false;
  bool retrying = false;
  bool session_requested = false;
  bool session_valid = false;
  bool session_expired = false;

  static AccountModel make() { return {}; }

  AccountCommands apply(AccountEvent event, std::uint64_t now);

  // ---- read by the sign-in dialog; an active form is one whose dialog is open
  std::uint8_t email_step() const;  // the stage, 4 without an active form
  std::optional<CoreErr> email_error() const;
  bool not_logging_in() const { return !state.is<AccountState::LoggingIn>(); }
  std::optional<std::string> last_sent_email() const;
  bool is_awaiting_code() const;
  std::optional<std::string> code_sent_to() const;
  std::uint64_t resend_wait_secs(std::uint64_t now) const;
  bool can_link_google() const;
  bool is_verifying_challenge(std::string_view challenge_id) const;

 private:
  struct Step;
  friend struct Step;
  const EmailForm* active_form() const;
};

}  // namespace korvik
