/*
 * Pins the JSON exchanged while a link is set up: the text written for the two hello messages and
 * the way the replies are read. Written messages are compared with literal text, so member order,
 * null members and escaping all count. The parsers are run over tables of good and bad input, with
 * the error kind or message checked for the bad rows. The session bytes exist twice, once as a
 * value and once as JSON text, and the link tests use that pair to check what was written or read.
 */
#include "mux/handshake.h"

#include <gtest/gtest.h>

namespace korvik::mux {
namespace {

using codec::ReadErrorKind;

SessionId counting() {
  SessionId id{};
  for (std::uint8_t i = 0; i < 16; ++i) id[i] = i;
  return id;
}

// The JSON form of what counting() returns; the two must change together.
constexpr const char* ids = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]";

TEST(MuxHandshake, ValidatePhysicalLanes) {
  struct Row {
    Lane primary;
    std::vector<Lane> lanes;
    const char* error;  // nullptr: passes
  };
  // The third row lacks the primary lane and also repeats another, and the missing primary is what
  // gets reported, so that check comes first. Lanes needn't be in number order: tunnel before bulk
  // passes.
  const std::vector<Row> rows = {
      {Lane::Bulk, {Lane::Interactive}, "physical link lanes must include the primary lane"},
      {Lane::Bulk, {}, "physical link lanes must include the primary lane"},
      {Lane::Bulk,
       {Lane::Control, Lane::Control},
       "physical link lanes must include the primary lane"},
      {Lane::Bulk, {Lane::Bulk, Lane::Bulk}, "physical link lanes contain duplicates"},
      {Lane::Tunnel, {Lane::Tunnel, Lane::Bulk}, nullptr},
  };
  for (const auto& row : rows) {
    auto r = mux_wire::validate_physical_lanes(row.primary, row.lanes);
    // Passing rows have to leave the loop here, because the expected text below is built from the
    // error pointer.
    if (!row.error) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string("invalid handshake prelude: ") + row.error);
  }
}

