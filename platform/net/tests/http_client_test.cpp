/*
 * Runs HttpClient against local test servers and compares what the server recorded with what the
 * caller got back. The fixture sets up a certificate authority, an HTTPS server with a certificate
 * from it and a client with default options. Most cases install a route, send a request and check
 * the answer; the failure cases also use an untrusted server, a wrong certificate name and a
 * closed port. The last one sends from several threads at once.
 */
#include "platform/net/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/net/loopback_listener.h"
#include "testing/https_server.h"
#include "testing/test_ca.h"
#include "testing/websocket_server.h"

namespace korvik::net {
namespace {

using korvik::testing::HttpsServer;
using korvik::testing::RecordedRequest;
using korvik::testing::TestCa;
using korvik::testing::TestResponse;
using namespace std::chrono_literals;

HttpRequest request(HttpMethod method, std::string url) {
  HttpRequest r;
  r.method = method;
  r.url = std::move(url);
  return r;
}
HttpRequest get(std::string url) { return request(HttpMethod::Get, std::move(url)); }
HttpRequest get(std::string url, std::chrono::milliseconds timeout) {
  HttpRequest r = get(std::move(url));
  r.timeout = timeout;
  return r;
}
HttpRequest with_header(HttpRequest r, std::string name, std::string value) {
  r.headers.push_back({std::move(name), std::move(value)});
  return r;
}
HttpRequest with_bearer(HttpRequest r, std::string token) {
  r.bearer = std::move(token);
  return r;
}

// Changes only the body limit; the time limits keep their defaults.
HttpClientOptions body_limit(std::size_t bytes) {
  HttpClientOptions o;
  o.max_body_bytes = bytes;
  return o;
}

// Member order matters: the authority comes first because trust_ and server_ are built from it.
// Destruction runs in reverse, so the client and its open connections go before the server.
class HttpClientTest : public ::testing::Test {
 protected:
  TestCa* ca_ = &korvik::testing::shared_test_ca();
  korvik::testing::ScopedTrust trust_{*ca_};
  HttpsServer server_{ca_->localhost()};
  HttpClient client_{};
};

TEST_F(HttpClientTest, EveryStatusIsAnAnswerWithHeadersAndBody) {
  for (unsigned status : {200u, 204u, 404u, 500u}) {
    server_.route("GET", "/v1/version", [status](const RecordedRequest&) {
      return TestResponse{status, {{"X-Answer", "yes"}}, status == 204 ? "" : "body-text", {}};
    });
    auto res = client_.send(get(server_.url("/v1/version")));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, status);
    // Asks in lower case for a header sent as "X-Answer", so this also covers the case-blind
    // lookup.
    EXPECT_EQ(res->header("x-answer"), "yes");
    EXPECT_EQ(res->body, status == 204 ? "" : "body-text");
  }
}

TEST_F(HttpClientTest, SendsHeadersInOrderWithBearerAndNoExtras) {
  server_.route("GET", "/v2/machines", [](const RecordedRequest&) { return TestResponse{}; });
  HttpRequest req = get(server_.url("/v2/machines?role=target"));
  req.headers = {{"X-Korvik-Version", "1.7.3"}, {"User-Agent", "Korvik/1.7.3 (linux)"}};
  req.bearer = "tok-123";
  ASSERT_TRUE(client_.send(req));

  auto recorded = server_.requests();
  ASSERT_EQ(recorded.size(), 1u);
  const auto& r = recorded[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/v2/machines?role=target");
  EXPECT_EQ(r.header("X-Korvik-Version"), "1.7.3");
  EXPECT_EQ(r.header("User-Agent"), "Korvik/1.7.3 (linux)");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok-123");
  // Absent because send() puts bare "Accept:" and "Expect:" lines in the list, which make curl
  // leave its own headers out.
  EXPECT_FALSE(r.header("Accept"));
  EXPECT_FALSE(r.header("Expect"));
  EXPECT_FALSE(r.header("Content-Type"));
  // A GET without a body sets no POSTFIELDS, so no length is sent.
  EXPECT_FALSE(r.header("Content-Length"));
  EXPECT_TRUE(r.body.empty());
}

TEST_F(HttpClientTest, PostsJsonAndEmptyBodies) {
  server_.route("POST", "/v1/auth/login", [](const RecordedRequest& r) {
    // Echoes the body, so the answer shows that the JSON arrived unchanged.
    return TestResponse{200, {}, r.body, {}};
  });
  HttpRequest req = request(HttpMethod::Post, server_.url("/v1/auth/login"));
  req.set_json_body(R"({"email":"a@b"})");
  auto res = client_.send(req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, R"({"email":"a@b"})");

  // A POST with no body set must still announce a length of 0, and must not carry the form
  // Content-Type that curl would add by default.
  HttpRequest bare = request(HttpMethod::Post, server_.url("/v1/auth/login"));
  ASSERT_TRUE(client_.send(bare));
  auto recorded = server_.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].header("Content-Type"), "application/json");
  EXPECT_EQ(recorded[1].header("Content-Length"), "0");
  EXPECT_FALSE(recorded[1].header("Content-Type"));

  server_.route("DELETE", "/v2/shares/7", [](const RecordedRequest&) {
    return TestResponse{204, {}, "", {}};
  });
  auto del = client_.send(request(HttpMethod::Delete, server_.url("/v2/shares/7")));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 204);
  EXPECT_EQ(server_.requests().back().method, "DELETE");
}

