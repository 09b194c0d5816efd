/*
 * Feeds text frames to LinkSession::dispatch and checks what leaves on two channels: JSON answers
 * on the reply queue and ViewCommands for the terminal views. Fixture joins a session to fake
 * surfaces and keeps the receiving ends, which drain and view_commands empty without waiting. A
 * session must get a hello first, and its welcome is the first answer queued. Some requests run as
 * tasks and answer later, so tests that use them join or shut down session.tasks() before they
 * drain.
 */
#include <gtest/gtest.h>

#include "link/dispatcher.h"
#include "platform/async/runtime.h"
#include "testing/fake_surfaces.h"

namespace korvik::link {
namespace {

using codec::Json;

// Stands in a Row's call_id for an answer that must not have that key, as opposed to one with a
// given id.
constexpr const char* kNone = "-";

// Members are built in the order they are declared, so the surfaces and both channels must stay
// above the session that takes them.
struct Fixture {
  std::shared_ptr<testing::FakeSurfaces> surfaces = std::make_shared<testing::FakeSurfaces>();
  std::pair<ReplyQueue, async::mpsc::Receiver<std::string>> replies =
      async::mpsc::unbounded_channel<std::string>();
  std::pair<async::mpsc::UnboundedSender<ViewCommand>, async::mpsc::Receiver<ViewCommand>>
      commands = async::mpsc::unbounded_channel<ViewCommand>();
  LinkSession session{
      "1.7.3", "desk", surfaces, replies.first,
      ViewHandle(commands.first, std::make_shared<std::atomic<std::uint64_t>>(0), {})};

