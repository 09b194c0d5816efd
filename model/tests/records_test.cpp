/*
 * Pins how JSON replies are decoded into records, including the exact error texts. A JSON string
 * goes through the strict parser and then through decode_record, decode_resp_list or
 * decode_resp_flag, and the outcome is flattened to one string so that a single table can cover
 * many types. Records may arrive as objects or as arrays with fields by position, and the two
 * forms treat absent fields differently. A second test looks at the decoded values, chiefly
 * defaults and fields with more lenient readers.
 */
#include "model/core_api/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace korvik {
namespace {

// "ok" or the decoder's error text for a record read from JSON text.
template <typename T>
std::string outcome_of(std::string_view json) {
  auto v = codec::parse_strict(json, {});
  // The prefix separates text the parser refused from text the decoder refused. A repeated key,
  // for example, passes the parser and is reported by the decoder as "duplicate field".
  if (!v) return "unparsed: " + v.error().text();
  auto r = decode_record<T>(*v);
  return r ? "ok" : r.error().text();
}

// Decodes a reply that wraps a list under the given field name. Success includes the element
// count, so "ok 0" tells an accepted empty list from a filled one. One bad element fails the whole
// list with that element's own error.
template <typename T>
std::string list_outcome(std::string_view json, std::string_view field) {
  auto v = codec::parse_strict(json, {});
  if (!v) return "unparsed";
  auto r = decode_resp_list<T>(*v, field);
  return r ? "ok " + std::to_string(r->size()) : r.error().text();
}

// Picks the decoder by the name used in the table. Lower-case names such as "machines" stand for
// wrapper replies and double as the JSON field to read; the others name record types.
std::string outcome(std::string_view record, std::string_view json) {
  // Built once on first use. The string_view keys stay valid because they point at string
  // literals.
  static const std::map<std::string_view, std::function<std::string(std::string_view)>> kReaders = {
      {"LoginInfo", outcome_of<LoginInfo>},
      {"SessionInfo", outcome_of<SessionInfo>},
      {"GoogleBegin", outcome_of<GoogleBegin>},
      {"GoogleSignIn", outcome_of<GoogleSignIn>},
      {"EmailChallenge", outcome_of<EmailChallenge>},
      {"SignInMethod", outcome_of<SignInMethod>},
      {"MachineInfo", outcome_of<MachineInfo>},
      {"Registered", outcome_of<Registered>},
      {"VersionInfo", outcome_of<VersionInfo>},
      {"TicketFile", outcome_of<TicketFile>},
      {"LinkTicket", outcome_of<LinkTicket>},
      {"PhoneGrant", outcome_of<PhoneGrant>},
      {"PendingPhone", outcome_of<PendingPhone>},
      {"PairRequested", outcome_of<PairRequested>},
      {"PairPoll", outcome_of<PairPoll>},
      {"available",
       [](std::string_view j) {
         auto v = codec::parse_strict(j, {});
         auto r = decode_resp_flag(*v, "available");
         // The decoded flag is part of the result, so a reply that decodes to the wrong value
         // fails as well.
         return r ? std::string(*r ? "ok true" : "ok false") : r.error().text();
       }},
      {"identities",
       [](std::string_view j) { return list_outcome<SignInMethod>(j, "identities"); }},
      {"machines", [](std::string_view j) { return list_outcome<MachineInfo>(j, "machines"); }},
      {"grants", [](std::string_view j) { return list_outcome<PhoneGrant>(j, "grants"); }},
      {"pairings", [](std::string_view j) { return list_outcome<PendingPhone>(j, "pairings"); }},
  };
  // at() throws for a name that is not in the map, so a misspelt record name in the table fails
  // the test instead of passing unnoticed.
  return kReaders.at(record)(json);
}

TEST(CoreRecords, DecodeTable) {
  struct Case {
    std::string_view record;
    // Some texts span source lines; the line breaks fall between JSON tokens, where whitespace is
    // allowed.
    std::string_view json;
    std::string_view want;  // "ok..." or the error text
  };
  // In array form, trailing fields with a default may be left out: two of the six SignInMethod
  // elements are enough. VersionInfo and PairPoll are stricter and need all positions filled, with
  // null for an absent value. A length error names the first position that could not be filled:
  // ["u","d"] for SessionInfo reports length 3, since the email at index 2 may be absent but the
  // element at index 3 may not. The same expiry field is i64 in TicketFile and u64 in LinkTicket,
  // so 9223372036854775808 and -1 swap outcomes between them.
  const Case cases[] = {
      // Flag and list wrappers.
      {"available", R"({"available": true})", "ok true"},
      {"available", "[true]", "ok true"},
      {"available", R"({"available": true, "note": "x"})", "ok true"},
      {"available", R"({"available": "true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"available", R"({"available": null})", "invalid type: null, expected a boolean"},
      {"available", "{}", "missing field `available`"},
      {"available", "[]", "invalid length 0, expected struct Resp with 1 element"},
      {"available", "[true, false]", "invalid length 2, expected fewer elements in array"},
      {"identities", R"({"identities": []})", "ok 0"},
      {"identities", R"({"identities": [{"identity_id": "i"}]})", "missing field `provider`"},
      {"identities", R"({"identities": [7]})",
       "invalid type: integer `7`, expected struct SignInMethod"},
      {"identities", R"({"identities": null})", "invalid type: null, expected a sequence"},
      {"machines", R"({"machines": []})", "ok 0"},
      {"machines", R"({"machines": {}})", "invalid type: map, expected a sequence"},
      {"machines", "{}", "missing field `machines`"},
      {"grants", "{}", "missing field `grants`"},
      {"grants", R"({"grants": {}})", "invalid type: map, expected a sequence"},
      {"pairings", R"({"pairings": [{"pairing_id":"p","device_name":"d","platform":"ios",
         "client_key_b64":"k","proof_b64":"p","created_at_unix":1}]})",
       "ok 1"},
      // Sign-in records.
      {"SessionInfo", "null", "invalid type: null, expected struct SessionInfo"},
      {"SessionInfo", R"({"user_id":"u","device_id":"d","auth_method":"password","email":5})",
       "invalid type: integer `5`, expected a string"},
      {"SessionInfo", R"(["u","d",null,"password"])", "ok"},
      {"SessionInfo", R"(["u","d"])",
       "invalid length 3, expected struct SessionInfo with 4 elements"},
      {"SignInMethod", R"({"identity_id":"i","provider":"google","email":null})",
       "invalid type: null, expected a string"},
      {"SignInMethod", R"(["i","google"])", "ok"},
      {"SignInMethod", R"(["i"])",
       "invalid length 1, expected struct SignInMethod with 6 elements"},
      {"SignInMethod", R"(["i","g","e",false,null,0,1])",
       "invalid length 7, expected fewer elements in array"},
      {"EmailChallenge", R"({"challenge_id":"c","email":"e","expires_in":600,"resend_in":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"EmailChallenge", R"({"challenge_id":"c","email":"e","expires_in":600,"resend_in":30.0})",
       "invalid type: floating point `30.0`, expected u64"},
      {"EmailChallenge", R"({"challenge_id":"c","email":"e","expires_in":600,"resend_in":"30"})",
       "invalid type: string \"30\", expected u64"},
      {"GoogleSignIn", "{}", "missing field `user_id`"},
      {"GoogleSignIn", R"({"fingerprint": 1})", "invalid type: integer `1`, expected a string"},
      {"LoginInfo", R"({"user_id":"u","user_id":"v"})", "duplicate field `user_id`"},
      {"GoogleBegin", R"(["f"])", "invalid length 1, expected struct GoogleBegin with 2 elements"},
      // Machines, version, tickets.
      {"MachineInfo", R"({"machine_id":"m","name":"n","platform":"macos","online":true,
         "noise_public_key_b64":"k"})",
       "ok"},
      {"MachineInfo", R"({"machine_id":"m","name":"n","platform":"p","online":null})",
       "invalid type: null, expected a boolean"},
      {"MachineInfo", R"({"machine_id":"m","name":"n","platform":"p"})", "missing field `online`"},
      {"MachineInfo", R"({"machine_id":"m","name":"n","platform":"p","online":true,
         "is_this_machine":null})",
       "invalid type: null, expected a boolean"},
      {"MachineInfo", R"({"machine_id":"m","name":"n","platform":"p","online":true,
         "last_seen_unix":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {"MachineInfo", R"({"machine_id":"m","name":"n","platform":"p","online":true,
         "last_seen_unix":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"MachineInfo", R"(["m","n","macos",true])", "ok"},
      {"MachineInfo", R"(["m","n","macos"])",
       "invalid length 3, expected struct MachineInfo with 8 elements"},
      {"MachineInfo", R"(["m","n","macos",true,0,null,false,false,1])",
       "invalid length 9, expected fewer elements in array"},
      {"Registered", R"(["m","s"])", "ok"},
      {"Registered", R"(["m"])", "invalid length 1, expected struct Registered with 3 elements"},
      {"VersionInfo", R"({"status":"ok"})", "ok"},
      {"VersionInfo", R"(["ok"])", "invalid length 1, expected struct VersionInfo with 4 elements"},
      {"VersionInfo", R"(["ok",null,null,null])", "ok"},
      {"TicketFile", R"({"expires_at_unix":1,"relay_url":"r"})", "missing field `path`"},
      {"LinkTicket", R"({"expires_at_unix":1,"relay_url":"r"})", "missing field `ticket`"},
      {"TicketFile", R"({"path":"p","expires_at_unix":9223372036854775808,"relay_url":"r"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"LinkTicket", R"({"ticket":"t","expires_at_unix":9223372036854775808,"relay_url":"r"})",
       "ok"},
      {"TicketFile", R"({"path":"p","expires_at_unix":-1,"relay_url":"r"})", "ok"},
      {"LinkTicket", R"({"ticket":"t","expires_at_unix":-1,"relay_url":"r"})",
       "invalid value: integer `-1`, expected u64"},
      {"TicketFile", R"({"path":"p","expires_at_unix":null,"relay_url":"r"})",
       "invalid type: null, expected i64"},
      {"LinkTicket", R"({"ticket":"t","expires_at_unix":1.0,"relay_url":"r"})",
       "invalid type: floating point `1.0`, expected u64"},
      // Phones and pairing.
      {"PhoneGrant", R"({"grant_id":"g","device_id":"d","device_name":"n","platform":"ios",
         "client_key_b64":"k","created_at_unix":0,"last_seen_unix":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"PhoneGrant", R"(["g","d","n","ios","k",0])", "ok"},
      {"PhoneGrant", R"(["g","d","n","ios","k"])",
       "invalid length 5, expected struct PhoneGrant with 7 elements"},
      {"PhoneGrant", R"(["g","d","n","ios","k",0,null,1])",
       "invalid length 8, expected fewer elements in array"},
      {"PendingPhone", R"({"pairing_id":"p","device_name":"d","platform":"ios",
         "client_key_b64":"k","proof_b64":"p","created_at_unix":1,"links_apple_id":null})",
       "invalid type: null, expected a boolean"},
      {"PairRequested", R"({"pairing_id":"p","code":"c"})", "missing field `fingerprint`"},
      {"PairPoll", R"({"status":{"approved":null}})", "ok"},
      {"PairPoll", R"({"status":"APPROVED"})",
       "unknown variant `APPROVED`, expected one of `pending`, `approved`, `denied` or `expired`"},
      {"PairPoll", R"({"status":{}})", "invalid value: map, expected map with a single key"},
      {"PairPoll", R"({"status":{"approved":1}})", "invalid type: integer `1`, expected unit"},
      {"PairPoll", R"({"status":3})", "invalid type: integer `3`, expected string or map"},
      {"PairPoll", R"(["approved",null,null,null,null])", "ok"},
      {"PairPoll", R"(["approved"])", "invalid length 1, expected struct PairPoll with 5 elements"},
  };
  // The record name and JSON are printed because many rows share the same error text.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(c.record, c.json), c.want) << c.record << " " << c.json;
}

