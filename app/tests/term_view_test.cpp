// The terminal view's entity on the headless app with real shells on real ptys: starts,
// the output road, exit, remote events, mirror clients, keys and paste.
#include "app/src/term/term_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/src/services/settings_service.h"
#include "app/src/term/titles.h"
#include "app/tests/scripted_session.h"
#include "app/tests/window_process.h"
#include "model/i18n/formatting.h"
#include "model/i18n/messages.h"
#include "model/tests/fake_remote_terminal.h"
#include "model/tests/null_io.h"
#include "model/text_edit/grid_text.h"
#include "model/theme/terminal_colors.h"
#include "platform/ui/test_app.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Kind = TermViewEvent::Kind;
using testing_fakes::FakeRemoteTerminal;

PtyCommand bash(std::vector<std::string> extra = {}) {
  // Skipping the profile and rc files keeps the user's own setup from changing the prompt or
  // printing text that the tests would then see on the screen.
  std::vector<std::string> args{"--noprofile", "--norc", "-i"};
  args.insert(args.end(), extra.begin(), extra.end());
  return PtyCommand{"/bin/bash", args, {{"PS1", "$ "}}, "bash", std::nullopt};
}
// The path does not exist, so the start fails in a predictable way; the name is what the failure
// line begins with.
PtyCommand missing(std::string name) {
  return PtyCommand{"/korvik/" + name, {}, {}, name, std::nullopt};
}
// The last argument names a shell that was already exchanged before this launch; the fallback
// notice then names that one instead of the primary.
ShellLaunch launch(PtyCommand primary, std::optional<PtyCommand> fallback = std::nullopt,
                   std::optional<std::string> replaced = std::nullopt) {
  return shells::LaunchCommands{std::move(primary), std::move(fallback), std::move(replaced)};
}

// An empty root view. The window exists for the calls that need one, but the terminal view under
// test is not part of what it draws.
struct Blank {
  ui::AnyElement render(ui::Window&, ui::Context<Blank>&) { return ui::div().size_full(); }
};

// Swaps the reader-thread starter for the life of the guard.
struct StarterGuard {
  // The starter is reached through a reference to shared state, so a replacement would leak into
  // later tests if it were not put back. Create the guard before start_local_session, which is
  // when the starter is used.
  explicit StarterGuard(TermView::ReaderStarter starter)
      : saved(std::exchange(TermView::reader_starter(), std::move(starter))) {}
  ~StarterGuard() { TermView::reader_starter() = std::move(saved); }
  TermView::ReaderStarter saved;
};

// Keeps the reader's sink so the test feeds the output itself.
struct CapturedReader {
  // The order of the members matters: the guard is declared last and so destroyed first, which
  // puts the old starter back before the sink and the reader go away. The lambda holds this, so an
  // object of this type must stay where it was made.
  local_pty::ChunkSink sink;
  std::unique_ptr<pty::PtyReader> reader;
  StarterGuard guard{[this](std::unique_ptr<pty::PtyReader> r, local_pty::ChunkSink s,
                            std::shared_ptr<TypingHoldOff>) {
    // The reader is kept but not run, so the shell's own output stays out and the terminal sees
    // just what the test passes to the sink. Returning true tells the view that reading has begun.
    reader = std::move(r);
    sink = std::move(s);
    return true;
  }};
};

