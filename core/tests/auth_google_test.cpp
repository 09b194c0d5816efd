/*
 * Drives Google sign-in from both ends: the test plays the browser with raw sockets, while the
 * fixture stands in for Google and the account server. The first tests call the query parser and
 * the loopback wait directly; the later ones go through the core's begin, finish and cancel calls.
 * Begin opens a loopback port and hands back a URL and a flow_id, the browser brings the code to
 * that port, and finish takes it and exchanges it. Finish blocks until then, so tests often run
 * the browser or finish on a second thread. The state folder's session.json links sign-in and
 * linking.
 */
#include <gtest/gtest.h>

#include <future>

#include "core/auth_google.h"
#include "core/tests/google_fixture.h"

namespace korvik {
namespace {

using namespace std::chrono_literals;
using codec::Json;
using Clock = std::chrono::steady_clock;

// Without a line break find gives npos and the whole text comes back, so a connection dropped with
// no answer yields "", which is how the table below writes a drop.
std::string status_line(std::string_view answer) {
  return std::string(answer.substr(0, answer.find("\r\n")));
}

TEST(GoogleSignIn, PagesAndQueryDecoding) {
  // LoopbackRequests compares Content-Length with these same two numbers, so a changed page text
  // needs both places updated.
  EXPECT_EQ(auth::kSuccessPage.size(), 319u);
  EXPECT_EQ(auth::kUnfinishedPage.size(), 348u);
  // Seven pieces between the ampersands, but the empty one after "1+2" makes no pair, hence six.
  // In b, %2F decodes to a slash, while %zz and the cut-off %4 are no valid escapes and stay as
  // written.
  auto pairs = auth::parse_query("a=1+2&&b=%2Fx%zz%4&flag&a=second&c=%C3%A9&d=%ff");
  ASSERT_EQ(pairs.size(), 6u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1 2"}));
  EXPECT_EQ(pairs[1].second, "/x%zz%4");
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"flag", ""}));
  // The name a occurs twice, and the earlier value wins over "second". The repeated-state rows
  // below rely on the same rule.
  EXPECT_EQ(auth::query_value(pairs, "a"), "1 2");
  EXPECT_EQ(auth::query_value(pairs, "c"), "\u00e9");
  // A lone 0xFF byte is not valid UTF-8 and comes out as the replacement character, so decoded
  // values can be put into JSON.
  EXPECT_EQ(auth::query_value(pairs, "d"), "\ufffd");
  // An absent name is nullopt, unlike flag above, which is present with an empty value.
  EXPECT_EQ(auth::query_value(pairs, "zz"), std::nullopt);
  // SHA-256 of the verifier's 43 characters, unpadded base64url.
  EXPECT_EQ(auth::pkce_challenge("dBjftJeZ4CVP-mJ0kXrN7fGvPJXKGQRlcG2zEwxEaxU"),
            "Rf3OV2uarFufqgMNIS7-koEHi5GbTTZQHEa1DWG7LNQ");
}

