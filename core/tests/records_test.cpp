/*
 * Pins down how server answers and local files are decoded, how request bodies are written, and
 * how decoded lists are filtered. Decoding is tested in two steps: a table states which texts a
 * record accepts, then a second test looks at the values and defaults that result. Writing is
 * compared as exact text, member order included. The last test feeds very large bodies through the
 * decoding and error paths and bounds the time they take.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/records_account.h"
#include "core/records_machines.h"
#include "core/records_pairing.h"
#include "core/server.h"
#include "core/session_file.h"
#include "core/version_check.h"
#include "testing/thread_cpu_clock.h"

namespace korvik {
namespace {

// Reduces a parse to yes or no, which gives the record types one signature and lets them share a
// table.
template <typename T>
bool decodes(std::string_view text) {
  return records::parse<T>(text).has_value();
}

// Maps the record name used in a test case to its decoder, so one loop can cover many types.
const std::map<std::string_view, std::function<bool(std::string_view)>>& readers() {
  // Built on the first call and kept. SessionFile has a parse function of its own and is therefore
  // wrapped in a lambda.
  static const std::map<std::string_view, std::function<bool(std::string_view)>> table = {
      {"LoginResponse", decodes<LoginResponse>},
      {"EmailCodeResponse", decodes<EmailCodeResponse>},
      {"NonceResponse", decodes<NonceResponse>},
      {"GoogleTokenResponse", decodes<GoogleTokenResponse>},
      {"GoogleAuthResponse", decodes<GoogleAuthResponse>},
      {"IdentityList", decodes<IdentityList>},
      {"SessionFile", [](std::string_view t) { return SessionFile::parse(t).has_value(); }},
      {"ListResponse", decodes<ListResponse>},
      {"MachineItem", decodes<MachineItem>},
      {"RegisterResponse", decodes<RegisterResponse>},
      {"MachineFile", decodes<MachineFile>},
      {"VersionResponse", decodes<VersionResponse>},
      {"MintResponse", decodes<MintResponse>},
      {"Sent", decodes<Sent>},
      {"PairingList", decodes<PairingList>},
      {"PairingItem", decodes<PairingItem>},
      {"CreateResponse", decodes<CreateResponse>},
      {"InviteView", decodes<InviteView>},
      {"PendingItem", decodes<PendingItem>},
      {"GrantItem", decodes<GrantItem>},
      {"GrantList", decodes<GrantList>},
  };
  return table;
}

// Arrays inside arrays: nested(2) is "[[]]", two levels deep.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Records may come as an object or as an array in declaration order. In an array, trailing
// elements may be left off if they have defaults: ["c",5] is enough for EmailCodeResponse, but
// ["m1"] is not for RegisterResponse, which also needs its slot. One element too many is refused.
TEST(ServerRecords, DecodeTable) {
  struct Case {
    // A key of readers(); a name that is not in that table makes at() throw.
    std::string_view record;
    std::string input;
    // States whether the text decodes at all. The resulting values are checked in
    // DefaultsAndValues.
    bool ok;
  };
  // A default covers a missing member, not a null one: a missing email is accepted and a null
  // email refused, while nullable members such as last_seen_unix take both. A repeated known key
  // is an error, a repeated unknown key is skipped. Integers must be plain, unsigned and in range:
  // 18446744073709551615 is the largest 64-bit value and one more fails, as does 4294967296 for
  // the 32-bit version; 1.5 and 1e3 fail too. After the value, white space may follow but no other
  // text.
  const Case cases[] = {
      // Sign-in answers: object in any order, array in declaration order.
      {"LoginResponse", R"({"token":"t","device_id":"d","user_id":"u"})", true},
      {"LoginResponse", R"({"token":"t","user_id":"u"})", false},
      {"LoginResponse", R"(["u","d","t"])", true},
      {"LoginResponse", R"(["u","d"])", false},
      {"LoginResponse", R"(["u","d","t","x"])", false},
      {"LoginResponse", R"({"user_id":"u","device_id":"d","token":null})", false},
      {"EmailCodeResponse", R"({"challenge_id":"c"})", true},
      {"EmailCodeResponse", R"({"challenge_id":"c","email":null})", false},
      {"EmailCodeResponse", R"({"challenge_id":"c","resend_in":-1})", false},
      {"EmailCodeResponse", R"(["c",5])", true},
      {"NonceResponse", R"({"nonce":"n"})", true},
      {"NonceResponse", R"({"expires_in":5})", false},
      {"GoogleTokenResponse", "{}", true},
      {"GoogleTokenResponse", "[]", true},
      {"GoogleTokenResponse", R"({"access_token":"a","id_token":"i","scope":[1]})", true},
      {"GoogleTokenResponse", R"({"id_token":null})", false},
      {"GoogleAuthResponse", R"({"user_id":"u","device_id":"d","token":"t"})", true},
      {"GoogleAuthResponse", R"({"user_id":"u","device_id":"d","token":"t","email":null})", false},
      {"IdentityList", R"({"identities":[]})", true},
      {"IdentityList", R"({"identities":null})", false},
      {"IdentityList", "{}", false},
      {"IdentityList", R"({"identities":[{"identity_id":"i"},["j"]]})", true},
      {"IdentityList", R"({"identities":[{"identity_id":"i","email":null}]})", false},
      {"IdentityList", R"({"identities":[{"identity_id":"i","is_private_email":null}]})", false},
      {"IdentityList", R"({"identities":[{"identity_id":"i","linked_via_device_name":null}]})",
       true},
      // Sessions: repeated known keys refused, unknown ones skipped.
      {"SessionFile", R"({"token":"t","user_id":"u","device_id":"d"})", true},
      {"SessionFile", R"({"token":"t","user_id":"u","user_id":"v","device_id":"d"})", false},
      {"SessionFile", R"({"token":"t","user_id":"u","device_id":"d","x":1,"x":2})", true},
      {"SessionFile", R"({"token":"t","user_id":"u","device_id":"d","auth_method":null})", true},
      {"SessionFile", R"(["t","u","d",null,null])", true},
      {"SessionFile", R"(["t","u","d",null,null,null])", false},
      // Machines.
      {"ListResponse", R"({"machines":[]})", true},
      {"ListResponse", R"({"machines":null})", false},
      {"ListResponse", "{}", false},
      {"ListResponse", R"({"machines":[{}]})", false},
      {"ListResponse", R"({"machines":[["m1"],{"machine_id":"m2"}]})", true},
      {"MachineItem", R"({"machine_id":"m1"})", true},
      {"MachineItem", R"({"machine_id":"m1","online":null})", false},
      {"MachineItem", R"({"machine_id":"m1","can_host":tru})", false},
      {"MachineItem", R"({"machine_id":"m1","can_host":{"a":[1,"x"]}})", true},
      {"MachineItem", R"({"machine_id":"m1","last_seen_unix":18446744073709551615})", true},
      {"MachineItem", R"({"machine_id":"m1","last_seen_unix":18446744073709551616})", false},
      {"MachineItem", R"({"machine_id":"m1","last_seen_unix":-1})", false},
      {"MachineItem", R"({"machine_id":"m1","last_seen_unix":1.5})", false},
      {"MachineItem", R"({"machine_id":"m1","last_seen_unix":1e3})", false},
      {"MachineItem", R"({"machine_id":"m1","last_seen_unix":null})", true},
      {"MachineItem", R"(["m1","n","p",true,1,"k",true])", true},
      {"MachineItem", R"(["m1","n","p",true,1,"k",true,8])", false},
      {"RegisterResponse", R"({"machine_id":"m1","machine_id":"m2","slot":"s"})", false},
      {"RegisterResponse", R"({"machine_id":"m1","slot":"s","extra":1,"extra":2})", true},
      {"RegisterResponse", R"(["m1","s1"])", true},
      {"RegisterResponse", R"(["m1"])", false},
      {"RegisterResponse", R"(["m1","s1",null,4])", false},
      {"MachineFile", R"({"machine_id":"m1","slot":"s1"})", true},
      {"MachineFile", R"({"slot":"s1"})", false},
      {"VersionResponse", "{}", true},
      {"VersionResponse", "[]", true},
      {"VersionResponse", R"({"latest_agent":{}})", true},
      {"VersionResponse", R"({"latest_agent":["1.0.0"]})", true},
      {"VersionResponse", R"({"latest_agent":null,"min_agent":null})", true},
      {"VersionResponse", R"({"latest_agent":"1.0.0"})", false},
      {"VersionResponse", R"({"latest_agent":3})", false},
      {"MintResponse", R"({"ticket":"t","relay_url":"r"})", false},
      {"MintResponse", R"(["t",1,"r"])", true},
      {"Sent", "{\"sent\": 0}\n", true},
      {"Sent", "{\"sent\": 0} x", false},
      {"Sent", "{\"sent\": 0}{}", false},
      {"Sent", R"({"sent":"1"})", false},
      {"Sent", "", false},
      {"Sent", "\"sent\"", false},
      {"Sent", "null", false},
      // Pairing, phones and shares.
      {"PairingList", R"({"pairings":[]})", true},
      {"PairingList", R"({"pairings":null})", false},
      {"PairingList", "{}", false},
      {"PairingItem", R"({"pairing_id":"p1"})", true},
      {"PairingItem", R"(["p1"])", true},
      {"PairingItem", R"({"pairing_id":"p1","code":null})", false},
      {"PairingItem", R"({"pairing_id":"p1","sealed_invite_b64":null})", true},
      {"CreateResponse", R"({"pairing_id":"p1"})", false},
      {"CreateResponse", R"({"pairing_id":"p1","code":""})", true},
      {"InviteView", R"({"version":1,"daemon_public_key":"k","daemon_fingerprint":"f"})", true},
      {"InviteView", R"({"version":4294967295,"daemon_public_key":"k","daemon_fingerprint":"f"})",
       true},
      {"InviteView", R"({"version":4294967296,"daemon_public_key":"k","daemon_fingerprint":"f"})",
       false},
      {"InviteView", R"({"version":-1,"daemon_public_key":"k","daemon_fingerprint":"f"})", false},
      {"InviteView",
       R"({"version":1,"daemon_public_key":"k","daemon_fingerprint":"f","relay_access":null})",
       false},
      {"InviteView",
       R"({"version":1,"daemon_public_key":"k","daemon_fingerprint":"f","relay_access":[{"route":"r"}]})",
       false},
      {"InviteView", R"([1,"k","f",[["r","s"]]])", true},
      {"PendingItem", R"(["p","n","i","k","pr",1])", true},
      {"PendingItem", R"({"pairing_id":"p","client_key_b64":"k","created_at_unix":1})", false},
      {"PendingItem",
       R"({"pairing_id":"p","client_key_b64":"k","proof_b64":"x","created_at_unix":1,"links_apple_id":null})",
       false},
      {"GrantItem", R"({"grant_id":"g","client_key_b64":"k","created_at_unix":1})", false},
      {"GrantItem",
       R"({"grant_id":"g","device_id":"d","client_key_b64":"k","created_at_unix":1,"last_seen_unix":null})",
       true},
      {"GrantList", R"({"grants":[["g","d","n","p","k",1]]})", true},
      {"GrantList", R"({"grants":[["g","d","n","p","k"]]})", false},
      // Nesting: 128 levels read, 129 do not, also inside a skipped member.
      {"Sent", R"({"sent":1,"x":)" + nested(127) + "}", true},
      {"Sent", R"({"sent":1,"x":)" + nested(128) + "}", false},
      {"MachineItem", R"({"machine_id":"m","can_host":)" + nested(127) + "}", true},
  };
  // The enclosing object counts as a level: with nested(127) inside it the depth is 128 and is
  // read, with nested(128) it is 129 and refused. The input is printed on failure, since the rows
  // share this one line.
  for (const auto& c : cases)
    EXPECT_EQ(readers().at(c.record)(c.input), c.ok) << c.record << " " << c.input;
}

// A record can decode and still hold the wrong thing, so this test reads the members back.
TEST(ServerRecords, DefaultsAndValues) {
  // The second element fills expires_in, and resend_in, which was left off, keeps its default of
  // 60.
  auto code = records::parse<EmailCodeResponse>(R"(["c",5])").value();
  EXPECT_EQ(code.expires_in, 5u);
  EXPECT_EQ(code.resend_in, 60u);
  code = records::parse<EmailCodeResponse>(R"({"challenge_id":"c"})").value();
  EXPECT_EQ(std::tie(code.expires_in, code.resend_in, code.email),
            std::make_tuple(600u, 60u, std::string()));
  // Here the default is 0, not the 600 of the email code, so a caller cannot assume one common
  // lifetime.
  EXPECT_EQ(records::parse<NonceResponse>(R"({"nonce":"n"})")->expires_in, 0u);

  auto login = records::parse<LoginResponse>(R"(["u","d","t"])").value();
  // The three members are strings, so a swapped order would still decode; comparing the values is
  // what catches it.
  EXPECT_EQ(std::tie(login.user_id, login.device_id, login.token), std::make_tuple("u", "d", "t"));

  auto item = records::parse<MachineItem>(R"({"machine_id":"m1"})").value();
  EXPECT_EQ(item.name, "");
  EXPECT_FALSE(item.online);
  EXPECT_FALSE(item.can_host);
  // A time that is missing stays empty and does not become 0.
  EXPECT_EQ(item.last_seen_unix, std::nullopt);
  EXPECT_EQ(item.noise_public_key_b64, std::nullopt);
  // The largest 64-bit value must survive digit for digit, which it would not if it passed through
  // a double.
  EXPECT_EQ(
      records::parse<MachineItem>(R"({"machine_id":"m","last_seen_unix":18446744073709551615})")
          ->last_seen_unix,
      18446744073709551615u);
  // can_host tolerates odd types: the literal true is the one value here that gives true, while 1,
  // "true", null and containers read as false without failing the record.
  for (auto [value, want] : {std::pair{"true", true},
                             {"false", false},
                             {"null", false},
                             {"1", false},
                             {R"("true")", false},
                             {"[]", false},
                             {"{}", false}})
    EXPECT_EQ(
        records::parse<MachineItem>(fmt::format(R"({{"machine_id":"m","can_host":{}}})", value))
            ->can_host,
        want)
        << value;

  auto reg = records::parse<RegisterResponse>(R"(["m1","s1"])").value();
  EXPECT_EQ(reg.link_slot, std::nullopt);
  auto version = records::parse<VersionResponse>(R"({"latest_agent":{}})").value();
  // An empty object counts as a present latest_agent with no version inside, which differs from
  // min_agent, absent from the text altogether. The ASSERT guards the dereference below.
  ASSERT_TRUE(version.latest_agent);
  EXPECT_EQ(version.latest_agent->version, std::nullopt);
  EXPECT_EQ(version.min_agent, std::nullopt);

  auto ids = records::parse<IdentityList>(R"({"identities":[{"identity_id":"i"}]})").value();
  ASSERT_EQ(ids.identities.size(), 1u);
  // The result spells out the members the server left off: empty strings, false and 0, and null
  // for the nullable device name.
  EXPECT_EQ(ids.identities[0].to_result().dump(),
            R"({"identity_id":"i","provider":"","email":"","is_private_email":false,)"
            R"("linked_via_device_name":null,"created_at_unix":0})");

  auto pairing = records::parse<PairingItem>(R"(["p1"])").value();
  // A missing status reads as an empty string, whereas a missing key stays distinguishable as
  // nullopt.
  EXPECT_EQ(pairing.status, "");
  EXPECT_EQ(pairing.requester_x25519_b64, std::nullopt);
  // Six of the seven elements are given; the last, links_apple_id, falls back to false.
  auto pending = records::parse<PendingItem>(R"(["p","n","i","k","pr",1])").value();
  EXPECT_FALSE(pending.links_apple_id);
  EXPECT_EQ(pending.serialize().dump(),
            R"({"pairing_id":"p","device_name":"n","platform":"i","client_key_b64":"k",)"
            R"("proof_b64":"pr","created_at_unix":1,"links_apple_id":false})");
  auto grant =
      records::parse<GrantItem>(
          R"({"grant_id":"g","device_id":"d","client_key_b64":"k","created_at_unix":1,"last_seen_unix":null})")
          .value();
  // An unset last_seen_unix is written as null and not left out, unlike the optional members of
  // the request bodies below.
  EXPECT_EQ(grant.serialize().dump(),
            R"({"grant_id":"g","device_id":"d","device_name":"","platform":"",)"
            R"("client_key_b64":"k","created_at_unix":1,"last_seen_unix":null})");
  // The array form works at both levels: the outer array is the invite, and the inner pair is a
  // route and then a slot.
  auto invite = records::parse<InviteView>(R"([1,"k","f",[["r","s"]]])").value();
  ASSERT_EQ(invite.relay_access.size(), 1u);
  EXPECT_EQ(invite.relay_access[0].slot, "s");
}

// The expected texts are compared as a whole, so reordering the members of a record breaks this
// test even though JSON readers would not care.
TEST(ServerRecords, WrittenBodies) {
  // The quotes in the name check escaping inside a nested object.
  DeviceDescriptor device{.name = "Desk \"1\"", .platform = "windows", .public_key = "K"};
  // "kind":"desktop" is written although the descriptor above does not set it. The line break in
  // the password comes out as the two characters \n.
  EXPECT_EQ(write_body(LoginRequest{"a@b", "pw\n", device}),
            R"({"email":"a@b","password":"pw\n","device":{"kind":"desktop","name":"Desk \"1\"",)"
            R"("platform":"windows","public_key":"K"}})");
  EXPECT_EQ(write_body(EmailCodeRequest{"a@b", "vi"}), R"({"email":"a@b","locale":"vi"})");
  // The text up to and including "device": is 45 characters long; the device object itself is
  // covered by the login body.
  EXPECT_EQ(write_body(EmailVerifyRequest{"c", "123456", device})->substr(0, 45),
            R"({"challenge_id":"c","code":"123456","device":)");
  EXPECT_EQ(write_body(GoogleLinkRequest{"i", "n"}), R"({"id_token":"i","nonce":"n"})");
  EXPECT_TRUE(write_body(GoogleSignInRequest{"i", "n", device})
                  ->starts_with(R"({"id_token":"i","nonce":"n","device":{"kind":"desktop")"));
  EXPECT_EQ(write_body(RegisterRequest{"n", "windows", "10", "1.7.3", "k"}),
            R"({"name":"n","platform":"windows","os_version":"10","app_version":"1.7.3",)"
            R"("noise_public_key_b64":"k"})");
  // Optional members without a value are left out, so a register request carries neither a target
  // nor a lane.
  EXPECT_EQ(write_body(MintRequest{"m1", "register", std::nullopt, std::nullopt}),
            R"({"machine_id":"m1","permission":"register"})");
  EXPECT_EQ(write_body(MintRequest{"m1", "connect", "m2", "link"}),
            R"({"machine_id":"m1","permission":"connect","target_machine_id":"m2","lane":"link"})");
  // The machine file follows the same rule: without a link slot there is no link_slot member, not
  // even a null one.
  EXPECT_EQ(write_body(MachineFile{"m1", "s1", std::nullopt}),
            R"({"machine_id":"m1","slot":"s1"})");
  EXPECT_EQ(write_body(MachineFile{"m1", "s1", "l1"}),
            R"({"machine_id":"m1","slot":"s1","link_slot":"l1"})");
  EXPECT_EQ(write_body(CreateRequest{"a", "b", "k"}),
            R"({"from_machine_id":"a","to_machine_id":"b","requester_x25519_b64":"k"})");
  EXPECT_EQ(write_body(ApproveRequest{"x"}), R"({"sealed_invite_b64":"x"})");
  EXPECT_EQ(
      (ShareItem{"k7f29qd1", "view", "1h", false, "a"}.serialize()),
      R"({"id":"k7f29qd1","permission":"view","lifetime":"1h","one_time":false,"access":"a"})");
  // Not UTF-8: nothing is written.
  EXPECT_EQ(write_body(EmailCodeRequest{"\xff", "en"}), std::nullopt);
  // A long password grows the buffer past its first 128 bytes and still comes out whole.
  std::string password(5000, 'p');
  // The tail is compared as well, because a slip while growing could lose or repeat text after the
  // password.
  EXPECT_EQ(write_body(LoginRequest{"a", password, device}),
            R"({"email":"a","password":")" + password +
                R"(","device":{"kind":"desktop","name":"Desk \"1\"","platform":"windows",)"
                R"("public_key":"K"}})");

  SessionFile s;
  s.token = "t";
  s.user_id = "u";
  s.device_id = "d";
  // auth_method and email are unset and therefore absent; once set they follow the three required
  // members.
  EXPECT_EQ(s.serialize(), R"({"token":"t","user_id":"u","device_id":"d"})");
  s.auth_method = "password";
  s.email = "e";
  EXPECT_EQ(s.serialize(),
            R"({"token":"t","user_id":"u","device_id":"d","auth_method":"password","email":"e"})");
}

// The filters drop entries whose id breaks the id rule without reporting an error; the lookup
// needs both the id and the target machine to match.
TEST(ServerRecords, ListFiltersAndLookup) {
  std::string ok128(128, 'a');
  std::vector<GrantItem> grants(7);
  // Five ids to drop: empty, 129 characters, a dot, a space and a non-ASCII letter. The last two
  // are valid, one of them exactly at the limit of 128.
  const std::string ids[] = {"", std::string(129, 'a'), "a.b", "a b", "\xc3\xa9", "A_b-9", ok128};
  for (int i = 0; i < 7; ++i) grants[i].grant_id = ids[i];
  auto kept = phones::filter_grants(grants);
  ASSERT_EQ(kept.size(), 2u);
  // The kept entries stay in their original order.
  EXPECT_EQ(kept[0]->grant_id, "A_b-9");
  EXPECT_EQ(kept[1]->grant_id, ok128);
  std::vector<PendingItem> pending(2);
  pending[0].pairing_id = "p/1";
  pending[1].pairing_id = "p1";
  EXPECT_EQ(phones::filter_pending(pending).at(0)->pairing_id, "p1");

  // Two items share the id "p" and differ in their target, so a lookup by id alone would stop at
  // the wrong one.
  std::vector<PairingItem> items(3);
  items[0].pairing_id = "p";
  items[0].to_machine_id = "other";
  items[1].pairing_id = "p";
  items[1].to_machine_id = "me";
  items[2].pairing_id = "q";
  items[2].to_machine_id = "me";
  // The result points into the list that was passed in, so it is valid only as long as that vector
  // is left alone.
  EXPECT_EQ(pairing::find_pairing(items, "p", "me"), &items[1]);
  // Machine ids are compared case-sensitively, and no match gives a null pointer.
  EXPECT_EQ(pairing::find_pairing(items, "p", "Me"), nullptr);
  EXPECT_EQ(pairing::find_pairing(items, "r", "me"), nullptr);
}

// A check that compared each item or member with those before it would pass the small cases above
// and show up here as quadratic time.
TEST(ServerRecords, HostileBodiesStayLinear) {
  // Wide bodies are a quarter of the limit: the tree is what they cost, and that is linear.
  std::string many_items = R"({"machines":[)";
  while (many_items.size() < server::kBodyLimit / 4) many_items += R"({"machine_id":"m","x":[1]},)";
  // The loop leaves a trailing comma, so one last item is needed to make the text valid JSON.
  many_items += R"({"machine_id":"m"}]})";
  // The same unknown key is repeated many times. That is allowed, so the reader has to work
  // through the whole body and cannot stop at the first repetition.
  std::string many_members = R"({"sent":1)";
  while (many_members.size() < server::kBodyLimit / 4) many_members += R"(,"k":{"a":"b"})";
  many_members += "}";
  // Deep arrays, deep objects, many list items, many members and one long string. The first body
  // has exactly the limit; in the last one 9 characters of opening, the limit less 12, and 2 of
  // closing end one short of it.
  const std::string bodies[] = {
      std::string(server::kBodyLimit, '['),
      R"({"error":)" + std::string(server::kBodyLimit - 10, '{'),
      many_items,
      many_members,
      R"({"sent":")" + std::string(server::kBodyLimit - 12, 'x') + R"("})",
  };
  using Clock = testing::ThreadCpuClock;
  // Started after the bodies are built, so making them is not part of the measured time.
  auto started = Clock::now();
  // The results are thrown away because some bodies are valid for one reader and not for another;
  // what counts here is the time.
  for (const auto& body : bodies) {
    ServerResponse r;
    r.status = 200;
    // The cast assigns the text to the string part of the body and leaves the rest of that object
    // as it was made.
    static_cast<std::string&>(r.body) = body;
    (void)server::decode_list_response("/v2/machines", r);
    // The same text now serves as the body of a failed request, which is read on a different path.
    r.status = 500;
    (void)server::check_status("/v2/notifications", r);
    (void)version::parse(body);
  }
  // Shows that the wide body was really decoded and not turned away early. An item takes 27
  // characters with its comma, so 9000 of them stand for about 243,000 characters.
  EXPECT_GT(records::parse<ListResponse>(many_items)->machines.size(), 9000u);
  // A wide margin: it is meant to separate linear from quadratic behaviour, not to measure speed.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace korvik
