// A core configured against the fake account service over HTTPS, on a fresh state folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/core_service.h"
#include "testing/account_server.h"
#include "testing/temp_folder.h"
#include "testing/test_ca.h"

namespace korvik {

// Gives each test its own fake server, folder and core, so no account, file or request count
// carries over. Member order matters: the trusted test authority and the server exist before the
// core, state is derived from tmp, and destruction in reverse order ends the core while its folder
// and server still exist.
struct AccountFixture {
  testing::ScopedTrust trust{testing::shared_test_ca()};
  testing::AccountServer server;
  testing::TempFolder tmp;
  std::filesystem::path state = tmp.path() / "core";
  CoreService core;

  // Tests rely on these values: a@x and b@x are users u1 and u2, and the device name is "Desk".
  // The server must already be up here, because its base URL goes into the configuration.
  explicit AccountFixture(ServerLimits limits = {}) : core(limits) {
    server.add_account("a@x", "pw-a", "u1");
    server.add_account("b@x", "pw-b", "u2");
    auto set = core.dispatch("config.set", {{"api_base", server.base_url()},
                                            {"state_dir", state.string()},
                                            {"app_version", "1.7.3"},
                                            {"platform", "windows"},
                                            {"os_version", "10.0.19045"},
                                            {"device_name", "Desk"}});
    EXPECT_TRUE(set) << set.error().message;
    (void)call("auth.session");  // makes the state folder, so tests can plant files in it
  }

  CoreResult call(std::string_view method, std::string_view params = "{}") {
    return core.dispatch(method, codec::Json::parse(params));
  }
  codec::Json sign_in(std::string_view email = "a@x", std::string_view password = "pw-a") {
    auto r = core.dispatch("auth.login", {{"email", email}, {"password", password}});
    EXPECT_TRUE(r) << r.error().message;
    // A failed sign-in is recorded as a test failure and yields a null value, so the test keeps
    // running.
    return r ? *r : codec::Json();
  }
  std::string file(std::string_view name) const {
    return testing::read_file(state / std::string(name));
  }
  bool has(std::string_view name) const {
    return std::filesystem::exists(state / std::string(name));
  }
  // Reads the token from the file, not from the core's memory, so a sign-in must have stored a
  // session first.
  std::string session_token() const {
    return codec::Json::parse(file("session.json"))["token"].get<std::string>();
  }
  // A running total; tests take it before and after a call to show that nothing was sent.
  std::size_t sent() const { return server.requests().size(); }
  // Signs in and registers this machine; its machine id.
  std::string register_machine(std::string_view email = "a@x", std::string_view password = "pw-a") {
    sign_in(email, password);
    auto r = call("machines.register",
                  R"({"name":"Desk","platform":"linux","os_version":"6","app_version":"1.7.3"})");
    EXPECT_TRUE(r) << r.error().message;
    // An empty id marks a failed registration, which the expectation above has already recorded.
    return r ? (*r)["machine_id"].get<std::string>() : "";
  }
};

}  // namespace korvik