  // Takes just what is queued at this moment and removes it, so a second call returns newer
  // answers alone.
  std::vector<Json> drain() {
    std::vector<Json> out;
    while (auto m = replies.second.try_recv()) out.push_back(Json::parse(*m));
    return out;
  }
  std::vector<ViewCommand> view_commands() {
    std::vector<ViewCommand> out;
    while (auto c = commands.second.try_recv()) out.push_back(std::move(*c));
    return out;
  }
};

// The fields are raw JSON members without braces: frame("ping", R"("nonce":5)") gives
// {"v":1,"t":"ping","nonce":5}. Nothing is escaped, so values must already be valid JSON.
std::string frame(const std::string& t, const std::string& fields = "") {
  return R"({"v":1,"t":")" + t + "\"" + (fields.empty() ? "" : "," + fields) + "}";
}
const std::string kHello = frame("hello", R"("client_version":"2","device_name":"p")");

// Frame to answer: the type of the single answer (or none), its code, message and
// call_id ("-": absent), and whether the session ends.
struct Row {
  const char* name;
  bool after_hello;
  std::string frame;
  const char* type;  // nullptr: no answer
  const char* code;
  const char* message;
  const char* call_id;
  // The value that dispatch must return: true when the connection is to be closed.
  bool ends;
};

TEST(Dispatcher, FrameToAnswer) {
  // These sit at the limits: a title of 513 bytes is one too long, 16,384 bytes is the longest
  // chat text and a row adds one x to pass it, and a call_id of 65 bytes is one too long.
  const std::string t513(513, 'a');
  const std::string text16384(16'384, 'x');
  const std::string id65(65, 'c');
  // Before the hello, each bad first frame ends the session. After it, a wrong version still does,
  // but a frame that cannot be decoded or is not expected gets an error and the session goes on. A
  // history limit of 50 passes the range check and so reaches the lookup, which answers not_found.
  // An unknown type is answered when it has a usable call_id and is ignored otherwise.
  const Row rows[] = {
      {"v2 first", false, R"({"v":2,"t":"hello"})", "error", "protocol_mismatch",
       "this host speaks Korvik Link protocol 1", kNone, true},
      {"not json first", false, "{nope", "error", "bad_request", "the frame could not be decoded",
       kNone, true},
      {"ping first", false, frame("ping", R"("nonce":1)"), "error", "bad_request",
       "the first frame must be hello", kNone, true},
      {"v2 later", true, R"({"v":2,"t":"ping","nonce":1})", "error", "protocol_mismatch",
       "this host speaks Korvik Link protocol 1", kNone, true},
      {"not json later", true, "[1,", "error", "bad_request", "the frame could not be decoded",
       kNone, false},
      {"malformed keeps its call_id", true, frame("workspace.close", R"("call_id":"c9")"), "error",
       "bad_request", "the frame could not be decoded", "c9", false},
      {"second hello", true, kHello, "error", "bad_request", "unexpected frame from a client",
       kNone, false},
      {"ping", true, frame("ping", R"("nonce":5)"), "pong", nullptr, nullptr, kNone, false},
      {"pong", true, frame("pong", R"("nonce":5)"), nullptr, nullptr, nullptr, kNone, false},
      {"error", true, frame("error", R"("code":"x","message":"y")"), nullptr, nullptr, nullptr,
       kNone, false},
      {"view open cols 0", true,
       frame("terminal.view.open", R"("call_id":"o","terminal_id":"t1","cols":0,"rows":5)"),
       "error", "bad_request", "cols and rows must be at least 1", "o", false},
      {"view resize rows -1", true,
       frame("terminal.view.resize", R"("terminal_id":"t1","cols":80,"rows":-1)"), "error",
       "bad_request", "cols and rows must be at least 1", kNone, false},
      {"title 513 bytes", true,
       frame("workspace.rename", R"("call_id":"r","workspace_id":"w1","title":")" + t513 + "\""),
       "error", "bad_request", "title must be at most 512 bytes", "r", false},
      {"history limit 0", true,
       frame("chat.history.get", R"("call_id":"h","session_id":"s","limit":0)"), "error",
       "bad_request", "limit must be 1 to 50", "h", false},
      {"history limit 51", true,
       frame("chat.history.get", R"("call_id":"h","session_id":"s","limit":51)"), "error",
       "bad_request", "limit must be 1 to 50", "h", false},
      {"history limit 50", true,
       frame("chat.history.get", R"("call_id":"h","session_id":"s","limit":50)"), "error",
       "not_found", "no such session", "h", false},
      {"chat attachment first", true,
       frame("chat.send", R"("call_id":"s","session_id":"a","text":"","attachments":["x"])"),
       "error", "unsupported", "this host takes no attachments", "s", false},
      {"chat 16384 bytes", true,
       frame("chat.send", R"("call_id":"s","session_id":"a","text":")" + text16384 + "\""),
       "chat.send.result", nullptr, nullptr, "s", false},
      {"chat 16385 bytes", true,
       frame("chat.send", R"("call_id":"s","session_id":"a","text":")" + text16384 + "x\""),
       "error", "bad_request", "text must be 1 to 16384 bytes", "s", false},
      {"chat interrupt", true,
       frame("chat.interrupt", R"("call_id":"i","session_id":"a","hard":false)"),
       "chat.interrupt.result", nullptr, nullptr, "i", false},
      {"attach", true, frame("attach.begin", R"("call_id":"a","kind":"image","name":"n","size":1)"),
       "error", "unsupported", "this host takes no attachments", "a", false},
      {"agent snapshot", true, frame("agent.snapshot.get", R"("call_id":"g")"), "agent.snapshot",
       nullptr, nullptr, "g", false},
      {"agent sessions", true, frame("agent.sessions.get", R"("call_id":"g")"), "agent.sessions",
       nullptr, nullptr, "g", false},
      {"agent reply", true,
       frame("agent.reply",
             R"("call_id":"g","request_id":"q","decision":{"kind":"question","selections":[]})"),
       "agent.reply.result", nullptr, nullptr, "g", false},
      {"agent close", true, frame("agent.close", R"("call_id":"g","session_id":"s")"), "error",
       "unsupported", "this host takes no agent control", "g", false},
      {"unknown with call_id", true, frame("future.thing", R"("call_id":"u")"), "error",
       "unsupported", "this host does not know this call", "u", false},
      {"unknown without call_id", true, frame("future.thing"), nullptr, nullptr, nullptr, kNone,
       false},
      {"unknown with 65-byte call_id", true, frame("future.thing", R"("call_id":")" + id65 + "\""),
       nullptr, nullptr, nullptr, kNone, false},
      {"input breaks a rule", true,
       frame("terminal.view.input", R"("terminal_id":"t1","units":[{"k":"scroll","lines":0}])"),
       "error", "bad_request", "the input breaks a rule of the protocol", kNone, false},
      {"list", true, frame("workspace.list.get", R"("call_id":"l")"), "workspace.list", nullptr,
       nullptr, "l", false},
  };
  async::Runtime rt("link-host", 1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The body is a coroutine, where the plain return inside gtest's ASSERT macros does not
    // compile. That is why it uses EXPECT and leaves with co_return.
    auto r = rt.block_on([&]() -> async::Task<void> {
      // A new fixture for each row, so neither the hello state nor queued answers carry over.
      Fixture f;
      if (row.after_hello) {
        EXPECT_FALSE(f.session.dispatch(kHello));
        // Also empties the queue, so the welcome is not counted as the answer to the row's frame.
        EXPECT_EQ(f.drain().size(), 1u);
      }
      EXPECT_EQ(f.session.dispatch(row.frame), row.ends) << row.name;
      auto answers = f.drain();
      if (!row.type) {
        EXPECT_TRUE(answers.empty());
        co_return;
      }
      EXPECT_EQ(answers.size(), 1u) << row.name;
      // The EXPECT above does not stop the body, so this guards the read of answers[0].
      if (answers.empty()) co_return;
      const Json& a = answers[0];
      EXPECT_EQ(a["t"], row.type) << row.name << " " << a.dump();
      if (row.code) EXPECT_EQ(a["code"], row.code);
      if (row.message) EXPECT_EQ(a["message"], row.message);
      // Both sides are const char*, so one is made a std::string to compare the text and not the
      // pointers.
      if (std::string(row.call_id) == kNone)
        EXPECT_FALSE(a.contains("call_id"));
      else
        EXPECT_EQ(a["call_id"], row.call_id);
      // The fake surfaces have no such chat session, so a request that passes the checks ends in
      // not_found.
      if (a["t"] == "chat.send.result" || a["t"] == "chat.interrupt.result")
        EXPECT_EQ(a["outcome"], "not_found");
      if (a["t"] == "agent.reply.result") EXPECT_EQ(a["outcome"], "unknown");
      if (a["t"] == "pong") EXPECT_EQ(a["nonce"], 5);
      if (a["t"] == "workspace.list") EXPECT_EQ(a["revision"], 1);
    });
    EXPECT_TRUE(r.has_value());
  }
}

