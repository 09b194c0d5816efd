/*
 * Tests sign-in by e-mailed code and the handling of linked identities, end to end through
 * CoreService::dispatch against the fake server. The usual pattern is to run a call and then
 * inspect its result, the requests and mails the server recorded, and the files left in the state
 * folder. Faults queued with fail_next replace the server's next answer on one path, which lets a
 * test provoke replies the fake would not give by itself. Each test builds its own fixture, but
 * the steps within a test build on one another.
 */
#include <gtest/gtest.h>

#include "core/account.h"
#include "core/auth_email.h"
#include "core/tests/account_fixture.h"
#include "model/account/sign_in_checks.h"

namespace korvik {
namespace {

using codec::Json;
using testing::Fault;

constexpr std::string_view kCode = "/v1/auth/email/code";
constexpr std::string_view kVerify = "/v1/auth/email/verify";

// The dialog skips what is not a digit; the core refuses it. Both stop at a seventh.
TEST(CodeReaders, DialogAndCoreOnOneTable) {
  // One input with two expected readings; none means that the reader refuses it.
  struct Case {
    std::string text;
    std::optional<std::string> dialog;
    std::optional<std::string> core;
  };
  const std::optional<std::string> none;
  // The readers differ where other characters stand between the digits: "123-456" gives 123456 in
  // the dialog and nothing in the core. White space and the decimal digits of other scripts are
  // accepted by both, and the result is ASCII. Five or seven digits are refused by both, so a code
  // that is too long is not cut to six.
  const Case cases[] = {
      {"123456", "123456", "123456"},
      {" 123 456 ", "123456", "123456"},
      {"123\u00a0456\u3000", "123456", "123456"},  // other white space
      {"123-456", "123456", none},
      {"1a2b3c4d5e6f", "123456", none},
      {"\u0661\u0662\u0663\u0664\u0665\u0666", "123456", "123456"},  // Arabic-Indic
      {"\uff11\uff12\uff13\uff14\uff15\uff16", "123456", "123456"},  // full-width
      {"\U0001D7CF\U0001D7D0\U0001D7D1\U0001D7D2\U0001D7D3\U0001D7D4", "123456",
       "123456"},  // mathematical bold
      // Tangsa digits came with Unicode 14: not digits here.
      {"\U00016AC1\U00016AC2\U00016AC3\U00016AC4\U00016AC5\U00016AC6", none, none},
      {"12345\U00016AC1", none, none},
      {"12345", none, none},
      {"1234567", none, none},
      {"", none, none},
  };
  // The input is printed with a failure because the loop runs many cases through the same two
  // lines.
  for (const auto& c : cases) {
    EXPECT_EQ(sign_in::normalize_code(c.text), c.dialog) << c.text;
    EXPECT_EQ(auth::normalize_code(c.text), c.core) << c.text;
  }
}

TEST(EmailCodeSignIn, BeginChecksTheAddressAndLocale) {
  AccountFixture f;
  // Sized to meet the length limit from both sides: 249 plus the 5 bytes of "@x.io" is 254 and
  // accepted, while one more 'n' makes 255 and is refused.
  const std::string name249(249, 'n');
  struct Case {
    Json params;
    std::optional<CoreErr> error;
    std::string sent_email;
    std::string sent_locale;
  };
  // One error covers blank, non-ASCII and overlong addresses, so the caller learns the rule but
  // not which part was broken.
  const CoreErr bad_email("invalid_email", "the address is empty, too long or not plain ASCII");
  // Only the address can fail a well-formed call. An unusable locale falls back: "VI" and "vi-VN"
  // become "vi", while "v" and the number 7 become "en". An address without an at sign is still
  // sent, trimmed, which leaves that judgement to the server.
  const Case cases[] = {
      {Json::array(), CoreErr("invalid_params", "params must be an object"), "", ""},
      {Json{{"email", 5}}, CoreErr("invalid_params", "email is required and must be a string"), "",
       ""},
      {Json{{"email", "   "}}, bad_email, "", ""},
      {Json{{"email", "\xc3\xa9@x.io"}}, bad_email, "", ""},
      {Json{{"email", name249 + "n@x.io"}}, bad_email, "", ""},  // 255 bytes
      {Json{{"email", name249 + "@x.io"}}, std::nullopt, name249 + "@x.io", "en"},
      {Json{{"email", " no-at-sign "}, {"locale", "VI"}}, std::nullopt, "no-at-sign", "vi"},
      {Json{{"email", "a@x.io"}, {"locale", "vi-VN"}}, std::nullopt, "a@x.io", "vi"},
      {Json{{"email", "a@x.io"}, {"locale", "v"}}, std::nullopt, "a@x.io", "en"},
      {Json{{"email", "a@x.io"}, {"locale", 7}}, std::nullopt, "a@x.io", "en"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, because the accepted cases add requests to the total.
    auto sent = f.sent();
    auto r = f.core.dispatch("auth.email.begin", c.params);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
      // An unchanged count proves that the refusal came from the core, before the server was
      // contacted.
      EXPECT_EQ(f.sent(), sent);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    // The mail recorded last belongs to this call; it shows what the server received,
    // independently of what the core returned.
    auto mail = f.server.mails().back();
    EXPECT_EQ(mail.email, c.sent_email);
    EXPECT_EQ(mail.locale, c.sent_locale);
    // The expected text is parsed and dumped again, so that both sides have the same spacing.
    EXPECT_EQ(r->dump(), Json::parse(fmt::format(R"({{"challenge_id":"{}","expires_in":600,)"
                                                 R"("resend_in":60,"email":"{}"}})",
                                                 mail.challenge_id, c.sent_email))
                             .dump());
  }
}

TEST(EmailCodeSignIn, BeginAnswers) {
  AccountFixture f;
  auto begin = [&] { return f.core.dispatch("auth.email.begin", {{"email", " a@x.io "}}); };
  // No "email" in the answer, or an empty one: the requested address; defaults apply.
  for (std::string body : {R"({"challenge_id":"c1"})", R"({"challenge_id":"c1","email":""})"}) {
    // Queued just before the call, since a fault is used up by the next matching request.
    f.server.fail_next("POST", std::string(kCode), Fault::with_body(200, body));
    // Comparing the dumped text fixes the order of the keys as well as their values, and shows the
    // defaults of 600 and 60 seconds.
    EXPECT_EQ(begin()->dump(),
              R"({"challenge_id":"c1","expires_in":600,"resend_in":60,"email":"a@x.io"})");
  }
  struct Case {
    Fault fault;
    CoreErr error;
  };
  // Expected for three different answers: a bare 404, a 400 with the code "not_found" and a 403
  // that names the condition itself. A front end then has a single code to test for.
  const CoreErr disabled("email_sign_in_disabled",
                         "/v1/auth/email/code: this relay has no email sign-in");
  // The last two cases are the contrast: a 429 keeps the server's own code and status in the
  // message, and a 200 with an empty challenge_id is treated as a broken answer, not as success.
  const Case cases[] = {
      {Fault::with_status(404), disabled},
      {Fault::with_status(400, "not_found"), disabled},
      {Fault::with_status(403, "email_sign_in_disabled"), disabled},
      {Fault::with_status(429, "rate_limited"),
       CoreErr("rate_limited", "/v1/auth/email/code: server answered 429 rate_limited")},
      {Fault::with_body(200, R"({"challenge_id":""})"),
       CoreErr("server", "/v1/auth/email/code: response has no challenge_id")},
  };
  for (const auto& c : cases) {
    f.server.fail_next("POST", std::string(kCode), c.fault);
    EXPECT_EQ(begin().error(), c.error);
  }
}

TEST(EmailCodeSignIn, ADroppedAnswerIsNeverSentAgain) {
  AccountFixture f;
  // A first request leaves a kept-alive connection behind; the server then reads the
  // code request on it and closes without answering.
  ASSERT_TRUE(f.core.dispatch("auth.email.begin", {{"email", "a@x.io"}}));
  // Another exchange before the fault, so that the code request below is not the first use of the
  // connection.
  ASSERT_TRUE(f.core.dispatch("version.check", Json::object()));
  // The server takes the request but gives no reply. The client cannot tell whether the mail went
  // out, so a silent retry could send a second one.
  f.server.fail_next("POST", std::string(kCode), Fault::dropped());
  auto r = f.core.dispatch("auth.email.begin", {{"email", "b@x.io"}});
  ASSERT_FALSE(r);
  // The lost answer reaches the caller as a network error, which leaves the decision to try again
  // with the user.
  EXPECT_EQ(r.error().code, "network");
  std::size_t code_requests = 0;
  for (const auto& req : f.server.requests()) code_requests += req.path == kCode;
  // One from the successful call and one from the dropped call; a third would mean that the
  // request had been repeated.
  EXPECT_EQ(code_requests, 2u);
  // Only the first call produced a mail, since the dropped request was cut off before the fake
  // recorded one.
  EXPECT_EQ(f.server.mails().size(), 1u);
}

TEST(EmailCodeSignIn, FinishChecksAndSignsIn) {
  AccountFixture f;
  struct Case {
    Json params;
    CoreErr error;
  };
  // Checked in this order: object, challenge id, presence of the code, then its form. The core is
  // the strict reader here, so "123-456" is refused although the dialog would accept it.
  const Case refused[] = {
      {Json::array(), CoreErr("invalid_params", "params must be an object")},
      {Json{{"challenge_id", ""}, {"code", "123456"}},
       CoreErr("invalid_params", "challenge_id is required and must be a non-empty string")},
      {Json{{"challenge_id", "c"}},
       CoreErr("invalid_params", "code is required and must be a string")},
      {Json{{"challenge_id", "c"}, {"code", "123-456"}},
       CoreErr("invalid_code", "the code is not six digits")},
      {Json{{"challenge_id", "c"}, {"code", "1234567"}},
       CoreErr("invalid_code", "the code is not six digits")},
  };
  for (const auto& c : refused)
    EXPECT_EQ(f.core.dispatch("auth.email.finish", c.params).error(), c.error);
  // Zero for the whole fixture so far: neither its set-up nor the refused calls contacted the
  // server.
  EXPECT_EQ(f.sent(), 0u);

  auto begun = f.core.dispatch("auth.email.begin", {{"email", "new@x.io"}});
  // Keeps its own copy of the mail for the rest of the test. The wrong code sent below is
  // "000000", or "111111" should the mailed code happen to be "000000", so it cannot match by
  // chance.
  const auto mail = f.server.mails().back();
  // A wrong code keeps the challenge; an unknown challenge is an error of the code.
  EXPECT_EQ(
      f.core
          .dispatch("auth.email.finish", {{"challenge_id", mail.challenge_id},
                                          {"code", mail.code == "000000" ? "111111" : "000000"}})
          .error()
          .code,
      "invalid_code");
  // An unknown challenge is reported as an expired code, so the user is led to request a new one.
  EXPECT_EQ(f.core.dispatch("auth.email.finish", {{"challenge_id", "nope"}, {"code", "123456"}})
                .error()
                .code,
            "code_expired");
  // After the failed attempts no session has been stored, but the device key already exists, as
  // the next line shows. A later attempt can therefore use the same key.
  EXPECT_FALSE(f.has("session.json"));
  EXPECT_TRUE(f.has("device.key"));

  // The code typed in Arabic-Indic digits with a space goes out as ASCII.
  std::string typed;
  // The digits U+0660 to U+0669 are the UTF-8 bytes D9 A0 to D9 A9, so '3' becomes D9 A3.
  for (char d : mail.code) {
    typed += "\xd9";
    typed += static_cast<char>(0xa0 + (d - '0'));
    // Three digits take 6 bytes, so the space lands in the middle. It raises the length to 7, and
    // the later digits give 9, 11 and 13, so the condition holds only once.
    if (typed.size() == 6) typed += ' ';
  }
  auto r =
      f.core.dispatch("auth.email.finish", {{"challenge_id", mail.challenge_id}, {"code", typed}});
  ASSERT_TRUE(r) << r.error().message;
  // The request recorded last is the verification, so its body shows the code as it left the core.
  auto body = Json::parse(f.server.requests().back().body);
  EXPECT_EQ(body["code"], mail.code);
  EXPECT_EQ(body["device"]["name"], "Desk");
  EXPECT_EQ((*r)["auth_method"], "email");
  EXPECT_EQ((*r)["email"], "new@x.io");
  // The key reported to the caller must be the one registered with the server, or the device could
  // not be matched to its session later.
  EXPECT_EQ((*r)["device_public_key_b64"], body["device"]["public_key"]);
  auto session = Json::parse(f.file("session.json"));
  EXPECT_EQ(session["auth_method"], "email");
  EXPECT_EQ(session["user_id"], (*r)["user_id"]);
  // Asking the server about the token from the file proves that the stored session is a working
  // one, not just well formed.
  EXPECT_TRUE(f.server.is_valid(session["token"].get<std::string>()));
  // Nothing of the code reached a message.
  for (const auto& c : refused) EXPECT_EQ(c.error.message.find(mail.code), std::string::npos);
}

TEST(EmailCodeSignIn, FinishFailuresKeepTheFilesAndTheMachineFollowsTheUser) {
  AccountFixture f;
  // Planted as it stands; the test only watches whether the file survives, not what it says.
  const std::string machine = R"({"machine_id":"m1","slot":"s1"})";
  // Goes through a full sign-in with the code really mailed, so the result depends only on the
  // address and on a fault queued beforehand.
  auto finish_for = [&](std::string email) {
    EXPECT_TRUE(f.core.dispatch("auth.email.begin", {{"email", email}}));
    auto mail = f.server.mails().back();
    return f.core.dispatch("auth.email.finish",
                           {{"challenge_id", mail.challenge_id}, {"code", mail.code}});
  };
  // Possible before the first sign-in because the fixture has already made the state folder.
  testing::write_file(f.state / "machine.json", machine);
  ASSERT_TRUE(finish_for("a@x"));  // no stored session: the machine stays
  EXPECT_TRUE(f.has("machine.json"));
  // The second sign-in has a stored session to compare with; the user id is the same, so the
  // machine registration is still valid.
  ASSERT_TRUE(finish_for("a@x"));  // same user
  EXPECT_TRUE(f.has("machine.json"));

  // An answer without an email saves nothing; a 404 reads as no e-mail sign-in.
  std::string before = f.file("session.json");
  // Only the email is missing from this answer. It must be refused as a whole, because a partly
  // filled session would replace the good one.
  f.server.fail_next("POST", std::string(kVerify),
                     Fault::with_body(200, R"({"user_id":"u9","device_id":"d","token":"t"})"));
  EXPECT_EQ(
      finish_for("b@x").error(),
      CoreErr("server", "email sign-in response is missing token, user_id, device_id or email"));
  f.server.fail_next("POST", std::string(kVerify), Fault::with_status(404));
  EXPECT_EQ(finish_for("b@x").error().code, "email_sign_in_disabled");
  // The server's code for a 409 reaches the caller unchanged, in contrast to the bare 404 above.
  f.server.fail_next("POST", std::string(kVerify),
                     Fault::with_status(409, "switch_from_signed_in_device"));
  EXPECT_EQ(finish_for("b@x").error().code, "switch_from_signed_in_device");
  // Compares the whole text, so a rewrite with another token or device id after one of the three
  // failures would show.
  EXPECT_EQ(f.file("session.json"), before);
  EXPECT_TRUE(f.has("machine.json"));

  ASSERT_TRUE(finish_for("b@x"));  // another user
  // The stored session belonged to the other user, so its machine registration must not carry over
  // to the new one.
  EXPECT_FALSE(f.has("machine.json"));
}

// ---- identities

TEST(Identities, ListKeepsWellFormedIdsInOrder) {
  AccountFixture f;
  // Refused from the missing session alone; the next line confirms that no request was made.
  EXPECT_EQ(f.call("account.identities.list").error(),
            CoreErr("not_logged_in", "auth.login has not been called"));
  EXPECT_EQ(f.sent(), 0u);
  f.sign_in();
  // The longest id that is allowed. With the extra "x" it becomes 129 characters and must drop out
  // of the list.
  const std::string id128(128, 'i');
  for (std::string id : {std::string("bad.id"), id128, id128 + "x", std::string("g_1-2")})
    f.server.add_identity({.identity_id = id,
                           .owner = "u1",
                           .provider = "google",
                           .email = "a@gmail.com",
                           .is_private_email = true,
                           .linked_via_device_name = "Desk"});
  auto r = f.call("account.identities.list");
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::string> ids;
  for (const auto& item : (*r)["identities"]) ids.push_back(item["identity_id"]);
  // Of the four ids added, "bad.id" fails on the dot and the 129-character one on its length.
  // "pw-u1" was not added here: it comes with the password account and stands first. The rest keep
  // the server's order.
  EXPECT_EQ(ids, (std::vector<std::string>{"pw-u1", id128, "g_1-2"}));
  // Index 1 is the 128-character id, the first one added by this test that survived the filter.
  EXPECT_EQ((*r)["identities"][1].dump(),
            Json::parse(fmt::format(R"({{"identity_id":"{}","provider":"google",)"
                                    R"("email":"a@gmail.com","is_private_email":true,)"
                                    R"("linked_via_device_name":"Desk",)"
                                    R"("created_at_unix":1700000000}})",
                                    id128))
                .dump());
  // An empty list, and one that does not decode.
  f.server.fail_next("GET", "/v1/account/identities",
                     Fault::with_body(200, R"({"identities":[]})"));
  EXPECT_EQ(f.call("account.identities.list")->dump(), R"({"identities":[]})");
  // Valid JSON of the wrong shape. The error gives only the size of the body, 3 bytes for "[1]",
  // and not its content.
  f.server.fail_next("GET", "/v1/account/identities", Fault::with_body(200, "[1]"));
  EXPECT_EQ(f.call("account.identities.list").error(),
            CoreErr("server", "/v1/account/identities: unexpected response body (3 bytes)"));
}

TEST(Identities, RemoveChecksTheIdAfterTheSession) {
  AccountFixture f;
  // Shared by all the malformed ids below, so a wrong type, an empty text and a forbidden
  // character look the same to the caller.
  const CoreErr bad("invalid_params",
                    "identity_id is required and must match [A-Za-z0-9_-]{1,128}");
  // Without a session the removal is refused before its id is looked at.
  EXPECT_EQ(f.call("account.identities.remove", R"({"identity_id":"a/b"})").error().code,
            "not_logged_in");
  f.sign_in();
  f.server.add_identity({.identity_id = "g1", .owner = "u1", .provider = "google", .email = "g@x"});
  f.server.add_identity(
      {.identity_id = std::string(128, 'i'), .owner = "u1", .provider = "email", .email = "a@x"});
  // Counted after the sign-in, so that only requests caused by the malformed ids could change the
  // number.
  auto sent = f.sent();
  // The slash matters most, because the id becomes the last part of the request path. The
  // 129-character id is one over the limit; the 128-character one is removed successfully further
  // down.
  for (Json params :
       {Json::array(), Json{{"identity_id", 5}}, Json{{"identity_id", ""}},
        Json{{"identity_id", "a/b"}}, Json{{"identity_id", "a b"}},
        Json{{"identity_id", "\xc3\xa9"}}, Json{{"identity_id", std::string(129, 'i')}}})
    EXPECT_EQ(f.core.dispatch("account.identities.remove", params).error(), bad);
  EXPECT_EQ(f.sent(), sent);

  EXPECT_EQ(f.call("account.identities.remove", R"({"identity_id":"g1"})")->dump(), "{}");
  EXPECT_EQ(f.server.requests().back().method, "DELETE");
  EXPECT_EQ(f.server.requests().back().target, "/v1/account/identities/g1");
  // A second removal is not treated as success: the well-formed id is sent, and the server's 404
  // comes back with its own code.
  EXPECT_EQ(f.call("account.identities.remove", R"({"identity_id":"g1"})").error(),
            CoreErr("identity_not_found",
                    "/v1/account/identities/g1: server answered 404 identity_not_found"));
  EXPECT_TRUE(
      f.core.dispatch("account.identities.remove", {{"identity_id", std::string(128, 'i')}}));
  // With the two added identities gone, only the password identity is left, and the server refuses
  // to remove it. The order of the removals above is what sets this up.
  EXPECT_EQ(f.call("account.identities.remove", R"({"identity_id":"pw-u1"})").error().code,
            "last_identity");

  // A rejected session forgets the stored one.
  f.server.revoke(f.session_token());
  EXPECT_EQ(f.call("account.identities.list").error().code, "unauthorized");
  // The rejected token is the one in the file, so the file goes as well and the next call starts
  // as signed out.
  EXPECT_FALSE(f.has("session.json"));
}

}  // namespace
}  // namespace korvik
