/*
 * Checks both directions of the wire codec: HostFrame::encode turns a typed frame into JSON text,
 * and PhoneFrame::decode turns text into a typed frame or a DecodeError. Much of it is tables of
 * input and exact outcome, with enc and verdict folding a result into one string to compare.
 * recover_call_id reads the call id from text that may not decode, so that an error answer can
 * still name its call. The tests share no state and can run in any order.
 */
#include "link/codec.h"

#include <gtest/gtest.h>

#include "link/protocol.h"

namespace korvik::link {
namespace {

using codec::Json;

std::string enc(HostFrame f) { return f.encode().value_or("<none>"); }

// The comparison is on the exact text, so moving a field in an encoder breaks a row here even
// though the JSON would mean the same.
TEST(HostFrameEncode, WritesFieldsInOrderThenVersionAndType) {
  struct Case {
    HostFrame frame;
    const char* text;
  };
  Json entry = Json::object();
  entry["workspace_id"] = "w1";
  entry["title"] = "Überblick ✓";
  // An absent call_id and an empty feature list leave their keys out, while empty upserted,
  // entries, pending and sessions lists are written as []. The ping nonce is the largest 64-bit
  // unsigned value, which would not survive a signed or floating-point number.
  Case cases[] = {
      {{ErrorFrame{"bad_request", "the frame could not be decoded", std::nullopt}},
       R"({"code":"bad_request","message":"the frame could not be decoded","v":1,"t":"error"})"},
      {{ErrorFrame{"not_found", "no such session", "c1"}},
       R"({"code":"not_found","message":"no such session","call_id":"c1","v":1,"t":"error"})"},
      {{WelcomeFrame{1, "0.1", "desk", {}}},
       R"({"protocol_version":1,"host_version":"0.1","machine_name":"desk","v":1,"t":"welcome"})"},
      {{WelcomeFrame{1, "0.1", "desk", {"terminal.view"}}},
       R"({"protocol_version":1,"host_version":"0.1","machine_name":"desk","features":["terminal.view"],"v":1,"t":"welcome"})"},
      {{ResultFrame{"workspace.create.result", "c", "ok", std::pair{"workspace_id", "w3"}}},
       R"({"call_id":"c","outcome":"ok","workspace_id":"w3","v":1,"t":"workspace.create.result"})"},
      {{WorkspaceListFrame{"c", 7, {entry}}},
       R"({"call_id":"c","revision":7,"workspaces":[{"workspace_id":"w1","title":"Überblick ✓"}],"v":1,"t":"workspace.list"})"},
      {{WorkspaceChangedFrame{8, {}, {"w2"}}},
       R"({"revision":8,"upserted":[],"removed":["w2"],"v":1,"t":"workspace.changed"})"},
      {{ChatHistoryFrame{"c", "s"}},
       R"({"call_id":"c","session_id":"s","entries":[],"has_more":false,"v":1,"t":"chat.history"})"},
      {{AgentSnapshotFrame{"c", 0}},
       R"({"call_id":"c","revision":0,"pending":[],"v":1,"t":"agent.snapshot"})"},
      {{AgentSessionsFrame{"c", 2}},
       R"({"call_id":"c","revision":2,"sessions":[],"v":1,"t":"agent.sessions"})"},
      {{AgentReplyResultFrame{"c", "r", "unknown"}},
       R"({"call_id":"c","request_id":"r","outcome":"unknown","v":1,"t":"agent.reply.result"})"},
      {{ChatSendResultFrame{"c", "not_found"}},
       R"({"call_id":"c","outcome":"not_found","v":1,"t":"chat.send.result"})"},
      {{ChatInterruptResultFrame{"c", "not_found"}},
       R"({"call_id":"c","outcome":"not_found","v":1,"t":"chat.interrupt.result"})"},
      {{ViewEndedFrame{"t1", "gone"}},
       R"({"terminal_id":"t1","reason":"gone","v":1,"t":"terminal.view.ended"})"},
      {{HostPingFrame{18446744073709551615ull}},
       R"({"nonce":18446744073709551615,"v":1,"t":"ping"})"},
      {{HostPongFrame{3}}, R"({"nonce":3,"v":1,"t":"pong"})"},
      {{ViewFrame{Json::parse(R"({"terminal_id":"t1","kind":"delta"})")}},
       R"({"terminal_id":"t1","kind":"delta","v":1,"t":"terminal.view.frame"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(c.frame), c.text);
}

// The overhead is measured by encoding an empty error frame, so the sizes below stay exact if the
// envelope changes.
TEST(HostFrameEncode, SizeLimitIsOnTheFinishedText) {
  // {"code":"","message":"<pad>","v":1,"t":"error"} is 45 bytes around the padding.
  const std::size_t overhead = enc(HostFrame{ErrorFrame{"", "", std::nullopt}}).size();
  // An x takes one byte and needs no escape, so a pad of total - overhead gives a text of exactly
  // total bytes. The total must not be below the overhead, or the subtraction wraps.
  auto sized = [&](std::size_t total) {
    return HostFrame{ErrorFrame{"", std::string(total - overhead, 'x'), std::nullopt}};
  };
  auto at_limit = sized(kMaxFrame).encode();
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), kMaxFrame);
  // The limit itself is allowed. One byte more gives no text at all rather than a cut one.
  EXPECT_FALSE(sized(kMaxFrame + 1).encode());
}

std::expected<PhoneFrame, DecodeError> dec(std::string_view s) { return PhoneFrame::decode(s); }

// "ok", or the error's name.
std::string verdict(std::string_view s) {
  auto r = dec(s);
  if (r) return "ok";
  // Each error is named in the switch, so a failed row prints a word and not a number. The "?"
  // below is reached just for a value outside these three.
  switch (r.error()) {
    case DecodeError::TooLarge:
      return "TooLarge";
    case DecodeError::Malformed:
      return "Malformed";
    case DecodeError::Version:
      return "Version";
  }
  return "?";
}

// The envelope is judged before the fields. A frame without t is Malformed even with v 2, but once
// t is there a foreign version gives Version, whatever the type or its missing fields. A v too
// large for 64 bits is still a version, whereas 1.0 and "1" are not integers and so are Malformed.
TEST(PhoneFrameDecode, EnvelopeAndFieldRules) {
  // One byte more than the longest call_id that is accepted, 64.
  const std::string id65(65, 'a');
  struct Case {
    std::string frame;
    const char* want;
  };
  // Null counts as absent for before_seq, attachments and an error's call_id, but is refused for
  // device_name and selections. Unknown unit and decision kinds pass, while known kinds must have
  // their fields. Decoding checks types and not sizes on screen: cols of -5 passes here and the
  // dispatcher answers it. The limit must fit 32 bits, so 4294967295 passes and 4294967296 does
  // not.
  Case cases[] = {
      {R"({"v":2})", "Malformed"},
      {R"({"v":2,"t":"hello"})", "Version"},
      {R"({"v":0,"t":"no.such.type"})", "Version"},
      {R"({"v":99999999999999999999,"t":"ping","nonce":1})", "Version"},
      {R"({"v":1.0,"t":"ping","nonce":1})", "Malformed"},
      {R"({"v":"1","t":"ping","nonce":1})", "Malformed"},
      {R"({"v":1,"t":5})", "Malformed"},
      {R"([1])", "Malformed"},
      {R"({"v":1,"t":"ping","nonce":1})", "ok"},
      {"{\"v\":1,\"t\":\"ping\",\"nonce\":1}\n", "ok"},
      {R"({"v":1,"t":"ping","nonce":1}x)", "Malformed"},
      {R"({"v":1,"t":"ping","nonce":-1})", "Malformed"},
      {R"({"v":1,"t":"hello","client_version":"1","device_name":"p"})", "ok"},
      {R"({"v":1,"t":"hello","client_version":"1","device_name":null})", "Malformed"},
      {R"({"v":1,"t":"workspace.list.get","call_id":"")" + id65 + "\"}", "Malformed"},
      {R"({"v":1,"t":"workspace.list.get","call_id":""})", "Malformed"},
      {R"({"v":1,"t":"error","code":"x","message":"y","call_id":null})", "ok"},
      {R"({"v":1,"t":"error","code":"x","message":"y","call_id":""})", "Malformed"},
      {R"({"v":1,"t":"terminal.view.input","terminal_id":"t","units":[]})", "ok"},
      {R"({"v":1,"t":"terminal.view.input","terminal_id":"t"})", "Malformed"},
      {R"({"v":1,"t":"terminal.view.input","terminal_id":"t","units":[{"k":"wave"}]})", "ok"},
      {R"({"v":1,"t":"terminal.view.input","terminal_id":"t","units":[{"k":"key","key":"a","mods":[1]}]})",
       "Malformed"},
      {R"({"v":1,"t":"terminal.view.input","terminal_id":"t","units":[{"k":"scroll","lines":1.5}]})",
       "Malformed"},
      {R"({"v":1,"t":"terminal.view.input","terminal_id":"t","units":[{"k":"text"}]})",
       "Malformed"},
      {R"({"v":1,"t":"terminal.view.open","call_id":"c","terminal_id":"t","cols":-5,"rows":2})",
       "ok"},
      {R"({"v":1,"t":"terminal.view.open","call_id":"c","terminal_id":"t","cols":80.5,"rows":2})",
       "Malformed"},
      {R"({"v":1,"t":"chat.history.get","call_id":"c","session_id":"s","limit":4294967295})", "ok"},
      {R"({"v":1,"t":"chat.history.get","call_id":"c","session_id":"s","limit":4294967296})",
       "Malformed"},
      {R"({"v":1,"t":"chat.history.get","call_id":"c","session_id":"s","limit":1,"before_seq":null})",
       "ok"},
      {R"({"v":1,"t":"chat.history.get","call_id":"c","session_id":"s","limit":1,"before_seq":-1})",
       "Malformed"},
      {R"({"v":1,"t":"chat.send","call_id":"c","session_id":"s","text":"hi","attachments":null})",
       "ok"},
      {R"({"v":1,"t":"chat.send","call_id":"c","session_id":"s","text":"hi","attachments":[2]})",
       "Malformed"},
      {R"({"v":1,"t":"attach.end","call_id":"c","attachment_id":"a","sha256":")" +
           std::string(63, 'a') + "A\"}",
       "Malformed"},
      {R"({"v":1,"t":"attach.end","call_id":"c","attachment_id":"a","sha256":")" +
           std::string(64, 'f') + "\"}",
       "ok"},
      {R"({"v":1,"t":"attach.chunk","call_id":"c","attachment_id":"a","offset":0,"data":"AAA"})",
       "Malformed"},
      {R"({"v":1,"t":"attach.chunk","call_id":"c","attachment_id":"a","offset":0,"data":""})",
       "ok"},
      {R"({"v":1,"t":"attach.begin","call_id":"c","kind":"k","name":"n","size":3})", "ok"},
      {R"({"v":1,"t":"agent.reply","call_id":"c","request_id":"r","decision":{"kind":"question","selections":null}})",
       "Malformed"},
      {R"({"v":1,"t":"agent.reply","call_id":"c","request_id":"r","decision":{"kind":"question","selections":[]}})",
       "ok"},
      {R"({"v":1,"t":"agent.reply","call_id":"c","request_id":"r","decision":{"kind":"exit_plan","mode":"m","feedback":3}})",
       "Malformed"},
      {R"({"v":1,"t":"agent.reply","call_id":"c","request_id":"r","decision":{"kind":"permission"}})",
       "Malformed"},
      {R"({"v":1,"t":"agent.reply","call_id":"c","request_id":"r","decision":{"kind":"dance"}})",
       "ok"},
      {R"({"v":1,"t":"chat.interrupt","call_id":"c","session_id":"s","hard":1})", "Malformed"},
      {R"({"v":1,"t":"ping","nonce":1,"nonce":"x"})", "Malformed"},  // the last one counts
      {R"({"v":1,"t":"ping","nonce":"x","nonce":1})", "ok"},
  };
  // The frame is printed on failure because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(verdict(c.frame), c.want) << c.frame;
}