TEST_F(HttpClientTest, RedirectIsReturnedNotFollowed) {
  server_.route("GET", "/old", [this](const RecordedRequest&) {
    // Points at a route that exists, so a client that followed it would get 200 and leave a second
    // recorded request. The count of 1 below rules that out.
    return TestResponse{302, {{"Location", server_.url("/new")}}, "", {}};
  });
  server_.route("GET", "/new", [](const RecordedRequest&) {
    return TestResponse{200, {}, "moved", {}};
  });
  auto res = client_.send(get(server_.url("/old")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(HttpClientTest, PerRequestTimeLimit) {
  server_.route("GET", "/slow", [](const RecordedRequest&) {
    return TestResponse{200, {}, "late", 1500ms};
  });
  const auto start = std::chrono::steady_clock::now();
  auto res = client_.send(get(server_.url("/slow"), 250ms));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Timeout);
  EXPECT_TRUE(res.error().text().starts_with("timed out")) << res.error().text();
  // The bound lies between the 250 ms limit and the 1500 ms given to the answer, so a client that
  // waited for the answer would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);

  server_.route("GET", "/slow", [](const RecordedRequest&) {
    return TestResponse{200, {}, "in time", 100ms};
  });
  // Uses the same client after a time-out, which shows that a failed transfer does not spoil later
  // ones. The per-request limit of 2000 ms leaves ample room for the 100 ms answer.
  auto ok = client_.send(get(server_.url("/slow"), 2000ms));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->body, "in time");
}

TEST_F(HttpClientTest, BodyOverTheLimitIsItsOwnError) {
  HttpClient small(body_limit(1024));
  // The body is one byte over the limit of 1024. An error status is tried too, because the size
  // error must win over whatever status the server sent.
  for (unsigned status : {200u, 500u}) {
    server_.route("GET", "/big", [status](const RecordedRequest&) {
      return TestResponse{status, {}, std::string(1025, 'x'), {}};
    });
    auto res = small.send(get(server_.url("/big")));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::BodyTooLarge);
    EXPECT_EQ(text(res.error().kind), "response body too large");
  }
  server_.route("GET", "/big", [](const RecordedRequest&) {
    return TestResponse{200, {}, std::string(1024, 'x'), {}};
  });
  // Exactly 1024 bytes must pass: the client refuses only when the total is greater than the
  // limit.
  auto exact = small.send(get(server_.url("/big")));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 1024u);
}

TEST_F(HttpClientTest, TransportFailuresAreErrorsNotStatuses) {
  // A second authority that the fixture's trust_ is not given, so the chain check has to fail for
  // its server.
  TestCa other;
  HttpsServer untrusted(other.localhost());
  // The issuer is the fixture's own authority, so the chain is fine and only the host name check
  // can refuse this certificate.
  HttpsServer wrong_name(ca_->issue({"other.example"}, {}));
  korvik::testing::SilentServer silent;
  std::uint16_t closed_port = 0;
  {
    // Takes a port from the system and drops the listener at the end of the block, which leaves a
    // port with nothing listening on it, so connecting is refused.
    auto l = LoopbackListener::bind();
    ASSERT_TRUE(l);
    closed_port = l->port();
  }
  struct Case {
    std::string name;
    HttpRequest request;
    HttpErrorKind kind;
  };
  // The cases reach their errors by different ways: the scheme is refused by curl's list of
  // allowed protocols, the space in the host by its URL parser, and the two injections by the
  // checks in send() before curl is involved.
  const std::vector<Case> cases = {
      {"refused", get("https://127.0.0.1:" + std::to_string(closed_port) + "/"),
       HttpErrorKind::Connect},
      {"untrusted", get(untrusted.url("/")), HttpErrorKind::Tls},
      {"name mismatch", get(wrong_name.url("/")), HttpErrorKind::Tls},
      {"silent peer", get("https://127.0.0.1:" + std::to_string(silent.port()) + "/", 300ms),
       HttpErrorKind::Timeout},
      {"bad scheme", get("ftp://127.0.0.1/"), HttpErrorKind::InvalidRequest},
      {"bad url", get("https://exa mple/"), HttpErrorKind::InvalidRequest},
      {"header injection", with_header(get(server_.url("/")), "X-A", "v\r\nX-B: w"),
       HttpErrorKind::InvalidRequest},
      {"bearer injection", with_bearer(get(server_.url("/")), "t\nX: y"),
       HttpErrorKind::InvalidRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client_.send(c.request);
    ASSERT_FALSE(res) << res->status;
    EXPECT_EQ(res.error().kind, c.kind) << res.error().text();
  }
  // Both injection cases aim at server_, so an empty record proves that they were refused before
  // anything was sent.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, SharedByThreads) {
  server_.route("GET", "/n", [](const RecordedRequest& r) {
    // Echoes the target, which differs for each request, so an answer delivered to the wrong
    // thread would not match.
    return TestResponse{200, {}, r.target, {}};
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; the other captures
    // outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string target = "/n?t=" + std::to_string(t) + "&i=" + std::to_string(i);
        auto res = client_.send(get(server_.url(target)));
        if (res && res->body == target) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 5 requests gives 20, and a failed or mixed-up answer would lower the count.
  EXPECT_EQ(ok.load(), 20);
  // Each thread has one request in flight at a time, so the pool makes at most 4 handles for the
  // 20 requests. One connection per request would give 20 and fail.
  EXPECT_LT(server_.connections_accepted(), 20u);  // connections were reused
}

}  // namespace
}  // namespace korvik::net