TEST(MuxHandshake, HellosByteForByte) {
  PhysicalLinkHello hello;
  hello.auth = LinkAuth::Carrier;
  hello.session = counting();
  hello.lane = Lane::Bulk;
  // Bulk comes before interactive, against their numeric order, and the output keeps the list as
  // given.
  hello.lanes = {Lane::Bulk, Lane::Interactive};
  // The largest 64-bit value must come out with all twenty digits, which a detour through a double
  // would lose.
  hello.generation = 18446744073709551615u;
  hello.connection_attempt.fill(255);
  std::string out;
  hello.to_json(out);
  // An unset invitation_id is written as null, not left out.
  EXPECT_EQ(out, std::string(R"({"name":"korvik-mux-link/1","protocol":5,"auth":"carrier",)") +
                     R"("invitation_id":null,"session":)" + ids +
                     R"(,"lane":"bulk","lanes":["bulk","interactive"],)" +
                     R"("generation":18446744073709551615,"connection_attempt":)" +
                     "[255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255]}");
  EXPECT_EQ(LINK_PROTOCOL_NAME.size(), 17u);

  hello.auth = LinkAuth::Invitation;
  // The embedded quote has to be escaped, or it would end the JSON string early.
  hello.invitation_id = "inv\"1";
  // Emptied before each reuse so that a check can't match text left from an earlier call.
  out.clear();
  hello.to_json(out);
  // The searched text spans two members, so it fixes their order as well as their values.
  EXPECT_NE(out.find(R"("auth":"invitation","invitation_id":"inv\"1",)"), std::string::npos) << out;
  hello.auth = LinkAuth::Enrolled;
  hello.invitation_id.reset();
  out.clear();
  hello.to_json(out);
  EXPECT_NE(out.find(R"("auth":"enrolled","invitation_id":null,)"), std::string::npos) << out;

  // The name holds a real tab, which JSON forbids inside a string, so the expected text has a
  // backslash and a t instead.
  DeviceHello device{"desk\ttop", {}};
  out.clear();
  device.to_json(out);
  EXPECT_EQ(out, R"({"device_name":"desk\ttop","resume":{}})");
  // Given in reverse, yet written by lane number: interactive, control, bulk, tunnel. A value of 0
  // is still written, so tunnel isn't dropped.
  device.resume = {
      {Lane::Tunnel, 0}, {Lane::Bulk, 7}, {Lane::Control, 40}, {Lane::Interactive, 12}};
  out.clear();
  device.to_json(out);
  EXPECT_EQ(
      out,
      R"({"device_name":"desk\ttop","resume":{"interactive":12,"control":40,"bulk":7,"tunnel":0}})");
}

TEST(MuxHandshake, ServerWelcome) {
  struct Row {
    std::string json;
    bool ok;
    // Must be set wherever ok is false, because the loop dereferences it for those rows.
    std::optional<ReadErrorKind> error = {};
    const char* phrase = "";
  };
  // An object needs just the accepted member, and unknown members are skipped. The array form
  // needs all five places, with null for an absent value: too few elements give InvalidLength,
  // while a sixth gives TrailingCharacters. For the unsigned revocation_generation, -1 is
  // InvalidValue but 1.5 is InvalidType. The last row nests 128 arrays inside the object, and the
  // depth limit applies even though x is an unknown member.
  const std::vector<Row> rows = {
      {R"({"accepted":true})", true},
      {R"([true,null,null,null,null])", true},
      {R"( {"accepted":false,"error":"no","daemon_name":"mac","device_id":"d","revocation_generation":3,"x":{"y":[1]}} )",
       true},
      {R"([true])", false, ReadErrorKind::InvalidLength, "struct ServerWelcome with 5 elements"},
      {R"([true,null,null,null,null,null])", false, ReadErrorKind::TrailingCharacters},
      {R"({"error":null})", false, ReadErrorKind::MissingField, "`accepted`"},
      {R"({"accepted":true,"accepted":true})", false, ReadErrorKind::DuplicateField},
      {R"({"accepted":1})", false, ReadErrorKind::InvalidType},
      {R"({"accepted":"true"})", false, ReadErrorKind::InvalidType},
      {R"({"accepted":true,"revocation_generation":-1})", false, ReadErrorKind::InvalidValue},
      {R"({"accepted":true,"revocation_generation":1.5})", false, ReadErrorKind::InvalidType},
      {R"({"accepted":true,"error":5})", false, ReadErrorKind::InvalidType},
      {R"({"accepted":true}x)", false, ReadErrorKind::TrailingCharacters},
      {R"("accepted")", false, ReadErrorKind::InvalidType, "struct ServerWelcome"},
      {R"({"accepted":true,"x":)" + std::string(128, '[') + std::string(128, ']') + "}", false,
       ReadErrorKind::TooDeep},
  };
  for (const auto& row : rows) {
    auto r = mux_wire::parse_server_welcome(row.json);
    if (row.ok) {
      // The streamed operands are evaluated on failure alone, so error() isn't called on a good
      // result.
      ASSERT_TRUE(r) << row.json << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << row.json;
    EXPECT_EQ(r.error().kind, *row.error) << row.json << ": " << r.error().text();
    EXPECT_NE(r.error().message.find(row.phrase), std::string::npos) << r.error().message;
  }
  auto full = mux_wire::parse_server_welcome(
      R"({"accepted":false,"error":"no","daemon_name":"mac","device_id":"d","revocation_generation":3})");
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->accepted);
  EXPECT_EQ(full->error, "no");
  EXPECT_EQ(full->daemon_name, "mac");
  EXPECT_EQ(full->device_id, "d");
  EXPECT_EQ(full->revocation_generation, 3u);
  auto bare = mux_wire::parse_server_welcome(R"([true,null,null,null,null])");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->accepted);
  // Null array elements leave the optionals unset, so all four test false.
  EXPECT_FALSE(bare->error || bare->daemon_name || bare->device_id || bare->revocation_generation);
}

