/*
 * Drives the view actor through its handle and reads the JSON frames it sends, with FakeSurfaces
 * and ScriptedView in place of real terminals. A test sends commands, pushes screens and waits for
 * frames; the frame queue holds one, so an unread frame keeps the next one back. Checked are the
 * results, snapshots and deltas with their revisions, and what reached the view: inputs, resizes
 * and closes.
 */
#include <gtest/gtest.h>

#include "link/tests/view_fixtures.h"
#include "link/view.h"
#include "platform/async/runtime.h"
#include "platform/async/time.h"
#include "testing/fake_surfaces.h"

namespace korvik::link {
namespace {

using namespace std::chrono_literals;
using codec::Json;
using testing::eventually;

// surfaces is declared first because t1 and t2 are made from it, and members are initialised in
// the order of declaration. start has to come before the first command.
struct ActorRig {
  std::shared_ptr<testing::FakeSurfaces> surfaces = std::make_shared<testing::FakeSurfaces>();
  std::shared_ptr<testing::ScriptedView> t1 = surfaces->add_view("t1");
  std::shared_ptr<testing::ScriptedView> t2 = surfaces->add_view("t2");
  std::pair<async::mpsc::Sender<std::string>, async::mpsc::Receiver<std::string>> frames =
      async::mpsc::channel<std::string>(1);
  ViewHandle handle;

