/*
 * Checks how lines of a terminal attach stream and a workspace listing are read. describe() turns
 * a parsed line, or its error, into one short string, so expected results can be written as text
 * and two readers compared by comparing strings. The first test spells its results out by hand.
 * The later attach tests take their answers from a second source: the JSON tree reader, the bytes
 * that were encoded, or the strict base64 decoder. Random input comes from generators with fixed
 * seeds, so a failing line comes back on the next run.
 */
#include "remote/attach_lines.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "platform/codec/base64.h"

namespace korvik::remote {
namespace {

using codec::Json;

// The text must be valid JSON, since value() is taken without a check.
Json json(std::string_view text) { return codec::parse_json(text).value(); }

// The span borrows the text, so the text has to outlive the parse call; a temporary string built
// in the same expression does.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::expected<AttachLine, RemoteError> line(std::string_view text) {
  return parse_attach_line(bytes_of(text));
}

// The events of a line as short texts, or its error; by default as the shipped reader
// reads it.
std::string describe(std::string_view text, bool tree = false) {
  auto parsed = tree ? detail::parse_attach_line_tree(bytes_of(text)) : line(text);
  if (!parsed) return "error: " + parsed.error().text();
  if (std::holds_alternative<AttachLine::Unrecognised>(parsed->value)) return "unrecognised";
  if (auto* reply = std::get_if<AttachLine::Reply>(&parsed->value))
    return fmt::format("reply {} {}", reply->id,
                       reply->result ? codec::to_compact(*reply->result)
                                     : "refused " + reply->result.error().text());
  // Events are joined in the order the reader gives them, so the tests pin that order too: a
  // resized line must yield its resize before its replay.
  std::string out;
  for (const AttachEvent& e : std::get<AttachLine::Events>(parsed->value).events) {
    if (!out.empty()) out += ", ";
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // Decoded bytes go in unchanged, zero bytes and broken UTF-8 included, because
          // std::string keeps its length. Comparing two descriptions therefore compares the whole
          // payload.
          if constexpr (std::is_same_v<T, AttachEvent::Replay>)
            out += "replay " + std::string(v.bytes.begin(), v.bytes.end());
          else if constexpr (std::is_same_v<T, AttachEvent::Output>)
            out += "output " + std::string(v.bytes.begin(), v.bytes.end());
          else if constexpr (std::is_same_v<T, AttachEvent::Resize>)
            out += fmt::format("resize {}x{}", v.cols, v.rows);
          else if constexpr (std::is_same_v<T, AttachEvent::Detached>)
            out += "detached";
          else
            out += "closed " + v.reason;
        },
        e.value);
  }
  // An output event without data still leaves "output " here, so "none" stands for an empty event
  // list alone.
  return out.empty() ? "none" : out;
}

