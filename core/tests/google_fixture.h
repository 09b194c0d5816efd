// A core configured against the fake account service and the fake Google, and a
// scripted browser that follows the authorization address to the loopback redirect.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "core/tests/account_fixture.h"
#include "platform/net/http_client.h"
#include "testing/fake_google.h"
#include "testing/loopback_client.h"

namespace korvik {

using testing::http_get;
using testing::loopback_target;
using testing::RawClient;

struct GoogleFixture : AccountFixture {
  testing::FakeGoogle google{server, "desk-client.apps", "s3cret"};
  net::HttpClient browser_client;

  explicit GoogleFixture(ServerLimits limits = {}) : AccountFixture(limits) {
    auto set = core.dispatch("config.set", {{"api_base", server.base_url()},
                                            {"state_dir", state.string()},
                                            {"app_version", "1.7.3"},
                                            {"device_name", "Desk"},
                                            {"google_auth_url", google.auth_url()},
                                            {"google_token_url", google.token_url()},
                                            {"google_client_id", "desk-client.apps"},
                                            {"google_client_secret", "s3cret"}});
    EXPECT_TRUE(set) << set.error().message;
  }

  codec::Json begin(std::string_view purpose = "sign_in") {
    auto r = core.dispatch("auth.google.begin", {{"purpose", purpose}});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : codec::Json::object();
  }
  CoreResult finish(const codec::Json& begun) {
    return core.dispatch("auth.google.finish", {{"flow_id", begun["flow_id"]}});
  }
  // The user's browser: the authorization page redirects to the loopback listener.
  std::string redirect_of(const codec::Json& begun) {
    net::HttpRequest req;
    req.url = begun["auth_url"].get<std::string>();
    auto answer = browser_client.send(req);
    EXPECT_TRUE(answer && answer->status == 302);
    if (!answer) return {};
    auto location = answer->header("Location");
    return location ? std::string(*location) : std::string();
  }
  // Follows the redirect; the page the listener answered with.
  std::string browse(const codec::Json& begun) {
    auto [port, target] = loopback_target(redirect_of(begun));
    RawClient client(port);
    client.send(http_get(target));
    return client.read_all();
  }
};

}  // namespace korvik