// Runs a view on the headless app and records what it emits. Tests change the view through update,
// let the loop work with run_until_idle or tick, then compare the events, the repaint count and
// the screen. Timers follow the test clock, which advance_clock moves, while shells and reader
// threads run in real time and need pump_until.
class TermViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SettingsService::init(app(), {dir / "settings.json", std::vector<ThemeEntry>{}});
    window.emplace(test.open_window({800, 600}, [](ui::Window&, ui::App& a) {
      return ui::AnyView(a.new_entity<Blank>([](ui::Context<Blank>&) { return Blank{}; }));
    }));
  }
  ui::App& app() { return test.app(); }
  ui::Window& win() { return window->window(); }

  // A view that is never drawn, so that only the test sets its grid size.
  ui::Entity<TermView> make_view() {
    auto v =
        app().new_entity<TermView>([&](ui::Context<TermView>& cx) { return TermView(win(), cx); });
    watch(v);
    return v;
  }
  // Makes v the view that get, update and key act on. Events and repaints go on adding up across
  // views, so a test that counts from a certain point clears them itself.
  void watch(const ui::Entity<TermView>& v) {
    view = v;
    subscriptions.push_back(
        app().add_event_handler(v.id(), typeid(TermViewEvent), [this](ui::App&, const void* e) {
          events.push_back(*static_cast<const TermViewEvent*>(e));
          return true;
        }));
    subscriptions.push_back(app().add_observer(v.id(), [this](ui::App&) {
      ++notifies;
      return true;
    }));
  }
  template <typename F>
  decltype(auto) update(F&& f) {
    return view.update(app(), [&](TermView& v, ui::Context<TermView>& cx) { return f(v, cx); });
  }
  TermView& get() { return view.get_unchecked(); }
  int count(Kind kind) const {
    return static_cast<int>(std::ranges::count_if(events, [&](auto& e) { return e.kind == kind; }));
  }
  // Joins the visible rows, each followed by a newline, so a test can search for text across a
  // line break. Without a session, or when the rows can't be read, the result is empty.
  std::string screen() {
    auto* terminal = get().terminal_session();
    if (!terminal) return {};
    std::string out;
    if (auto rows = terminal->render_row_texts())
      for (auto& r : *rows) out += r + "\n";
    return out;
  }
  // Runs the loop (real threads feed it) until pred holds or the time is up.
  template <typename P>
  bool pump_until(P pred, std::chrono::milliseconds limit = 5000ms) {
    // The short sleep gives the real threads and child processes time to produce something. The
    // limit is real time and does not move the test clock.
    auto step = [&] {
      test.run_until_idle();
      std::this_thread::sleep_for(2ms);
    };
    return window_process::step_until(step, pred, limit);
  }
  void type(std::string_view text) {
    auto* terminal = get().terminal_session();
    terminal->io()->write(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // The result tells whether the view used the key. False means it passes the key on, to become
  // typed text or a shortcut of the system, so many tests check for false on purpose.
  bool key(const std::string& keystroke, bool repeat = false) {
    return update([&](TermView& v, ui::Context<TermView>& cx) {
      return v.on_key_down(ui::KeyDownEvent{ui::parse_keystroke(keystroke), repeat}, win(), cx);
    });
  }
  // A remote pane whose sink records its input.
  std::shared_ptr<FakeRemoteTerminal> open_remote() {
    // The sink stands for the far end that gets the pane's input, and the sender kept in remote_tx
    // lets the test play the connection. The sink is attached before the view is created, so the
    // pane can take input from the start.
    shared = std::make_shared<RemotePaneShared>(80, 24);
    auto sink = std::make_shared<FakeRemoteTerminal>();
    shared->attach_sink(sink, 80, 24);
    auto [tx, rx] = ui::channel<RemotePaneEvent>();
    remote_tx.emplace(std::move(tx));
    watch(TermView::create_remote(OpenedPane{remote_session.session, shared, 1}, std::move(rx),
                                  win(), app()));
    return sink;
  }
  // Fails the test when the pane has already dropped its receiver. The assertion returns from this
  // helper alone, so the calling test goes on.
  void send(RemotePaneEvent event) { ASSERT_TRUE(remote_tx->send(std::move(event))); }
  static RemotePaneEvent output(std::string_view text) {
    return {RemotePaneEvent::Output{{text.begin(), text.end()}}};
  }

  // Members are destroyed from the bottom up: the subscriptions, the view and the window go before
  // the app, and the folder with the settings file goes last.
  korvik::testing::TempFolder dir{"korvik-term-view"};
  ui::TestApp test;
  std::optional<ui::TestWindow> window;
  ui::Entity<TermView> view;
  std::vector<TermViewEvent> events;
  std::vector<ui::Subscription> subscriptions;
  int notifies = 0;
  testing_support::ScriptedSession remote_session;
  std::shared_ptr<RemotePaneShared> shared;
  std::optional<ui::Channel<RemotePaneEvent>::Sender> remote_tx;
};

TEST_F(TermViewTest, StartsHeldFallenBackOrFailed) {
  make_view();
  // A launch that could not be resolved holds the pane with that error and starts nothing, so
  // there is neither a notice nor an output channel.
  update([](TermView& v, auto& cx) {
    v.start_local_session(std::unexpected(shell::ResolveError{}), cx);
  });
  EXPECT_FALSE(get().has_session());
  ASSERT_TRUE(get().held);
  EXPECT_TRUE(std::holds_alternative<shell::ResolveError>(*get().held));
  EXPECT_FALSE(get().notice);
  EXPECT_FALSE(get().output_channel);

  // With both commands missing, the failure keeps one line per attempt, in the order they were
  // tried.
  update([](TermView& v, auto& cx) {
    v.start_local_session(launch(missing("first"), missing("second")), cx);
  });
  ASSERT_TRUE(get().held);
  auto* failed = std::get_if<StartFailed>(&*get().held);
  ASSERT_NE(failed, nullptr);
  ASSERT_EQ(failed->lines.size(), 2u);
  EXPECT_TRUE(failed->lines[0].starts_with("first: failed to start /korvik/first"));
  EXPECT_TRUE(failed->lines[1].starts_with("second: "));
  EXPECT_FALSE(get().has_session());

  // The fallback does start, so the pane is live and the failure becomes a notice. Its generation
  // is 1 because the two held starts before it showed none.
  update([](TermView& v, auto& cx) { v.start_local_session(launch(missing("pwsh"), bash()), cx); });
  EXPECT_TRUE(get().is_local());
  EXPECT_FALSE(get().held);
  EXPECT_EQ(get().notice, i18n::shell_fallback_text(true, "pwsh", "bash"));
  EXPECT_EQ(get().notice_generation(), 1u);

  // A shell the launch service already replaced is the one named, not the failed primary.
  auto second = make_view();
  update([](TermView& v, auto& cx) {
    v.start_local_session(launch(missing("pwsh"), bash(), "Git Bash"), cx);
  });
  EXPECT_EQ(get().notice, i18n::shell_fallback_text(true, "Git Bash", "bash"));
}

TEST_F(TermViewTest, ReaderThreadThatCannotStartHoldsThePane) {
  // The shell itself can start here; it is the reader that can't. A session whose output nobody
  // reads would be useless, so the view must end up without one and hold the pane with the reason.
  StarterGuard guard([](std::unique_ptr<pty::PtyReader>, local_pty::ChunkSink,
                        std::shared_ptr<TypingHoldOff>) { return false; });
  make_view();
  update([](TermView& v, auto& cx) { v.start_local_session(launch(bash()), cx); });
  EXPECT_FALSE(get().has_session());
  ASSERT_TRUE(get().held);
  auto* failed = std::get_if<StartFailed>(&*get().held);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->lines, std::vector<std::string>{"bash: failed to spawn the PTY reader thread"});
}