TEST(AttachLines, EventsRepliesAndErrors) {
  // One input line and the text describe() must give for it. A resized line with replay "hi" and
  // "x" in both data and pending reads as "hix", so x counts once; vt-state takes "x" from data
  // and leaves its replay out. A size of 0 is accepted, while 65536 and 1.0 are refused. An event
  // that is not a string does not make an event line, so {"event":9,"id":9,"ok":true} is a reply.
  struct Case {
    std::string line;
    std::string result;
  };
  // "aGk=" is "hi", "eA==" is "x".
  const Case cases[] = {
      {R"({"event":"output","data":"aGk="})"
       "\n",
       "output hi"},
      {R"({"event":"output"})", "output "},
      {R"({"event":"resized","cols":80,"rows":24})", "resize 80x24, replay "},
      {R"({"event":"resized","cols":80,"rows":24,"replay":"aGk=","data":"eA==","pending":"eA=="})",
       "resize 80x24, replay hix"},
      {R"({"event":"resized","cols":80,"rows":24,"replay":null,"data":"eA=="})",
       "resize 80x24, replay x"},
      {R"({"event":"vt-state","cols":0,"rows":1,"replay":"aGk=","data":"eA=="})",
       "resize 0x1, replay x"},
      {R"({"event":"vt-state","rows":1,"data":7})", "error: attach event has no valid cols"},
      {R"({"event":"vt-state","cols":1,"rows":65536})", "error: attach event has no valid rows"},
      {R"({"event":"resized","cols":1.0,"rows":1})", "error: attach event has no valid cols"},
      {R"({"event":"output","data":7})", "error: attach event field data is not a string"},
      {R"({"event":"output","data":"a*=="})",
       "error: attach event field data is not base64: invalid base64 character"},
      {R"({"event":"detached"})", "detached"},
      {R"({"event":"overflow"})", "closed attach stream overflowed"},
      {R"({"event":"later-kind","data":7})", "none"},
      {R"({"event":9,"id":9,"ok":true})", "reply 9 null"},
      {R"({"id":3,"ok":true,"data":{"a":1}})", "reply 3 {\"a\":1}"},
      {R"({"id":4,"ok":false})", "reply 4 refused daemon rejected the request"},
      {R"({"id":4,"error":{"message":"no such surface"}})", "reply 4 refused no such surface"},
      {R"({"id":4,"error":{"code":2}})", "reply 4 refused {\"code\":2}"},
      {R"({"id":4,"error":null})", "reply 4 refused null"},
      {R"({"id":-1})", "unrecognised"},
      {R"([1])", "unrecognised"},
      {R"({} {})", "error: daemon sent a non-JSON mux line"},
  };
  for (const Case& c : cases) {
    std::string got = describe(c.line);
    // The error may go on with the parser's own detail, so here the expected text is only a
    // prefix.
    if (c.result.starts_with("error: daemon sent"))
      EXPECT_TRUE(got.starts_with(c.result)) << c.line << ": " << got;
    else
      EXPECT_EQ(got, c.result) << c.line;
    // A line that does not read is Malformed; a refusal in a reply is the Mac's own.
    auto parsed = line(c.line);
    if (!parsed) {
      EXPECT_EQ(parsed.error().kind, RemoteError::Kind::Malformed) << c.line;
    } else if (auto* reply = std::get_if<AttachLine::Reply>(&parsed->value);
               reply && !reply->result) {
      EXPECT_EQ(reply->result.error().kind, RemoteError::Kind::Refused) << c.line;
    }
  }
}

