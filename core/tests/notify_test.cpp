/*
 * Checks notify.phones from both ends: which parameters it refuses, and the exact JSON body the
 * server receives for the ones it accepts. The method needs a session and a registered machine, so
 * the table test sets up both first and leaves only the parameters to decide. The server keeps the
 * received bodies in notifications(), whose size shows whether a refused call sent anything. The
 * second test takes the prerequisites one at a time and ends with a revoked token.
 */
#include <gtest/gtest.h>

#include "core/tests/account_fixture.h"

namespace korvik {
namespace {

using codec::Json;

// Counts pieces, not bytes: a piece may be a character of several bytes, which the length limits
// below depend on.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(NotifyPhones, RulesTable) {
  AccountFixture f;
  f.sign_in();
  ASSERT_TRUE(f.call("machines.register",
                     R"({"name":"n","platform":"p","os_version":"o","app_version":"a"})"));
  // Becomes the "sent" number in every accepted case.
  f.server.set_phone_count(3);
  const std::string kind_message = R"(kind must be "needs_you" or "resolved")";
  struct Case {
    Json params;
    std::string error;  // empty: sent with `body`
    // Compared as text, so member order matters, and so does what is left out: a "resolved" body
    // carries neither agent nor title.
    std::string body;
  };
  // The request id is limited in bytes: 22 euro signs of 3 bytes each make 66 and are refused. The
  // agent is limited in characters: 64 times "é" passes although it is 128 bytes, and 65 fails. An
  // agent of spaces alone is refused, yet " bot" is sent with its space. For "resolved" the agent
  // and title are not even checked, so the number 5 does no harm there. A null title is sent as an
  // empty string.
  const Case cases[] = {
      {Json::array(), "params must be an object", ""},
      {{{"request_id", "r"}}, kind_message, ""},
      {{{"kind", "Needs_you"}, {"request_id", "r"}}, kind_message, ""},
      {{{"kind", 1}, {"request_id", "r"}}, kind_message, ""},
      {{{"kind", "resolved"}}, "request_id must be 1 to 64 bytes", ""},
      {{{"kind", "resolved"}, {"request_id", ""}}, "request_id must be 1 to 64 bytes", ""},
      {{{"kind", "resolved"}, {"request_id", repeat("€", 22)}},
       "request_id must be 1 to 64 bytes",
       ""},
      {{{"kind", "resolved"},
        {"request_id", repeat("r", 64)},
        {"agent", 5},
        {"workspace_title", 5}},
       "",
       R"({"kind":"resolved","request_id":")" + repeat("r", 64) + R"("})"},
      {{{"kind", "needs_you"}, {"request_id", "r"}}, "agent must be 1 to 64 characters", ""},
      {{{"kind", "needs_you"}, {"request_id", "r"}, {"agent", "   "}},
       "agent must be 1 to 64 characters",
       ""},
      {{{"kind", "needs_you"}, {"request_id", "r"}, {"agent", repeat("é", 65)}},
       "agent must be 1 to 64 characters",
       ""},
      {{{"kind", "needs_you"}, {"request_id", "r"}, {"agent", repeat("é", 64)}},
       "",
       R"({"kind":"needs_you","request_id":"r","agent":")" + repeat("é", 64) +
           R"(","workspace_title":""})"},
      {{{"kind", "needs_you"},
        {"request_id", "r"},
        {"agent", " bot"},
        {"workspace_title", nullptr}},
       "",
       R"({"kind":"needs_you","request_id":"r","agent":" bot","workspace_title":""})"},
      {{{"kind", "needs_you"}, {"request_id", "r"}, {"agent", "a"}, {"workspace_title", 7}},
       "workspace_title must be a string of at most 200 characters",
       ""},
      {{{"kind", "needs_you"},
        {"request_id", "r"},
        {"agent", "a"},
        {"workspace_title", repeat("w", 201)}},
       "workspace_title must be a string of at most 200 characters",
       ""},
      {{{"kind", "needs_you"},
        {"request_id", "r"},
        {"agent", "a"},
        {"workspace_title", repeat("w", 200)}},
       "",
       R"({"kind":"needs_you","request_id":"r","agent":"a","workspace_title":")" +
           repeat("w", 200) + R"("})"},
  };
  for (const auto& c : cases) {
    // Read again for each case, because the accepted cases before it have added to the list.
    auto before = f.server.notifications().size();
    auto r = f.core.dispatch("notify.phones", c.params);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), CoreErr("invalid_params", c.error)) << c.params.dump();
      EXPECT_EQ(f.server.notifications().size(), before);
    } else {
      // Fatal, because the lines below use the value and the body this call should have added.
      ASSERT_TRUE(r) << c.params.dump() << " " << r.error().message;
      EXPECT_EQ(r->dump(), R"({"sent":3})");
      EXPECT_EQ(f.server.notifications().back(), c.body);
    }
  }
}

TEST(NotifyPhones, NeedsSessionThenRegistration) {
  AccountFixture f;
  // Valid parameters, so that only the session and registration checks can refuse the call.
  const Json resolved = {{"kind", "resolved"}, {"request_id", "r"}};
  // The session check comes first, even before the parameters.
  EXPECT_EQ(f.core.dispatch("notify.phones", Json::array()).error(),
            CoreErr("not_logged_in", "auth.login has not been called"));
  f.sign_in();
  auto sent = f.sent();
  EXPECT_EQ(f.core.dispatch("notify.phones", resolved).error(),
            CoreErr("not_registered", "machines.register has not been called"));
  // The missing registration is noticed locally, without asking the server.
  EXPECT_EQ(f.sent(), sent);
  ASSERT_TRUE(f.call("machines.register",
                     R"({"name":"n","platform":"p","os_version":"o","app_version":"a"})"));
  // Having no phone to notify is a success with a count of 0, not an error.
  f.server.set_phone_count(0);
  EXPECT_EQ(f.core.dispatch("notify.phones", resolved)->dump(), R"({"sent":0})");
  // A rejected token forgets the session, as for every session-bound method.
  f.server.revoke(f.session_token());
  EXPECT_EQ(f.core.dispatch("notify.phones", resolved).error().code, "unauthorized");
  EXPECT_FALSE(f.has("session.json"));
}

}  // namespace
}  // namespace korvik