TEST_F(TermViewTest, DetachedPaneAsksToBeClosed) {
  watch(TermView::create_detached(win(), app()));
  EXPECT_TRUE(get().ended);
  EXPECT_FALSE(get().has_session());
  EXPECT_FALSE(get().held);
  // A detached pane has no shell to bring back, so a restart turns into a request to close it.
  update([](TermView& v, auto& cx) { v.restart_shell(cx); });
  EXPECT_EQ(count(Kind::CloseEndedPane), 1);

  events.clear();
  EXPECT_FALSE(key("shift"));                  // a modifier alone does nothing
  EXPECT_TRUE(key("ctrl-pagedown"));           // commands still reach the root view
  EXPECT_TRUE(key("enter", /*repeat=*/true));  // a held-down key acts once
  EXPECT_TRUE(key("enter"));
  // Four keys, two events: the command and the fresh Enter. The repeated Enter was reported as
  // handled but did nothing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::Command);
  EXPECT_EQ(events[0].command, AppCommand::NextWorkspace);
  EXPECT_EQ(events[1].kind, Kind::CloseEndedPane);
}

TEST_F(TermViewTest, HeldPaneStartsAgainOnAFreshKey) {
  make_view();
  update([](TermView& v, auto& cx) {
    v.start_local_session(std::unexpected(shell::ResolveError{}), cx);
  });
  EXPECT_TRUE(key("ctrl-pagedown"));
  EXPECT_EQ(count(Kind::Command), 1);
  // The repeat is swallowed without starting a shell, so a key that was already held down can't
  // restart the pane by accident.
  EXPECT_TRUE(key("ctrl-c", /*repeat=*/true));
  EXPECT_TRUE(get().held);
  EXPECT_TRUE(key("ctrl-c"));  // no copy here: a key that starts the shell
  EXPECT_FALSE(get().held);
  EXPECT_TRUE(get().is_local());
}

TEST_F(TermViewTest, WaitingChunksMakeOneBatchOfAtMostOneMebibyte) {
  CapturedReader captured;
  auto& sink = captured.sink;
  make_view();
  update([](TermView& v, auto& cx) { v.start_local_session(launch(bash()), cx); });
  ASSERT_TRUE(get().is_local());
  // The mirror client makes the batches visible: it gets one output event for each batch, so the
  // number and size of its events show how the chunks were joined.
  auto attached = update([](TermView& v, auto&) { return v.attach_mirror_client(1, 80, 24); });
  ASSERT_TRUE(attached);
  test.run_until_idle();
  // Drops the repaints caused by the start and the attach, so the count below belongs to the
  // chunks alone.
  notifies = 0;

  for (std::string_view part : {"one ", "two ", "three"})
    ASSERT_TRUE(sink(std::vector<std::uint8_t>(part.begin(), part.end())));
  test.run_until_idle();
  // The three chunks were queued before the loop had a turn, so one wake takes them all and
  // repaints once.
  EXPECT_EQ(notifies, 1);
  auto got = attached->receiver.try_recv();
  ASSERT_EQ(got.status, MirrorReceiver::Status::Event);
  auto* out = std::get_if<MirrorEvent::Output>(&got.event->value);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out->bytes.begin(), out->bytes.end()), "one two three");
  EXPECT_EQ(attached->receiver.try_recv().status, MirrorReceiver::Status::Empty);
  EXPECT_NE(screen().find("one two three"), std::string::npos);

  // 20 chunks of 64 KiB: 16 in the first wake, the other 4 in the next.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(sink(std::vector<std::uint8_t>(65536, 'x')));
  test.run_until_idle();
  std::vector<std::size_t> sizes;
  while (true) {
    auto e = attached->receiver.try_recv();
    if (e.status != MirrorReceiver::Status::Event) break;
    if (auto* o = std::get_if<MirrorEvent::Output>(&e.event->value))
      sizes.push_back(o->bytes.size());
  }
  // One MiB is 16 × 65536 = 1048576 bytes, and the remaining 4 × 65536 = 262144 form the second
  // batch.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1048576, 262144}));
}