// One hostile or odd request per row, each against a wait of its own; rows that leave
// the wait going get the real redirect afterwards.
TEST(GoogleSignIn, LoopbackRequests) {
  // The rows spell this value out in their requests, so changing it here alone would turn the
  // accepted rows into state mismatches.
  const std::string state = "st4te";
  struct Case {
    std::string name;
    std::string request;  // empty: the client stays silent
    bool trickle = false;
    std::string answer;                // status line, "" when dropped without one
    // With nullopt the request must not end the wait. Otherwise the text is compared with the code
    // on success or the error code on failure.
    std::optional<std::string> ended;  // the wait's end: a code or an error code
  };
  const std::string cb = "/oauth2/callback";
  // Only a request for the callback path can end the wait; a wrong method, another path or a
  // malformed line leaves it open. There, state is judged before the code, and an error with the
  // right state counts as a cancel even with a code beside it. The last row sends over 9000 bytes
  // with no blank line, yet is answered from its request line.
  const Case cases[] = {
      {"post", "POST " + cb + "?state=st4te&code=c HTTP/1.1\r\n\r\n", false,
       "HTTP/1.1 405 Method Not Allowed", std::nullopt},
      {"other path", http_get("/favicon.ico"), false, "HTTP/1.1 404 Not Found", std::nullopt},
      {"no words", "GET\r\n\r\n", false, "", std::nullopt},
      {"wrong state with a code", http_get(cb + "?state=other&code=c"), false, "HTTP/1.1 200 OK",
       "google_state_mismatch"},
      {"error", http_get(cb + "?state=st4te&error=access_denied&code=c"), false, "HTTP/1.1 200 OK",
       "google_cancelled"},
      {"empty code", http_get(cb + "?state=st4te&code="), false, "HTTP/1.1 200 OK",
       "google_state_mismatch"},
      {"plus, slash, bad percent", http_get(cb + "?state=st4te&code=a+b%2Fc%zz"), false,
       "HTTP/1.1 200 OK", "a b/c%zz"},
      {"repeated state, first counts", http_get(cb + "?state=st4te&state=x&code=k"), false,
       "HTTP/1.1 200 OK", "k"},
      {"repeated state, first wrong", http_get(cb + "?state=x&state=st4te&code=k"), false,
       "HTTP/1.1 200 OK", "google_state_mismatch"},
      {"silence", "", false, "", std::nullopt},
      {"trickle", "GET " + cb + "?state=st4te&code=slow HTTP/1.1\r\n\r\n", true, "", std::nullopt},
      {"8 KiB head without its end",
       "GET " + cb + "?state=st4te&code=big HTTP/1.1\r\nX: " + std::string(9000, 'x'), false,
       "HTTP/1.1 200 OK", "big"},
  };
  // The silent and trickling rows take about 2 s apiece, so rows run side by side, each with its
  // own port and wait.
  std::vector<std::thread> rows;
  std::mutex report_mutex;
  std::vector<std::string> failures;
  for (const auto& c : cases) {
    // The row is copied, everything else is taken by reference. That holds because the threads are
    // joined before the vectors, the mutex and the state go out of scope.
    rows.emplace_back([&, c] {
      auto fail = [&](std::string what) {
        std::lock_guard lock(report_mutex);
        failures.push_back(c.name + ": " + what);
      };
      auto listener = net::LoopbackListener::bind();
      std::atomic<bool> cancelled{false};
      const auto port = listener->port();
      // The 10 s deadline lies well beyond the 2 s drop, so a wait that ends early was ended by
      // the request. The future is declared after the listener and the flag it uses, so its
      // destructor, which blocks until the task is done, runs before theirs.
      auto wait = std::async(std::launch::async, [&] {
        return auth::wait_for_callback(*listener, state, Clock::now() + 10s, cancelled);
      });
      RawClient client(port);
      const auto started = Clock::now();
      if (c.trickle) {
        // A byte every 300 ms: the 2 s cover the whole head, not each read.
        for (char ch : c.request) {
          // closed_within both sets the pace and notices the drop. The 55 bytes of this request
          // would need about 16 s, so the limit strikes after some seven of them.
          if (!client.send(std::string_view(&ch, 1)) || client.closed_within(300ms)) break;
        }
      } else if (!c.request.empty()) {
        client.send(c.request);
      }
      // Reading for up to 4 s outlasts the 3000 ms bound below, so a connection that is never
      // dropped shows up as a timing failure.
      const std::string answer = client.read_all(4s);
      const auto took = Clock::now() - started;
      if (status_line(answer) != c.answer) fail("answered " + status_line(answer));
      // Success and refusal both answer 200; only the page tells them apart. The length is checked
      // against the page that arrived.
      if (c.answer == "HTTP/1.1 200 OK") {
        const bool success = answer.ends_with(auth::kSuccessPage);
        const auto length = success ? 319 : 348;
        if (answer.find(fmt::format("Content-Length: {}\r\n", length)) == std::string::npos)
          fail("page length");
        if (!success && !answer.ends_with(auth::kUnfinishedPage)) fail("unfinished page");
      } else if (!c.answer.empty() && answer.find("Content-Length: 0\r\n") == std::string::npos) {
        fail("no empty body");
      }
      // The window brackets the 2 s head limit, with room for scheduling on a busy machine.
      if ((c.request.empty() || c.trickle) && (took < 1800ms || took > 3000ms))
        fail(fmt::format("dropped after {} ms",
                         std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
      // A zero wait only polls. Blocking here would hang until the deadline, as nothing has been
      // sent yet that could end the wait.
      if (!c.ended) {
        // The wait goes on and takes the real redirect.
        if (wait.wait_for(0ms) == std::future_status::ready) fail("the wait ended");
        RawClient real(port);
        real.send(http_get(cb + "?state=st4te&code=real"));
        real.read_all();
        auto code = wait.get();
        if (!code || std::string(*code) != "real") fail("no real code");
        return;
      }
      // A future gives its result once, so the return above must keep rows that already called get
      // from reaching this one.
      auto result = wait.get();
      std::string got = result ? std::string(*result) : result.error().code;
      if (got != *c.ended) fail("ended with " + got);
    });
  }
  // After the joins no thread writes to failures any more, so it is read without the lock.
  for (auto& t : rows) t.join();
  EXPECT_TRUE(failures.empty()) << fmt::format("{}", fmt::join(failures, "\n"));
}

TEST(GoogleSignIn, SignInRoad) {
  GoogleFixture f;
  EXPECT_EQ(f.call("auth.google.available")->dump(), R"({"available":true})");
  auto begun = f.begin();
  const std::string url = begun["auth_url"];
  // The port differs from run to run, so the prefix stops right before it and the next check picks
  // up at the path after it.
  EXPECT_TRUE(url.starts_with(
      f.google.auth_url() + "?client_id=desk-client.apps&redirect_uri=http%3A%2F%2F127.0.0.1%3A"));
  EXPECT_NE(
      url.find("%2Foauth2%2Fcallback&response_type=code&scope=openid%20email%20profile&state="),
      std::string::npos);
  EXPECT_TRUE(url.ends_with("&code_challenge_method=S256&prompt=select_account"));
  EXPECT_EQ(begun["flow_id"].get<std::string>().size(), 22u);

  // The browser reaches the listener before finish is called; finish serves it.
  auto [port, target] = loopback_target(f.redirect_of(begun));
  RawClient tab(port);
  // The port has been listening since begin, so the system completes the connection and keeps the
  // bytes until finish accepts it. That is why this test needs no second thread.
  ASSERT_TRUE(tab.send(http_get(target)));
  auto r = f.finish(begun);
  const std::string page = tab.read_all();
  ASSERT_TRUE(r) << r.error().code << " " << r.error().message;
  EXPECT_TRUE(page.ends_with(auth::kSuccessPage));
  auto query = f.google.authorizations().at(0);
  EXPECT_EQ(query["state"].size(), 43u);
  // The nonce in the browser's URL is the one the account server issued, which ties Google's
  // answer to this flow.
  EXPECT_EQ(query["nonce"], f.server.last_nonce());
  EXPECT_EQ((*r)["auth_method"], "google");
  EXPECT_EQ((*r)["email"], "g@gmail.com");
  auto session = Json::parse(f.file("session.json"));
  EXPECT_EQ(session["auth_method"], "google");
  EXPECT_EQ(session["user_id"], (*r)["user_id"]);
  // The secret went to the token endpoint only.
  for (const auto& req : f.server.requests()) EXPECT_EQ(req.body.find("s3cret"), std::string::npos);
  // The flow is gone.
  EXPECT_EQ(f.finish(begun).error(), CoreErr("invalid_params", "unknown flow_id"));
}

TEST(GoogleSignIn, BeginRefusals) {
  GoogleFixture f;
  struct Case {
    Json params;
    CoreErr error;
  };
  const CoreErr purpose("invalid_params", "purpose must be \"sign_in\" or \"link\"");
  // The checks run in a fixed order: params must be an object, then purpose must match exactly,
  // case included, and only then does "link" ask for a session. A missing purpose and one of the
  // wrong type get the same message.
  const Case cases[] = {
      {Json::array(), CoreErr("invalid_params", "params must be an object")},
      {Json::object(), purpose},
      {Json{{"purpose", "Link"}}, purpose},
      {Json{{"purpose", 1}}, purpose},
      {Json{{"purpose", "link"}}, CoreErr("not_logged_in", "auth.login has not been called")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(f.core.dispatch("auth.google.begin", c.params).error(), c.error);
  // The status is 200, so it is the nonce's content that gets refused.
  f.server.fail_next("POST", "/v1/auth/nonce",
                     testing::Fault::with_body(200, R"({"nonce":"short"})"));
  EXPECT_EQ(f.core.dispatch("auth.google.begin", {{"purpose", "sign_in"}}).error(),
            CoreErr("server", "/v1/auth/nonce: unexpected nonce"));
  // No client id: not configured; an id without a secret is not available.
  ASSERT_TRUE(f.core.dispatch("config.set", {{"api_base", f.server.base_url()},
                                             {"state_dir", f.state.string()},
                                             {"google_client_id", "id"},
                                             {"google_client_secret", ""}}));
  EXPECT_EQ(f.call("auth.google.available")->dump(), R"({"available":false})");
  ASSERT_TRUE(f.core.dispatch("config.set", {{"api_base", f.server.base_url()},
                                             {"state_dir", f.state.string()},
                                             {"google_client_id", ""}}));
  EXPECT_EQ(f.core.dispatch("auth.google.begin", {{"purpose", "sign_in"}}).error(),
            CoreErr("not_configured", "this build has no Google desktop client id"));
}

TEST(GoogleSignIn, ASecondBeginEndsTheWaitingFinish) {
  GoogleFixture f;
  auto first = f.begin();
  auto [old_port, old_target] = loopback_target(f.redirect_of(first));
  auto waiting = std::async(std::launch::async, [&] { return f.finish(first); });
  // The timeout shows that finish is really blocked. The begin below must get through meanwhile,
  // so finish may not hold anything begin waits for.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  auto second = f.begin();
  const auto asked = Clock::now();
  auto r = waiting.get();
  EXPECT_LT(Clock::now() - asked, 500ms);
  EXPECT_EQ(r.error(), CoreErr("google_cancelled", "Google sign-in was cancelled"));
  // Ending the old flow also closes its listener, so a late redirect to the first port finds
  // nobody.
  EXPECT_FALSE(RawClient(old_port).connected());
  // The second flow still works.
  std::thread browser([&] { f.browse(second); });
  // An ASSERT here would return on failure with the browser thread still joinable, and destroying
  // it would terminate the whole test program.
  EXPECT_TRUE(f.finish(second));
  browser.join();
}

TEST(GoogleSignIn, CancelDeadlineAndTokenFailures) {
  ServerLimits limits;
  // Every flow in this test lives 400 ms from its begin, so the steps between a begin and its
  // finish must stay quick.
  limits.google_flow = 400ms;
  GoogleFixture f(limits);
  // Cancel before finish; then the flow is gone. An unknown id is no error, and a cancel
  // reaches the flows whatever the state folder does.
  auto begun = f.begin();
  // A plain file now sits where the folder belongs, so cancel would fail if it needed to read or
  // write state. It is removed again before finish is called.
  std::filesystem::remove_all(f.state);
  testing::write_file(f.state, "not a folder");
  EXPECT_EQ(f.core.dispatch("auth.google.cancel", {{"flow_id", begun["flow_id"]}})->dump(), "{}");
  std::filesystem::remove(f.state);
  // A cancelled flow stays known until one finish has collected the cancellation; only the second
  // finish finds the id unknown.
  EXPECT_EQ(f.finish(begun).error().code, "google_cancelled");
  EXPECT_EQ(f.finish(begun).error(), CoreErr("invalid_params", "unknown flow_id"));
  EXPECT_EQ(f.call("auth.google.cancel", R"({"flow_id":"nope"})")->dump(), "{}");
  EXPECT_EQ(f.call("auth.google.cancel", R"({"flow_id":7})").error(),
            CoreErr("invalid_params", "flow_id is required and must be a string"));
  EXPECT_EQ(f.call("auth.google.finish", "{}").error(),
            CoreErr("invalid_params", "flow_id is required and must be a string"));

  // The deadline, waiting and already passed.
  begun = f.begin();
  const auto started = Clock::now();
  EXPECT_EQ(f.finish(begun).error(), CoreErr("google_timeout", "Google sign-in timed out"));
  EXPECT_LT(Clock::now() - started, 900ms);
  begun = f.begin();
  // 450 ms is past the 400 ms limit although finish has not run yet, which shows that the time
  // counts from begin. The redirect already queued on the port does not rescue the flow.
  std::this_thread::sleep_for(450ms);
  auto [port, target] = loopback_target(f.redirect_of(begun));
  RawClient early(port);
  early.send(http_get(target));
  EXPECT_EQ(f.finish(begun).error().code, "google_timeout");
  EXPECT_EQ(early.read_all(300ms), "");  // never accepted

  // The token endpoint refuses.
  begun = f.begin();
  f.google.fail_next_token(400);
  std::thread browser([&] { f.browse(begun); });
  EXPECT_EQ(f.finish(begun).error(),
            CoreErr("invalid_credentials", "Google token exchange failed (400)"));
  browser.join();
  // A refused exchange must leave no session behind.
  EXPECT_FALSE(f.has("session.json"));
}

TEST(GoogleSignIn, LinkNeedsTheSessionThroughout) {
  GoogleFixture f;
  f.sign_in();
  // before_finish runs while the flow is open. Begin with "link" already demands a session, so a
  // test that takes the session away has to do it here.
  auto finish_link = [&](auto before_finish) {
    auto begun = f.begin("link");
    before_finish();
    std::thread browser([&] { f.browse(begun); });
    auto r = f.finish(begun);
    browser.join();
    return r;
  };
  // Linked: the session's token went along, and the identity is the account's now.
  std::string token = f.session_token();
  auto r = finish_link([] {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(f.server.requests().back().header("Authorization"), "Bearer " + token);
  EXPECT_EQ((*r)["user_id"], "u1");
  bool linked = false;
  for (const auto& i : f.server.identities())
    linked = linked || (i.owner == "u1" && i.provider == "google");
  EXPECT_TRUE(linked);

  // The session vanished meanwhile.
  EXPECT_EQ(finish_link([&] { std::filesystem::remove(f.state / "session.json"); }).error(),
            CoreErr("not_logged_in", "auth.login has not been called"));
  // A 401 drops the session file only while it holds the rejected token.
  f.sign_in();
  // The file still holds the token, but the server no longer accepts it, so the rejection comes
  // with the link request.
  f.server.revoke(f.session_token());
  EXPECT_EQ(finish_link([] {}).error().code, "unauthorized");
  EXPECT_FALSE(f.has("session.json"));
  // Another sign-in lands while the rejected link request is on its way: it stays.
  f.sign_in();
  auto refused = testing::Fault::with_status(401, "unauthorized");
  // The delay keeps the 401 back for 1 s, the time the other thread has to see the request and
  // store a new session.
  refused.delay = 1s;
  f.server.fail_next("POST", "/v1/auth/google/link", refused);
  std::thread other([&] {
    // The request log still holds earlier link requests, so the path alone would match too soon;
    // the fresh session's token picks out the current one.
    auto sent = [&] {
      for (const auto& req : f.server.requests())
        if (req.path == "/v1/auth/google/link" && req.header("Authorization") == "Bearer " + token)
          return true;
      return false;
    };
    token = f.session_token();
    while (!sent()) std::this_thread::sleep_for(10ms);
    // session.json now holds the second user's token when the 401 for the first one arrives, so
    // the rejected token no longer matches the file and nothing may be deleted.
    f.sign_in("b@x", "pw-b");
  });
  EXPECT_EQ(finish_link([] {}).error().code, "unauthorized");
  other.join();
  EXPECT_EQ(Json::parse(f.file("session.json"))["user_id"], "u2");
}

}  // namespace
}  // namespace korvik
