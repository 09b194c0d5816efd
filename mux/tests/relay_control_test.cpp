/*
 * Pins the JSON form of relay control messages in both directions. Sample messages go through
 * to_json_string and are compared with literal texts, then mux_wire::parse_relay_control reads
 * those same texts back and must yield equal messages. A second table holds what the reader alone
 * has to decide: free field order, the array form, number ranges, duplicate or missing fields and
 * nesting depth. The tests share the sample builder and no mutable state, so they can run in any
 * order.
 */
#include "mux/relay_control.h"

#include <gtest/gtest.h>

namespace korvik::mux {
namespace {

using codec::ReadErrorKind;
using RC = RelayControl;

// The order must match the expected texts in WritesEveryKindInTableOrder, which pairs the two
// lists by index. 4294967295 and 18446744073709551615 are the largest unsigned 32-bit and 64-bit
// values: a signed or floating-point step on the way to the text would change their digits.
std::vector<RelayControl> one_of_each() {
  return {
      {RC::Register{5, "slot-1", SecretText("t")}},
      {RC::Registered{4294967295u}},
      {RC::Connect{5, "slot", SecretText("tick"), "lane-token", 3}},
      {RC::Allocated{"c1", "lane-token", 3, SecretText("jt")}},
      {RC::Incoming{"c2", "l", 0, SecretText("jt2")}},
      {RC::Join{5, "slot", "c1", "lane-token", 3, SecretText("jt"), RelayRole::Client}},
      {RC::Ready{"c1", "lane-token", 18446744073709551615u}},
      {RC::Ping{9}},
      {RC::Pong{0}},
      {RC::Error{"unauthorized", "bad ticket", true}},
  };
}

// Whole strings are compared, so field order and the absence of spaces are part of the format. The
// secret of a Join is written as "ticket", while Allocated and Incoming write theirs as
// "join_ticket".
TEST(MuxRelayControl, WritesEveryKindInTableOrder) {
  const std::vector<std::string> expected = {
      R"({"type":"register","protocol":5,"slot":"slot-1","ticket":"t"})",
      R"({"type":"registered","lease_seconds":4294967295})",
      R"({"type":"connect","protocol":5,"slot":"slot","ticket":"tick","lane":"lane-token","generation":3})",
      R"({"type":"allocated","circuit":"c1","lane":"lane-token","generation":3,"join_ticket":"jt"})",
      R"({"type":"incoming","circuit":"c2","lane":"l","generation":0,"join_ticket":"jt2"})",
      R"({"type":"join","protocol":5,"slot":"slot","circuit":"c1","lane":"lane-token","generation":3,"ticket":"jt","role":"client"})",
      R"({"type":"ready","circuit":"c1","lane":"lane-token","generation":18446744073709551615})",
      R"({"type":"ping","nonce":9})",
      R"({"type":"pong","nonce":0})",
      R"({"type":"error","code":"unauthorized","message":"bad ticket","retryable":true})",
  };
  const auto messages = one_of_each();
  // The bound comes from messages alone, so expected needs an entry at the same index for each
  // sample.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].to_json_string(), expected[i]);
    // Parses the literal instead of the text just written, so a mistake in the writer cannot
    // cancel out the same mistake in the reader.
    auto back = mux_wire::parse_relay_control(expected[i]);
    ASSERT_TRUE(back) << expected[i] << ": " << back.error().text();
    EXPECT_EQ(*back, messages[i]) << expected[i];
  }
  // The list above has a Join for the client role only. This covers the other role name, and the
  // tail is enough since the fields before it are compared there.
  RelayControl daemon{RC::Join{5, "s", "c", "l", 1, SecretText("t"), RelayRole::Daemon}};
  EXPECT_TRUE(daemon.to_json_string().ends_with(R"("ticket":"t","role":"daemon"})"));
}

TEST(MuxRelayControl, Escapes) {
  // The code holds a backslash followed by the letter n and then a real newline, which must stay
  // distinct after escaping. The message mixes control characters with 0x7f and a two-byte UTF-8
  // letter.
  RelayControl e{RC::Error{"q\"b\\n\n\x01", "\x08\x09\x0c\x0d\x1f\x7f\xc3\xa9", false}};
  const std::string text = e.to_json_string();
  EXPECT_EQ(text,
            "{\"type\":\"error\",\"code\":\"q\\\"b\\\\n\\n\\u0001\","
            "\"message\":\"\\b\\t\\f\\r\\u001f\x7f\xc3\xa9\",\"retryable\":false}");
  auto back = mux_wire::parse_relay_control(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, e);
}

TEST(MuxRelayControl, Reads) {
  // A row sets either message or error: without a message the loop dereferences error. An empty
  // phrase is found in any text, so such a row checks the kind alone.
  struct Row {
    std::string json;
    std::optional<RelayControl> message;
    std::optional<ReadErrorKind> error = {};
    const char* phrase = "";
  };
  // Integers out of range are InvalidValue, while other JSON types, 5.0 included, are InvalidType:
  // protocol takes 0 to 255 and refuses 256 and -1. The array form needs the tag and then each
  // field, so "join" with two of its seven fields is InvalidLength. The depth rows count the outer
  // object too: 126 brackets make 127 levels and pass, 127 make 128 and are TooDeep, even inside
  // an unknown field that is otherwise skipped.
  const std::vector<Row> rows = {
      {R"({"nonce":4,"type":"pong"})", RelayControl{RC::Pong{4}}},
      {R"({"type":"ping","x":{"a":[1,{"b":null}]},"nonce":1})", RelayControl{RC::Ping{1}}},
      {R"(["ping",9])", RelayControl{RC::Ping{9}}},
      {R"({"type":"error","code":"x"})", RelayControl{RC::Error{"x", "", false}}},
      {R"({"type":"join","protocol":0,"slot":"s","circuit":"c","lane":"l","generation":1,"ticket":"t","role":{"client":null}})",
       RelayControl{RC::Join{0, "s", "c", "l", 1, SecretText("t"), RelayRole::Client}}},
      {R"({"type":"join","protocol":255,"slot":"s","circuit":"c","lane":"l","generation":1,"ticket":"t","role":{"daemon":{}}})",
       RelayControl{RC::Join{255, "s", "c", "l", 1, SecretText("t"), RelayRole::Daemon}}},
      {"{\"type\":\"pong\",\"nonce\":1} \t\r\n", RelayControl{RC::Pong{1}}},
      {R"({"type":"ping","type":"ping","nonce":1})", {}, ReadErrorKind::DuplicateField, "`type`"},
      {R"({"type":"ping","nonce":1,"nonce":1})", {}, ReadErrorKind::DuplicateField, "`nonce`"},
      {R"({"type":"ready","circuit":"c","lane":"l"})",
       {},
       ReadErrorKind::MissingField,
       "`generation`"},
      {R"({"nonce":1})", {}, ReadErrorKind::MissingField, "`type`"},
      {R"({"type":"Ping","nonce":1})", {}, ReadErrorKind::UnknownVariant, "`register`"},
      {R"({"type":" ping","nonce":1})", {}, ReadErrorKind::UnknownVariant},
      {R"({"type":5,"nonce":1})", {}, ReadErrorKind::InvalidType},
      {R"({"type":"register","protocol":256,"slot":"s","ticket":"t"})",
       {},
       ReadErrorKind::InvalidValue},
      {R"({"type":"register","protocol":-1,"slot":"s","ticket":"t"})",
       {},
       ReadErrorKind::InvalidValue},
      {R"({"type":"register","protocol":5.0,"slot":"s","ticket":"t"})",
       {},
       ReadErrorKind::InvalidType},
      {R"({"type":"registered","lease_seconds":4294967296})", {}, ReadErrorKind::InvalidValue},
      {R"({"type":"ping","nonce":"9"})", {}, ReadErrorKind::InvalidType},
      {R"({"type":"ping","nonce":18446744073709551616})", {}, ReadErrorKind::InvalidValue},
      {R"({"type":"ready","circuit":null,"lane":"l","generation":1})",
       {},
       ReadErrorKind::InvalidType},
      {R"({"type":"error","code":"x","retryable":1})", {}, ReadErrorKind::InvalidType},
      {R"(["ping"])",
       {},
       ReadErrorKind::InvalidLength,
       "struct variant RelayControl::Ping with 1 element"},
      {R"(["join",5,"s"])",
       {},
       ReadErrorKind::InvalidLength,
       "struct variant RelayControl::Join with 7 elements"},
      {R"(["ping",9,10])", {}, ReadErrorKind::InvalidLength},
      {R"([])", {}, ReadErrorKind::MissingField, "`type`"},
      {R"("ping")", {}, ReadErrorKind::InvalidType, "internally tagged enum RelayControl"},
      {R"(null)", {}, ReadErrorKind::InvalidType, "internally tagged enum RelayControl"},
      {R"({"type":"pong","nonce":1}!)", {}, ReadErrorKind::TrailingCharacters},
      {R"({"type":"join","protocol":5,"slot":"s","circuit":"c","lane":"l","generation":1,"ticket":"t","role":"Client"})",
       {},
       ReadErrorKind::UnknownVariant,
       "`daemon` or `client`"},
      {R"({"type":"join","protocol":5,"slot":"s","circuit":"c","lane":"l","generation":1,"ticket":"t","role":{}})",
       {},
       ReadErrorKind::InvalidValue,
       "map with a single key"},
      {R"({"type":"join","protocol":5,"slot":"s","circuit":"c","lane":"l","generation":1,"ticket":"t","role":{"client":null,"daemon":null}})",
       {},
       ReadErrorKind::InvalidValue,
       "map with a single key"},
      {R"({"type":"join","protocol":5,"slot":"s","circuit":"c","lane":"l","generation":1,"ticket":"t","role":1})",
       {},
       ReadErrorKind::InvalidType,
       "string or map"},
      {R"({"type":"pong","nonce":1,"x":)" + std::string(126, '[') + std::string(126, ']') + "}",
       RelayControl{RC::Pong{1}}},
      {R"({"type":"pong","nonce":1,"x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       {},
       ReadErrorKind::TooDeep},
  };
  for (const auto& row : rows) {
    auto r = mux_wire::parse_relay_control(row.json);
    if (row.message) {
      ASSERT_TRUE(r) << row.json << ": " << r.error().text();
      EXPECT_EQ(*r, *row.message) << row.json;
    } else {
      // Stops here if the text was accepted, because the next lines read the error, which exists
      // only on failure.
      ASSERT_FALSE(r) << row.json;
      EXPECT_EQ(r.error().kind, *row.error) << row.json << ": " << r.error().text();
      EXPECT_NE(r.error().message.find(row.phrase), std::string::npos) << r.error().message;
    }
  }
}

}  // namespace
}  // namespace korvik::mux