// A client that attaches, or is sent the terminal anew, while a batch is fed in slices
// gets only the rest of that batch: its replay holds what the terminal took already.
TEST_F(TermViewTest, AClientJoiningHalfwayThroughABatchSeesEachLineOnce) {
  CapturedReader captured;
  make_view();
  update([](TermView& v, auto& cx) { v.start_local_session(launch(bash()), cx); });
  ASSERT_TRUE(get().is_local());
  // Numbering goes on across batches and calls, so a lost or doubled line anywhere shows up as a
  // break in the sequence.
  int rows_sent = 0;
  // Turns of the loop over a fresh megabyte of numbered lines until one comes between two
  // of its slices; there `at_halfway` runs.
  auto halfway = [&](auto at_halfway) {
    // Whether a turn of the loop ends between two slices depends on timing. A batch that is fed
    // without such a gap is simply followed by another, up to 20 times; after that the helper
    // gives up and the test fails.
    for (int batch = 0; batch < 20; ++batch) {
      // With up to six digits a line is at most 71 columns wide, so it does not wrap in the 80
      // columns of the client and each number stays on a row of its own.
      std::string lines;
      // Long lines: the client's scrollback must hold every row the test sends.
      while (lines.size() < TermView::kMaxBatchBytes)
        lines += "row " + std::to_string(rows_sent++) + " " + std::string(60, '-') + "\r\n";
      // The cuts ignore line ends, so a row may be spread over two chunks, as with a real reader.
      for (std::size_t at = 0; at < lines.size(); at += 65536) {
        const std::string_view part = std::string_view(lines).substr(at, 65536);
        if (!captured.sink(std::vector<std::uint8_t>(part.begin(), part.end()))) return false;
      }
      for (int turn = 0; turn < 200; ++turn) {
        // A single turn, not run_until_idle, which would carry the batch to its end and leave no
        // halfway point to see.
        test.app().tick();
        // Above zero, part of this batch has been fed to the terminal and has not yet gone out to
        // the clients. That is the moment when a joining client could get the same bytes twice,
        // once in its replay and once as output.
        if (get().mirror_unsent > 0) {
          update([&](TermView& v, auto&) { at_halfway(v); });
          test.run_until_idle();
          return true;
        }
      }
      test.run_until_idle();
    }
    return false;
  };
  std::optional<MirrorAttachment> late;
  // The first halfway point covers a new client, the second the same client being sent the
  // terminal anew.
  ASSERT_TRUE(halfway([&](TermView& v) { late = v.attach_mirror_client(1, 80, 24); }));
  ASSERT_TRUE(late);
  ASSERT_TRUE(halfway([&](TermView& v) { v.resync_mirror_client(1, late->client_id); }));
  // The rest of the batch comes after turns of the loop the feed gave away.
  const std::string last_row = "row " + std::to_string(rows_sent - 1);
  for (int turn = 0; turn < 1000 && screen().find(last_row) == std::string::npos; ++turn)
    test.app().tick();
  ASSERT_NE(screen().find(last_row), std::string::npos);
  test.run_until_idle();

  // The client's side: its replay, the output after it, the terminal anew, the rest.
  std::optional<ghostty::TerminalSession> session;
  auto mirror = [&](std::span<const std::uint8_t> replay, MirrorSize size) {
    // The old session goes first, so a failed creation leaves none. The assertion inside the
    // lambda returns from the lambda alone; the check for a session after each call is what stops
    // the test.
    session.reset();
    auto made =
        ghostty::TerminalSession::create(std::make_shared<test_io::NullIo>(), size.cols, size.rows,
                                         false, 50'000'000, theme::active_terminal_colors());
    ASSERT_TRUE(made);
    session.emplace(std::move(*made));
    session->terminal().feed(replay);
  };
  mirror(late->replay, late->size);
  ASSERT_TRUE(session);
  int replays = 0;
  // Plays the events in the order they came. Output is added to the current terminal, while a
  // replay builds a new one, so whatever was fed before it is lost and must be contained in the
  // replay itself.
  for (;;) {
    auto e = late->receiver.try_recv();
    if (e.status != MirrorReceiver::Status::Event) break;
    if (auto* o = std::get_if<MirrorEvent::Output>(&e.event->value))
      session->terminal().feed(o->bytes);
    if (auto* r = std::get_if<MirrorEvent::Replay>(&e.event->value)) {
      mirror(r->bytes, r->size);
      ASSERT_TRUE(session);
      ++replays;
    }
  }
  // The replay of the attach came with the attachment, so the one counted here belongs to the
  // resync.
  EXPECT_EQ(replays, 1);
  // Every line it holds, history and screen, follows the one before it.
  std::vector<std::string> texts;
  const std::uint32_t history = session->terminal().scrollback_rows();
  // The row count of one call is 16 bits wide, so a longer history is read in blocks. With 70000
  // rows the calls take 65535 and then 4465.
  for (std::uint32_t at = 0; at < history; at += 65535)
    ASSERT_TRUE(session->terminal().each_history_row(
        at, static_cast<std::uint16_t>(std::min<std::uint32_t>(history - at, 65535)),
        [&](const auto& cells) {
          std::string t;
          for (const auto& c : cells) t += c.text;
          texts.push_back(t);
        }));
  for (auto& row : session->render_row_texts().value_or(std::vector<std::string>{}))
    texts.push_back(row);
  // Minus one means that no numbered row was seen yet, so the first one may carry any number. From
  // then on a doubled line gives the same number again and a lost one gives a jump.
  int previous = -1, checked = 0;
  for (const auto& t : texts) {
    if (!t.starts_with("row ")) continue;
    const int n = std::stoi(t.substr(4));  // up to the padding
    if (previous >= 0) {
      EXPECT_EQ(n, previous + 1) << "after row " << previous;
    }
    previous = n;
    ++checked;
  }
  // Without a lower bound the loop above would also pass on an empty terminal.
  EXPECT_GT(checked, 1000);
  EXPECT_EQ(previous, rows_sent - 1);
  EXPECT_EQ(session->render_row_texts().value_or(std::vector<std::string>{}),
            get().terminal_session()->render_row_texts().value_or(std::vector<std::string>{}));
}

TEST_F(TermViewTest, TitleAndDirectoryChangesEmitOneEventEach) {
  CapturedReader captured;
  auto& sink = captured.sink;
  make_view();
  update([](TermView& v, auto& cx) { v.start_local_session(launch(bash()), cx); });
  // Each call drains the loop, so the bytes of one call form a batch of their own. Changes are
  // reported per batch, which is why the last call puts two sequences into one string.
  auto feed = [&](std::string_view s) {
    ASSERT_TRUE(sink(std::vector<std::uint8_t>(s.begin(), s.end())));
    test.run_until_idle();
  };
  // OSC 7 reports the working directory and OSC 0 sets the title; both end with BEL here. The
  // directory is kept as the shell sent it, scheme included.
  feed("\x1b]7;file:///tmp\x07");
  EXPECT_EQ(count(Kind::TitleOrCwdChanged), 1);
  EXPECT_EQ(get().last_directory(), "file:///tmp");
  feed("\x1b]7;file:///tmp\x07");  // the same directory again
  EXPECT_EQ(count(Kind::TitleOrCwdChanged), 1);
  // There was no title before, so reading an empty one as none leaves nothing changed and nothing
  // to report.
  feed("\x1b]0;\x07");  // an empty title reads as no title
  EXPECT_EQ(count(Kind::TitleOrCwdChanged), 1);
  feed("\x1b]0;build\x07\x1b]7;file:///var\x07");  // both in one batch: one event
  EXPECT_EQ(count(Kind::TitleOrCwdChanged), 2);
  EXPECT_EQ(get().last_title(), "build");
}

