// The sign-in dialog: its step and focus rules as tables over account models, then the
// dialog in a window of the headless app over the real account service with scripted
// core answers (keys, pastes, input-method compositions, clicks, the countdown on
// virtual time), and its drawing: sizes, outlines, colours and texts.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/src/account/google_button.h"
#include "app/src/account/sign_in_dialog.h"
#include "app/src/services/services.h"
#include "app/src/widgets/theme_colors.h"
#include "app/tests/drawn_texts.h"
#include "app/tests/held_core.h"
#include "model/theme/theme_composition.h"
#include "model/theme/theme_store.h"
#include "platform/codec/utf8.h"

namespace korvik {
namespace {

using namespace std::chrono_literals;
using codec::Json;
using E = AccountEvent;
using T = FocusTarget;
using St = SignInStep;

// ---- the rules

AccountModel model_at(int email_step, bool google, bool sent_before, bool logging_in) {
  // email_step is the EmailStage number from 0 to 3, and 4 stands for no email form at all. For
  // example, model_at(1, false, true, false) gives a logged-out model in stage 1 that already has
  // a sent_to address, while model_at(4, true, false, false) has a Google attempt and no form.
  AccountModel m;
  m.state = logging_in ? AccountState{AccountState::LoggingIn{}}
                       : AccountState{AccountState::LoggedOut{}};
  if (email_step < 4) {
    EmailForm f;
    f.address = "a@x.io";
    f.stage = static_cast<EmailStage>(email_step);
    // Stages 2 and 3 come after a code was sent, so they have both sent_to and a challenge. In
    // stage 1 sent_to is set only on request, which is how a first sending is told from a repeated
    // one.
    if (sent_before || email_step >= 2) f.sent_to = "a@x.io";
    if (email_step >= 2) f.challenge_id = "c1";
    m.email_form = f;
  }
  if (google) m.google_attempt = GoogleAttempt{};
  return m;
}

// Each row is checked twice, without and with a running Google attempt. The attempt makes the
// address step busy and leaves the sending and code steps as they are. In the last row it also
// wins over the logging-in state: SigningIn becomes a busy Address step.
TEST(SignInRules, StepAndBusyFollowTheModel) {
  struct Case {
    int form;
    bool sent_before, logging_in;
    StepState plain, with_google;
  };
  // Stage 1 appears in two rows because it has two faces: the first sending shows the Sending
  // step, but once an address was sent to before, the dialog stays on the code step and is merely
  // busy.
  const Case cases[] = {
      {0, false, false, {St::Address, false}, {St::Address, true}},
      {1, false, false, {St::Sending, false}, {St::Sending, false}},
      {1, true, false, {St::Code, true}, {St::Code, true}},
      {2, false, false, {St::Code, false}, {St::Code, false}},
      {3, false, false, {St::Code, true}, {St::Code, true}},
      {4, false, false, {St::Address, false}, {St::Address, true}},
      {4, false, true, {St::SigningIn, false}, {St::Address, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "form " << c.form << " sent " << c.sent_before);
    EXPECT_EQ(sign_in::step_of(model_at(c.form, false, c.sent_before, c.logging_in)), c.plain);
    EXPECT_EQ(sign_in::step_of(model_at(c.form, true, c.sent_before, c.logging_in)), c.with_google);
  }
}

// Writes the flags as 1 and 0 in the order of the enabled array, so "1110000" means the email
// field, Send code and Google. Cancel has no flag of its own, which is why it is asked for through
// is_enabled.
std::string flags(const SignInView& v) {
  std::string s;
  for (bool b : v.enabled) s += b ? '1' : '0';
  return s;
}

TEST(SignInRules, ViewFlagsPerStep) {
  struct Case {
    const char* name;
    AccountModel model;
    std::optional<bool> google;
    std::string email, code;
    bool email_ime, code_ime;
    std::string want;  // EmailField SendCode Google CodeField Verify Resend ChangeEmail
  };
  AccountModel waiting = model_at(2, false, false, false);
  // The cases run at now_ms 1000, so 4000 ms are left and Resend is off. With the same six digits
  // and no resend_at set, Resend would be on, as in "code of six".
  waiting.email_form->resend_at = 5000;
  // An unknown Google availability counts as unavailable. Spaces in the code don't count, so "12
  // 34 56" has six digits and enables Verify while "12" doesn't. Composing in the code field turns
  // off Verify, Resend and Change email together but leaves the field itself usable, because
  // disabling it would cut the composition short.
  const Case cases[] = {
      {"address", model_at(4, false, false, false), true, "a@x.io", "", false, false, "1110000"},
      {"no dot in the domain", model_at(4, false, false, false), true, "a@xio", "", false, false,
       "1010000"},
      {"a dot at the domain's end", model_at(4, false, false, false), true, "a@xio.", "", false,
       false, "1010000"},
      {"google unknown", model_at(4, false, false, false), std::nullopt, "a@x.io", "", false, false,
       "1100000"},
      {"composing an address", model_at(4, false, false, false), false, "a@x.io", "", true, false,
       "1000000"},
      {"sending", model_at(1, false, false, false), true, "a@x.io", "", false, false, "0000000"},
      {"google running", model_at(4, true, false, false), true, "a@x.io", "", false, false,
       "1000000"},
      {"code without digits", model_at(2, false, false, false), true, "", "12", false, false,
       "0001011"},
      {"code of six", model_at(2, false, false, false), true, "", "12 34 56", false, false,
       "0001111"},
      {"code while composing", model_at(2, false, false, false), true, "", "123456", false, true,
       "0001000"},
      {"resend waiting", waiting, true, "", "123456", false, false, "0001101"},
      {"verifying", model_at(3, false, false, false), true, "", "123456", false, false, "0000000"},
      {"signing in", model_at(4, false, false, true), true, "", "", false, false, "0000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SignInView v = sign_in::view_of({.model = &c.model,
                                           .google_available = c.google,
                                           .now_ms = 1000,
                                           .email_text = c.email,
                                           .code_text = c.code,
                                           .email_composing = c.email_ime,
                                           .code_composing = c.code_ime});
    EXPECT_EQ(flags(v), c.want);
    // Holds in each row, including those where all seven flags are off, so there is a way out of
    // the dialog while a request is running.
    EXPECT_TRUE(v.is_enabled(T::Cancel));
  }
}

// Builds a view by hand, without a model, so the focus rules can be tried on flag combinations
// directly. The string is indexed up to position 6 and must have at least seven characters, in the
// order flags() writes them.
SignInView view(St step, bool busy, bool google, std::string enabled) {
  SignInView v;
  v.step = step;
  v.busy = busy;
  v.google_offered = google;
  for (std::size_t i = 0; i < 7; ++i) v.enabled[i] = enabled[i] == '1';
  return v;
}

// next_focus tries three things in turn: the wanted control, then the current one, then the text
// field of the step. With Verify current and Resend wanted, neither is acceptable on the address
// step, so the focus goes to EmailField; on the code step while verifying, the same pair ends at
// CodeField.
TEST(SignInRules, AcceptableTargetsAndNextFocus) {
  const SignInView address = view(St::Address, false, true, "1010000");  // Send code disabled
  // Google's flag is 0 here, yet the control stays acceptable because its own flow is what makes
  // the step busy. Without that exception, pressing the button would throw the focus off it.
  const SignInView google_busy = view(St::Address, true, true, "1000000");
  const SignInView verifying = view(St::Code, true, true, "0000000");
  const SignInView no_google = view(St::Address, false, false, "1100000");
  struct Case {
    const char* name;
    SignInView v;
    T current, wanted, want;
  };
  const Case cases[] = {
      {"enabled button", address, T::EmailField, T::Google, T::Google},
      {"disabled button keeps the current", address, T::Cancel, T::SendCode, T::Cancel},
      {"other group falls to the current", address, T::Google, T::Verify, T::Google},
      {"nothing acceptable: the default", address, T::Verify, T::Resend, T::EmailField},
      {"google keeps focus while its flow runs", google_busy, T::EmailField, T::Google, T::Google},
      {"a disabled field is acceptable", verifying, T::Cancel, T::CodeField, T::CodeField},
      {"verifying: buttons go", verifying, T::Verify, T::Resend, T::CodeField},
      {"google not offered", no_google, T::SendCode, T::Google, T::SendCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SignInDialog::next_focus(c.v, c.current, c.wanted), c.want);
  }
  // Reachable skips a disabled field where acceptable keeps it.
  EXPECT_TRUE(sign_in::acceptable(verifying, T::CodeField));
  EXPECT_FALSE(sign_in::reachable(verifying, T::CodeField));
  EXPECT_TRUE(sign_in::reachable(verifying, T::Cancel));
}

// tab_from walks the step's own order, passes over unreachable controls and wraps around at the
// ends. On the address step the order is email field, Send code, Google, Cancel: with "1010000" a
// Tab from the field passes Send code and stops at Google, and with "1000000" it goes on to
// Cancel.
TEST(SignInRules, TabOrders) {
  struct Case {
    const char* name;
    SignInView v;
    T from;
    bool back;
    T want;
  };
  const SignInView all = view(St::Address, false, true, "1110000");
  const SignInView no_send = view(St::Address, false, true, "1010000");
  const SignInView none = view(St::Address, false, true, "1000000");
  // Google's flag is 1 but it isn't offered, so the row using this view shows that the offer, not
  // the flag, decides whether Google is in the order.
  const SignInView no_google = view(St::Address, false, false, "1110000");
  const SignInView code = view(St::Code, false, true, "0001011");
  // Only Cancel is reachable here. The walk has to come back to where it began in both directions
  // instead of running on in search of another control.
  const SignInView verifying = view(St::Code, true, true, "0000000");
  const Case cases[] = {
      {"field to send", all, T::EmailField, false, T::SendCode},
      {"field to google past a disabled send", no_send, T::EmailField, false, T::Google},
      {"field to cancel", none, T::EmailField, false, T::Cancel},
      {"cancel wraps to the field", all, T::Cancel, false, T::EmailField},
      {"shift: field to cancel", all, T::EmailField, true, T::Cancel},
      {"shift: cancel to google", all, T::Cancel, true, T::Google},
      {"google not in the order", no_google, T::SendCode, false, T::Cancel},
      {"code: field past a disabled verify", code, T::CodeField, false, T::Resend},
      {"code: shift from the field", code, T::CodeField, true, T::Cancel},
      {"verifying: cancel stays", verifying, T::Cancel, false, T::Cancel},
      {"verifying: shift from cancel stays", verifying, T::Cancel, true, T::Cancel},
      {"not in the order: first reachable", code, T::EmailField, false, T::CodeField},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sign_in::tab_from(c.v, c.from, c.back), c.want);
  }
}

TEST(SignInRules, ChecksStayLinearOnAMegabytePaste) {
  // 1,048,576 digits. Work that grows with the square of the length would need about 10^12 steps
  // for each call and miss the limit by far; linear work passes easily. The results are thrown
  // away because only the time matters.
  const std::string big(1 << 20, '1');
  const auto start = std::chrono::steady_clock::now();
  AccountModel m = model_at(2, false, false, false);
  for (int i = 0; i < 4; ++i)
    (void)sign_in::view_of(
        {.model = &m, .google_available = true, .email_text = big, .code_text = big});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// ---- the dialog in a window

// The window's root: the dialog over an empty workspace while it is open.
struct Host {
  ui::Entity<SignInDialog> dialog;
  ui::AnyElement render(ui::Window&, ui::Context<Host>& cx) {
    ui::Div root = ui::div();
    root.relative_pos().size_full();
    if (dialog.read(cx.app()).is_open()) root.child(dialog);
    return root;
  }
};

// Joins a headless window, the real account service and a scripted core. The constructor leaves
// the dialog closed; a test calls open() or to_code_step() itself, after changing any reply that
// differs from the defaults. Members are destroyed in reverse order, so the subscription, the
// window and the entities go before the app they belong to, and t has to stay first.
struct Dialog {
  ui::TestApp t;
  std::shared_ptr<HeldCore> core = std::make_shared<HeldCore>();
  ui::Entity<AccountService> service;
  ui::Entity<SignInDialog> dialog;
  std::optional<ui::TestWindow> w;
  // The open flag of each dialog event, in order: true when it opens, false when it closes.
  std::vector<bool> events;
  ui::Subscription counting;

  // english false gives the Vietnamese interface, which also sends "vi" as the locale. google is
  // the scripted answer to the availability check.
  explicit Dialog(bool english = true, bool google = true) {
    t.app().set_global(Services{core, nullptr, english});
    // These replies are in place before the service is created, so its first checks already find
    // them. They describe a signed-out user, and each code is refused as invalid; a test that
    // wants a successful sign-in has to replace auth.email.finish.
    auto& s = core->script;
    s.set_reply("machines.list", std::unexpected(CoreErr("not_logged_in", "no")));
    s.set_reply("auth.google.available", Json{{"available", google}});
    s.set_reply("version.check", Json{{"status", "ok"}});
    s.set_reply("auth.email.begin", challenge(60));
    s.set_reply("auth.email.finish", std::unexpected(CoreErr("invalid_code", "wrong")));
    s.set_reply("auth.google.begin",
                Json{{"flow_id", "f1"}, {"auth_url", "https://accounts.example/auth"}});
    s.set_reply("auth.google.cancel", Json::object());
    // The service and the dialog are created inside the window's builder because
    // SignInDialog::create needs the window.
    w.emplace(t.open_window({900, 640}, [this](ui::Window& win, ui::App& app) -> ui::AnyView {
      service = AccountService::create(app, core, {"6.1", "desk", "1.7.3"});
      dialog = SignInDialog::create(app, service, win);
      return app.new_entity<Host>([&](auto&) { return Host{dialog}; });
    }));
    // The event arrives as an untyped pointer, and the cast is valid because the handler is
    // registered under the type index of SignInDialogEvent. The handler captures this, so a
    // fixture must stay where it was built: a copy would leave events going to the old object.
    counting = t.app().add_event_handler(
        dialog.id(), std::type_index(typeid(SignInDialogEvent)), [this](ui::App& a, const void* e) {
          // As the root view does: the focus goes to the top layer.
          events.push_back(static_cast<const SignInDialogEvent*>(e)->open);
          if (d().is_open()) window().focus(d().top_focus(a));
          return true;
        });
    settle();
  }
  // resend_in counts seconds: challenge(4) keeps Resend off until 4 s of virtual time have passed.
  static Json challenge(int resend_in) {
    return Json{
        {"challenge_id", "c1"}, {"email", "a@x.io"}, {"expires_in", 600}, {"resend_in", resend_in}};
  }
  ui::App& app() { return t.app(); }
  const SignInDialog& d() { return dialog.read(app()); }
  const AccountModel& model() { return service.read(app()).model(); }
  ui::Window& window() { return w->window(); }
  // Until the checks are back and no sign-in step waits for the worker (a held call
  // waits for its test instead).
  bool quiet() {
    // The checks come first, then the held calls. A held call has to count as quiet before the
    // steps are looked at, because the model stays in stage 1 or 3 for as long as the test holds
    // the answer, and settle() would otherwise wait for it in vain.
    const AccountService& s = service.read(app());
    const AccountModel& m = s.model();
    if (m.listing_machines || s.google_check_running() || s.version_check_running()) return false;
    for (const char* held : {"auth.email.begin", "auth.email.finish", "auth.google.finish"})
      if (core->waiting(held) > 0) return true;
    // Stages 1 and 3 are waiting for the answers to auth.email.begin and auth.email.finish. A
    // Google attempt counts as settled once auth.google.begin has supplied its flow_id.
    const auto step = m.email_step();
    if (step == 1 || step == 3) return false;
    return !m.google_attempt || m.google_attempt->flow_id.has_value();
  }
  // ASSERT_TRUE returns from the enclosing function and therefore needs a void one, so the
  // constructor calls settle() instead of asserting itself. On a timeout only settle() is left
  // early: the test is marked failed but continues.
  void settle() {
    ASSERT_TRUE(pump_until(t, [&] { return quiet(); }));
    t.run_until_idle();
  }
  // focus_for_step is what opens the dialog as well as placing the focus. switch_mode asks for the
  // content that moves a password account to Google instead of the normal sign-in steps.
  void open(bool switch_mode = false) {
    dialog.update(app(),
                  [&](SignInDialog& x, auto& cx) { x.focus_for_step(switch_mode, window(), cx); });
    settle();
  }
  bool focused(T target) { return d().handle_of(target, app()).is_focused(window()); }
  // Later calls overwrite earlier ones, so after two submissions this gives the parameters of the
  // second.
  Json last_params(std::string_view method) {
    Json out;
    for (const auto& c : core->script.calls())
      if (c.method == method) out = c.params;
    return out;
  }
  void type_address(const std::string& a) {
    w->simulate_input(a);
    settle();
  }
  // Goes through the keyboard as a user would. The countdown starts with the begin reply scripted
  // at this moment, so a test that wants another resend_in has to set it before the call.
  void to_code_step() {
    open();
    type_address("a@x.io");
    w->simulate_keystroke("enter");
    settle();
    ASSERT_EQ(d().step(), St::Code);
  }
};

TEST(SignInDialogTest, OpeningsFollowTheModel) {
  Dialog f;
  f.open();
  EXPECT_TRUE(f.d().is_open());
  EXPECT_EQ(f.d().step(), St::Address);
  EXPECT_TRUE(f.focused(T::EmailField));
  EXPECT_EQ(f.events, std::vector<bool>{true});

  // Opening while a code is being verified: the code step, busy, every control but
  // Cancel disabled and the focus on the code field.
  Dialog g;
  // Held before VerifyCode is applied, so the answer can't arrive before the dialog opens. The
  // events go straight to the service, which brings the model to the code stage while the dialog
  // is still closed.
  g.core->hold("auth.email.finish");
  g.service.update(g.app(), [](AccountService& s, auto& cx) {
    s.apply(E::SendCode{"a@x.io", "en"}, cx);
  });
  g.settle();
  g.service.update(g.app(),
                   [](AccountService& s, auto& cx) { s.apply(E::VerifyCode{"123456"}, cx); });
  g.t.run_until_idle();
  g.open();
  EXPECT_EQ(g.d().step(), St::Code);
  EXPECT_TRUE(g.d().busy());
  EXPECT_EQ(flags(g.d().view_state(g.app())), "0000000");
  EXPECT_TRUE(g.focused(T::CodeField));
  EXPECT_TRUE(g.d().code_field().read(g.app()).disabled());
  // Lets the held call finish before the fixture is destroyed.
  g.core->release_all();
}

TEST(SignInDialogTest, AddressIsCheckedTrimmedAndSentWithTheLocale) {
  Dialog f(false);
  f.open();
  // No dot in the domain yet, so Send code is off, and Enter in the field must respect that as
  // well.
  f.type_address(" a@xio");
  EXPECT_FALSE(f.d().view_state(f.app()).is_enabled(T::SendCode));
  f.w->simulate_keystroke("enter");
  f.settle();
  EXPECT_EQ(f.core->count("auth.email.begin"), 0u);
  f.type_address(".ee ");
  EXPECT_TRUE(f.d().view_state(f.app()).is_enabled(T::SendCode));
  // An open composition keeps it disabled.
  f.w->simulate_ime_compose("x", 1);
  f.t.run_until_idle();
  EXPECT_FALSE(f.d().view_state(f.app()).is_enabled(T::SendCode));
  // An empty composition ends it without leaving its "x" in the field, so the address sent below
  // is still the one typed.
  f.w->simulate_ime_compose("", 0);
  f.t.run_until_idle();
  f.w->simulate_keystroke("enter");
  f.settle();
  ASSERT_EQ(f.core->count("auth.email.begin"), 1u);
  const Json params = f.last_params("auth.email.begin");
  EXPECT_EQ(params["email"], "a@xio.ee");
  EXPECT_EQ(params["locale"], "vi");
  EXPECT_EQ(f.d().step(), St::Code);
  EXPECT_TRUE(f.focused(T::CodeField));
}

TEST(SignInDialogTest, ASixDigitCodeIsSubmittedOnce) {
  Dialog f;
  f.to_code_step();
  // No Enter follows: the sixth digit submits the code by itself, with the spaces left out.
  f.w->simulate_input("12 34 56");
  f.settle();
  EXPECT_EQ(f.core->count("auth.email.finish"), 1u);
  // The wrong code emptied the field and the remembered code.
  EXPECT_EQ(f.d().code_field().read(f.app()).edit().text(), "");
  EXPECT_EQ(f.d().last_code(), std::nullopt);
  ASSERT_TRUE(f.model().email_error());
  EXPECT_EQ(f.model().email_error()->code, "invalid_code");

  // Arabic-Indic digits go as ASCII; the same code is not sent again without a reset,
  // but Verify sends it.
  f.w->simulate_input("\u0661\u0662\u0663\u0664\u0665\u0666");
  f.settle();
  // U+0661 to U+0666 are the digits 1 to 6, the same code as before. It goes out a second time
  // only because the invalid_code answer cleared last_code.
  ASSERT_EQ(f.core->count("auth.email.finish"), 2u);
  EXPECT_EQ(f.last_params("auth.email.finish")["code"], "123456");
}

TEST(SignInDialogTest, PasteAgainSendsNothingUntilVerify) {
  Dialog f;
  f.to_code_step();
  f.core->script.set_reply("auth.email.finish", std::unexpected(CoreErr("network", "down")));
  f.w->simulate_input("123456");
  f.settle();
  ASSERT_EQ(f.core->count("auth.email.finish"), 1u);
  // A network failure resets nothing: the same six digits again send nothing.
  EXPECT_EQ(f.d().last_code(), "123456");
  // The field goes from 123456 to 12345 and back. It is complete again, but equal to last_code, so
  // the automatic submission is skipped; otherwise each small edit during an outage would send
  // another request.
  f.w->simulate_keystroke("backspace");
  f.w->simulate_input("6");
  f.settle();
  EXPECT_EQ(f.core->count("auth.email.finish"), 1u);
  // Verify (Enter in the field) sends them again.
  f.w->simulate_keystroke("enter");
  f.settle();
  EXPECT_EQ(f.core->count("auth.email.finish"), 2u);
}

TEST(SignInDialogTest, ResendCountdownEndsByItself) {
  Dialog f;
  // Has to be set before to_code_step(), which makes the request that reads it.
  f.core->script.set_reply("auth.email.begin", Dialog::challenge(4));
  f.to_code_step();
  f.t.advance_clock(800ms);  // 3.2 s left
  f.t.run_until_idle();
  EXPECT_TRUE(f.d().countdown_running());
  EXPECT_FALSE(f.d().view_state(f.app()).is_enabled(T::Resend));
  // With the 800 ms above this reaches 4.8 s, past the 4 s of the challenge. No input arrives
  // meanwhile, so Resend comes back, and the countdown stops, through the dialog's own timer
  // alone.
  for (int i = 0; i < 4; ++i) f.t.advance_clock(1s);
  f.t.run_until_idle();
  EXPECT_FALSE(f.d().countdown_running());
  EXPECT_TRUE(f.d().view_state(f.app()).is_enabled(T::Resend));
}

TEST(SignInDialogTest, EscapeClosesFromAnyControlAndGoogleIsCancelledFirst) {
  // None to three Tabs put the focus on the email field, Send code, Google and Cancel in turn. The
  // valid address matters: with Send code disabled, Tab would pass over it and the rows would no
  // longer cover each control.
  for (const char* keys : {"", "tab", "tab tab", "tab tab tab"}) {
    SCOPED_TRACE(keys);
    Dialog f;
    f.open();
    f.type_address("a@x.io");
    if (*keys) f.w->simulate_keystrokes(keys);
    f.t.run_until_idle();
    f.w->simulate_keystroke("escape");
    f.settle();
    EXPECT_FALSE(f.d().is_open());
    EXPECT_EQ(f.events.back(), false);
  }
  Dialog f;
  // Without an answer to auth.google.finish the attempt stays running, so Escape meets a flow that
  // has to be cancelled.
  f.core->hold("auth.google.finish");
  f.open();
  f.w->click("sign-in-google");
  f.settle();
  ASSERT_TRUE(f.model().google_attempt);
  EXPECT_TRUE(f.d().busy());
  EXPECT_TRUE(f.focused(T::Google));
  f.w->simulate_keystroke("escape");
  f.settle();
  EXPECT_FALSE(f.d().is_open());
  // The cancel request may reach the core after the dialog has already closed, so it is waited for
  // instead of counted at once.
  EXPECT_TRUE(pump_until(f.t, [&] { return f.core->count("auth.google.cancel") == 1; }));
  EXPECT_FALSE(f.model().email_form);
}

TEST(SignInDialogTest, ClosesItselfOnceSignedIn) {
  Dialog f;
  f.core->script.set_reply("auth.email.finish", Json{{"user_id", "u"},
                                                     {"device_id", "d"},
                                                     {"device_public_key_b64", "k"},
                                                     {"fingerprint", "f"},
                                                     {"email", "a@x.io"},
                                                     {"auth_method", "email"}});
  f.core->script.set_reply("machines.register",
                           Json{{"machine_id", "m1"}, {"slot", "s"}, {"link_slot", nullptr}});
  f.to_code_step();
  // Changed only when the code step is up; any earlier listing still answers not_logged_in. The
  // code typed next then finds finish, register and list all succeeding.
  f.core->script.set_reply("machines.list", machines_result({}, "m1"));
  f.w->simulate_input("123456");
  // No key or click closes the dialog here. It follows the account model, and the last event shows
  // that it reports this closing like any other.
  ASSERT_TRUE(pump_until(f.t, [&] { return !f.d().is_open(); }));
  EXPECT_EQ(f.events.back(), false);
}

TEST(SignInDialogTest, SwitchModeStartsGoogleOnlyFromTheDialog) {
  Dialog f;
  // A password account.
  f.service.update(f.app(), [](AccountService& s, auto& cx) {
    s.apply(E::MachinesLoaded{std::vector<MachineInfo>{}}, cx);
  });
  f.open(true);
  // In switch mode the focus lies on the dialog itself, not on a text field or button, so the
  // Enter that follows is handled by the dialog.
  EXPECT_TRUE(f.d().focus_handle().is_focused(f.window()));
  f.w->simulate_keystroke("enter");
  f.settle();
  // Not signed in with a password: nothing starts.
  EXPECT_EQ(f.core->count("auth.google.begin"), 0u);
  EXPECT_TRUE(f.d().is_open());
  f.w->simulate_keystroke("escape");
  f.settle();
  EXPECT_FALSE(f.d().is_open());
  // Cancelling is tied to a running attempt. None was started, so Escape closes the dialog without
  // a request to the core.
  EXPECT_EQ(f.core->count("auth.google.cancel"), 0u);
}

// A click on a disabled button or on the bare card must not leave the window without a focused
// control, since typing, Tab and Enter all start from the focus. Both clicks end on the email
// field, and Cancel still works by mouse afterwards.
TEST(SignInDialogTest, ClickOnADisabledControlSendsTheFocusBack) {
  Dialog f;
  f.open();
  f.w->click("sign-in-send-code");  // disabled: empty address
  f.t.run_until_idle();
  EXPECT_TRUE(f.focused(T::EmailField));
  f.w->click("sign-in-card");
  f.t.run_until_idle();
  EXPECT_TRUE(f.focused(T::EmailField));
  f.w->click("sign-in-cancel");
  f.settle();
  EXPECT_FALSE(f.d().is_open());
}

// ---- the drawing

bool drawn(const ui::Window& w, std::string_view text) {
  // Each run is searched by itself, so a sentence drawn as several runs isn't found as a whole.
  // Callers pass text that lies within one run.
  for (const auto& t : drawn_texts(w))
    if (t.find(text) != std::string::npos) return true;
  return false;
}
// A glyph run of exactly this text ("or" is in "Korvik").
bool drawn_alone(const ui::Window& w, std::string_view text) {
  for (const auto& t : drawn_texts(w))
    if (t == text) return true;
  return false;
}

TEST(SignInLayout, CardButtonsAndOutlines) {
  Dialog f;
  f.open();
  const auto overlay = f.w->bounds_of("sign-in-dialog");
  ASSERT_TRUE(overlay);
  // The overlay leaves the top 40 px of the window uncovered: 640 - 40 gives its height of 600.
  // The card is centred in the 900 px width, hence 450 below.
  EXPECT_EQ(overlay->origin.y, 40);
  EXPECT_EQ(overlay->size.height, 600);
  const auto card = f.w->bounds_of("sign-in-card");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->size.width, 340);
  EXPECT_NEAR(card->center().x, 450, 1);
  const auto send = *f.w->bounds_of("sign-in-send-code");
  // This comes to 294. The outline's 4 px are taken off although the focus is on the email field,
  // so the space is reserved all the time and gaining the focus doesn't shrink the button.
  EXPECT_EQ(send.size.width, 340 - 2 - 40 - 4);  // card border, padding, outline
  const auto google = *f.w->bounds_of("sign-in-google");
  EXPECT_EQ(google.size.height, 40);
  const auto mark = *f.w->bounds_of("sign-in-google-mark");
  EXPECT_EQ(mark.size.width, 20);
  EXPECT_EQ(mark.size.height, 20);
  EXPECT_TRUE(drawn(f.window(), "Sign in to Korvik"));
  EXPECT_TRUE(drawn_alone(f.window(), "or"));
  // The Google face is white and its outline #747775 whatever the theme.
  const auto& frame = f.window().frame();
  // Four pixels in from the left edge at half height is past the 1 px border, so this reads the
  // face; the sample at origin.x below reads the border. Layout positions serve directly as pixel
  // positions, which holds at a scale of 1.
  const ui::Rgba face =
      frame.pixel(static_cast<int>(google.origin.x + 4), static_cast<int>(google.center().y));
  EXPECT_NEAR(face.r, 1, 0.02);
  EXPECT_NEAR(face.b, 1, 0.02);
  const ui::Rgba edge =
      frame.pixel(static_cast<int>(google.origin.x), static_cast<int>(google.center().y));
  EXPECT_NEAR(edge.r, 0x74 / 255.0, 0.03);

  // Moving the focus changes no size.
  const auto before = *f.w->bounds_of("sign-in-outline-2");
  f.type_address("a@x.io");
  // Two Tabs reach Google only because the address is valid. With Send code disabled the first Tab
  // would already stop there and the second would move on to Cancel.
  f.w->simulate_keystrokes("tab tab");
  f.t.run_until_idle();
  EXPECT_TRUE(f.focused(T::Google));
  EXPECT_EQ(*f.w->bounds_of("sign-in-outline-2"), before);
}

TEST(SignInLayout, ErrorLinesAndTheirPrecedence) {
  Dialog f;
  f.open();
  f.type_address("é@x.io");
  EXPECT_TRUE(drawn(f.window(), "That doesn't look like an email address."));
  // A Google failure hides the address error until the address is edited.
  f.core->script.set_reply("auth.google.begin", std::unexpected(CoreErr("network", "down")));
  // Started directly instead of by a click. The scripted network error ends the attempt at once,
  // leaving a Google error next to the address that is still wrong.
  f.dialog.update(f.app(), [](SignInDialog& x, auto& cx) { x.start_google(cx); });
  f.settle();
  EXPECT_FALSE(drawn(f.window(), "That doesn't look like an email address."));
  f.type_address("x");
  EXPECT_TRUE(drawn(f.window(), "That doesn't look like an email address."));
}

TEST(SignInLayout, CodeStepResendLabelAndVietnamese) {
  Dialog f(false);
  f.core->script.set_reply("auth.email.begin", Dialog::challenge(7));
  f.to_code_step();
  // Time is virtual and hasn't been advanced, so the label still shows the full 7 seconds.
  EXPECT_TRUE(drawn(f.window(), "Gửi lại mã sau 7 giây"));
  EXPECT_TRUE(drawn(f.window(), "a@x.io"));
  EXPECT_EQ(f.d().code_field().read(f.app()).placeholder(), "Mã 6 chữ số");
  f.t.advance_clock(7s);
  f.t.run_until_idle();
  EXPECT_TRUE(drawn(f.window(), "Gửi lại mã"));
  // This is the check that matters: the text looked for above is also the beginning of the
  // counting label, so only the missing word for seconds proves that the countdown has gone.
  EXPECT_FALSE(drawn(f.window(), "giây"));
}

TEST(SignInLayout, WithoutGoogleThereIsNoOrLine) {
  Dialog f(true, false);
  f.open();
  EXPECT_FALSE(f.w->bounds_of("sign-in-google"));
  EXPECT_FALSE(drawn(f.window(), "Continue with Google"));
  EXPECT_FALSE(drawn_alone(f.window(), "or"));
}

// What the last frame drew of the Google button: its face quad, the label's run and the
// mark, each with the opacity it was drawn at.
struct DrawnGoogleButton {
  std::optional<ui::QuadPrim> face;
  // Starts empty, and the opacities start at -1, a value no drawn part can have, so a part that
  // wasn't found can't pass for one drawn at 0 or 1.
  std::optional<ui::GlyphRunPrim> label;
  float face_opacity = -1, label_opacity = -1, mark_opacity = -1;
};
// Picks the parts out of the last scene: the face is the quad with exactly the button's bounds,
// the mark is the image with exactly the mark's bounds, and the label is the glyph run beginning
// with "Continue". The label is therefore found only in English. If the button or its mark has no
// bounds, the result is empty.
DrawnGoogleButton drawn_google_button(const Dialog& f) {
  DrawnGoogleButton out;
  const auto bounds = f.w->bounds_of("sign-in-google");
  const auto mark = f.w->bounds_of("sign-in-google-mark");
  if (!bounds || !mark) return out;
  for (const auto& p : f.w->window().scene().primitives()) {
    if (const auto* q = std::get_if<ui::QuadPrim>(&p.kind); q && q->bounds == *bounds) {
      out.face = *q;
      out.face_opacity = p.opacity;
    } else if (const auto* run = std::get_if<ui::GlyphRunPrim>(&p.kind)) {
      std::u32string text;
      // Glyph ids are read as code points, which the headless app's text allows; with a real
      // font's glyph numbers this would not give back the text.
      for (const auto& g : run->glyphs) text.push_back(static_cast<char32_t>(g.id));
      if (codec::encode_utf8(text).starts_with("Continue")) {
        out.label = *run;
        out.label_opacity = p.opacity;
      }
    } else if (const auto* image = std::get_if<ui::ImagePrim>(&p.kind);
               image && image->bounds == *mark) {
      // An image has an opacity of its own besides that of the primitive, and what is seen is the
      // product of both.
      out.mark_opacity = p.opacity * image->opacity;
    }
  }
  return out;
}

TEST(SignInLayout, WhileTheCodeIsSentTheGoogleButtonIsAtHalfOpacity) {
  Dialog f;
  f.open();
  DrawnGoogleButton before = drawn_google_button(f);
  ASSERT_TRUE(before.face && before.label);
  EXPECT_EQ(before.face_opacity, 1.f);
  EXPECT_EQ(before.label_opacity, 1.f);
  EXPECT_EQ(before.mark_opacity, 1.f);

  // With the answer held, the dialog stays in the Sending step long enough to be looked at.
  f.core->hold("auth.email.begin");
  f.type_address("a@x.io");
  f.w->simulate_keystroke("enter");
  f.t.run_until_idle();
  ASSERT_EQ(f.d().step(), St::Sending);
  EXPECT_TRUE(f.d().email_field().read(f.app()).disabled());
  EXPECT_FALSE(f.d().view_state(f.app()).is_enabled(T::SendCode));
  const DrawnGoogleButton sending = drawn_google_button(f);
  ASSERT_TRUE(sending.face && sending.label);
  // All three parts must be at exactly one half. If the button and a part inside it were both
  // dimmed, the opacities would multiply to 0.25.
  EXPECT_FLOAT_EQ(sending.face_opacity, 0.5f);
  EXPECT_FLOAT_EQ(sending.label_opacity, 0.5f);
  EXPECT_FLOAT_EQ(sending.mark_opacity, 0.5f);
  // Drawn, not gone: a click on it starts nothing.
  f.w->click("sign-in-google");
  f.t.run_until_idle();
  EXPECT_EQ(f.core->count("auth.google.begin"), 0u);
  f.core->release_all();
  // Once the answer is released the dialog moves on to the code step, so the ignored click hasn't
  // disturbed the sending.
  EXPECT_TRUE(pump_until(f.t, [&] { return f.d().step() == St::Code; }));
}

TEST(SignInLayout, SwitchContent) {
  Dialog f;
  // Signed in with a password: Google sign-in can be linked.
  auto& s = f.core->script;
  // The whole chain is scripted before the sign-in is applied, because the service goes on to its
  // further calls as soon as each answer comes.
  s.set_reply("auth.login", Json{{"user_id", "u"},
                                 {"device_id", "d"},
                                 {"device_public_key_b64", "k"},
                                 {"fingerprint", "f"}});
  s.set_reply("machines.list", machines_result({}, "m1"));
  s.set_reply("machines.register",
              Json{{"machine_id", "m1"}, {"slot", "s"}, {"link_slot", nullptr}});
  s.set_reply(
      "auth.session",
      Json{{"user_id", "u"}, {"device_id", "d"}, {"email", "a@x.io"}, {"auth_method", "password"}});
  f.service.update(f.app(), [](AccountService& a, auto& cx) {
    a.apply(E::PasswordSignIn{"a@x.io", "pw"}, cx);
  });
  // Linking becomes possible only after several answers in a row, so the model is watched instead
  // of a single call.
  ASSERT_TRUE(pump_until(f.t, [&] { return f.model().can_link_google(); }));
  // Keeps the attempt unfinished after the click below, so the waiting block stays on the screen;
  // settle() accepts the held call as quiet.
  f.core->hold("auth.google.finish");
  f.open(true);
  EXPECT_TRUE(drawn(f.window(), "Switch to Google sign-in"));
  EXPECT_TRUE(drawn(f.window(), "Korvik now signs in with Google."));
  EXPECT_FALSE(drawn(f.window(), "Sign in to Korvik"));
  // Neither text field, no "or" line and no outlines: the two buttons alone.
  EXPECT_FALSE(drawn(f.window(), "Email address"));
  EXPECT_FALSE(drawn(f.window(), "6-digit code"));
  EXPECT_FALSE(drawn_alone(f.window(), "or"));
  // Eight indices cover the seven flagged controls and Cancel, so no control has an outline in
  // this layout.
  for (int t = 0; t < 8; ++t)
    EXPECT_FALSE(f.w->bounds_of("sign-in-outline-" + std::to_string(t))) << t;
  const auto google = f.w->bounds_of("sign-in-google");
  ASSERT_TRUE(google);
  EXPECT_EQ(google->size.height, 40);
  EXPECT_NEAR(google->center().x, f.w->bounds_of("sign-in-card")->center().x, 1);
  EXPECT_TRUE(f.w->bounds_of("sign-in-cancel"));

  // The button works wherever the focus is: here on the card, not on the button.
  f.w->click("sign-in-card");
  f.t.run_until_idle();
  f.w->click("sign-in-google");
  f.settle();
  EXPECT_EQ(f.core->count("auth.google.begin"), 1u);
  // The account is already signed in, so the flow has to ask for a link to it and not for a new
  // sign-in.
  EXPECT_EQ(f.last_params("auth.google.begin")["purpose"], "link");
  // While it waits for the browser: the waiting block in the button's place.
  EXPECT_TRUE(drawn(f.window(), "Waiting for Google"));
  EXPECT_TRUE(drawn(f.window(), "Finish signing in in your browser"));
  // The button is taken out of the layout while waiting, not just disabled, so it can't start a
  // second attempt. Cancel remains and closes the dialog.
  EXPECT_FALSE(f.w->bounds_of("sign-in-google"));
  f.w->click("sign-in-cancel");
  f.settle();
  EXPECT_FALSE(f.d().is_open());
  f.core->release_all();
}

TEST(SignInLayout, GoogleButtonLooksTheSameInLightAndDarkThemes) {
  struct Look {
    ui::Hsla face, outline, label, card;
  };
  // Draws the dialog once under the given appearance and collects its colours. label_start also
  // chooses the language: "Continue" gives the English interface, any other beginning the
  // Vietnamese one.
  auto look_in = [](settings::Appearance appearance, const std::string& label_start) {
    settings::Settings s = settings::Settings::defaults();
    s.appearance = appearance;
    // The active theme is shared by the whole process and must be set before the fixture draws its
    // first frame.
    theme::set_active(theme::compose(s, theme_file::catalog({}), false));
    Dialog f(label_start == "Continue");
    f.open();
    Look out;
    const DrawnGoogleButton b = drawn_google_button(f);
    EXPECT_TRUE(b.face);
    // An ASSERT can't be used in a lambda that returns a Look, so the check above only records a
    // failure, and this condition keeps an empty optional from being read.
    if (b.face) {
      out.face = b.face->background;
      out.outline = b.face->border_color;
      EXPECT_EQ(b.face->border_widths.left, 1);
    }
    // The label is searched for again because drawn_google_button knows only the English one.
    for (const auto& p : f.window().scene().primitives())
      if (const auto* run = std::get_if<ui::GlyphRunPrim>(&p.kind)) {
        std::u32string text;
        for (const auto& g : run->glyphs) text.push_back(static_cast<char32_t>(g.id));
        if (codec::encode_utf8(text).starts_with(label_start)) out.label = run->color;
      }
    const auto card = f.w->bounds_of("sign-in-card");
    for (const auto& p : f.window().scene().primitives())
      if (const auto* q = std::get_if<ui::QuadPrim>(&p.kind); q && card && q->bounds == *card)
        out.card = q->background;
    // 40 px high with its 20 x 20 mark, whatever the label's length.
    EXPECT_EQ(f.w->bounds_of("sign-in-google")->size.height, 40);
    EXPECT_EQ(f.w->bounds_of("sign-in-google-mark")->size, (ui::Size{20, 20}));
    return out;
  };
  const Look dark = look_in(settings::Appearance::Dark, "Continue");
  const Look light = look_in(settings::Appearance::Light, "Continue");
  const Look vietnamese = look_in(settings::Appearance::Light, "Tiếp tục");
  // Puts the default theme back, since the one set by the last look_in would otherwise stay active
  // for the tests that run afterwards.
  theme::set_active(theme::default_active_theme());
  // The themes differ (the card shows it); the button does not.
  EXPECT_NE(dark.card, light.card);
  for (const Look& l : {dark, light, vietnamese}) {
    EXPECT_EQ(l.face, ui::rgb(0xFFFFFF));
    EXPECT_EQ(l.outline, ui::rgb(0x747775));
    EXPECT_EQ(l.label, ui::rgb(0x1F1F1F));
  }
}

}  // namespace
}  // namespace korvik
