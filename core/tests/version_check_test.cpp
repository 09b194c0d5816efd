/*
 * Tests version parsing and ordering, the table that turns a server answer into an update status,
 * and the whole "version.check" call against a test server. The first two need no server: they
 * pass text straight to is_older and parse, or a decoded answer to evaluate. The last one also
 * looks at the requests received, to see when a token is sent.
 */
#include "core/version_check.h"

#include <gtest/gtest.h>

#include "core/tests/account_fixture.h"

namespace korvik {
namespace {

TEST(VersionCheck, Precedence) {
  // Each is older than every later one.
  const char* ordered[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1",        "1.1.0",         "2.0.0-0",          "2.0.0",
                           "10.0.0"};
  // Compares 13 versions in both directions, 169 pairs, and so also each one with itself, which
  // must not count as older.
  for (std::size_t i = 0; i < std::size(ordered); ++i)
    for (std::size_t j = 0; j < std::size(ordered); ++j)
      EXPECT_EQ(version::is_older(ordered[i], ordered[j]), i < j)
          << ordered[i] << " " << ordered[j];

  struct Case {
    const char* a;
    std::optional<const char*> b;
    bool older;
  };
  // Build text after '+' does not affect the order, yet it must be well formed: "1.2.3+" cannot be
  // read, so the result is false even against 9.0.0. 18446744073709551615 is the largest 64-bit
  // value; one more is unreadable and must not wrap round to 0.
  const Case cases[] = {
      {"1.0.0-2", "1.0.0-10", true},     // numeric identifiers compare as numbers
      {"1.0.0-a2", "1.0.0-a10", false},  // text compares byte by byte
      {"1.0.0-1", "1.0.0-a", true},      // a number before text
      {"1.0.0-a", "1.0.0-1", false},
      {"1.2.3+build.5", "1.2.3+build.7", false},
      {"1.2.3+build.7", "1.2.3+build.5", false},
      {"1.2.2", "1.2.3+meta", true},
      {"1.2.3+", "9.0.0", false},
      {"1.2.3", std::nullopt, false},
      {"1.2.3", "1.2.3", false},
      {"0.9.0", "18446744073709551615.0.0", true},
      {"0.9.0", "18446744073709551616.0.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(version::is_older(c.a, c.b ? std::optional<std::string_view>(*c.b) : std::nullopt),
              c.older)
        << c.a << " " << c.b.value_or("none");

  // The whole text must match: no spaces, no "v", exactly three numbers without leading zeros, and
  // no empty or odd pieces after '-' or '+'. "-1.2.3" fails because nothing stands before its
  // first dash.
  for (const char* bad :
       {" 1.2.3", "1.2.3 ", "v1.2.3", "1.2", "1.2.3.4", "1.2.3-", "1.02.3", "1.2.3-01",
        "1.2.3-a..b", "1.2.3+a..b", "1.2.3+a_b", "1.2.3-a_b", "", "1..3", "-1.2.3", "1.2.x"})
    EXPECT_EQ(version::parse(bad), std::nullopt) << bad;
  // Only the first dash starts the pre-release, so "x-y" stays in one piece, and the dash in the
  // build text plays no part. A lone "0" is a number; std::get would throw if it had been stored
  // as text.
  auto v = version::parse("1.2.3-rc.0.x-y+b.1-2");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->patch, 3u);
  ASSERT_EQ(v->pre_release.size(), 3u);
  EXPECT_EQ(std::get<std::uint64_t>(v->pre_release[1]), 0u);
  EXPECT_EQ(std::get<std::string>(v->pre_release[2]), "x-y");
}

TEST(VersionCheck, EvaluateTable) {
  struct Case {
    std::string app;
    std::string platform;
    std::string answer;
    std::string result;
  };
  // The first row shows that the minimum wins even when the latest version is older than the app.
  // A minimum that cannot be read, such as "v1.2.3", never forces an update but is still passed on
  // as given. An app version of "dev" always ends as "ok" for the same reason. The address depends
  // on the platform and is null when the answer lacks that one.
  const Case cases[] = {
      {"1.4.0", "windows", R"({"min_agent":"1.5.0","latest_agent":{"version":"1.0.0"}})",
       R"({"status":"update_required","min_version":"1.5.0","latest_version":"1.0.0","download_url":null})"},
      {"1.5.0", "windows",
       R"({"min_agent":"1.5.0","latest_agent":{"version":"1.6.0","win_url":"w"}})",
       R"({"status":"update_available","min_version":"1.5.0","latest_version":"1.6.0","download_url":"w"})"},
      {"1.5.0", "windows",
       R"({"min_agent":"1.5.0","latest_agent":{"version":"1.5.0","win_url":"w"}})",
       R"({"status":"ok","min_version":"1.5.0","latest_version":"1.5.0","download_url":"w"})"},
      {"2.0.0-rc.1", "windows", R"({"latest_agent":{"version":"2.0.0"}})",
       R"({"status":"update_available","min_version":null,"latest_version":"2.0.0","download_url":null})"},
      {"2.0.0", "windows", R"({"latest_agent":{"version":"2.0.0-rc.1"}})",
       R"({"status":"ok","min_version":null,"latest_version":"2.0.0-rc.1","download_url":null})"},
      {"1.0.0", "windows", R"({"min_agent":"v1.2.3"})",
       R"({"status":"ok","min_version":"v1.2.3","latest_version":null,"download_url":null})"},
      {"1.0.0", "windows", R"({"min_agent":"1.2"})",
       R"({"status":"ok","min_version":"1.2","latest_version":null,"download_url":null})"},
      {"1.0.0", "windows", "{}",
       R"({"status":"ok","min_version":null,"latest_version":null,"download_url":null})"},
      {"1.0.0", "macos", R"({"latest_agent":{"win_url":"w"}})",
       R"({"status":"ok","min_version":null,"latest_version":null,"download_url":null})"},
      {"1.0.0", "windows", R"({"latest_agent":{"mac_url":"m"}})",
       R"({"status":"ok","min_version":null,"latest_version":null,"download_url":null})"},
      {"1.0.0", "macos", R"({"latest_agent":{"mac_url":"m","win_url":"w"}})",
       R"({"status":"ok","min_version":null,"latest_version":null,"download_url":"m"})"},
      {"dev", "windows", R"({"min_agent":"9.0.0","latest_agent":{"version":"9.9.9"}})",
       R"({"status":"ok","min_version":"9.0.0","latest_version":"9.9.9","download_url":null})"},
  };
  for (const auto& c : cases) {
    CoreConfig config;
    config.app_version = c.app;
    config.platform = c.platform;
    auto answer = records::parse<VersionResponse>(c.answer);
    ASSERT_TRUE(answer) << c.answer;
    // Compared as text, so the order of the four members is checked as well.
    EXPECT_EQ(version::evaluate(config, *answer).dump(), c.result) << c.app << " " << c.answer;
  }
}

TEST(VersionCheck, AgainstTheServer) {
  AccountFixture f;
  auto r = f.call("version.check");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->dump(), R"({"status":"ok","min_version":"1.0.0","latest_version":"1.7.3",)"
                       R"("download_url":"https://example.invalid/win"})");
  // The check works without a session, and then no Authorization header is sent. After sign_in the
  // same call carries the bearer token.
  EXPECT_EQ(f.server.requests().back().header("Authorization"), std::nullopt);
  f.sign_in();
  f.server.set_version_answer(R"({"min_agent":"2.0.0"})");
  EXPECT_EQ((*f.call("version.check"))["status"], "update_required");
  EXPECT_EQ(f.server.requests().back().header("Authorization"), "Bearer " + f.session_token());
  // This failure is set up with a status alone, so the error code is built from it: "http_503".
  f.server.fail_next("GET", "/v1/version", testing::Fault::with_status(503));
  EXPECT_EQ(f.call("version.check").error(),
            CoreErr("http_503", "/v1/version: server answered 503"));
}

}  // namespace
}  // namespace korvik