TEST_F(TermViewTest, ExitWatcherChecksEveryHalfSecond) {
  make_view();
  update([](TermView& v, auto& cx) { v.start_local_session(launch(bash({"-c", "exit 0"})), cx); });
  ASSERT_TRUE(get().is_local());
  auto pty = std::get<LocalPaneSession>(get().session).pty;
  // The process ends in real time, while the watcher's timer waits for the test clock. With the
  // exit already certain, 499 ms and then 1 ms show that it is the check at 500 ms that reports
  // it.
  ASSERT_TRUE(pump_until([&] { return pty->has_exited(); }));
  test.advance_clock(499ms);
  EXPECT_EQ(count(Kind::ShellExited), 0);
  test.advance_clock(1ms);
  EXPECT_EQ(count(Kind::ShellExited), 1);
  test.advance_clock(2s);  // the watcher has ended
  EXPECT_EQ(count(Kind::ShellExited), 1);
}

TEST_F(TermViewTest, RemoteEventsApplyInOrderWithOneRepaint) {
  open_remote();
  ASSERT_TRUE(get().is_remote());
  test.run_until_idle();
  notifies = 0;
  // All six events wait in the channel before the loop runs, so they are handled together and the
  // view repaints once.
  send(output("ab"));
  send(output("c\r\n"));
  send({RemotePaneEvent::Status{}});
  send({RemotePaneEvent::Replay{{'d'}}});
  send(output("e\x1b]0;mac\x07"));
  send({RemotePaneEvent::Retarget{"term-9"}});
  test.run_until_idle();
  EXPECT_EQ(notifies, 1);
  // The order can be read from the screen: "ab", "c" and a line end, then the replay's "d" and the
  // output's "e". Here the replay's bytes land after the earlier text, on the second row.
  EXPECT_NE(screen().find("abc\nde"), std::string::npos) << screen();
  EXPECT_EQ(std::get<std::unique_ptr<RemotePaneState>>(get().session)->last_title, "mac");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::RemoteStatusChanged);
  EXPECT_EQ(events[1].kind, Kind::Retargeted);
  EXPECT_EQ(events[1].target, "term-9");
  EXPECT_FALSE(get().notice);

  // A new save error shows its notice once; the same text again only the status event.
  SessionStatus saving;
  // A blank error text still counts as an error; the notice then shows the general sentence
  // without any detail.
  saving.save_error = "  ";
  remote_session.set(saving);
  send({RemotePaneEvent::Status{}});
  test.run_until_idle();
  EXPECT_EQ(get().notice, "Could not save the access");
  EXPECT_EQ(get().notice_generation(), 1u);
  send({RemotePaneEvent::Status{}});
  send({RemotePaneEvent::Ended{}});
  // The same error a second time leaves the notice's generation at 1, while the status event goes
  // out again: one from the first half of the test and two from here make three.
  test.run_until_idle();
  EXPECT_EQ(get().notice_generation(), 1u);
  EXPECT_EQ(count(Kind::RemoteStatusChanged), 3);
  EXPECT_EQ(count(Kind::ShellExited), 1);

  // A notice stays 2.5 s after its latest replacement.
  test.advance_clock(1s);
  // The replacement at 1 s starts the time anew. At 2.5 s the timer of the first notice would have
  // run out, yet the new one must still show; it goes at 1 + 2.5 = 3.5 s.
  update([](TermView& v, auto& cx) { v.show_notice(cx); });
  test.advance_clock(1500ms);
  EXPECT_EQ(get().notice, "Disconnected, input paused");
  test.advance_clock(1s);
  EXPECT_FALSE(get().notice);
}

TEST_F(TermViewTest, RemotePaneThatCannotOpenShowsItsOverlay) {
  auto [tx, rx] = ui::channel<RemotePaneEvent>();
  watch(TermView::create_remote(std::unexpected(OpenPaneError{OpenPaneError::NoLink{}}),
                                std::move(rx), win(), app()));
  EXPECT_FALSE(get().has_session());
  EXPECT_EQ(get().overlay,
            (StatusOverlay{i18n::MessageId::NeedsPairing, OverlayTone::Problem, {}}));
  // A failed open must not keep the channel alive; the refused send shows that the receiver went
  // with it.
  EXPECT_FALSE(tx.send(RemotePaneEvent{RemotePaneEvent::Ended{}}));  // the receiver is gone

  auto [tx2, rx2] = ui::channel<RemotePaneEvent>();
  // The leading blanks are trimmed before the cut, so 200 of the 250 letters stay, followed by the
  // ellipsis.
  std::string long_text(250, 'x');
  watch(TermView::create_remote(
      std::unexpected(OpenPaneError{OpenPaneError::Failed{"  " + long_text}}), std::move(rx2),
      win(), app()));
  ASSERT_TRUE(get().overlay);
  EXPECT_EQ(get().overlay->message, i18n::MessageId::Error);
  EXPECT_EQ(get().overlay->lines, std::vector<std::string>{std::string(200, 'x') + "…"});
}