// Decodes input that is expected to be valid. value() throws on a decoding error, which fails the
// test.
template <typename T>
T decoded(std::string_view json) {
  auto v = codec::parse_strict(json, {});
  return decode_record<T>(*v).value();
}

// Covers what the table cannot show: the values that absent, null or wrongly typed fields end up
// with.
TEST(CoreRecords, DefaultsAndOwnReaders) {
  auto method = decoded<SignInMethod>(R"({"identity_id":"i","provider":"google"})");
  // An absent email becomes an empty string here, although the table shows that an explicit null
  // is refused for the same field.
  EXPECT_EQ(method.email, "");
  EXPECT_FALSE(method.is_private_email);
  EXPECT_FALSE(method.linked_via_device_name);
  EXPECT_EQ(method.created_at_unix, 0u);

  auto session = decoded<SessionInfo>(
      R"({"user_id":"u","device_id":"d","auth_method":"password","email":null})");
  // SessionInfo keeps its email as an optional, so null is accepted and means no value. This
  // differs from SignInMethod above.
  EXPECT_FALSE(session.email);

  // Three fields with forgiving readers: a null time becomes 0, a number in place of the
  // fingerprint becomes empty text, and the string "true" does not count as true. The leniency is
  // per field and per value, since the table shows last_seen_unix refusing 1.5 and is_this_machine
  // refusing null.
  auto machine = decoded<MachineInfo>(
      R"({"machine_id":"m","name":"n","platform":"p","online":true,"last_seen_unix":null,
          "fingerprint":7,"can_host":"true"})");
  EXPECT_EQ(machine.last_seen_unix, 0);
  EXPECT_EQ(machine.fingerprint, "");
  EXPECT_FALSE(machine.can_host);
  EXPECT_FALSE(machine.is_this_machine);
  // Only a JSON true turns can_host on. Values that other languages treat as true, such as 1 or
  // [], leave it false without failing the record.
  for (std::string_view host : {"1", "null", "[]", "{}", "false"}) {
    // can_host is the eighth and last position, so the tested value is placed right before the
    // closing bracket. The checks on -5 and "f" make sure that an odd last element does not
    // disturb the fields before it.
    auto m = decoded<MachineInfo>(std::string(R"(["m","n","p",true,-5,"f",false,)") +
                                  std::string(host) + "]");
    EXPECT_FALSE(m.can_host) << host;
    EXPECT_EQ(m.last_seen_unix, -5);
    EXPECT_EQ(m.fingerprint, "f");
  }
  // The counterpart to the loop: with a real true in the same position the flag is set, so the
  // reader is not simply answering false.
  EXPECT_TRUE(decoded<MachineInfo>(R"(["m","n","p",true,0,null,false,true])").can_host);

  // Null and an empty string stay distinct: null gives no link_slot, while "" gives one that is
  // present and empty.
  EXPECT_FALSE(decoded<Registered>(R"({"machine_id":"m","slot":"s","link_slot":null})").link_slot);
  EXPECT_EQ(decoded<Registered>(R"({"machine_id":"m","slot":"s","link_slot":""})").link_slot,
            std::optional<std::string>(""));
  // Six positions leave out the last field, which defaults to false. In an object an explicit null
  // for it is an error, as the table shows.
  EXPECT_FALSE(decoded<PendingPhone>(R"(["p","d","ios","k","p",1])").links_apple_id);

  // The status is given as a plain string here; the table also accepts the form {"approved":null}.
  // A path that was not sent stays unset.
  auto poll = decoded<PairPoll>(R"({"status":"approved","invite_uri":"qern://x"})");
  EXPECT_EQ(poll.status, PairStatus::Approved);
  EXPECT_FALSE(poll.invite_path);
  EXPECT_EQ(decoded<PairPoll>(R"({"status":"expired"})").status, PairStatus::Expired);
}

}  // namespace
}  // namespace korvik
