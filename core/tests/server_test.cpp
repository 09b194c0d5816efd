/*
 * Runs the server client against a local HTTPS server and compares what arrived on the wire with
 * what the caller got back. A request that gets an answer succeeds whatever its status;
 * check_status then turns a status outside 200 to 299 into an error, and the decoders judge the
 * body. Failures to get a usable answer, such as a refused connection, an oversized body or a
 * timeout, come back with the code "network" and a message that starts with the path or a fixed
 * label, so that URLs and tokens stay out of it.
 */
#include "core/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/https_server.h"
#include "testing/test_ca.h"

namespace korvik {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;
using testing::RecordedRequest;
using testing::TestResponse;

// The default OS version is not empty, so a test that wants the OS version header left out has to
// pass "" itself.
CoreConfig config_for(const HttpsServer& server, std::string os_version = "10.0.19045") {
  CoreConfig c;
  c.api_base = server.url();
  c.app_version = "1.7.3";
  c.platform = "windows";
  c.os_version = std::move(os_version);
  return c;
}

// The headers of interest, in the order they arrived.
std::vector<std::pair<std::string, std::string>> korvik_headers(const RecordedRequest& r) {
  // The wanted names are distinct, so one received header is copied at most once. A header sent
  // twice shows up twice and breaks the comparison.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : r.headers)
    for (std::string_view wanted : {"X-Korvik-Version", "X-Korvik-Platform", "User-Agent",
                                    "X-Korvik-OS-Version", "Authorization", "Content-Type"})
      if (name == wanted) out.emplace_back(name, value);
  return out;
}

// Members are built in declaration order, and that order matters: the trust scope and the server
// both use ca, and the client is built last, while the test CA is already trusted. Destruction
// runs backwards, so the client goes before the server and the trust scope.
struct Served {
  testing::TestCa& ca = testing::shared_test_ca();
  testing::ScopedTrust trust{ca};
  HttpsServer https{ca.localhost()};
  std::unique_ptr<net::HttpClient> client = server::build_agent();
};

TEST(ServerRequest, HeadersBodyAndOrderPerMethod) {
  Served s;
  for (const char* method : {"GET", "POST", "DELETE"})
    s.https.route(method, "/h", [](const RecordedRequest&) { return TestResponse{200, {}, "ok"}; });
  using H = std::vector<std::pair<std::string, std::string>>;
  const H base = {{"X-Korvik-Version", "1.7.3"},
                  {"X-Korvik-Platform", "windows"},
                  {"User-Agent", "Korvik/1.7.3 (windows)"}};
  struct Case {
    HttpMethod method;
    std::optional<std::string_view> token;
    std::string os_version;
    std::optional<std::string_view> body;
    std::string wire_method;
    H extra;
    std::string wire_body;
  };
  // An empty OS version or an absent token leaves its header out. A POST without a body still
  // sends "{}" with a JSON content type, while GET and DELETE without one send neither. The extra
  // headers follow the base ones in the order OS version, authorization, content type.
  const Case cases[] = {
      {HttpMethod::Get, std::nullopt, "", std::nullopt, "GET", {}, ""},
      {HttpMethod::Get,
       "t0k",
       "10.0",
       std::nullopt,
       "GET",
       {{"X-Korvik-OS-Version", "10.0"}, {"Authorization", "Bearer t0k"}},
       ""},
      {HttpMethod::Post,
       std::nullopt,
       "",
       std::nullopt,
       "POST",
       {{"Content-Type", "application/json"}},
       "{}"},
      {HttpMethod::Post,
       "t0k",
       "10.0",
       R"({"a":1})",
       "POST",
       {{"X-Korvik-OS-Version", "10.0"},
        {"Authorization", "Bearer t0k"},
        {"Content-Type", "application/json"}},
       R"({"a":1})"},
      {HttpMethod::Delete,
       "t0k",
       "",
       std::nullopt,
       "DELETE",
       {{"Authorization", "Bearer t0k"}},
       ""},
  };
  for (const auto& c : cases) {
    // The server's log grows across the cases, so its size before the call is the index of the
    // request this case sends.
    auto before = s.https.requests().size();
    auto r = server::request(*s.client, config_for(s.https, c.os_version), c.token, c.method,
                             "/h?x=1", c.body);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
    auto seen = s.https.requests().at(before);
    EXPECT_EQ(seen.method, c.wire_method);
    EXPECT_EQ(seen.target, "/h?x=1");
    H want = base;
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(korvik_headers(seen), want) << c.wire_method;
    EXPECT_EQ(seen.body, c.wire_body);
    // A request without a body may leave Content-Length out, which counts as 0 here.
    EXPECT_EQ(seen.header("Content-Length").value_or("0"), std::to_string(c.wire_body.size()));
  }
}

TEST(ServerRequest, CheckStatusTable) {
  std::string code64(64, 'a');
  std::string code65(65, 'a');
  struct Case {
    unsigned status;
    std::string body;
    std::optional<CoreErr> want;  // none: passes
  };
  const std::string path = "/v1/version";
  auto http = [&](unsigned s) {
    return CoreErr(fmt::format("http_{}", s), fmt::format("{}: server answered {}", path, s));
  };
  // The code in an error body is used when it has 1 to 64 characters and none of the refused
  // kinds, such as capitals, hyphens or dots. Otherwise the error falls back to http_ and the
  // status: 64 letters pass through, 65 give http_404. A 2xx body is not parsed here, so "not
  // json" passes.
  const Case cases[] = {
      {199, "", http(199)},
      {200, "not json", std::nullopt},
      {204, "", std::nullopt},
      {299, "", std::nullopt},
      {300, "", http(300)},
      {302, R"({"error":{"code":"moved"}})",
       CoreErr("moved", "/v1/version: server answered 302 moved")},
      {400, R"({"error":{"code":"email_send_failed"}})",
       CoreErr("email_send_failed", "/v1/version: server answered 400 email_send_failed")},
      {404, "", http(404)},
      {404, "<html>not found</html>", http(404)},
      {404, "{}", http(404)},
      {404, R"({"error":"gone"})", http(404)},
      {404, R"({"error":{}})", http(404)},
      {404, R"({"error":{"code":404}})", http(404)},
      {404, R"({"error":{"code":""}})", http(404)},
      {404, R"({"error":{"code":"Not_found"}})", http(404)},
      {404, R"({"error":{"code":"not-found"}})", http(404)},
      {404, R"({"error":{"code":"not.found"}})", http(404)},
      {404, R"({"error":{"code":")" + code65 + R"("}})", http(404)},
      {404, R"({"error":{"code":"x"}} trailing)", http(404)},
      {404, R"({"error":{"code":")" + code64 + R"("}})",
       CoreErr(code64, "/v1/version: server answered 404 " + code64)},
      {503, R"([{"error":{"code":"x"}}])", http(503)},
  };
  for (const auto& c : cases) {
    ServerResponse r;
    r.status = static_cast<std::uint16_t>(c.status);
    // The cast reaches the std::string inside body, so that the plain text can be assigned to it.
    static_cast<std::string&>(r.body) = c.body;
    auto got = server::check_status(path, r);
    if (!c.want) {
      EXPECT_TRUE(got) << c.status << " " << c.body;
    } else {
      ASSERT_FALSE(got) << c.status << " " << c.body;
      EXPECT_EQ(got.error(), *c.want) << c.body;
    }
  }
  // A decoder reports an unusable 2xx body by its length only.
  ServerResponse empty;
  empty.status = 200;
  EXPECT_EQ(server::decode_version_response(path, empty).error(),
            CoreErr("server", "/v1/version: unexpected response body (0 bytes)"));
  ServerResponse secret;
  secret.status = 200;
  // Here "sent" holds a string, which decode_sent refuses. The text is 22 bytes long, and its
  // content must not leak into the message.
  static_cast<std::string&>(secret.body) = R"({"sent": "tok-secret"})";
  auto err = server::decode_sent("/v2/notifications", secret).error();
  EXPECT_EQ(err.message, "/v2/notifications: unexpected response body (22 bytes)");
}

TEST(ServerRequest, BodyLimitRedirectAndTimeLimit) {
  Served s;
  // The query picks the answer: "exact" gives a body right at the limit, the others one byte more.
  // "/big?404" shows that an oversized body is a network error even when the status is already a
  // failure.
  s.https.route("GET", "/big", [](const RecordedRequest& r) {
    std::size_t n = r.target.ends_with("exact") ? server::kBodyLimit : server::kBodyLimit + 1;
    return TestResponse{r.target.ends_with("404") ? 404u : 200u, {}, std::string(n, ' ')};
  });
  s.https.route("GET", "/moved", [&](const RecordedRequest&) {
    return TestResponse{302, {{"Location", s.https.url("/elsewhere")}}, ""};
  });
  s.https.route("GET", "/slow", [](const RecordedRequest&) {
    return TestResponse{200, {}, "{}", 3s};
  });
  auto config = config_for(s.https);

  auto exact = server::request(*s.client, config, std::nullopt, HttpMethod::Get, "/big?exact");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), server::kBodyLimit);
  for (const char* path : {"/big?200", "/big?404"}) {
    auto over = server::request(*s.client, config, std::nullopt, HttpMethod::Get, path);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, "network");
    EXPECT_TRUE(over.error().message.starts_with(std::string(path) + ": ")) << over.error().message;
  }

  // The redirect is handed back as a plain 302 instead of being followed. The server's log proves
  // it, since no request for /elsewhere may appear in it.
  auto moved = server::request(*s.client, config, std::nullopt, HttpMethod::Get, "/moved");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(server::check_status("/moved", *moved).error().code, "http_302");
  for (const auto& r : s.https.requests()) EXPECT_NE(r.path, "/elsewhere");

  // Both at once, so the pair takes the 3 s of the answer.
  auto started = std::chrono::steady_clock::now();
  std::expected<ServerResponse, CoreErr> limited, unlimited;
  std::chrono::steady_clock::duration limited_took{};
  // The thread writes limited and limited_took, and the main thread reads them after join(), which
  // keeps the access free of a race. No ASSERT may stand between the start and the join: it would
  // return from the test and destroy a joinable thread, which ends the process.
  std::thread t([&] {
    limited = server::request(*s.client, config, "t0k", HttpMethod::Get, "/slow", std::nullopt, 2s);
    limited_took = std::chrono::steady_clock::now() - started;
  });
  unlimited = server::request(*s.client, config, "t0k", HttpMethod::Get, "/slow");
  t.join();
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code, "network");
  EXPECT_TRUE(limited.error().message.starts_with("/slow: ")) << limited.error().message;
  EXPECT_EQ(limited.error().message.find("https://"), std::string::npos);
  EXPECT_EQ(limited.error().message.find("t0k"), std::string::npos);
  // The upper bound stays below the 3 s of the answer, so the 2 s limit must have ended the call.
  // The lower bound leaves 100 ms for timer slack.
  EXPECT_GE(limited_took, 1900ms);
  EXPECT_LT(limited_took, 2900ms);
  ASSERT_TRUE(unlimited) << unlimited.error().message;
  EXPECT_EQ(unlimited->status, 200);
}