// Sizes are clamped before they are queued: 500x2 becomes 300x5, while 20x120 is within the limits
// and stays. An input unit of an unknown kind is dropped, and its command is still sent with no
// units.
TEST(Dispatcher, ViewCommandsCarryClampedSizes) {
  async::Runtime rt("link-host", 1);
  auto r = rt.block_on([&]() -> async::Task<void> {
    Fixture f;
    f.session.dispatch(kHello);
    f.session.dispatch(
        frame("terminal.view.open", R"("call_id":"o","terminal_id":"t1","cols":500,"rows":2)"));
    f.session.dispatch(frame("terminal.view.resize", R"("terminal_id":"t1","cols":20,"rows":120)"));
    f.session.dispatch(
        frame("terminal.view.input", R"("terminal_id":"t1","units":[{"k":"future"}])"));
    f.session.dispatch(frame("terminal.view.resync", R"("terminal_id":"t1")"));
    f.session.dispatch(frame("terminal.view.close", R"("terminal_id":"t1")"));
    auto c = f.view_commands();
    EXPECT_EQ(c.size(), 5u);
    // The reads below index five commands, and std::get throws on a wrong kind, so a wrong count
    // stops here.
    if (c.size() != 5) co_return;
    auto& open = std::get<view_command::Open>(c[0]);
    EXPECT_EQ(open.call_id, "o");
    EXPECT_EQ(open.cols, 300);
    EXPECT_EQ(open.rows, 5);
    auto& resize = std::get<view_command::Resize>(c[1]);
    EXPECT_EQ(resize.cols, 20);
    EXPECT_EQ(resize.rows, 120);
    EXPECT_TRUE(std::get<view_command::Input>(c[2]).units.empty());
    EXPECT_TRUE(std::holds_alternative<view_command::Resync>(c[3]));
    EXPECT_TRUE(std::holds_alternative<view_command::Close>(c[4]));
    EXPECT_EQ(f.drain().size(), 1u);  // the welcome; view commands get no answer here
  });
  EXPECT_TRUE(r.has_value());
}