TEST_F(TermViewTest, MirrorClientsDecideThePaneSize) {
  make_view();
  update([](TermView& v, auto& cx) { v.start_local_session(launch(bash()), cx); });
  auto size = [&] {
    auto [c, r] = std::get<LocalPaneSession>(get().session).terminal->applied_size();
    return MirrorSize{c, r};
  };
  // Gives the pane a size of its own, since a view that is not drawn gets none from a frame. It is
  // the size to fall back to when no client decides.
  update([](TermView& v, auto&) {
    v.mirror_clients.set_own_size({80, 24});
    v.apply_size();
  });
  // The first argument is the key the size override is held under, apart from the client id that
  // the view hands out.
  auto first = update([](TermView& v, auto&) { return v.attach_mirror_client(7, 100, 30); });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->client_id, 1u);
  EXPECT_EQ(first->size, (MirrorSize{100, 30}));
  EXPECT_EQ(size(), (MirrorSize{100, 30}));
  EXPECT_FALSE(first->replay.empty());

  // A second key takes the override; the first client hears the new size.
  auto second = update([](TermView& v, auto&) { return v.attach_mirror_client(9, 1, 0); });
  // The size asked for, 1 by 0, is raised to the smallest the pane accepts, 2 columns by 1 row.
  EXPECT_EQ(second->size, (MirrorSize{2, 1}));
  auto heard = first->receiver.try_recv();
  ASSERT_EQ(heard.status, MirrorReceiver::Status::Event);
  auto* resize = std::get_if<MirrorEvent::Resize>(&heard.event->value);
  ASSERT_NE(resize, nullptr);
  EXPECT_EQ(resize->cols, 2);
  update([&](TermView& v, auto&) { v.set_mirror_client_size(9, second->client_id, 120, 40); });
  EXPECT_EQ(size(), (MirrorSize{120, 40}));
  update([&](TermView& v, auto&) { v.set_mirror_client_size(9, 77, 50, 50); });  // unknown id
  // The client with key 7 no longer holds the override, so its leaving does not move the size.
  update([&](TermView& v, auto&) { v.detach_mirror_client(7, first->client_id); });
  EXPECT_EQ(size(), (MirrorSize{120, 40}));

  // The owner's receiver is dropped: the next batch removes it and the pane is its own size.
  auto third = update([](TermView& v, auto&) { return v.attach_mirror_client(5, 90, 20); });
  // Dropping the attachment closes the receiver without a detach. The override is then set back to
  // key 9, so it belongs to a client that is gone; only sending to it reveals that, which is why a
  // batch of one byte is run. Removing the client frees the override and the pane returns to 80 by
  // 24.
  second.reset();
  update([](TermView& v, auto& cx) {
    v.mirror_clients.set_override(9, {120, 40});
    v.apply_size();
    v.run_output_batch(std::vector<std::uint8_t>{'.'}, cx);
  });
  EXPECT_EQ(size(), (MirrorSize{80, 24}));
  MirrorSize last{};
  // Several resizes may be waiting, among them the client's own; the last one must match the size
  // the pane now has.
  while (true) {
    auto e = third->receiver.try_recv();
    if (e.status != MirrorReceiver::Status::Event) break;
    if (auto* r = std::get_if<MirrorEvent::Resize>(&e.event->value)) last = {r->cols, r->rows};
  }
  EXPECT_EQ(last, (MirrorSize{80, 24}));
  EXPECT_FALSE(update([](TermView& v, auto&) { return v.mirror_clients.set_view_size(80, 24); }));

  // A new start ends every client; ids go on.
  update([](TermView& v, auto& cx) {
    v.start_local_session(std::unexpected(shell::ResolveError{}), cx);
  });
  EXPECT_EQ(third->receiver.try_recv().status, MirrorReceiver::Status::Closed);
  // Three clients got the ids 1 to 3. Going on with 4 keeps an id from the old session from
  // matching a client of the new one.
  EXPECT_EQ(get().mirror_clients.next_client_id(), 4u);
  make_view();  // no session: nothing to mirror
  EXPECT_FALSE(update([](TermView& v, auto&) { return v.attach_mirror_client(1, 80, 24); }));
}

TEST_F(TermViewTest, KeysRouteToCommandsTheTerminalOrTheSystem) {
  auto sink = open_remote();
  // Takes the recorded input and empties it under the sink's lock, so each check sees just the
  // bytes sent since the one before.
  auto written = [&] {
    std::lock_guard lock(sink->lock);
    return std::exchange(sink->input, {});
  };
  EXPECT_TRUE(key("ctrl-c"));
  EXPECT_EQ(written(), "\x03");
  EXPECT_TRUE(key("enter"));
  EXPECT_EQ(written(), "\r");
  EXPECT_TRUE(key("ctrl-alt-q"));  // a key, as in xterm; AltGr+Q below types text
  // Alt adds an escape in front and Ctrl+Q is 0x11, Q being the 17th letter.
  EXPECT_EQ(written(), "\x1b\x11");
  EXPECT_TRUE(key("ctrl-pagedown"));
  EXPECT_TRUE(key("ctrl-pageup"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].command, AppCommand::PreviousWorkspace);
  // Plain letters, space and AltGr combinations arrive as text by another road; sending them here
  // too would type them twice. The remaining keys are left to the system.
  for (const char* passed :
       {"a", "shift-a", "space", "altgr-q", "alt-f4", "alt-space", "win-enter"})
    EXPECT_FALSE(key(passed)) << passed;
  EXPECT_EQ(written(), "");

  // Ctrl+C with a selection copies and clears it instead.
  update([](TermView& v, auto& cx) {
    // Records the row texts and the cell layout that a drawn frame would supply. The selection
    // ends at column 3 inclusive, so the copy is the four letters of "text".
    v.record_grid_frame({U"text"}, GridGeometry{0, 0, 8, 18, 80, 24, std::nullopt}, false, "", "");
    v.set_selection(GridSelection{{0, 0}, {0, 3}}, cx);
  });
  send(output("text"));
  test.run_until_idle();
  EXPECT_TRUE(key("ctrl-c"));
  EXPECT_EQ(written(), "");
  EXPECT_FALSE(get().selection());
  EXPECT_EQ(app().read_clipboard(), "text");

  // Shift+Insert pastes; while composing every key is passed on.
  EXPECT_TRUE(key("shift-insert"));
  EXPECT_EQ(written(), "text");
  // Marked text means an input method is composing, so Enter belongs to it and confirms the
  // composition instead of reaching the shell.
  update([](TermView& v, auto&) { v.set_marked_text("か", std::nullopt); });
  EXPECT_FALSE(key("enter"));
  update([](TermView& v, auto&) { v.set_marked_text("", std::nullopt); });

  // The pane scrolled back goes to the bottom before the key's bytes.
  auto* terminal = get().terminal_session();
  // Sixty lines on a screen of 24 rows leave enough history to scroll back by ten.
  for (int i = 0; i < 60; ++i) terminal->terminal().feed(std::string_view("line\r\n"));
  terminal->terminal().scroll_by(-10);
  auto offset = [&] {
    auto s = terminal->terminal().scrollbar();
    // The number of rows below the visible part, which is 0 when the pane is at the bottom.
    return s->total - s->offset - s->len;
  };
  EXPECT_GT(offset(), 0u);
  EXPECT_TRUE(key("up"));
  EXPECT_EQ(offset(), 0u);
  written();

  // A pane whose Mac went away shows the notice on every key.
  shared->take_sink();
  EXPECT_TRUE(key("enter"));
  EXPECT_EQ(get().notice_generation(), 1u);
  EXPECT_TRUE(key("enter"));
  EXPECT_EQ(get().notice_generation(), 2u);
  EXPECT_EQ(get().notice, "Disconnected, input paused");
}

