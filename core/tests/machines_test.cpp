/*
 * Runs the machine methods against the account server of AccountFixture and compares three views
 * of each call: the answer of the core, what the server received and the files in the state
 * folder. Signing in stores session.json, registering stores machine.json, and listing and
 * heartbeat depend on those files, so tests also overwrite them to provoke errors. Where input
 * must be refused locally, f.sent() is compared before and after to show that no request went out.
 * The last test needs no server and covers only key decoding and fingerprints.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/pairing_fingerprints.h"
#include "core/tests/account_fixture.h"
#include "platform/codec/base64.h"

namespace korvik {
namespace {

using namespace std::chrono_literals;
using codec::Json;
using testing::Fault;

// The spaces around the name are deliberate: the registration test expects the server to receive
// "Desk 1".
constexpr std::string_view kRegister =
    R"({"name":"  Desk 1 ","platform":"windows","os_version":"10","app_version":"1.7.3"})";

TEST(Machines, RegisterEndToEnd) {
  AccountFixture f;
  auto login = f.sign_in();
  auto r = f.call("machines.register", kRegister);
  ASSERT_TRUE(r) << r.error().message;
  auto machines = f.server.machines();
  // Fatal on a mismatch, because the lines below index the first machine.
  ASSERT_EQ(machines.size(), 1u);
  EXPECT_EQ(machines[0].name, "Desk 1");  // trimmed
  EXPECT_EQ(machines[0].os_version, "10");
  // Without a key of its own the machine registers the device key.
  EXPECT_EQ(machines[0].key_b64, login["device_public_key_b64"].get<std::string>());
  // 32 bytes are 256 bits; at 6 bits a character that makes 43 characters without padding.
  EXPECT_EQ(machines[0].key_b64->size(), 43u);
  std::string id = machines[0].machine_id;
  // The expected slots reuse the id without its first two characters: an id "m-1" would go with
  // "s-1" and "l-1". Comparing the dumped text pins the member order as well.
  EXPECT_EQ(r->dump(), fmt::format(R"({{"machine_id":"{0}","slot":"s-{1}","link_slot":"l-{1}"}})",
                                   id, id.substr(2)));
  EXPECT_EQ(f.file("machine.json"),
            fmt::format(R"({{"machine_id":"{0}","slot":"s-{1}","link_slot":"l-{1}"}})", id,
                        id.substr(2)));
  // Exactly read and write for the owner; any permission for group or others fails the test.
  EXPECT_EQ(std::filesystem::status(f.state / "machine.json").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // An empty link slot is none: null in the result, left out of the file.
  f.server.set_link_slot(testing::AccountServer::LinkSlot::Empty);
  r = f.call("machines.register",
             R"({"name":"D","platform":"p","os_version":"o","app_version":"a",)"
             R"("noise_public_key_b64":" own key "})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["link_slot"], nullptr);
  EXPECT_EQ(f.server.machines().back().key_b64, " own key ");  // as given, not trimmed
  EXPECT_EQ(f.file("machine.json"),
            fmt::format(R"({{"machine_id":"{}","slot":"{}"}})",
                        (*r)["machine_id"].get<std::string>(), (*r)["slot"].get<std::string>()));

  // A registration answer without a slot leaves "machine.json" as it was.
  std::string before = f.file("machine.json");
  // The status is 200 and the id is present, so only the empty slot can cause the refusal: empty
  // counts as missing.
  f.server.fail_next("POST", "/v2/machines",
                     Fault::with_body(200, R"({"machine_id":"m9","slot":""})"));
  EXPECT_EQ(f.call("machines.register", kRegister).error(),
            CoreErr("server", "/v2/machines: response is missing machine_id or slot"));
  EXPECT_EQ(f.file("machine.json"), before);
}

TEST(Machines, RegisterParameterRules) {
  AccountFixture f;
  f.sign_in();
  // Taken after the sign-in, whose own requests must not count.
  auto sent = f.sent();
  struct Case {
    std::string params;
    std::string message;
  };
  // Text made only of white space counts as empty, including the ideographic space U+3000. The
  // noise key may be left out, as the fourth and fifth rows do, but once present it must be a
  // non-empty string.
  const Case cases[] = {
      {"[]", "params must be an object"},
      {R"({"name":"  ","platform":"p","os_version":"o","app_version":"a"})",
       "name is required and must be a non-empty string"},
      {R"({"name":"n","platform":"\u3000","os_version":"o","app_version":"a"})",
       "platform is required and must be a non-empty string"},
      {R"({"name":"n","platform":"p","app_version":"a"})",
       "os_version is required and must be a non-empty string"},
      {R"({"name":"n","platform":"p","os_version":"o","app_version":5})",
       "app_version is required and must be a non-empty string"},
      {R"({"name":"n","platform":"p","os_version":"o","app_version":"a","noise_public_key_b64":""})",
       "noise_public_key_b64 must be a non-empty string"},
      {R"({"name":"n","platform":"p","os_version":"o","app_version":"a","noise_public_key_b64":5})",
       "noise_public_key_b64 must be a non-empty string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(f.call("machines.register", c.params).error(), CoreErr("invalid_params", c.message))
        << c.params;
  // One comparison after the loop covers the whole table: none of the refused calls sent anything.
  EXPECT_EQ(f.sent(), sent);
  EXPECT_FALSE(f.has("machine.json"));
}

TEST(Machines, ListAndHeartbeat) {
  AccountFixture f;
  f.sign_in();
  // One key of the right length and one that is a byte short.
  std::vector<std::uint8_t> zeros(32, 0), short_key(31, 7);
  // Sets only the id, owner and key. The other members keep the defaults of FakeMachine, which
  // show up in the expected listing as an empty name, offline and can_host true.
  auto machine = [&](std::string id, std::string owner, std::optional<std::string> key) {
    testing::FakeMachine m;
    m.machine_id = std::move(id);
    m.owner = std::move(owner);
    m.key_b64 = std::move(key);
    return m;
  };
  auto zero = machine("zero", "u1", codec::base64_encode(zeros));
  zero.name = "Z";
  zero.platform = "macos";
  zero.last_seen_unix = 1700000000;
  zero.online = true;
  f.server.add_machine(zero);
  // The text decodes without trouble, but 31 bytes are not a key, so its fingerprint is expected
  // to be null.
  auto short_one = machine("short", "u1", codec::base64url_encode(short_key));
  short_one.can_host = false;
  f.server.add_machine(short_one);
  f.server.add_machine(machine("junk", "u1", "not base64!"));
  // Belongs to another user and must not appear in the listing.
  f.server.add_machine(machine("other-user", "u2", std::nullopt));

  auto listed = f.call("machines.list");
  ASSERT_TRUE(listed) << listed.error().message;
  // A key that cannot be used costs a machine only its fingerprint; the machine stays listed.
  // Nothing is registered here yet, so no entry is marked as this machine, and the listing works
  // all the same.
  EXPECT_EQ(
      (*listed)["machines"].dump(),
      R"([{"is_this_machine":false,"machine_id":"zero","name":"Z","platform":"macos",)"
      R"("online":true,"last_seen_unix":1700000000,"fingerprint":"66687aadf862bd77","can_host":true},)"
      R"({"is_this_machine":false,"machine_id":"short","name":"","platform":"","online":false,)"
      R"("last_seen_unix":0,"fingerprint":null,"can_host":false},)"
      R"({"is_this_machine":false,"machine_id":"junk","name":"","platform":"","online":false,)"
      R"("last_seen_unix":0,"fingerprint":null,"can_host":true}])");

  EXPECT_EQ(f.call("machines.heartbeat").error(),
            CoreErr("not_registered", "machines.register has not been called"));
  auto reg = f.call("machines.register", kRegister);
  ASSERT_TRUE(reg);
  std::string id = (*reg)["machine_id"].get<std::string>();
  listed = f.call("machines.list");
  ASSERT_TRUE(listed);
  for (const auto& m : (*listed)["machines"])
    EXPECT_EQ(m["is_this_machine"].get<bool>(), m["machine_id"] == id) << m.dump();

  EXPECT_EQ(f.call("machines.heartbeat")->dump(), "{}");  // the server answers 204
  EXPECT_EQ(f.server.machines().back().heartbeats, 1);
  EXPECT_EQ(f.server.requests().back().path, "/v2/machines/" + id + "/heartbeat");
  EXPECT_EQ(f.server.requests().back().body, "{}");

  // The stored id goes into the path only when it is path-safe.
  std::string id128(128, 'q');
  // 128 characters is the longest id accepted. The server's own answer, machine_not_found, shows
  // that the request really went out with it.
  testing::write_file(f.state / "machine.json", R"({"machine_id":")" + id128 + R"(","slot":"s"})");
  EXPECT_EQ(f.call("machines.heartbeat").error().code, "machine_not_found");
  EXPECT_EQ(f.server.requests().back().path, "/v2/machines/" + id128 + "/heartbeat");
  // One character too many, a slash that would add a path segment, and a dot. Each is refused
  // before a request is made.
  for (std::string bad : {std::string(129, 'q'), std::string("a/b"), std::string("a.b")}) {
    testing::write_file(f.state / "machine.json", R"({"machine_id":")" + bad + R"(","slot":"s"})");
    auto sent = f.sent();
    EXPECT_EQ(f.call("machines.heartbeat").error(),
              CoreErr("io", "machine.json: machine_id is not path-safe"));
    EXPECT_EQ(f.sent(), sent);
  }
  // A damaged registration fails the listing before any request.
  for (auto [text, message] :
       {std::pair{"{bad", "machine.json: not a valid machine record"},
        {R"({"machine_id":"","slot":"s"})", "machine.json: empty machine_id or slot"}}) {
    // The first text is not JSON at all; the second parses but has an empty id, and gets its own
    // message. A missing file is fine for a listing, a damaged one is not.
    testing::write_file(f.state / "machine.json", text);
    auto sent = f.sent();
    EXPECT_EQ(f.call("machines.list").error(), CoreErr("io", message));
    EXPECT_EQ(f.sent(), sent);
  }
}

TEST(Machines, ServerFaults) {
  // The limit has to lie well below the 2500 ms delay used in the table, so that the slow answer
  // runs into it.
  AccountFixture f(ServerLimits{.overall = 1500ms});
  f.sign_in();
  struct Case {
    Fault fault;
    CoreErr want;  // an empty message: only the code and the path prefix are checked
  };
  Fault oversized, redirect;
  oversized.oversized = true;
  redirect.redirect = true;
  // A server error name becomes the code if it looks like "db_down"; "Not-Found" does not qualify
  // and falls back to http_404. The sizes in the messages are those of the bodies: two 15-byte
  // objects and the space between them make 31. Text after a complete object is refused, as is a
  // member of the wrong type, and a redirect is reported instead of followed.
  const Case cases[] = {
      {Fault::with_status(503, "db_down"),
       CoreErr("db_down", "/v2/machines: server answered 503 db_down")},
      {Fault::with_status(500), CoreErr("http_500", "/v2/machines: server answered 500")},
      {Fault::with_status(404, "Not-Found"),
       CoreErr("http_404", "/v2/machines: server answered 404")},
      {Fault::with_body(200, R"({"machines":[)"),
       CoreErr("server", "/v2/machines: unexpected response body (13 bytes)")},
      {Fault::with_body(200, R"({"machines":[]} {"machines":[]})"),
       CoreErr("server", "/v2/machines: unexpected response body (31 bytes)")},
      {Fault::with_body(200, R"({"machines":[{"machine_id":"m","online":"yes"}]})"),
       CoreErr("server", "/v2/machines: unexpected response body (48 bytes)")},
      {redirect, CoreErr("http_302", "/v2/machines: server answered 302")},
      {oversized, CoreErr("network", "")},
      {Fault::delayed(2500ms), CoreErr("network", "")},
  };
  for (const auto& c : cases) {
    // Armed anew for each case, because a fault applies to one request only.
    f.server.fail_next("GET", "/v2/machines", c.fault);
    auto started = std::chrono::steady_clock::now();
    auto r = f.call("machines.list");
    ASSERT_FALSE(r) << c.want.code;
    EXPECT_EQ(r.error().code, c.want.code);
    if (c.want.message.empty())
      EXPECT_TRUE(r.error().message.starts_with("/v2/machines: ")) << r.error().message;
    else
      EXPECT_EQ(r.error().message, c.want.message);
    // Lies between the 1500 ms limit and the 2500 ms delay, so a call that waited for the late
    // answer would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2400ms);
  }
  EXPECT_TRUE(f.call("machines.list"));  // the next request is served again
  // None of these faults is a rejected token, so the session must survive them all.
  EXPECT_TRUE(f.has("session.json"));
}

TEST(Machines, RejectedTokenForgetsOnlyWhileTheFileHoldsIt) {
  AccountFixture f;
  f.sign_in();
  // Only the server forgets the token; the file still holds it until the rejection comes back.
  f.server.revoke(f.session_token());
  EXPECT_EQ(f.call("machines.list").error(),
            CoreErr("unauthorized", "/v2/machines: server answered 401 unauthorized"));
  EXPECT_FALSE(f.has("session.json"));

  // The rejection comes back after another sign-in replaced the session: that one stays.
  f.sign_in();
  std::string old_token = f.session_token();
  // Without an error name the rejection arrives as http_401 instead of unauthorized, and it must
  // be handled the same way.
  Fault late = Fault::with_status(401);
  late.delay = 800ms;
  f.server.fail_next("GET", "/v2/machines", late);
  std::expected<Json, CoreErr> listed;
  std::thread t([&] { listed = f.call("machines.list"); });
  // Gives the listing time to leave with the old token. The sign-in then has about 600 ms of the
  // 800 ms delay to replace the file before the rejection arrives.
  std::this_thread::sleep_for(200ms);
  f.sign_in("b@x", "pw-b");
  // The thread writes listed, so it may be read only after the join.
  t.join();
  EXPECT_EQ(listed.error().code, "http_401");
  ASSERT_TRUE(f.has("session.json"));
  EXPECT_NE(f.session_token(), old_token);
  EXPECT_TRUE(f.call("machines.list"));
}

TEST(Machines, KeyFingerprintAndDecoding) {
  crypto::Bytes32 zeros{};
  EXPECT_EQ(auth::key_fingerprint(zeros), "66687aadf862bd77");
  crypto::Bytes32 key;
  // The values wrap at 256: 248, 255, 6 and so on. The first six bits are 111110, or 62, which is
  // "-" in the url alphabet and "+" in the standard one, so the two encodings differ from the
  // first character.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0xF8 + i * 7);
  std::string url = codec::base64url_encode(key), standard = codec::base64_encode(key);
  ASSERT_NE(url.find_first_of("-_"), std::string::npos);  // the alphabets differ here
  // Both alphabets are accepted, each with or without its single padding character.
  for (std::string form : {url, url + "=", standard, standard.substr(0, 43)})
    EXPECT_EQ(pairing::decode_key32(form), key) << form;
  // 33 bytes encode to 44 characters, as many as a padded 32-byte key, so the length of the text
  // alone cannot decide.
  std::vector<std::uint8_t> k31(31, 1), k33(33, 1);
  // Besides wrong sizes and empty text, this covers a "+" appended to url-alphabet text, one
  // padding character too many and a leading space, which is not trimmed away.
  for (std::string form : {codec::base64url_encode(k31), codec::base64_encode(k31),
                           codec::base64url_encode(k33), codec::base64_encode(k33), std::string(),
                           url.substr(0, 42) + "+", url + "==", standard + "=", " " + url})
    EXPECT_EQ(pairing::decode_key32(form), std::nullopt) << form;
}

}  // namespace
}  // namespace korvik
