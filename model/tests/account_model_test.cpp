/*
 * Drives the account model as a step function: a test feeds it events under a hand-set clock,
 * compares the commands it returns, in order, and then reads its public state. No command is
 * carried out; the test plays the other side by feeding the outcome event itself, so a late,
 * repeated or foreign outcome is just another event. The sign-in roads end in a machine list, and
 * it is the list naming this machine that makes the state LoggedIn. Two smaller groups check the
 * decimal digit table against ICU and the checks on typed addresses and codes.
 */
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <limits>

#include "model/account/account_model.h"
#include "model/account/sign_in_checks.h"
#include "model/account/sign_in_prompt.h"
#include "model/i18n/error_text.h"
#include "model/text/decimal_digits.h"

namespace korvik {
namespace {

using C = AccountCommand;
using E = AccountEvent;
using S = AccountState;

MachineInfo machine(std::string id, bool self) {
  MachineInfo m;
  m.machine_id = std::move(id);
  m.is_this_machine = self;
  return m;
}

// This machine stands second, so the model has to find it by its flag and not by its place; "m1"
// is the id LoggedIn then holds.
std::vector<MachineInfo> with_self() { return {machine("other", false), machine("m1", true)}; }

// The detail is the same throughout, so whole errors and Error states compare equal when their
// codes do.
CoreErr err(std::string_view code) { return CoreErr(code, "detail"); }

// The method given here is what auth_method shows after the sign-in; the address is fixed, so
// tests can look for it in the model's email.
GoogleSignIn signed_in(std::string method = "google") {
  return GoogleSignIn{"u1", "d1", "key", "fp", "a@x.io", std::move(method)};
}

// The model with the time it is applied at.
struct Model {
  AccountModel m = AccountModel::make();
  // In milliseconds. With the 15 s poll interval the first wake falls at 1000 + 15000 = 16000, the
  // number many expectations below use.
  std::uint64_t now = 1000;

  AccountCommands operator()(AccountEvent e) { return m.apply(std::move(e), now); }
  // The clock stays at t afterwards, so later plain calls run at that time too. A Tick carries its
  // own time as well, and the tests pass the same value in both places.
  AccountCommands at(std::uint64_t t, AccountEvent e) {
    now = t;
    return (*this)(std::move(e));
  }
  // Signed in through the first list, as at start with a stored session.
  void sign_in() {
    (*this)(E::RefreshMachines{});
    (*this)(E::MachinesLoaded{with_self()});
    (*this)(E::MachineRegistered{Registered{"m1", "s", "l"}});
    (*this)(E::SessionLoaded{SessionInfo{"u1", "d1", "a@x.io", "password"}});
  }
  // An e-mail form waiting for its code.
  void code_sent(std::uint64_t resend_in = 30) {
    (*this)(E::SendCode{" a@x.io ", "en"});
    (*this)(E::CodeSent{EmailChallenge{"ch1", "a@x.io", 600, resend_in}});
  }
};

// ---- the digit table and the input checks

TEST(DecimalDigits, TheTableIsUnicode13sDecimalDigits) {
  // Every code point: a digit of the table exactly when it is Nd and assigned by 13.0.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    UVersionInfo age;
    u_charAge(static_cast<UChar32>(c), age);
    // An unassigned code point has age 0.0 and passes this test, but its type is not Nd, so nd
    // still comes out false for it.
    const bool by_13 = age[0] < 13 || (age[0] == 13 && age[1] == 0);
    const bool nd = u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER && by_13;
    auto value = unicode_text::decimal_digit_value(c);
    // An ASSERT, because the loop covers over a million code points and one wrong range would
    // flood the log; it also guards the dereference below.
    ASSERT_EQ(value.has_value(), nd) << std::hex << static_cast<unsigned>(c);
    if (nd) {
      ASSERT_EQ(*value, u_charDigitValue(static_cast<UChar32>(c)));
    }
  }
}

TEST(SignInChecks, AddressPlausibilityAndLimits) {
  struct Case {
    std::string text;
    bool plausible;
    bool out_of_limits;
  };
  // Together with the four bytes of "@b.c" this makes 254, the longest address that passes; one
  // more "n" makes 255.
  const std::string name250(250, 'n');
  // The two verdicts are separate: "a@bc" is implausible yet within the limits, while the address
  // with a two-byte letter is short but out of them, as the limits also cover non-ASCII bytes.
  const Case cases[] = {
      {"  a@b.c  ", true, false},
      {"a@b.c", true, false},
      {"@b.c", false, false},
      {"a@.bc", false, false},
      {"a@bc.", false, false},
      {"a@bc", false, false},
      {"a b@c.d", false, false},
      {"a@b@c.d", false, false},
      {"\xc3\xa9@b.c", false, true},
      {"a@b.c\x01", true, false},  // other control characters pass
      {"", false, false},
      {"   ", false, false},
      {name250 + "@b.c", true, false},           // 254 bytes
      {name250 + "n@b.c", false, true},          // 255 bytes
      {"  " + name250 + "@b.c  ", true, false},  // judged without the spaces
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign_in::is_plausible_email(c.text), c.plausible) << c.text;
    EXPECT_EQ(sign_in::email_out_of_limits(c.text), c.out_of_limits) << c.text;
  }
}