TEST_F(TermViewTest, PasteAsksFirstWhenLinesWouldRunCommands) {
  auto sink = open_remote();
  auto written = [&] {
    std::lock_guard lock(sink->lock);
    return std::exchange(sink->input, {});
  };
  auto paste = [&](std::string text) {
    app().write_clipboard(text);
    update([](TermView& v, auto& cx) { v.paste_from_clipboard(cx); });
  };
  // One line with its line end is pasted at once, and the newline goes out as a carriage return,
  // as the Enter key would send it.
  paste("ls\n");
  EXPECT_EQ(written(), "ls\r");
  // Lines of nothing but blanks are not counted as commands, so this is still a single line and
  // does not ask.
  paste("ls\n  \n\n");
  EXPECT_FALSE(get().pending_paste);
  written();

  paste("ls\npwd");
  ASSERT_TRUE(get().pending_paste);
  EXPECT_EQ(get().pending_paste->line_count, 2u);
  EXPECT_EQ(written(), "");
  // The count of 3 shows that the bar now stands for the newer text, not for both.
  paste("echo a\necho b\necho c");  // replaces the waiting one
  EXPECT_EQ(get().pending_paste->line_count, 3u);
  // False lets the letter go on as typed text. Escape and Enter below return true, because they
  // answer the question and must not reach the shell.
  EXPECT_FALSE(key("x"));  // closes the bar and goes on as typed text
  EXPECT_FALSE(get().pending_paste);
  paste("ls\npwd");
  EXPECT_TRUE(key("escape"));
  EXPECT_FALSE(get().pending_paste);
  EXPECT_EQ(written(), "");
  paste("ls\npwd");
  EXPECT_TRUE(key("enter"));
  EXPECT_EQ(written(), "ls\rpwd");
  paste("ls\npwd");
  paste("date\n");  // needs no confirmation: pastes and closes the bar
  EXPECT_FALSE(get().pending_paste);
  EXPECT_EQ(written(), "date\r");

  // Bracketed paste on, or the setting off: at once.
  send(output("\x1b[?2004h"));
  test.run_until_idle();
  // The shell asked for bracketed paste, so the text goes out between ESC[200~ and ESC[201~ and
  // its lines are not run one by one. Newlines still become carriage returns.
  paste("a\nb");
  EXPECT_EQ(written(), "\x1b[200~a\rb\x1b[201~");
  send(output("\x1b[?2004l"));
  test.run_until_idle();
  settings_service::set_setting(app(), SettingId::ConfirmUnsafePaste,
                                settings::bool_value(SettingId::ConfirmUnsafePaste, false));
  paste("a\nb");
  EXPECT_EQ(written(), "a\rb");

  // Too large for a remote pane: the notice, nothing sent, the selection kept.
  update([](TermView& v, auto& cx) { v.set_selection(GridSelection{{0, 0}, {0, 1}}, cx); });
  // One byte over the limit, and a single line, so it is the size that stops it and not the
  // question about lines.
  paste(std::string(kRemotePasteLimit + 1, 'x'));
  EXPECT_EQ(written(), "");
  EXPECT_EQ(get().notice, "Paste too large (8 MB max)");
  EXPECT_TRUE(get().selection());
}

TEST_F(TermViewTest, CopyTakesTheTerminalTextOrTheRowTexts) {
  make_view();
  // Six columns and three rows. The view has no session, so the copy has to work from the recorded
  // row texts.
  const GridGeometry grid{0, 0, 8, 18, 6, 3, std::nullopt};
  update([&](TermView& v, auto& cx) {
    // The s suffix keeps the NUL inside the literal. It fills the second cell of the wide
    // character and must not appear in the copied text.
    v.record_grid_frame({U"ab   ", U"\u4e2d\0x   "s, U"last"}, grid, false, "", "");
    // The selection runs backwards, from row 2, column 1, to row 0, column 1. In reading order
    // that is "b" with its trailing blanks cut, the whole second row, and columns 0 and 1 of
    // "last", joined by CR LF.
    v.set_selection(GridSelection{{2, 1}, {0, 1}}, cx);
  });
  update([](TermView& v, auto& cx) { v.copy_selection(cx); });
  EXPECT_EQ(app().read_clipboard(), "b\r\n中x\r\nla");
  EXPECT_TRUE(get().selection());  // copy leaves the selection to its callers

  app().write_clipboard("kept");
  // A selection of blanks has no text to copy, so the clipboard keeps what it held.
  update([&](TermView& v, auto& cx) {
    v.record_grid_frame({U"      "}, grid, false, "", "");
    v.set_selection(GridSelection{{0, 0}, {0, 3}}, cx);
    v.copy_selection(cx);
  });
  EXPECT_EQ(app().read_clipboard(), "kept");
}