TEST(PhoneFrameDecode, SizeAndNestingLimits) {
  std::string big = R"({"v":1,"t":"ping","nonce":1,"pad":")";
  // The - 2 leaves room for the closing quote and brace. The size is read before the append, so
  // the text comes to kMaxFrame + 1 bytes.
  big += std::string(kMaxFrame + 1 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), kMaxFrame + 1);
  EXPECT_EQ(verdict(big), "TooLarge");
  // The text ends in x, quote, brace, so size - 3 is the last x. Removing it keeps the JSON valid
  // and lands exactly on the limit.
  big.erase(big.size() - 3, 1);
  EXPECT_EQ(verdict(big), "ok");

  auto nested = [](int depth) {  // the frame itself is the first level
    // A depth of 127 writes 126 arrays inside the frame's own object and is the deepest accepted.
    // One more array makes 128 and is refused.
    return R"({"v":1,"t":"ping","nonce":1,"x":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_EQ(verdict(nested(127)), "ok");
  EXPECT_EQ(verdict(nested(128)), "Malformed");
}

TEST(PhoneFrameDecode, HoldsWhatTheAlternativeNeeds) {
  // Type names are case-sensitive: "Ping" is no known type, so it decodes as Other, which keeps
  // the type and call_id for an answer.
  auto other = dec(R"({"v":1,"t":"Ping","call_id":"c9","nonce":1})");
  ASSERT_TRUE(other);
  auto* o = std::get_if<phone::Other>(&other->value);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->type, "Ping");
  EXPECT_EQ(o->call_id, "c9");

  auto long_id = dec(R"({"v":1,"t":"x.y","call_id":")" + std::string(65, 'a') + "\"}");
  ASSERT_TRUE(long_id);
  // In an unknown type a call_id that is too long is dropped and the frame still decodes. In a
  // known type the same id makes the frame Malformed.
  EXPECT_FALSE(std::get<phone::Other>(long_id->value).call_id);

  auto input = dec(
      R"({"v":1,"t":"terminal.view.input","terminal_id":"t2","units":[{"k":"text","text":"ls"}]})");
  ASSERT_TRUE(input);
  // std::get throws if the frame decoded to another alternative, so a wrong type fails the test
  // here.
  const auto& in = std::get<phone::ViewInput>(input->value);
  EXPECT_EQ(in.terminal_id, "t2");
  ASSERT_EQ(in.units.size(), 1u);
  // Units stay JSON objects inside the frame, and their fields are looked up by key.
  EXPECT_EQ(in.units[0].find_last("text")->string_value(), "ls");

  auto hist = dec(
      R"({"v":1,"t":"chat.history.get","call_id":"c","session_id":"s","limit":7,"before_seq":9})");
  ASSERT_TRUE(hist);
  const auto& h = std::get<phone::ChatHistoryGet>(hist->value);
  EXPECT_EQ(h.limit, 7u);
  EXPECT_EQ(h.before_seq, 9u);
}

// Works without the version and type checks of decode: v 3 and a missing t do not matter. The id
// must still be a string of at most 64 bytes in a top-level object, and anything else gives
// nullopt instead of an error.
TEST(RecoverCallId, OnlyAnObjectWithAValidCallId) {
  struct Case {
    std::string bytes;
    std::optional<std::string> want;
  };
  Case cases[] = {
      {R"({"call_id":"abc","v":3})", "abc"},
      {R"({"call_id":")" + std::string(64, 'z') + "\"}", std::string(64, 'z')},
      {R"({"call_id":")" + std::string(65, 'z') + "\"}", std::nullopt},
      {R"({"call_id":7})", std::nullopt},
      {R"(["call_id"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(recover_call_id(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace korvik::link