// The typed text is reduced to its digits before it is compared, so "123-456" equals the earlier
// "123456" and gives nothing. Five digits give nothing either, nor does a full code when the last
// argument is false.
TEST(SignInChecks, CodeChangedOnlyForANewAllowedCode) {
  EXPECT_EQ(sign_in::code_changed(std::nullopt, "12 34 56", true), "123456");
  EXPECT_EQ(sign_in::code_changed("123456", "123-456", true), std::nullopt);
  EXPECT_EQ(sign_in::code_changed("123456", "123457", true), "123457");
  EXPECT_EQ(sign_in::code_changed(std::nullopt, "123456", false), std::nullopt);
  EXPECT_EQ(sign_in::code_changed(std::nullopt, "12345", true), std::nullopt);
}

// ---- the machine list, registration and the clocks

TEST(AccountModelList, StartOutcomesAndTheButton) {
  struct Case {
    Outcome<std::vector<MachineInfo>> outcome;
    S state;
    bool expired;
    std::optional<i18n::MessageId> label;
  };
  // A missing session is a plain LoggedOut, a rejected one also sets the expired notice and
  // changes the button, and a network failure says nothing about the session, so it becomes an
  // Error that is retried.
  const Case cases[] = {
      {std::unexpected(err("not_logged_in")),
       {S::LoggedOut{}},
       false,
       i18n::MessageId::SignInEllipsis},
      {std::unexpected(err("http_401")), {S::LoggedOut{}}, true, i18n::MessageId::SignInAgain},
      {std::unexpected(err("unauthorized")), {S::LoggedOut{}}, true, i18n::MessageId::SignInAgain},
      {std::unexpected(err("network")),
       {S::Error{err("network")}},
       false,
       i18n::MessageId::SignInEllipsis},
  };
  for (const auto& c : cases) {
    Model m;
    EXPECT_EQ(m(E::RefreshMachines{}), AccountCommands{C::ListMachines{}});
    EXPECT_TRUE(m(E::RefreshMachines{}).empty());  // one list in flight
    auto out = m(E::MachinesLoaded{c.outcome});
    EXPECT_EQ(m.m.state, c.state);
    EXPECT_EQ(m.m.session_expired, c.expired);
    EXPECT_EQ(account::sign_in_prompt(m.m, false, true).button_label, c.label);
    EXPECT_EQ(account::sign_in_prompt(m.m, false, true).show_expired_notice, c.expired);
    if (c.state.is<S::Error>()) {
      // The retry is due 15 s after the failure, at 16000.
      EXPECT_EQ(out, AccountCommands{C::WakeAt{m.now + 15000}});
      EXPECT_TRUE(m.m.retrying);
      // The tick starts the list and plans the following wake in one batch, 16000 + 15000 = 31000,
      // so polling does not depend on the list ever being answered.
      EXPECT_EQ(m.at(16000, E::Tick{16000}),
                (AccountCommands{C::ListMachines{}, C::WakeAt{31000}}));
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(AccountModelList, FirstListNamingThisMachine) {
  Model m;
  m(E::RefreshMachines{});
  // The state is LoggedIn at once; the registration sent here merely refreshes an existing entry,
  // which is why its failure below is harmless.
  EXPECT_EQ(m(E::MachinesLoaded{with_self()}),
            (AccountCommands{C::WakeAt{16000}, C::RegisterMachine{}, C::LoadSession{}}));
  EXPECT_EQ(m.m.state, (S{S::LoggedIn{"m1"}}));
  EXPECT_EQ(m.m.machines.size(), 2u);
  // A failure of that refresh changes nothing.
  EXPECT_TRUE(m(E::MachineRegistered{std::unexpected(err("network"))}).empty());
  EXPECT_EQ(m.m.state, (S{S::LoggedIn{"m1"}}));
  // The flag has to drop on failure too, since a registration under way makes the model refuse
  // RegisterAgain.
  EXPECT_FALSE(m.m.registering_again);
  // Later lists neither register again nor load the session.
  EXPECT_EQ(m.at(16000, E::Tick{16000}), (AccountCommands{C::ListMachines{}, C::WakeAt{31000}}));
  EXPECT_TRUE(m(E::MachinesLoaded{with_self()}).empty());  // the tick planned the next wake
  m(E::SessionLoaded{SessionInfo{"u1", "d1", std::nullopt, "email"}});
  EXPECT_EQ(m.m.auth_method, "email");
  // A session without an address leaves the field empty; the sign-in method is still taken over.
  EXPECT_EQ(m.m.email, std::nullopt);
}

// One registration is tried per sign-in: list without this machine, registration, second list. If
// that list lacks the machine as well, the result is an Error, which keeps the model from going
// round between listing and registering.
TEST(AccountModelList, MissingMachineRegistersOnceThenFails) {
  Model m;
  m(E::RefreshMachines{});
  EXPECT_EQ(m(E::MachinesLoaded{std::vector{machine("other", false)}}),
            AccountCommands{C::RegisterMachine{}});
  EXPECT_EQ(m.m.state, S{S::LoggingIn{}});
  EXPECT_EQ(m(E::MachineRegistered{Registered{"m1", "s", std::nullopt}}),
            AccountCommands{C::ListMachines{}});
  // The second list arrives at 1000 like the first, so the retry is due at 16000.
  EXPECT_EQ(m(E::MachinesLoaded{std::vector{machine("other", false)}}),
            AccountCommands{C::WakeAt{16000}});
  EXPECT_EQ(m.m.state.error()->code, "not_registered");
  EXPECT_TRUE(m.m.retrying);
  // A failed registration is an Error with the retry as well.
  Model r;
  r(E::RefreshMachines{});
  r(E::MachinesLoaded{std::vector<MachineInfo>{}});
  EXPECT_EQ(r(E::MachineRegistered{std::unexpected(err("network"))}),
            AccountCommands{C::WakeAt{16000}});
  EXPECT_EQ(r.m.state, (S{S::Error{err("network")}}));
}

// Two clocks run from the sign-in at 1000: lists are due every 15 s, at 16000, 31000 and 46000,
// and the first heartbeat after 30 s, at 31000, where it shares a tick with a list.
TEST(AccountModelList, PollAndHeartbeatWhileSignedIn) {
  Model m;
  m.sign_in();  // signed in at 1000; the list of that time was the last
  // A network failure while signed in keeps the account.
  m.at(16000, E::Tick{16000});
  EXPECT_TRUE(m.m.listing_machines);
  // No command comes back, because the tick at 16000 has already planned the wake at 31000.
  EXPECT_TRUE(m(E::MachinesLoaded{std::unexpected(err("network"))}).empty());
  EXPECT_TRUE(m.m.state.logged_in());
  // The first heartbeat 30 s after signing in, with the list that was due.
  EXPECT_EQ(m.at(31000, E::Tick{31000}),
            (AccountCommands{C::ListMachines{}, C::Heartbeat{}, C::WakeAt{46000}}));
  // Closes the list the tick has started, so that none is in flight when the heartbeat failure
  // below asks for its own.
  m(E::MachinesLoaded{with_self()});
  // "machine_not_found": a list at once, and a registration when it lacks the machine.
  EXPECT_EQ(m(E::HeartbeatDone{std::unexpected(err("machine_not_found"))}),
            AccountCommands{C::ListMachines{}});
  EXPECT_EQ(m(E::MachinesLoaded{std::vector<MachineInfo>{}}),
            AccountCommands{C::RegisterMachine{}});
  // Losing the machine's entry takes the state back from LoggedIn until a registration and a
  // further list have gone through.
  EXPECT_EQ(m.m.state, S{S::LoggingIn{}});
  // Other heartbeat failures start neither a list nor a registration.
  EXPECT_TRUE(m(E::HeartbeatDone{std::unexpected(err("network"))}).empty());
}

TEST(AccountModelList, ASlowListNeverAsksForAWakeAtOrBeforeTheTick) {
  // Polling runs in two states, LoggedIn and an Error with its retry; both have to keep the rule.
  for (const bool signed_in : {true, false}) {
    Model m;
    if (signed_in) {
      m.sign_in();
    } else {
      m(E::RefreshMachines{});
      m(E::MachinesLoaded{std::unexpected(err("network"))});
    }
    // The list started at 16000 takes 20 s; every tick plans one wake, later than itself.
    std::uint64_t t = 16000;
    // No MachinesLoaded follows in this test, so the list started here stays in flight through all
    // later ticks.
    auto out = m.at(t, E::Tick{t});
    EXPECT_TRUE(out[0].is<C::ListMachines>());
    // Ends once the clock has covered the 20 s up to 36000; the limit of four passes keeps wakes
    // that hardly advance from running on.
    for (int i = 0; i < 4 && t < 36000; ++i) {
      // The wake is expected as the last command of a tick's batch. Any other command there gives
      // a null pointer, which the ASSERT stops before it is read.
      const auto* wake = std::get_if<C::WakeAt>(&out.back().value);
      ASSERT_NE(wake, nullptr);
      // A wake at or before t would fire at once and bring the same tick again, a busy loop for as
      // long as the list takes.
      EXPECT_GT(wake->at_ms, t);
      t = wake->at_ms;
      out = m.at(t, E::Tick{t});
      int wakes = 0;
      for (const auto& c : out) wakes += c.is<C::WakeAt>();
      EXPECT_EQ(wakes, 1);
      // The first list is still open, so a tick must not start a second one beside it.
      EXPECT_FALSE(out[0].is<C::ListMachines>());
    }
  }
}

TEST(AccountModelList, ScheduleWakeKeepsAPendingLaterWake) {
  Model m;
  m.sign_in();  // wake pending at 16000
  // The wake at 16000 still lies ahead at 5000, so the failure plans no other; 5000 + 15000 would
  // only have pushed the retry back.
  EXPECT_TRUE(m.at(5000, E::MachinesLoaded{std::unexpected(err("network"))}).empty());
  // At 16000 the pending wake is no longer in the future and counts as used up, so a new one is
  // planned for 16000 + 15000 = 31000.
  EXPECT_EQ(m.at(16000, E::MachinesLoaded{std::unexpected(err("network"))}),
            AccountCommands{C::WakeAt{31000}});
  // RegisterAgain only while signed in and not already registering.
  EXPECT_EQ(m(E::RegisterAgain{}), AccountCommands{C::RegisterMachine{}});
  EXPECT_TRUE(m(E::RegisterAgain{}).empty());
  Model out;
  EXPECT_TRUE(out(E::RegisterAgain{}).empty());
}

TEST(AccountModelList, ListsWhileSigningInOrOutAreDropped) {
  Model m;
  m(E::RefreshMachines{});
  m(E::MachinesLoaded{std::unexpected(err("not_logged_in"))});
  m(E::RefreshMachines{});
  // The list names this machine, yet it must not sign a logged-out user in; only a sign-in leads
  // out of LoggedOut.
  EXPECT_TRUE(m(E::MachinesLoaded{with_self()}).empty());
  EXPECT_EQ(m.m.state, S{S::LoggedOut{}});
  // The flag is cleared although the content is dropped; left set, it would block later lists.
  EXPECT_FALSE(m.m.listing_machines);
  // A password sign-in (the self-tests' road) and its list.
  EXPECT_EQ(m(E::PasswordSignIn{"a@x.io", "pw"}), (AccountCommands{C::Login{"a@x.io", "pw"}}));
  EXPECT_TRUE(m(E::PasswordSignIn{"a@x.io", "pw"}).empty());
  EXPECT_TRUE(m(E::MachinesLoaded{with_self()}).empty());  // signing in
  EXPECT_EQ(m(E::PasswordSignInDone{LoginInfo{}}), AccountCommands{C::ListMachines{}});
  // The first outcome has ended the password step, so a repeated one must not start another list.
  EXPECT_TRUE(m(E::PasswordSignInDone{LoginInfo{}}).empty());
  m(E::MachinesLoaded{with_self()});
  EXPECT_TRUE(m.m.state.logged_in());
  Model f;
  f(E::PasswordSignIn{"a@x.io", "pw"});
  f(E::PasswordSignInDone{std::unexpected(err("invalid_credentials"))});
  EXPECT_EQ(f.m.state, (S{S::Error{err("invalid_credentials")}}));
  // A refused password would be refused again, so this Error has no timed retry, unlike the one a
  // failed list leaves.
  EXPECT_FALSE(f.m.retrying);
}

// ---- sign-out and identities

TEST(AccountModelAccount, SignOutAndItsFailures) {
  Model m;
  m.sign_in();
  EXPECT_EQ(m(E::SignOut{}), AccountCommands{C::Logout{}});
  // One logout at a time; the failure below frees the way for the next attempt.
  EXPECT_TRUE(m(E::SignOut{}).empty());
  m(E::SignOutDone{std::unexpected(err("network"))});
  // After a network failure the session may still exist, so the account stays and the failure
  // shows as an error text.
  EXPECT_TRUE(m.m.state.logged_in());
  EXPECT_EQ(account::sign_in_prompt(m.m, false, true).error_text,
            std::string(i18n::api_error_text(true, "network")));
  EXPECT_EQ(m(E::SignOut{}), AccountCommands{C::Logout{}});
  // Here the code means the goal is already reached, so it ends like a successful sign-out: list
  // and address are cleared, and no expired notice is shown because the user asked for this.
  m(E::SignOutDone{std::unexpected(err("not_logged_in"))});
  EXPECT_EQ(m.m.state, S{S::LoggedOut{}});
  EXPECT_TRUE(m.m.machines.empty());
  EXPECT_EQ(m.m.email, std::nullopt);
  EXPECT_FALSE(m.m.session_expired);
}

TEST(AccountModelAccount, IdentitiesOneRemovalAtATime) {
  Model m;
  // Identities belong to an account, so nothing is asked for before the sign-in.
  EXPECT_TRUE(m(E::RefreshIdentities{}).empty());
  m.sign_in();
  EXPECT_EQ(m(E::RefreshIdentities{}), AccountCommands{C::ListIdentities{}});
  m(E::IdentitiesLoaded{
      std::vector{SignInMethod{"i1", "google", "a@x.io", false, std::nullopt, 0}}});
  ASSERT_TRUE(m.m.identities);
  EXPECT_EQ(m(E::RemoveIdentity{"i1"}), AccountCommands{C::RemoveIdentity{"i1"}});
  // Refused while the removal of "i1" is open. The outcome for "i2" below matches no open removal
  // and therefore leaves "i1" marked as being removed.
  EXPECT_TRUE(m(E::RemoveIdentity{"i2"}).empty());
  EXPECT_TRUE(m(E::IdentityRemoved{Done{}, "i2"}).empty());
  EXPECT_EQ(m.m.removing_identity, "i1");
  EXPECT_TRUE(m(E::IdentityRemoved{std::unexpected(err("last_identity")), "i1"}).empty());
  EXPECT_EQ(m.m.account_error->code, "last_identity");
  EXPECT_EQ(m(E::RemoveIdentity{"i1"}), AccountCommands{C::RemoveIdentity{"i1"}});
  // A new attempt clears the error of the one before.
  EXPECT_EQ(m.m.account_error, std::nullopt);
  // The model does not edit its own copy after a removal but fetches the identities afresh.
  EXPECT_EQ(m(E::IdentityRemoved{Done{}, "i1"}), AccountCommands{C::ListIdentities{}});
  // A rejected session shows as the section's error and does not sign out.
  m(E::IdentitiesLoaded{std::unexpected(err("http_401"))});
  EXPECT_EQ(m.m.account_error->code, "http_401");
  EXPECT_TRUE(m.m.state.logged_in());
}

// ---- e-mail code sign-in

TEST(AccountModelEmail, CodeRoadToSignedIn) {
  Model m;
  m(E::RefreshMachines{});
  m(E::MachinesLoaded{std::unexpected(err("not_logged_in"))});
  EXPECT_TRUE(m(E::SendCode{"not-an-address", "en"}).empty());
  // The address goes out without its spaces, along with the language given in the event.
  EXPECT_EQ(m(E::SendCode{" a@x.io ", "vi"}), (AccountCommands{C::EmailBegin{"a@x.io", "vi"}}));
  // The step is 0 at the address entry, 1 while the code is being sent and 2 when it can be typed;
  // a form closed during verification reports 4.
  EXPECT_EQ(m.m.email_step(), 1);
  EXPECT_TRUE(m(E::SendCode{"b@x.io", "vi"}).empty());  // one form at a time
  m(E::CodeSent{EmailChallenge{"ch1", "a@x.io", 600, 30}});
  EXPECT_TRUE(m.m.is_awaiting_code());
  EXPECT_EQ(m.m.code_sent_to(), "a@x.io");
  EXPECT_EQ(m.m.code_resets, 1u);
  EXPECT_EQ(m.m.resend_wait_secs(m.now), 30u);
  // Rounded up: 1 ms is left and shows as 1 s, so the countdown reaches 0 only when a resend is
  // really accepted.
  EXPECT_EQ(m.m.resend_wait_secs(m.now + 29999), 1u);
  EXPECT_EQ(m.m.resend_wait_secs(m.now + 30000), 0u);
  EXPECT_TRUE(m(E::ResendCode{}).empty());  // not yet
  EXPECT_TRUE(m(E::VerifyCode{"12345"}).empty());
  EXPECT_EQ(m(E::VerifyCode{"12 34 56"}), (AccountCommands{C::EmailFinish{"ch1", "123456"}}));
  EXPECT_EQ(m.m.state, S{S::LoggingIn{}});
  // The outcome has to carry the id of the challenge being verified; any other is ignored and the
  // verification goes on.
  EXPECT_TRUE(m(E::CodeVerified{signed_in("email"), "other"}).empty());
  EXPECT_EQ(m(E::CodeVerified{signed_in("email"), "ch1"}), AccountCommands{C::ListMachines{}});
  // The form is gone as soon as the code is accepted, though the state waits for the list.
  EXPECT_EQ(m.m.email_form, std::nullopt);
  EXPECT_EQ(m.m.auth_method, "email");
  m(E::MachinesLoaded{std::vector<MachineInfo>{}});
  m(E::MachineRegistered{Registered{"m1", "s", "l"}});
  // The list after the registration signs in; no second registration, no session load.
  EXPECT_EQ(m(E::MachinesLoaded{with_self()}), AccountCommands{C::WakeAt{m.now + 15000}});
  EXPECT_TRUE(m.m.state.logged_in());
}

TEST(AccountModelEmail, VerificationFailuresByCode) {
  struct Case {
    std::string code;
    std::uint8_t step;
    bool challenge;
    bool sent_to;
    std::uint64_t resend_at_zero;
  };
  // A wrong code can be corrected, so its challenge stays. An expired one loses the challenge,
  // keeps the address and may be resent at once. The switch code goes back to the address entry
  // with nothing kept, and a network failure leaves the form as it was.
  const Case cases[] = {
      {"invalid_code", 2, true, true, false},
      {"code_expired", 2, false, true, true},
      {"switch_from_signed_in_device", 0, false, false, true},
      {"network", 2, true, true, false},
  };
  for (const auto& c : cases) {
    Model m;
    m.code_sent();
    m(E::VerifyCode{"123456"});
    // Read after the code was sent, which has already raised the counter, so that the check below
    // sees just the effect of the failed verification.
    const auto resets = m.m.code_resets;
    m(E::CodeVerified{std::unexpected(err(c.code)), "ch1"});
    EXPECT_EQ(m.m.state, S{S::LoggedOut{}}) << c.code;
    EXPECT_EQ(m.m.email_step(), c.step) << c.code;
    EXPECT_EQ(m.m.email_form->challenge_id.has_value(), c.challenge) << c.code;
    EXPECT_EQ(m.m.email_form->sent_to.has_value(), c.sent_to) << c.code;
    EXPECT_EQ(m.m.email_form->resend_at == 0, c.resend_at_zero) << c.code;
    // A network failure says nothing against the typed code, so it is not reset and can be sent
    // again.
    EXPECT_EQ(m.m.code_resets, resets + (c.code == "network" ? 0 : 1)) << c.code;
    EXPECT_EQ(m.m.email_error()->code, c.code);
    // After the switch the next request counts as a first one.
    if (c.step == 0) {
      m(E::SendCode{"a@x.io", "en"});
      m(E::CodeSent{std::unexpected(err("network"))});
      // Step 0 shows that the sent address was forgotten: a failed repeat request would have
      // stayed at step 2.
      EXPECT_EQ(m.m.email_step(), 0);
    }
  }
}

TEST(AccountModelEmail, RepeatedRequestFailures) {
  for (const std::string code : {"email_send_failed", "email_sign_in_disabled", "network"}) {
    Model m;
    // A wait of zero seconds lets ResendCode through at once.
    m.code_sent(0);
    // A resend takes no arguments; the address and language come from the first request.
    EXPECT_EQ(m(E::ResendCode{}), (AccountCommands{C::EmailBegin{"a@x.io", "en"}}));
    const auto resets = m.m.code_resets;
    m(E::CodeSent{std::unexpected(err(code))});
    EXPECT_EQ(m.m.email_step(), 2);
    EXPECT_EQ(m.m.resend_wait_secs(m.now), 0u);
    // After a network failure the old challenge is kept and its code can still be entered; the two
    // e-mail codes drop it, so the form stays at step 2 without awaiting a code.
    const bool dropped = code != "network";
    EXPECT_EQ(m.m.is_awaiting_code(), !dropped) << code;
    EXPECT_EQ(m.m.code_resets, resets + dropped);
  }
  // A resend_in too large to multiply saturates.
  Model big;
  // Seconds become milliseconds, so a tenth of the maximum times 1000 is far beyond 64 bits. A
  // wrapped result could allow the resend much too early.
  big.code_sent(std::numeric_limits<std::uint64_t>::max() / 10);
  EXPECT_EQ(big.m.email_form->resend_at, std::numeric_limits<std::uint64_t>::max());
}

TEST(AccountModelEmail, ClosingTheDialog) {
  // While the first code is being sent: its outcome is ignored, whatever it holds.
  Model m;
  m(E::SendCode{"a@x.io", "en"});
  m(E::CloseEmailForm{});
  EXPECT_EQ(m.m.email_form, std::nullopt);
  m(E::SendCode{"b@x.io", "en"});
  // This outcome answers the closed form's request. The new form stays at step 1 and takes the
  // next outcome as its own.
  m(E::CodeSent{EmailChallenge{"old", "a@x.io", 600, 60}});
  EXPECT_EQ(m.m.email_step(), 1);
  m(E::CodeSent{EmailChallenge{"new", "b@x.io", 600, 60}});
  EXPECT_EQ(m.m.email_form->challenge_id, "new");
  // While verifying: hidden until its outcome; a success still signs in...
  m(E::VerifyCode{"123456"});
  m(E::CloseEmailForm{});
  // The form is hidden, not removed, because the outcome still has to be matched with its
  // challenge id.
  EXPECT_EQ(m.m.email_step(), 4);
  EXPECT_TRUE(m.m.is_verifying_challenge("new"));
  EXPECT_EQ(m(E::CodeVerified{signed_in(), "new"}), AccountCommands{C::ListMachines{}});
  // ...and a failure drops the form.
  Model f;
  f.code_sent();
  f(E::VerifyCode{"123456"});
  f(E::CloseEmailForm{});
  f(E::CodeVerified{std::unexpected(err("invalid_code")), "ch1"});
  EXPECT_EQ(f.m.email_form, std::nullopt);
  // ChangeEmail goes back to the address entry; ClearEmailError only there.
  Model c;
  c.code_sent();
  c(E::ChangeEmail{});
  EXPECT_EQ(c.m.email_step(), 0);
  // The earlier address is forgotten as well, so the next request starts from nothing.
  EXPECT_EQ(c.m.last_sent_email(), std::nullopt);
}

// ---- Google

TEST(AccountModelGoogle, SignInRunsAndCancelsThroughTheCore) {
  Model m;
  m(E::RefreshMachines{});
  m(E::MachinesLoaded{std::unexpected(err("not_logged_in"))});
  EXPECT_EQ(m(E::GoogleStart{GooglePurpose::SignIn}),
            AccountCommands{C::GoogleBegin{GooglePurpose::SignIn}});
  // A running attempt refuses a second one, and the two calls below show that it shuts out the
  // e-mail road too.
  EXPECT_TRUE(m(E::GoogleStart{GooglePurpose::SignIn}).empty());
  EXPECT_TRUE(m(E::VerifyCode{"123456"}).empty());
  EXPECT_TRUE(m(E::SendCode{"a@x.io", "en"}).empty());
  // The browser opens first, then the wait for the result begins under the flow id that the
  // outcome has to carry.
  EXPECT_EQ(m(E::GoogleStarted{GooglePurpose::SignIn, GoogleBegin{"f1", "https://g/auth"}}),
            (AccountCommands{C::OpenUrl{"https://g/auth"}, C::GoogleFinish{"f1"}}));
  EXPECT_EQ(m(E::GoogleCancel{}), AccountCommands{C::GoogleCancel{"f1"}});
  EXPECT_TRUE(m.m.google_attempt);  // until the finish reports the cancellation
  // The id "f0" is not the running flow, so the attempt stays open until "f1" reports.
  EXPECT_TRUE(m(E::GoogleFinished{std::unexpected(err("google_cancelled")), "f0"}).empty());
  m(E::GoogleFinished{std::unexpected(err("google_cancelled")), "f1"});
  EXPECT_EQ(m.m.state, S{S::LoggedOut{}});
  // The user's own cancellation is not shown as an error.
  EXPECT_EQ(m.m.google_error, std::nullopt);
  // Another failure shows in the dialog and as the state.
  m(E::GoogleStart{GooglePurpose::SignIn});
  m(E::GoogleStarted{GooglePurpose::SignIn, GoogleBegin{"f2", "https://g/auth"}});
  m(E::GoogleFinished{std::unexpected(err("google_timeout")), "f2"});
  EXPECT_EQ(m.m.state, (S{S::Error{err("google_timeout")}}));
  EXPECT_EQ(m.m.google_error, err("google_timeout"));
  // A success lists the machines; the state waits for the list.
  m(E::GoogleStart{GooglePurpose::SignIn});
  EXPECT_EQ(m.m.google_error, std::nullopt);
  m(E::GoogleStarted{GooglePurpose::SignIn, GoogleBegin{"f3", "https://g/auth"}});
  EXPECT_EQ(m(E::GoogleFinished{signed_in(), "f3"}), AccountCommands{C::ListMachines{}});
  // The address is known from the result, but LoggedIn needs the machine id, which comes with the
  // list.
  EXPECT_EQ(m.m.state, S{S::LoggingIn{}});
  EXPECT_EQ(m.m.email, "a@x.io");
}

TEST(AccountModelGoogle, CancelWhileStarting) {
  Model m;
  m(E::GoogleStart{GooglePurpose::SignIn});
  // No flow id exists yet to cancel by, so the attempt ends at once and its begin is still to be
  // answered.
  m(E::GoogleCancel{});
  EXPECT_EQ(m.m.state, S{S::LoggedOut{}});
  m(E::GoogleStart{GooglePurpose::SignIn});
  // The first begin's late flow is cancelled; the second one runs.
  EXPECT_EQ(m(E::GoogleStarted{GooglePurpose::SignIn, GoogleBegin{"late", "https://g/a"}}),
            AccountCommands{C::GoogleCancel{"late"}});
  // Two commands, opening the address and waiting for the finish, show that this flow was
  // accepted.
  EXPECT_EQ(m(E::GoogleStarted{GooglePurpose::SignIn, GoogleBegin{"f2", "https://g/a"}}).size(),
            2u);
  // An outcome for no starting attempt is cancelled too.
  EXPECT_EQ(m(E::GoogleStarted{GooglePurpose::SignIn, GoogleBegin{"f9", "https://g/a"}}),
            AccountCommands{C::GoogleCancel{"f9"}});
}

TEST(AccountModelGoogle, ACancelledSignInReturnsToTheSavedError) {
  Model m;
  m(E::RefreshMachines{});
  m(E::MachinesLoaded{std::unexpected(err("network"))});  // Error, session believed valid
  m(E::GoogleStart{GooglePurpose::SignIn});
  // The timed retry rests during the attempt and resumes when the cancellation brings the saved
  // Error back.
  EXPECT_FALSE(m.m.retrying);
  EXPECT_EQ(m.at(5000, E::GoogleCancel{}), AccountCommands{});  // wake at 16000 still pending
  EXPECT_EQ(m.m.state, (S{S::Error{err("network")}}));
  EXPECT_TRUE(m.m.retrying);
  EXPECT_EQ(m.at(16000, E::Tick{16000}), (AccountCommands{C::ListMachines{}, C::WakeAt{31000}}));
}

TEST(AccountModelGoogle, LinkAddsGoogleToAPasswordAccount) {
  Model m;
  EXPECT_TRUE(m(E::GoogleStart{GooglePurpose::Link}).empty());
  m.sign_in();  // auth_method "password"
  // The switch is offered to a password account when the second argument is true and withheld when
  // it is false.
  EXPECT_TRUE(account::sign_in_prompt(m.m, true, true).offer_google_switch);
  EXPECT_FALSE(account::sign_in_prompt(m.m, false, true).offer_google_switch);
  EXPECT_EQ(m(E::GoogleStart{GooglePurpose::Link}),
            AccountCommands{C::GoogleBegin{GooglePurpose::Link}});
  // A sign-in outcome does not fit the link attempt.
  EXPECT_EQ(m(E::GoogleStarted{GooglePurpose::SignIn, GoogleBegin{"x", "https://g/a"}}),
            AccountCommands{C::GoogleCancel{"x"}});
  m(E::GoogleStarted{GooglePurpose::Link, GoogleBegin{"f1", "https://g/a"}});
  m(E::GoogleFinished{std::unexpected(err("http_401")), "f1"});
  // A failed link belongs to the account section, so it goes to account_error and not to the
  // sign-in dialog's google_error; even a rejected session leaves the user signed in.
  EXPECT_EQ(m.m.account_error, err("http_401"));
  EXPECT_EQ(m.m.google_error, std::nullopt);
  EXPECT_TRUE(m.m.state.logged_in());
  m(E::GoogleStart{GooglePurpose::Link});
  m(E::GoogleStarted{GooglePurpose::Link, GoogleBegin{"f2", "https://g/a"}});
  EXPECT_EQ(m(E::GoogleFinished{signed_in(), "f2"}), AccountCommands{C::ListIdentities{}});
  EXPECT_EQ(m.m.auth_method, "google");
  // Once the method is Google there is nothing left to link.
  EXPECT_FALSE(m.m.can_link_google());
}

TEST(SignInPromptTest, ErrorsAndTheSignedInFlag) {
  Model m;
  m(E::RefreshMachines{});
  m(E::MachinesLoaded{std::unexpected(err("network"))});
  auto p = account::sign_in_prompt(m.m, false, true);
  EXPECT_EQ(p.error_text, std::string(i18n::api_error_text(true, "network")));
  EXPECT_TRUE(p.signed_in);  // the Error state with a session believed valid
  // A failed Google sign-in started there returns to that error.
  m(E::GoogleStart{GooglePurpose::SignIn});
  m(E::GoogleStarted{GooglePurpose::SignIn, std::unexpected(err("google_timeout"))});
  // The attempt's own failure is kept apart in google_error, so the older network error and its
  // retry are not lost.
  EXPECT_EQ(m.m.state, (S{S::Error{err("network")}}));
  EXPECT_EQ(m.m.google_error, err("google_timeout"));
  Model g;
  // Started from a fresh model, without an earlier error or session, so the prompt shows the
  // Google text and does not count as signed in.
  g(E::GoogleStart{GooglePurpose::SignIn});
  g(E::GoogleStarted{GooglePurpose::SignIn, std::unexpected(err("google_timeout"))});
  EXPECT_EQ(account::sign_in_prompt(g.m, false, false).error_text,
            std::string(*i18n::google_sign_in_error_text(false, "google_timeout")));
  EXPECT_FALSE(account::sign_in_prompt(g.m, false, false).signed_in);
  // A cancellation has no Google text and falls back to the general one.
  m.m.account_error = err("google_cancelled");
  // The model still holds google_timeout and the network Error at this point, so the check also
  // shows that account_error comes before both.
  EXPECT_EQ(account::sign_in_prompt(m.m, false, true).error_text,
            std::string(i18n::api_error_text(true, "google_cancelled")));
  Model in;
  in.sign_in();
  p = account::sign_in_prompt(in.m, false, true);
  // A signed-in account without errors has neither a button label nor an error text.
  EXPECT_EQ(p.button_label, std::nullopt);
  EXPECT_TRUE(p.signed_in);
  EXPECT_EQ(p.error_text, std::nullopt);
}

}  // namespace
}  // namespace korvik