TEST_F(TermViewTest, ShellThatStopsReadingGetsAHugePasteWithoutStallingTheLoop) {
  make_view();
  // The shell sleeps and reads nothing, so the buffer of the pty fills up early in the paste and a
  // plain write from the loop would wait for the sleep to end.
  update([](TermView& v, auto& cx) {
    v.start_local_session(launch(bash({"-c", "stty raw -echo; sleep 30"})), cx);
  });
  ASSERT_TRUE(get().is_local());
  settings_service::set_setting(app(), SettingId::ConfirmUnsafePaste,
                                settings::bool_value(SettingId::ConfirmUnsafePaste, false));
  const auto before_paste = std::chrono::steady_clock::now();
  update([](TermView& v, auto& cx) { v.paste_text(std::string(16 * 1024 * 1024, 'y'), cx); });
  // Preparing 16 MiB is slow under the sanitizers on a busy machine, so the keys are timed
  // from the paste's return; a write that blocked the loop would take the shell's 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - before_paste, 15s);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(key("enter"));
    test.run_until_idle();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(TermViewTest, FloodOfOutputArrivesWholeWithTheQueueUnderItsCap) {
  make_view();
  constexpr int kLines = 3000000;
  update([](TermView& v, auto& cx) {
    v.start_local_session(
        launch(PtyCommand{"/usr/bin/seq", {"1", std::to_string(kLines)}, {}, "seq", std::nullopt}),
        cx);
  });
  ASSERT_TRUE(get().is_local());
  // The client attaches before the loop has had a turn, so no output has been handled yet and its
  // byte count covers the whole flood.
  auto client = update([](TermView& v, auto&) { return v.attach_mirror_client(1, 80, 24); });
  std::size_t expected = 0;  // digits, CR and LF per line
  for (int i = 1; i <= kLines; ++i) expected += std::to_string(i).size() + 2;
  std::size_t received = 0;
  std::size_t most_waiting = 0;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (received < expected && std::chrono::steady_clock::now() < end) {
    // Measured before the turn empties the queue. Single turns, not a run until idle, let the test
    // see the backlog in between and drain the client as it goes.
    most_waiting = std::max(most_waiting, get().output_channel->queued_bytes());
    test.app().tick();
    while (true) {
      auto e = client->receiver.try_recv();
      if (e.status != MirrorReceiver::Status::Event) break;
      if (auto* o = std::get_if<MirrorEvent::Output>(&e.event->value)) received += o->bytes.size();
    }
  }
  EXPECT_EQ(received, expected);
  // The allowance on top of the cap is 64 KiB, room for a chunk that was let in just below it.
  EXPECT_LT(most_waiting, ChunkChannel::kMaxQueuedBytes + 65536);
  EXPECT_NE(screen().find(std::to_string(kLines)), std::string::npos);
}

TEST_F(TermViewTest, WindowTitleFollowsTheFocusedPane) {
  make_view();
  auto frame = [&](const std::string& title, bool focused) {
    // The frame reports whether the title has to be set, and the caller sets it. The comparison
    // uses the title the window has now, so a change made by another pane is noticed and put right
    // at the next focused frame.
    bool set = update([&](TermView& v, auto&) {
      return v.record_grid_frame({}, GridGeometry{}, focused, title, win().title());
    });
    if (set) win().set_title(title);
    return set;
  };
  EXPECT_TRUE(frame("a - Korvik", true));
  EXPECT_FALSE(frame("a - Korvik", true));
  EXPECT_FALSE(frame("b - Korvik", false));  // an unfocused pane leaves the title alone
  win().set_title("other pane - Korvik");    // another pane had the focus
  EXPECT_TRUE(frame("a - Korvik", true));
  EXPECT_EQ(win().title(), "a - Korvik");
}

TEST(TermViewTitles, WindowTitleAndAccessibleFlag) {
  using titles::window_title;
  EXPECT_EQ(window_title("  abc  ", "row", false), "abc - Korvik");
  EXPECT_EQ(window_title(" \t ", "row", false), "Korvik");
  EXPECT_EQ(window_title(std::nullopt, "", false), "Korvik");
  // With the flag set, the row text takes the place of the title, and the title comes back when
  // that row is blank.
  EXPECT_EQ(window_title("title", "  prompt$ ", true), "prompt$ - Korvik");
  EXPECT_EQ(window_title("title", "   ", true), "title - Korvik");
  std::string long_title;
  // This letter takes two bytes in UTF-8, so a cut that counted bytes would keep 40 letters
  // instead of 80.
  for (int i = 0; i < 100; ++i) long_title += "é";
  std::string kept;
  for (int i = 0; i < 80; ++i) kept += "é";
  EXPECT_EQ(window_title(long_title, "", false), kept + " - Korvik");

  // Just "1", with blanks around it allowed, turns the flag on. The invalid text is split into two
  // literals because a hex escape takes every hex digit after it and would swallow the "1".
  for (auto [value, forced] :
       std::vector<std::pair<std::optional<std::string>, bool>>{{"1", true},
                                                                {" 1\t", true},
                                                                {"true", false},
                                                                {"yes", false},
                                                                {"01", false},
                                                                {"", false},
                                                                {std::nullopt, false},
                                                                {"\xff"
                                                                 "1",
                                                                 false}})
    EXPECT_EQ(titles::a11y_flag_value(value), forced) << value.value_or("(unset)");

  // A CR is added just to a newline that has none before it, so text that already has CR LF is not
  // changed a second time and a lone CR stays.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"a\nb", "a\r\nb"}, {"a\r\nb", "a\r\nb"}, {"a\rb", "a\rb"}, {"\r\r\n", "\r\r\n"}})
    EXPECT_EQ(text_edit::to_crlf(in), out);

  EXPECT_EQ(remote_tabs::ellipsize_title("  short  "), "short");
  // Exactly 200 characters still fit, so no ellipsis is added.
  EXPECT_EQ(remote_tabs::ellipsize_title(std::string(200, 'y')), std::string(200, 'y'));
  SessionStatus connected;
  connected.phase = {ConnectionPhase::Connected{}};
  EXPECT_FALSE(remote_tabs::status_overlay(connected, true, true));
}

}  // namespace
}  // namespace korvik