  // Moves the sender into the actor, so it is called once per rig. The 7 is the session number
  // that open_sessions gives back.
  void start() { handle = view::spawn(surfaces, 7, std::move(frames.first)); }
  // Gives nothing both when the limit passes and when the queue has ended. A test that expects
  // silence passes a short limit, such as 100ms.
  async::Task<std::optional<Json>> next(std::chrono::milliseconds limit = 2s) {
    auto got = co_await async::timeout(limit, frames.second.recv());
    if (!got || !*got) co_return std::nullopt;
    co_return Json::parse(**got);
  }
  void open(const std::string& id, const std::string& call = "o") {
    handle.send(view_command::Open{call, id, 80, 24});
  }
};

// An absent frame gives an empty string, so the comparison fails without reading an empty
// optional.
std::string type_of(const std::optional<Json>& f) { return f ? (*f)["t"].get<std::string>() : ""; }

template <typename F>
void run_actor(F body) {
  async::Runtime rt("link-host", 2);
  auto r = rt.block_on(std::move(body));
  ASSERT_TRUE(r.has_value());
}

TEST(ViewActor, OkFirstThenSnapshotBusyAndReopen) {
  run_actor([]() -> async::Task<void> {
    ActorRig rig;
    rig.start();
    rig.open("t1");
    auto ok = co_await rig.next();
    EXPECT_EQ(type_of(ok), "terminal.view.open.result");
    EXPECT_EQ((*ok)["outcome"], "ok");
    rig.t1->push(screen(80, 24, {"hello"}));
    auto snap = co_await rig.next();
    EXPECT_EQ((*snap)["head"]["kind"], "snapshot");
    EXPECT_EQ((*snap)["revision"], 1);

    // While t1 is open, another terminal gets busy. The view of t1 goes on undisturbed: its next
    // frame is a delta with revision 2.
    rig.open("t2", "o2");
    auto busy = co_await rig.next();
    EXPECT_EQ((*busy)["outcome"], "busy");
    EXPECT_EQ((*busy)["call_id"], "o2");
    rig.t1->push(screen(80, 24, {"hello", "world"}));
    auto delta = co_await rig.next();
    EXPECT_EQ((*delta)["head"]["kind"], "delta");
    EXPECT_EQ((*delta)["revision"], 2);

    rig.open("t1", "o3");  // the same terminal: a fresh view, no "ended"
    auto again = co_await rig.next();
    EXPECT_EQ((*again)["outcome"], "ok");
    // The screen is the same as the last one sent, yet it comes as a snapshot with revision 1,
    // since the reopened view has nothing to compare with.
    rig.t1->push(screen(80, 24, {"hello", "world"}));
    auto fresh = co_await rig.next();
    EXPECT_EQ((*fresh)["head"]["kind"], "snapshot");
    EXPECT_EQ((*fresh)["revision"], 1);
    EXPECT_EQ(rig.t1->closes(), 1);

    // Outcome 2 is scripted for the next open and prints as refused. Close sends no frame of its
    // own, so the refusal is the next frame to be read.
    rig.surfaces->script("open_terminal_view", {2, {}});
    rig.handle.send(view_command::Close{"t1"});
    rig.open("t1", "o4");
    auto refused = co_await rig.next();
    EXPECT_EQ((*refused)["outcome"], "refused");
    // The busy open of t2 did not reach the surfaces. The three entries are the two good opens of
    // t1 and the refused one.
    EXPECT_EQ(rig.surfaces->open_sessions(), (std::vector<std::uint64_t>{7, 7, 7}));
  });
}

TEST(ViewActor, CommandsForAnotherTerminalAndTheMirrorsEnd) {
  run_actor([]() -> async::Task<void> {
    ActorRig rig;
    rig.start();
    rig.open("t1");
    (void)co_await rig.next();
    rig.t1->push(screen(80, 24, {"x"}));
    (void)co_await rig.next();
    rig.handle.send(view_command::Input{"t2", {input::Text{"a"}}});
    rig.handle.send(view_command::Resize{"t2", 90, 30});
    rig.handle.send(view_command::Resync{"t2"});
    rig.handle.send(view_command::Close{"t2"});  // ignored
    // Four commands bring three replies: Input, Resize and Resync each get one, and Close gets
    // none.
    for (int i = 0; i < 3; ++i) {
      auto f = co_await rig.next();
      EXPECT_EQ(type_of(f), "terminal.view.ended");
      EXPECT_EQ((*f)["terminal_id"], "t2");
      EXPECT_EQ((*f)["reason"], "not_open");
    }
    EXPECT_FALSE(co_await rig.next(100ms));

    // Scroll units are the phone's own business on the main screen.
    rig.handle.send(view_command::Input{"t1", {input::Scroll{3}}});
    rig.handle.send(view_command::Input{"t1", {input::Text{"ls"}, input::Scroll{2}}});
    // A Scroll alone leaves nothing to pass on, and beside text it is taken out, so the two
    // commands make a single input.
    EXPECT_TRUE(co_await eventually([&] { return rig.t1->inputs().size() == 1; }));
    // On the alternate screen the Scroll does reach the terminal. Reading the frame for this
    // screen first makes sure the actor has seen the switch before the Scroll is sent.
    auto alt = screen(80, 24, {"vim"});
    alt.alternate_screen = true;
    rig.t1->push(alt);
    (void)co_await rig.next();
    rig.handle.send(view_command::Input{"t1", {input::Scroll{-4}}});
    EXPECT_TRUE(co_await eventually([&] { return rig.t1->inputs().size() == 2; }));
    auto inputs = rig.t1->inputs();
    EXPECT_EQ(inputs[0], (std::vector<InputUnit>{input::Text{"ls"}}));
    EXPECT_EQ(inputs[1], (std::vector<InputUnit>{input::Scroll{-4}}));
    EXPECT_EQ(rig.t1->resizes().size(), 2u);  // each input goes after a resize to 80x24

    rig.t1->end();
    auto gone = co_await rig.next();
    EXPECT_EQ((*gone)["reason"], "gone");
    // After its source has ended, t1 is treated like a terminal that was not opened.
    rig.handle.send(view_command::Input{"t1", {input::Text{"a"}}});
    auto later = co_await rig.next();
    EXPECT_EQ((*later)["reason"], "not_open");
  });
}

TEST(ViewActor, SixtyFifthInputIsDroppedNotResyncOrClose) {
  run_actor([]() -> async::Task<void> {
    ActorRig rig;
    // The hold keeps the open from finishing, so the inputs pile up behind it; the wait for one
    // call makes sure the open is under way before they are sent. Of the 65 inputs 64 are kept,
    // and the Close that follows still gets through.
    rig.surfaces->hold("open_terminal_view");
    rig.start();
    rig.open("t1");
    EXPECT_TRUE(co_await eventually([&] { return rig.surfaces->calls().size() == 1; }));
    for (int i = 0; i < 65; ++i)
      rig.handle.send(view_command::Input{"t1", {input::Text{std::to_string(i)}}});
    rig.handle.send(view_command::Close{"t1"});
    rig.surfaces->release("open_terminal_view");
    auto ok = co_await rig.next();
    EXPECT_EQ((*ok)["outcome"], "ok");
    // Close was sent after the inputs, so once it shows, the count of inputs is final.
    EXPECT_TRUE(co_await eventually([&] { return rig.t1->closes() == 1; }));
    EXPECT_EQ(rig.t1->inputs().size(), 64u);
  });
}

TEST(ViewActor, ResyncCases) {
  run_actor([]() -> async::Task<void> {
    ActorRig rig;
    rig.start();
    rig.open("t1");
    (void)co_await rig.next();
    rig.t1->push(screen(80, 24, {"a"}));
    auto snap = co_await rig.next();
    EXPECT_EQ((*snap)["revision"], 1);
    rig.handle.send(view_command::Resync{"t1"});  // the newest frame is a snapshot already
    EXPECT_FALSE(co_await rig.next(100ms));

    // A delta waits unsent (the queue holds one frame, the phone reads nothing).
    rig.t1->push(screen(80, 24, {"b"}));
    // The delta for "b", revision 2, now fills the queue, so the one for "c", revision 3, cannot
    // leave the actor.
    EXPECT_TRUE(co_await eventually([&] { return rig.frames.second.size() == 1; }));
    rig.t1->push(screen(80, 24, {"c"}));
    co_await async::sleep(50ms);  // its delta's part now waits in the actor
    rig.handle.send(view_command::Resync{"t1"});
    // Revision 2 was in the queue before the Resync and still arrives first. The waiting delta
    // gives way to a snapshot that takes over its number, so the phone sees 1, 2, 3 without a gap.
    auto first = co_await rig.next();
    EXPECT_EQ((*first)["head"]["kind"], "delta");
    EXPECT_EQ((*first)["revision"], 2);
    auto second = co_await rig.next();
    EXPECT_EQ((*second)["head"]["kind"], "snapshot");
    EXPECT_EQ((*second)["revision"], 3);  // the dropped delta's number
    EXPECT_EQ((*second)["lines"][0]["runs"][0]["t"], "c");
  });
}

TEST(ViewActor, SessionEndClosesTheSourceOnce) {
  run_actor([]() -> async::Task<void> {
    ActorRig rig;
    rig.start();
    rig.open("t1");
    (void)co_await rig.next();
    rig.t1->push(screen(80, 24, {"a"}));
    (void)co_await rig.next();
    // The end of the command queue stands for the end of the session. Without any Close command
    // the actor has to finish and close its source, and do so only once.
    rig.handle.close_commands();
    auto end = co_await async::timeout(2s, rig.handle.task().join());
    EXPECT_TRUE(end.has_value());
    EXPECT_EQ(rig.t1->closes(), 1);
  });
}

}  // namespace
}  // namespace korvik::link
