/*
 * Checks the reader that turns one line of JSON into a mux envelope from three sides: lines it
 * accepts, lines it refuses, and how it treats deep nesting and escapes. The first two tests walk
 * tables and compare the parsed fields, or the error's kind and message, with the row. The last
 * one builds its input at run time and also checks where the parsed text is stored, since a view
 * may point into the caller's line.
 */
#include "mux/envelope.h"

#include <gtest/gtest.h>

namespace korvik::mux {
namespace {

using codec::ReadErrorKind;

struct Expect {
  std::optional<std::uint64_t> id = {};
  // The rows fill these members by position, so `{{}, "copy", {}, {}, "scrollback"}` sets cmd and
  // mode. Reordering them would silently shift expectations, as the five strings share one type.
  std::optional<std::string> cmd = {}, event = {}, scope = {}, mode = {}, op = {};
};

// Copies the view into an owned string and keeps an absent field as nullopt, so a missing field
// never compares equal to a present one.
std::optional<std::string> text(const std::optional<EnvelopeText>& t) {
  if (!t) return std::nullopt;
  return std::string(t->view());
}

TEST(MuxEnvelope, Reads) {
  struct Row {
    std::string line;
    Expect expect;
  };
  // Null and a missing key both read as absent, keys match by exact case, and unknown keys may
  // repeat. The array form fills the fields by position.
  const std::vector<Row> rows = {
      {"{}\n", {}},
      {R"({"id":null,"cmd":null,"event":null,"scope":null,"mode":null,"op":null})", {}},
      {"{\"id\":7,\"cmd\":\"ping\"}\n", {7, "ping"}},
      {R"({"id":18446744073709551615,"cmd":""})", {UINT64_MAX, ""}},
      {R"({"CMD":"x","cmd":"copy","mode":"scrollback","extra":[1,{"a":"b"}],"extra":2})",
       {{}, "copy", {}, {}, "scrollback"}},
      {R"({"cmd":"p\u0069ng","event":"e\n","scope":"\ud83d\ude00"})",
       {{}, "ping", "e\n", "\xf0\x9f\x98\x80"}},
      {R"([null,"copy",null,null,"scrollback",null])", {{}, "copy", {}, {}, "scrollback"}},
      {R"([1,"paste-image","ev","sc",null,"commit"])",
       {1, "paste-image", "ev", "sc", {}, "commit"}},
      {" \t{\"op\":\"commit\"}  \r\n ", {{}, {}, {}, {}, {}, "commit"}},
  };
  for (const auto& row : rows) {
    auto r = mux_wire::parse_mux_envelope(row.line);
    ASSERT_TRUE(r) << row.line << ": " << r.error().text();
    EXPECT_EQ(r->id, row.expect.id) << row.line;
    EXPECT_EQ(text(r->cmd), row.expect.cmd) << row.line;
    EXPECT_EQ(text(r->event), row.expect.event) << row.line;
    EXPECT_EQ(text(r->scope), row.expect.scope) << row.line;
    EXPECT_EQ(text(r->mode), row.expect.mode) << row.line;
    EXPECT_EQ(text(r->op), row.expect.op) << row.line;
  }
}

TEST(MuxEnvelope, Refuses) {
  struct Row {
    std::string line;
    ReadErrorKind kind;
    const char* phrase = "";
  };
  // For id, -1 and 18446744073709551616 (one past the 64-bit maximum) are bad values, while 1.0
  // and 1e3 are bad types although they are whole numbers. A known key may not repeat even with an
  // equal value, and values under unknown keys must still be valid JSON.
  const std::vector<Row> rows = {
      {R"({"id":"7"})", ReadErrorKind::InvalidType},
      {R"({"id":-1})", ReadErrorKind::InvalidValue},
      {R"({"id":7.5})", ReadErrorKind::InvalidType},
      {R"({"id":1.0})", ReadErrorKind::InvalidType},
      {R"({"id":1e3})", ReadErrorKind::InvalidType},
      {R"({"id":18446744073709551616})", ReadErrorKind::InvalidValue},
      {R"({"cmd":5})", ReadErrorKind::InvalidType, "a string"},
      {R"({"cmd":{}})", ReadErrorKind::InvalidType},
      {R"({"cmd":"a","cmd":"a"})", ReadErrorKind::DuplicateField, "`cmd`"},
      {R"([null,"copy"])", ReadErrorKind::InvalidLength,
       "invalid length 2, expected struct MuxEnvelope with 6 elements"},
      {R"([])", ReadErrorKind::InvalidLength, "struct MuxEnvelope with 6 elements"},
      {R"([null,"copy",null,null,"scrollback",null,null])", ReadErrorKind::InvalidLength},
      {R"("ping")", ReadErrorKind::InvalidType, "struct MuxEnvelope"},
      {"7", ReadErrorKind::InvalidType, "struct MuxEnvelope"},
      {"{} {}", ReadErrorKind::TrailingCharacters},
      {"", ReadErrorKind::EndOfInput},
      {"  \n", ReadErrorKind::EndOfInput},
      {R"({"cmd":"x")", ReadErrorKind::EndOfInput},
      {R"({"cmd":"x)", ReadErrorKind::EndOfInput},
      {R"({"x":[1,2})", ReadErrorKind::Syntax},
      {R"({"x":[1,]})", ReadErrorKind::Syntax},
      {R"({"x":{"a":1,}})", ReadErrorKind::Syntax},
      {R"({"x":{1:2}})", ReadErrorKind::Syntax},
      {R"({"x":01})", ReadErrorKind::Syntax},
      {R"({"x":tru})", ReadErrorKind::Syntax},
      {"{\"x\":\"a\x01\"}", ReadErrorKind::Syntax},
      {"{\"x\":\"\xc0\xaf\"}", ReadErrorKind::Syntax},
      {"{\"x\":\"\xed\xa0\x80\"}", ReadErrorKind::Syntax},
      {R"({"x":"\ud800"})", ReadErrorKind::Syntax},
      {R"({"x":"\q"})", ReadErrorKind::Syntax},
      {R"({"cmd":"a",})", ReadErrorKind::Syntax},
  };
  for (const auto& row : rows) {
    auto r = mux_wire::parse_mux_envelope(row.line);
    ASSERT_FALSE(r) << row.line;
    EXPECT_EQ(r.error().kind, row.kind) << row.line << ": " << r.error().text();
    EXPECT_NE(r.error().message.find(row.phrase), std::string::npos) << r.error().message;
  }
}

TEST(MuxEnvelope, SkipsDeepUnknownMembersAndPointsIntoTheLine) {
  for (std::size_t depth : {1000u, 100000u}) {
    std::string nested;
    // Even levels open an array and odd ones an object, so a depth of 4 would give
    // `[{"k":[{"k":0}]}]`.
    for (std::size_t i = 0; i < depth; ++i) nested += i % 2 ? "{\"k\":" : "[";
    nested += "0";
    // The comparison runs before the decrement, so the body sees depth-1 down to 0 and closes the
    // innermost level first.
    for (std::size_t i = depth; i-- > 0;) nested += i % 2 ? "}" : "]";
    const std::string line = R"({"deep":)" + nested + R"(,"cmd":"vt-state"})" + "\n";
    auto r = mux_wire::parse_mux_envelope(line);
    ASSERT_TRUE(r) << depth << ": " << r.error().text();
    ASSERT_TRUE(r->cmd);
    EXPECT_EQ(r->cmd->view(), "vt-state");
    EXPECT_TRUE(r->cmd->points_into_line());
    EXPECT_GE(r->cmd->view().data(), line.data());
    EXPECT_LT(r->cmd->view().data(), line.data() + line.size());
    // One bracket short is refused.
    EXPECT_FALSE(
        mux_wire::parse_mux_envelope(R"({"deep":)" + nested.substr(0, nested.size() - 1) + "}"));
  }
  auto escaped = mux_wire::parse_mux_envelope(R"({"cmd":"vt\u002dstate"})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->cmd->view(), "vt-state");
  EXPECT_FALSE(escaped->cmd->points_into_line());
}

}  // namespace
}  // namespace korvik::mux
