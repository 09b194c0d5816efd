/*
 * Checks how enrollment invitations are read from JSON, both as an object and as a positional
 * array. A helper builds a valid object and lets a test swap, drop or add a member, so a row shows
 * just what differs from a good record. One test looks at the values read, and the other walks
 * through edge cases, matching the kind of error and, for some rows, a phrase of its message.
 */
#include "mux/invitation.h"

#include <gtest/gtest.h>

namespace korvik::mux {
namespace {

using codec::ReadErrorKind;

const std::string key43(43, 'A');
const std::string fp22(22, 'B');

// The nine required members with one replaced, dropped or added.
std::string invitation(std::string_view replace_key = "", std::string_view replace_with = "",
                       std::string extra = "") {
  // Values are raw JSON text, so a replacement must bring its own quotes: a bare true is a
  // boolean, a quoted one is a string.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"version", "1"},
      {"id", R"("inv-1")"},
      {"secret", "\"" + key43 + "\""},
      {"daemon_public_key", "\"" + key43 + "\""},
      {"daemon_fingerprint", "\"" + fp22 + "\""},
      {"daemon_name", R"("Mac")"},
      {"expires_at_unix", "1900000000"},
      {"route_hints", R"(["relay+wss://relay.example.com/r"])"},
      {"approval_required", "true"},
  };
  std::string out = "{";
  for (const auto& [k, v] : members) {
    // A lone - isn't valid JSON, so using it as the drop marker can't clash with a real value.
    if (k == replace_key && replace_with == "-") continue;
    // Anything past the opening brace means a member was written, so the commas stay right even
    // when the first member is dropped.
    if (out.size() > 1) out += ',';
    // The choice yields a string_view, which has to be turned into a string explicitly before it
    // can be joined.
    out += "\"" + k + "\":" + std::string(k == replace_key ? replace_with : v);
  }
  // Added after the nine, so naming one of them here makes a duplicate and not a replacement.
  if (!extra.empty()) out += "," + extra;
  return out + "}";
}

TEST(MuxInvitation, ReadsTheRecord) {
  // Combines the variations the parser tolerates: whitespace around the object, one relay entry as
  // an object with an extra member and one as an array, and unknown members at the top level.
  auto inv = mux_wire::parse_enrollment_invitation(
      " \n" +
      invitation(
          "", "",
          R"("relay_access":[{"route":"relay+wss://relay.example.com/r","slot":"s","ticket":"t","x":1},)"
          R"(["relay+do://r","s2","t2"]],"Unknown":[{}],"unknown":null)") +
      "\r\n");
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_EQ(inv->version, 1u);
  EXPECT_EQ(inv->id, "inv-1");
  EXPECT_EQ(inv->secret.view(), key43);
  EXPECT_EQ(inv->daemon_fingerprint, fp22);
  EXPECT_EQ(inv->expires_at_unix, 1900000000u);
  EXPECT_EQ(inv->route_hints, std::vector<std::string>{"relay+wss://relay.example.com/r"});
  // Stops the test before index 1 is read from a shorter list.
  ASSERT_EQ(inv->relay_access.size(), 2u);
  EXPECT_EQ(inv->relay_access[1].route, "relay+do://r");
  EXPECT_EQ(inv->relay_access[1].ticket.view(), "t2");
  EXPECT_TRUE(inv->approval_required);

  // In the array form relay_access sits ninth, before approval_required, and takes up its place
  // even when it has no entries.
  const std::string array_form =
      "[1,\"i\",\"" + key43 + "\",\"" + key43 + "\",\"" + fp22 + "\",\"Mac\",5,[],[],false]";
  auto arr = mux_wire::parse_enrollment_invitation(array_form);
  ASSERT_TRUE(arr) << arr.error().text();
  EXPECT_EQ(arr->expires_at_unix, 5u);
}

TEST(MuxInvitation, Edges) {
  struct Row {
    std::string json;
    std::optional<ReadErrorKind> error;  // none: reads
    const char* phrase = "";
  };
  // Ends before the tenth element, approval_required.
  const std::string nine_in_array =
      "[1,\"i\",\"" + key43 + "\",\"" + key43 + "\",\"" + fp22 + "\",\"Mac\",5,[],[]]";
  // In an object, relay_access may be absent or an empty list, but not null. The version is read
  // as a 32-bit number: 4294967295 fits and 4294967296 gives InvalidValue, while 2 reads as well
  // as 1 does. Member names are case-sensitive, so Secret is an unknown member and no duplicate of
  // secret. Types aren't converted: a quoted number, 1 for true or a single string for a list is
  // InvalidType.
  const std::vector<Row> rows = {
      {invitation(), {}},
      {invitation("", "", R"("relay_access":[])"), {}},
      {invitation("", "", R"("relay_access":null)"), ReadErrorKind::InvalidType, "a sequence"},
      {invitation("version", "4294967295"), {}},
      {invitation("version", "4294967296"), ReadErrorKind::InvalidValue},
      {invitation("version", "2"), {}},
      {invitation("expires_at_unix", R"("1900000000")"), ReadErrorKind::InvalidType},
      {invitation("expires_at_unix", "1.5"), ReadErrorKind::InvalidType},
      {invitation("route_hints", "-"), ReadErrorKind::MissingField, "`route_hints`"},
      {invitation("route_hints", R"("relay+wss://x")"), ReadErrorKind::InvalidType, "a sequence"},
      {invitation("approval_required", R"("true")"), ReadErrorKind::InvalidType},
      {invitation("approval_required", "1"), ReadErrorKind::InvalidType},
      {invitation("approval_required", "null"), ReadErrorKind::InvalidType},
      {invitation("", "", "\"secret\":\"" + key43 + "\""), ReadErrorKind::DuplicateField,
       "`secret`"},
      {invitation("", "", R"("Secret":"x")"), {}},
      {invitation("", "", R"("relay_access":[{"route":"r","ticket":"t"}])"),
       ReadErrorKind::MissingField, "`slot`"},
      {invitation("", "", R"("relay_access":[["r","s"]])"), ReadErrorKind::InvalidLength,
       "struct EnrollmentRelayAccess with 3 elements"},
      {invitation("", "", R"("relay_access":["r"])"), ReadErrorKind::InvalidType,
       "struct EnrollmentRelayAccess"},
      {nine_in_array, ReadErrorKind::InvalidLength, "struct EnrollmentInvitation with 10 elements"},
      {R"("qern")", ReadErrorKind::InvalidType, "struct EnrollmentInvitation"},
      {invitation() + " x", ReadErrorKind::TrailingCharacters},
      {"", ReadErrorKind::EndOfInput},
  };
  for (const auto& row : rows) {
    auto r = mux_wire::parse_enrollment_invitation(row.json);
    if (!row.error) {
      EXPECT_TRUE(r) << row.json << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << row.json;
    EXPECT_EQ(r.error().kind, *row.error) << row.json << ": " << r.error().text();
    EXPECT_NE(r.error().message.find(row.phrase), std::string::npos) << r.error().message;
  }
  // With both version and id missing the error names the first in member order.
  std::string neither = invitation("version", "-");
  // With version gone, id comes first, and its trailing comma goes with it to keep the JSON
  // well-formed. If the helper's text for id changes, find returns npos and erase throws
  // std::out_of_range.
  neither.erase(neither.find(R"("id":"inv-1",)"), std::string(R"("id":"inv-1",)").size());
  auto r = mux_wire::parse_enrollment_invitation(neither);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "missing field `version`");
}

}  // namespace
}  // namespace korvik::mux