// The flat reader takes event lines without a JSON tree; whatever it takes, it must read
// as the tree does, and what it leaves goes to the tree whole.
TEST(AttachLines, TheFlatReaderAgreesWithTheTree) {
  // These lines sit where a quick scan could stray from the JSON rules: escapes in keys and
  // values, repeated keys, numbers such as 080 or 80e0, wrong padding, broken UTF-8, a raw tab in
  // a string, and bytes after the closing brace. No results are listed because the tree's answer
  // is the reference.
  const std::string_view lines[] = {
      R"({"event":"output","data":"aGk="})",
      " \t{ \"event\" : \"output\" , \"data\" : \"aGk=\" }\r\n",
      R"({"event":"output","data":"a\/8="})",
      R"({"event":"output","data":"a\/8=","data":null})",
      R"({"event":"output","data":"a\"8="})",
      R"({"event":"output","data":"a\u002f8="})",
      R"({"event":"output","data":"aGk=","surface":12,"flag":true,"none":null,"off":false})",
      R"({"event":"output","data":"aGk=","meta":{"a":[1]}})",
      R"({"event":"outp\/ut","data":"aGk="})",
      R"({"event":"output","da\/ta":"x"})",
      R"({"event":"output","data":"aGk=","event":"detached"})",
      R"({"event":5,"event":"output"})",
      R"({"event":"output","event":5,"id":1})",
      R"({"event":"resized","cols":80,"rows":24,"replay":"","data":"eA=="})",
      R"({"event":"resized","cols":080,"rows":24})",
      R"({"event":"resized","cols":80e0,"rows":24})",
      R"({"event":"resized","cols":80.5,"rows":24})",
      R"({"event":"resized","cols":-0,"rows":24})",
      R"({"event":"resized","cols":9999999999999999999,"rows":24})",
      R"({"event":"resized","cols":99999999999999999999,"rows":24})",
      R"({"event":"vt-state","cols":65535,"rows":65535,"pending":"eA=="})",
      R"({"event":"vt-state","cols":true,"rows":1})",
      R"({"event":"output","data":"aGk"})",
      R"({"event":"output","data":"aGl="})",
      R"({"event":"output","data":"aR=="})",
      R"({"event":"output","data":"a==="})",
      R"({"event":"output","data":"aG=k"})",
      R"({"event":"output","data":"aGk=aGk="})",
      R"({"event":"output","data":"aGk= "})",
      "{\"event\":\"output\",\"data\":\"a\tGk=\"}",
      "{\"event\":\"\xc3\xa9\"}",
      "{\"event\":\"\xc3\"}",
      R"({"event":"output",})",
      R"({"event":"output"}x)",
      R"({"event":"output"} {})",
      R"({"event":"output")",
      R"({"event":"output","data":nul})",
      R"({"event":"output","data":nullx})",
      R"({})",
      R"( )",
      "",
  };
  // Equal strings mean equal events or equal error texts, so the two readers must also word a
  // failure alike.
  for (std::string_view text : lines) EXPECT_EQ(describe(text), describe(text, true)) << text;

  // Damaged copies of event lines, the base64 bodies included.
  std::mt19937 rng(7);
  std::string big;
  // 300 bytes make exactly 400 base64 characters without padding, so most damage to this line
  // lands inside the body.
  for (int i = 0; i < 300; ++i) big.push_back(static_cast<char>(rng()));
  const std::string bases[] = {
      R"({"event":"resized","cols":80,"rows":24,"replay":"aGk=","pending":"eA=="})",
      R"({"event":"vt-state","cols":7,"rows":3,"data":"aGk\/","pending":null})",
      fmt::format(R"({{"event":"output","data":"{}"}})", codec::base64_encode(big)),
  };
  // Bytes that carry meaning in JSON, numbers or base64, plus 0x80, which cannot begin a UTF-8
  // character, and the control byte 0x01. The draw below uses sizeof minus one to leave out the
  // closing zero byte.
  const char alphabet[] = "{}[]\":,0123456789.-e \\/=+Aa\x80\x01";
  for (const std::string& base : bases) {
    for (int round = 0; round < 3000; ++round) {
      std::string text = base;
      // One to three bytes are overwritten and the length stays the same. The count is drawn once,
      // in the loop's initializer; drawing it in the condition would change the bound on each
      // pass.
      for (int e = 0, n = 1 + static_cast<int>(rng() % 3); e < n; ++e) {
        char c = rng() % 2 ? alphabet[rng() % (sizeof alphabet - 1)] : static_cast<char>(rng());
        text[rng() % text.size()] = c;
      }
      ASSERT_EQ(describe(text), describe(text, true)) << text;
    }
  }
  // A reader that recursed for each bracket without a limit could run out of stack here; the line
  // has to come back as an ordinary error.
  std::string deep(100'000, '[');
  EXPECT_FALSE(line(deep));
}

TEST(AttachLines, OutputOfAShellReadIsDecodedWhole) {
  std::mt19937 rng(11);
  // 16384 is 3 × 5461 + 1, so the encoded text has 21848 characters and ends in "==": both the
  // long run and the padded tail are decoded.
  std::vector<std::uint8_t> chunk(16384);
  for (auto& b : chunk) b = static_cast<std::uint8_t>(rng());
  const std::string encoded = codec::base64_encode(chunk);
  // JSON allows a slash to be written as "\/". This copy stands for the same base64 text but
  // breaks it up with escapes, and must decode to the same bytes.
  std::string escaped;
  for (char c : encoded) {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  for (const std::string& data : {encoded, escaped}) {
    // The line is a temporary that is gone after this statement, so the events examined below must
    // own their bytes.
    auto parsed = line(fmt::format(R"({{"event":"output","data":"{}"}})", data) + "\n");
    ASSERT_TRUE(parsed) << parsed.error().text();
    auto& events = std::get<AttachLine::Events>(parsed->value).events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<AttachEvent::Output>(events[0].value).bytes, chunk);
  }
}

// The output's base64 is read 32 characters at a time where the machine allows: every
// length around those blocks, whole and with a character changed anywhere, must decode
// or fail as the strict decoder does.
TEST(AttachLines, OutputBase64AgreesWithTheStrictDecoder) {
  std::mt19937 rng(5);
  const char changes[] = "=/+-_ .:Aa0z{}";
  // Sizes 0 to 200 give encoded lengths from 0 to 268 in steps of four, with no, one or two
  // padding characters. 268 is eight blocks of 32 and a tail of 12.
  for (std::size_t size = 0; size <= 200; ++size) {
    std::vector<std::uint8_t> data(size);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::string encoded = codec::base64_encode(data);
    // Round 0 sends the text unchanged; each later round changes at most one character of a fresh
    // copy.
    for (int round = 0; round < 24; ++round) {
      std::string text = encoded;
      if (round > 0 && !text.empty()) {
        // Two rounds in three draw from characters close to base64, such as misplaced padding or
        // the URL alphabet's "-" and "_". The third draws printable ASCII, 0x20 to 0x7e.
        const char c = round % 3 ? changes[rng() % (sizeof changes - 1)]
                                 : static_cast<char>(0x20 + rng() % 0x5f);
        // A quote or backslash would change where the JSON string ends or what it spells, and the
        // decoder below, given the raw text, would no longer see the same input.
        if (c != '"' && c != '\\') text[rng() % text.size()] = c;
      }
      auto parsed = line(fmt::format(R"({{"event":"output","data":"{}"}})", text));
      auto want = codec::base64_decode(text);
      ASSERT_EQ(parsed.has_value(), want.has_value()) << text;
      if (!want) continue;
      auto& events = std::get<AttachLine::Events>(parsed->value).events;
      ASSERT_EQ(events.size(), 1u);
      ASSERT_EQ(std::get<AttachEvent::Output>(events[0].value).bytes, *want) << text;
    }
  }
}

TEST(WorkspaceListing, FlattensPtyTabsDepthFirst) {
  // Surface 12 has an empty name and falls back to its title, 13 has neither and takes the
  // workspace's name, and the last has no name at any level and stays empty. For 13, 70000 is too
  // large and 40.0 is not an integer, so both sizes become 0. Only a dead value of true drops a
  // tab, so "yes" keeps 14. Other kinds, and surfaces that are strings or negative, are skipped,
  // as are panes of the wrong shape.
  Json data = json(R"({"workspaces":[
    {"name":"build","screens":[{"panes":[
      {"tabs":[{"kind":"pty","surface":12,"name":"","title":"vim","size":{"cols":120,"rows":40}},
               {"kind":"pty","surface":13,"size":{"cols":70000,"rows":40.0}},
               {"kind":"pty","surface":14,"dead":"yes","name":"alive"},
               {"kind":"pty","surface":15,"dead":true},
               {"kind":"web","surface":16},
               {"kind":"pty","surface":"17"},
               {"kind":"pty","surface":-1}]},
      {"no_tabs":1}]},
      {"panes":{"not":"a list"}}]},
    {"screens":[{"panes":[{"tabs":[{"kind":"pty","surface":18446744073709551615}]}]}]}]})");
  std::vector<RemoteSurface> want{{"12", "vim", 120, 40},
                                  {"13", "build", 0, 0},
                                  {"14", "alive", 0, 0},
                                  {"18446744073709551615", "", 0, 0}};
  EXPECT_EQ(parse_workspaces(data), want);
  // A listing of the wrong shape gives an empty list, not an error.
  EXPECT_TRUE(parse_workspaces(Json(nullptr)).empty());
  EXPECT_TRUE(parse_workspaces(json(R"({"workspaces":{}})")).empty());
}

}  // namespace
}  // namespace korvik::remote
