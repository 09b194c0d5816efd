/*
 * Runs the typed core calls against a scripted core, which answers by method name and logs each
 * call, so both directions can be checked: the parameters sent and the typed value or error that
 * comes back. Replies have to be set before the call, since a method without one fails with
 * unknown_method. The update tests need no core; they turn version information into a status and
 * derive from it the banner title and the download link, which is withheld unless its URL passes
 * the https rules.
 */
#include <gtest/gtest.h>

#include "model/core_api/scripted_core.h"
#include "model/core_api/typed_client.h"
#include "model/core_api/update_status.h"

namespace korvik {
namespace {

using codec::Json;

TEST(CoreErrText, DisplayAndEquality) {
  EXPECT_EQ(api_error_display(CoreErr("io", "read x: denied")), "io: read x: denied");
  // An empty message still leaves the colon and its trailing space.
  EXPECT_EQ(api_error_display(CoreErr("io", "")), "io: ");
  EXPECT_NE(CoreErr("io", "a"), CoreErr("io", "b"));
  EXPECT_EQ(api_error_clone(CoreErr("io", "a")), CoreErr("io", "a"));
}

TEST(ScriptedCoreTest, ListsRunOutIntoTheirLastResult) {
  ScriptedCore core;
  // Each call uses up one result until the last, which then repeats for as long as the method is
  // called.
  core.set_replies("pair.poll", {Json{{"status", "pending"}}, Json{{"status", "approved"}}});
  // Method names are case-sensitive, so this reply belongs to a different method from pair.poll.
  core.set_reply("Pair.poll", std::unexpected(CoreErr("network", "down")));
  core.set_replies("empty", {});
  EXPECT_EQ(core.call("pair.poll", Json::object())->at("status"), "pending");
  EXPECT_EQ(core.call("pair.poll", Json{{"ignored", 1}})->at("status"), "approved");
  EXPECT_EQ(core.call("pair.poll", Json::object())->at("status"), "approved");
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(core.call("Pair.poll", {}).error(), CoreErr("network", "down"));
  // An empty list counts as no reply at all, and the error carries the method name as its message.
  EXPECT_EQ(core.call("empty", {}).error(), CoreErr("unknown_method", "empty"));
  EXPECT_EQ(core.call("pair.deny", {}).error(), CoreErr("unknown_method", "pair.deny"));
  // Replacing a partly used list starts at its first result.
  core.set_replies("pair.poll", {Json{{"status", "denied"}}});
  EXPECT_EQ(core.call("pair.poll", {})->at("status"), "denied");
  auto log = core.calls();
  // Failed calls are logged as well: three to pair.poll, two to Pair.poll, one each to empty and
  // pair.deny, and the last pair.poll make 8.
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[1].method, "pair.poll");
  EXPECT_EQ(log[1].params, (Json{{"ignored", 1}}));
}

// The parameters each typed call sends, in order, as compact JSON.
TEST(TypedClient, SendsParametersInOrder) {
  ScriptedCore core;
  for (auto m : {"config.set", "auth.logout", "auth.google.cancel", "account.identities.remove",
                 "machines.heartbeat", "phones.approve", "phones.deny", "phones.revoke"})
    core.set_reply(m, Json(nullptr));
  struct Case {
    std::function<void()> call;
    std::string_view method;
    std::string_view params;
  };
  // Some values are filled in by the typed call and not by the caller, such as the platform
  // windows or the permission and lane of a link ticket. For the Google sign-in, the flag chooses
  // between sign_in and link.
  const Case cases[] = {
      {[&] {
         (void)core_api::config_set(core, {"https://a", "/s", "1.7.3", "os", "dev"});
       },
       "config.set",
       R"({"api_base":"https://a","state_dir":"/s","app_version":"1.7.3","os_version":"os","platform":"windows","device_name":"dev"})"},
      {[&] { (void)core_api::auth_login(core, "e", ""); }, "auth.login",
       R"({"email":"e","password":""})"},
      {[&] { (void)core_api::auth_session(core); }, "auth.session", "{}"},
      {[&] { (void)core_api::auth_google_begin(core, false); }, "auth.google.begin",
       R"({"purpose":"sign_in"})"},
      {[&] { (void)core_api::auth_google_begin(core, true); }, "auth.google.begin",
       R"({"purpose":"link"})"},
      {[&] { (void)core_api::auth_email_begin(core, "a@b", "vi"); }, "auth.email.begin",
       R"({"email":"a@b","locale":"vi"})"},
      {[&] { (void)core_api::auth_email_finish(core, "c", "123456"); }, "auth.email.finish",
       R"({"challenge_id":"c","code":"123456"})"},
      {[&] { (void)core_api::machines_register(core, "pc", "10", "1.7.3"); }, "machines.register",
       R"({"name":"pc","platform":"windows","os_version":"10","app_version":"1.7.3"})"},
      {[&] { (void)core_api::machines_list(core); }, "machines.list", "{}"},
      {[&] { (void)core_api::tickets_mint_link(core); }, "tickets.mint",
       R"({"permission":"register","lane":"link"})"},
      {[&] { (void)core_api::tickets_mint_file(core, "m2", "c.ticket"); }, "tickets.mint",
       R"({"permission":"connect","target_machine_id":"m2","write_to":"c.ticket"})"},
      {[&] { (void)core_api::pair_poll(core, "p1", "invite.uri"); }, "pair.poll",
       R"({"pairing_id":"p1","write_invite_to":"invite.uri"})"},
      {[&] { (void)core_api::phones_revoke(core, "g1"); }, "phones.revoke", R"({"grant_id":"g1"})"},
  };
  for (const auto& c : cases) {
    c.call();
    // Cases such as auth.login have no scripted reply and fail, but the call is logged all the
    // same, so the result can be thrown away and the newest log entry compared.
    auto log = core.calls();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().method, c.method);
    // Comparing compact text instead of Json values makes the order of the keys part of the check.
    EXPECT_EQ(codec::to_compact(log.back().params), c.params) << c.method;
  }
}

TEST(TypedClient, ResultsAndBadResponses) {
  ScriptedCore core;
  core.set_reply("phones.approve", Json(nullptr));
  // Calls that return no data ignore the content of a successful reply, so this odd object passes
  // just as null does.
  core.set_reply("phones.deny", Json::parse(R"({"odd":[1]})"));
  EXPECT_TRUE(core_api::phones_approve(core, "p"));
  EXPECT_TRUE(core_api::phones_deny(core, "p"));

  core.set_reply("version.check", Json(nullptr));
  auto version = core_api::version_check(core);
  ASSERT_FALSE(version);
  // A reply of the wrong shape becomes a bad_response error, with the method name put in front of
  // the decoder's message.
  EXPECT_EQ(version.error().code, "bad_response");
  EXPECT_EQ(version.error().message,
            "version.check: invalid type: null, expected struct VersionInfo");

  core.set_reply("machines.list", Json::object());
  EXPECT_EQ(core_api::machines_list(core).error(),
            CoreErr("bad_response", "machines.list: missing field `machines`"));

  // An error from the core itself is passed on with its code and message unchanged, without the
  // method name in front.
  core.set_reply("auth.session", std::unexpected(CoreErr("not_logged_in", "no session")));
  EXPECT_EQ(core_api::auth_session(core).error(), CoreErr("not_logged_in", "no session"));

  // The caller gets the bare bool out of this object.
  core.set_reply("auth.google.available", Json{{"available", true}});
  EXPECT_EQ(core_api::auth_google_available(core).value(), true);

  core.set_reply("auth.google.finish", Json::parse(R"({"user_id":"u","device_id":"d",
      "device_public_key_b64":"k","fingerprint":"f","email":"e","auth_method":"google"})"));
  EXPECT_EQ(core_api::auth_google_finish(core, "flow").value().auth_method, "google");

  // A grant may also arrive as an array, whose values are matched to the fields by position; the
  // seventh, 6, becomes last_seen_unix.
  core.set_reply("phones.grants", Json::parse(R"({"grants":[["g","d","n","ios","k",5,6]]})"));
  auto grants = core_api::phones_grants(core);
  ASSERT_TRUE(grants);
  EXPECT_EQ(grants->at(0).last_seen_unix, std::optional<std::uint64_t>(6));

  // A float in an in-process result stays a float.
  core.set_reply(
      "auth.email.begin",
      Json::parse(R"({"challenge_id":"c","email":"e","expires_in":600,"resend_in":30.0})"));
  // Even a whole number such as 30.0 is refused for an integer field, while the 600 before it is
  // accepted.
  EXPECT_EQ(core_api::auth_email_begin(core, "e", "en").error().message,
            "auth.email.begin: invalid type: floating point `30.0`, expected u64");
}

TEST(UpdateStatusTest, FromVersionInfo) {
  using S = UpdateStatus;
  struct Case {
    VersionInfo info;
    S want;
    bool has_url;
  };
  // An available update needs the third member and a required one needs the second; without it the
  // status is Unrecognized, even if the other version is present. Status words are case-sensitive,
  // so OK is not ok.
  const Case cases[] = {
      {{"ok", "9", "9", "https://x"}, {S::UpToDate{}}, false},
      {{"update_available", {}, {}, "https://x"}, {S::Unrecognized{}}, false},
      {{"update_available", {}, "2.0", "https://dl/x"},
       {S::Available{"2.0", "https://dl/x"}},
       true},
      {{"update_available", {}, "2.0", "http://dl/x"}, {S::Available{"2.0", "http://dl/x"}}, false},
      {{"update_required", "1.9", {}, {}}, {S::Required{"1.9", {}}}, false},
      {{"update_required", {}, "2.0", "https://dl"}, {S::Unrecognized{}}, false},
      {{"update_required", "1.9", {}, "https://dl/a b"},
       {S::Required{"1.9", "https://dl/a b"}},
       false},
      {{"OK", {}, {}, {}}, {S::Unrecognized{}}, false},
  };
  for (const auto& c : cases) {
    auto got = S::from_version_info(c.info);
    EXPECT_EQ(got, c.want) << c.info.status;
    // The status keeps the URL exactly as received and the check happens on reading: the plain
    // http address is stored in Available, but download_url returns nothing.
    EXPECT_EQ(got.download_url().has_value(), c.has_url) << c.info.status;
  }
  // A failed version check gives the default status, so the caller needs no separate error path.
  EXPECT_EQ(S::from_result(std::unexpected(CoreErr("network", "x"))), S{});
  auto available = S::from_version_info({"update_available", {}, "2.0", {}});
  EXPECT_EQ(update_banner::title(available, true), "Update Available: 2.0");
  EXPECT_EQ(update_banner::title(available, false), "Có bản cập nhật: 2.0");
  // A required update has no banner title, unlike an available one.
  EXPECT_EQ(update_banner::title(S{S::Required{"1", {}}}, true), std::nullopt);
}

TEST(UpdateStatusTest, SafeHttpsUrl) {
  struct Case {
    std::string_view url;
    bool safe;
  };
  // The scheme is matched without regard to case and something must follow it. Spaces and control
  // characters are refused anywhere, in their Unicode forms too, as are bytes that are not valid
  // UTF-8; accented letters and quotes are allowed.
  const Case cases[] = {
      {"https://", false},
      {"https://a", true},
      {"HTTPS://EXAMPLE.COM/PATH", true},
      {"HtTpS://x", true},
      {"http://example.com", false},
      {"https://a b", false},
      {"https://a\nb", false},
      {"https://a\x7f", false},
      {"https://a\xc2\x85", false},      // U+0085
      {"https://a\xc2\xa0", false},      // no-break space
      {"https://a\xe3\x80\x80", false},  // ideographic space
      {"https://a\xe2\x80\xaf", false},  // U+202F
      {"https://ví.dụ/đường", true},
      {"https://a\"<>", true},
      {"https://a\xff", false},
      {" https://a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(urls::is_safe_https_url(c.url), c.safe) << c.url;
}

}  // namespace
}  // namespace korvik