TEST(MuxHandshake, LinkHandshakeResponse) {
  // Neither stands for well-formed JSON that fits no variant. Syntax stands for text that is
  // itself broken, here by ending early.
  enum Shape { Ready, Rejected, Neither, Syntax };
  // Copied into a std::string because + needs one operand of that type to join literals.
  const std::string s = ids;
  struct Row {
    std::string json;
    Shape shape;
  };
  // The ready form takes precedence: a complete ready object that also has a rejected member reads
  // as Ready. With the unknown lane relay in daemon_resume the ready form fails, and the same
  // rejected member then makes the reply Rejected. A session needs exactly 16 numbers from 0 to
  // 255, so 15 or 17 of them, 256 and -1 all fail. The rejection reason is case-sensitive and may
  // be a string or an object member holding null, but not one holding {}.
  const std::vector<Row> rows = {
      {R"({"session":)" + s + R"(,"generation":7,"daemon_resume":{}})", Ready},
      {"[" + s + ",7,{}]", Ready},
      {R"({"session":)" + s +
           R"(,"generation":7,"daemon_resume":{},"rejected":"session-unavailable"})",
       Ready},
      {"[" + s + ",7,{},1]", Neither},
      {R"({"session":)" + s + R"(,"generation":7})", Neither},
      {R"({"session":)" + s + R"(,"session":)" + s + R"(,"generation":7,"daemon_resume":{}})",
       Neither},
      {R"({"session":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14],"generation":7,"daemon_resume":{}})",
       Neither},
      {R"({"session":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],"generation":7,"daemon_resume":{}})",
       Neither},
      {R"({"session":[256,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],"generation":7,"daemon_resume":{}})",
       Neither},
      {R"({"session":[-1,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],"generation":7,"daemon_resume":{}})",
       Neither},
      {R"({"session":)" + s + R"(,"generation":7,"daemon_resume":{"relay":1}})", Neither},
      {R"({"session":)" + s +
           R"(,"generation":7,"daemon_resume":{"relay":1},"rejected":"session-unavailable"})",
       Rejected},
      {R"({"rejected":"session-unavailable"})", Rejected},
      {R"({"rejected":{"session-unavailable":null}})", Rejected},
      {R"(["session-unavailable"])", Rejected},
      {R"({"rejected":{"session-unavailable":{}}})", Neither},
      {R"({"rejected":"SESSION-UNAVAILABLE"})", Neither},
      {R"({"rejected":0})", Neither},
      {R"({"rejected":"session-unavailable","rejected":"session-unavailable"})", Neither},
      {R"({})", Neither},
      {R"({"rejected":)", Syntax},
  };
  for (const auto& row : rows) {
    auto r = mux_wire::parse_link_handshake_response(row.json);
    switch (row.shape) {
      // The braces are needed: without them the later case labels would jump past the
      // initialisation of ready, which doesn't compile.
      case Ready: {
        ASSERT_TRUE(r) << row.json << ": " << r.error().text();
        // std::get throws if the other variant is held, so a mismatch has to end the test first.
        ASSERT_TRUE(std::holds_alternative<LinkReady>(*r)) << row.json;
        const auto& ready = std::get<LinkReady>(*r);
        EXPECT_EQ(ready.session, counting());
        EXPECT_EQ(ready.generation, 7u);
        break;
      }
      case Rejected:
        ASSERT_TRUE(r) << row.json << ": " << r.error().text();
        EXPECT_TRUE(std::holds_alternative<LinkRejected>(*r)) << row.json;
        break;
      case Neither:
        ASSERT_FALSE(r) << row.json;
        // Why each variant failed isn't kept: a repeated member and a 15-byte session give the
        // same message.
        EXPECT_EQ(r.error().message,
                  "data did not match any variant of untagged enum LinkHandshakeResponse")
            << row.json;
        break;
      case Syntax:
        ASSERT_FALSE(r);
        // Broken text keeps its own error kind instead of counting as a failed match.
        EXPECT_EQ(r.error().kind, ReadErrorKind::EndOfInput);
        break;
    }
  }
  // Repeating a lane inside daemon_resume is allowed and the later value wins, so control ends at
  // 6. Repeating the session member in the table above makes the whole reply fail.
  auto resume = mux_wire::parse_link_handshake_response(
      R"({"session":)" + s +
      R"(,"generation":7,"daemon_resume":{"control":5,"control":6,"bulk":1}})");
  ASSERT_TRUE(resume);
  EXPECT_EQ(std::get<LinkReady>(*resume).daemon_resume,
            (LaneMap{{Lane::Control, 6}, {Lane::Bulk, 1}}));
}

}  // namespace
}  // namespace korvik::mux