TEST(ServerRequest, FailuresNameOnlyThePath) {
  Served s;
  auto config = config_for(s.https);
  // A token that cannot stand in a header fails before anything is sent, and is not shown.
  auto bad = server::request(*s.client, config, "sec\nret", HttpMethod::Get, "/v2/machines");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "network");
  EXPECT_TRUE(bad.error().message.starts_with("/v2/machines: "));
  EXPECT_EQ(bad.error().message.find("sec"), std::string::npos);
  EXPECT_TRUE(s.https.requests().empty());
  // Nobody listens there.
  config.api_base = "https://localhost:1";
  auto refused = server::request(*s.client, config, std::nullopt, HttpMethod::Get, "/v1/version");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "network");
  EXPECT_TRUE(refused.error().message.starts_with("/v1/version: ")) << refused.error().message;
}

TEST(ServerRequest, FormPost) {
  // Names and values are percent-encoded byte by byte: a space becomes %20 and not "+", the
  // characters ~._- stay as they are, and é becomes its two UTF-8 bytes, %C3%A9. Separators inside
  // a value are escaped too, so they cannot split a pair.
  const server::FormPair example[] = {{"a b", "x/y"}, {"k", "~._-"}};
  auto texts = server::encode_form_pairs(example);
  EXPECT_EQ(texts, (std::vector<std::string>{"a%20b=x%2Fy", "k=~._-"}));
  EXPECT_TRUE(server::encode_form_pairs({}).empty());
  const server::FormPair utf8[] = {{"n", "é+&="}};
  EXPECT_EQ(server::encode_form_pairs(utf8).at(0), "n=%C3%A9%2B%26%3D");

  Served s;
  s.https.route("POST", "/token", [](const RecordedRequest&) {
    return TestResponse{400, {}, R"({"id_token":1})"};
  });
  auto config = config_for(s.https);
  auto r = server::form_post(*s.client, config, s.https.url("/token"), example);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);  // the caller judges the status
  auto seen = s.https.requests().at(0);
  EXPECT_EQ(seen.body, "a%20b=x%2Fy&k=~._-");
  // The config has a version, platform and OS version, yet a form post carries none of those
  // headers, just the user agent and the form content type.
  EXPECT_EQ(korvik_headers(seen), (std::vector<std::pair<std::string, std::string>>{
                                      {"User-Agent", "Korvik/1.7.3 (windows)"},
                                      {"Content-Type", "application/x-www-form-urlencoded"}}));
  auto refused = server::form_post(*s.client, config, "https://localhost:1/token", example);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "network");
  EXPECT_TRUE(refused.error().message.starts_with("google token endpoint: "));

  const std::uint8_t bytes[] = {0x00, 0xAB, 0x0F};
  // Each byte gives two digits, so 0x00 and 0x0F keep their leading zeros.
  EXPECT_EQ(hex_lower(bytes), "00ab0f");
  EXPECT_EQ(hex_lower({}), "");
}

}  // namespace
}  // namespace korvik