// The requests run as tasks on two workers, so their answers may come in any order. They are
// collected by call_id once the tasks are joined.
TEST(Dispatcher, RequestTasksAnswerLaterAndTitlesAreCleaned) {
  async::Runtime rt("link-host", 2);
  auto r = rt.block_on([&]() -> async::Task<void> {
    Fixture f;
    // The first number is the scripted outcome, where 0 is reported as ok and 3 as busy. The
    // second is the id, which reaches the wire just for ok.
    f.surfaces->script("create_workspace", {0, "w7"});
    f.surfaces->script("create_terminal", {3, "t9"});  // busy: no id on the wire
    f.session.dispatch(kHello);
    (void)f.drain();
    f.session.dispatch(frame("workspace.create", R"("call_id":"c1")"));
    f.session.dispatch(frame("terminal.create", R"("call_id":"c2","workspace_id":"w1")"));
    f.session.dispatch(
        frame("workspace.rename", R"("call_id":"c3","workspace_id":"w1","title":" \t ")"));
    const std::string spaced =
        frame("workspace.rename", R"("call_id":"c4","workspace_id":"w1","title":"  a\u0007b  ")");
    f.session.dispatch(spaced);
    while (!f.session.tasks().empty()) (void)co_await f.session.tasks().join_next();
    std::map<std::string, Json> by_id;
    // The welcome has no call_id to file it under, which is why it was drained before the
    // requests.
    for (auto& a : f.drain()) by_id[a["call_id"].get<std::string>()] = a;
    EXPECT_EQ(by_id["c1"]["t"], "workspace.create.result");
    EXPECT_EQ(by_id["c1"]["outcome"], "ok");
    EXPECT_EQ(by_id["c1"]["workspace_id"], "w7");
    EXPECT_EQ(by_id["c2"]["outcome"], "busy");
    EXPECT_FALSE(by_id["c2"].contains("terminal_id"));
    EXPECT_EQ(by_id["c3"]["outcome"], "failed");  // blank after cleaning: the UI is not asked
    auto calls = f.surfaces->calls();
    // One exact match and one rename in total show that the blank title of c3 never got to the
    // surfaces.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "rename_workspace w1 ab"), 1);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.starts_with("rename"); }),
              1);
  });
  EXPECT_TRUE(r.has_value());
}

TEST(Dispatcher, AbortedRequestSendsNothingAndPingsCount) {
  async::Runtime rt("link-host", 2);
  auto r = rt.block_on([&]() -> async::Task<void> {
    Fixture f;
    f.session.send_ping();  // before the hello: nothing
    EXPECT_TRUE(f.drain().empty());
    // Keeps the create call from finishing, so the request is still in progress when the tasks are
    // shut down.
    f.surfaces->hold("create_workspace");
    f.session.dispatch(kHello);
    f.session.dispatch(frame("workspace.create", R"("call_id":"c1")"));
    // Waits until the call has reached the surfaces. Without this, shutdown could abort a task
    // that had not started, and the test would prove less.
    EXPECT_TRUE(co_await testing::eventually([&] { return f.surfaces->calls().size() == 1; }));
    co_await f.session.tasks().shutdown();
    f.session.send_ping();
    f.session.send_ping();
    auto answers = f.drain();
    EXPECT_EQ(answers.size(), 3u);  // welcome and two pings, no create result
    if (answers.size() == 3) {
      // Numbering starts at 1 after the hello, so the ping tried before it used up no nonce.
      EXPECT_EQ(answers[1]["nonce"], 1);
      EXPECT_EQ(answers[2]["nonce"], 2);
    }
    EXPECT_EQ(f.surfaces->finished("create_workspace"), 0);
  });
  EXPECT_TRUE(r.has_value());
}

TEST(Dispatcher, CleanTitleAndViewSize) {
  using Size = std::pair<std::uint16_t, std::uint16_t>;
  // The literal is split because \x07b would be read as one hex escape. The bytes c2 85 are the
  // control character U+0085, which is removed like the bell.
  EXPECT_EQ(session::clean_title("  a\x07"
                                 "b\xc2\x85  "),
            "ab");
  // Trimming knows Unicode spaces: U+3000 in front and the no-break space U+00A0 at the end go,
  // while the space inside stays.
  EXPECT_EQ(session::clean_title("\xe3\x80\x80x y\xc2\xa0"), "x y");
  EXPECT_EQ(session::clean_title(" \t "), "");
  // Zero and negative sizes give no size at all and are not raised to the minimum. Values from 1
  // up are clamped, as 500x2 shows below.
  EXPECT_FALSE(session::view_size(0, 24));
  EXPECT_FALSE(session::view_size(80, -1));
  EXPECT_EQ(session::view_size(500, 2), (Size{300, 5}));
  EXPECT_EQ(session::view_size(20, 120), (Size{20, 120}));
}

}  // namespace
}  // namespace korvik::link
