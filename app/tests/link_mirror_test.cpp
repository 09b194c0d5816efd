// The pane mirror over a scripted pane channel (the pane's real client list) and a
// recording pane input: the first snapshot from the replay, pacing and the echo at once,
// input items, scrolls, sizes, closing, history epochs, a theme change, and the backlog
// bound: a view past it starts over from a replay it asks of the pane (given up only when
// it cannot ask), leaving the pane's other views alone.
#include "app/src/link_host/mirror.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "app/tests/held_mirror.h"
#include "ghostty-vt/recording_io.h"
#include "model/theme/theme_store.h"
#include "platform/async/runtime.h"
#include "platform/async/time.h"

namespace korvik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string mirror_row_text(const link::ViewRow& row) {
  std::string out;
  for (const auto& c : row) out += c.text.empty() ? " " : c.text;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool mirror_shows(const link::ViewSnapshot& s, std::string_view text) {
  for (const auto& r : s.grid)
    if (mirror_row_text(r).find(text) != std::string::npos) return true;
  return false;
}

struct MirrorRig {
  async::Runtime rt{"mirror-test", 1};
  MirrorClients pane;
  std::shared_ptr<RecordingIo> io = std::make_shared<RecordingIo>();
  std::optional<ui::Channel<LinkRequest>::Receiver> ui_requests;
  std::optional<LinkRequestSender> sender;
  std::unique_ptr<link::ViewSource> view;
  std::uint64_t client = 0;

  explicit MirrorRig(std::string replay = "", MirrorSize size = {40, 10},
                     link_host::MirrorOptions options = {}) {
    auto [tx, rx] = ui::Channel<LinkRequest>::create();
    sender.emplace(std::move(tx));
    ui_requests.emplace(std::move(rx));
    view = open(std::move(replay), size, std::move(options));
  }
  std::unique_ptr<link::ViewSource> open(std::string replay, MirrorSize size,
                                         link_host::MirrorOptions options = {}) {
    auto sub = pane.subscribe(7);
    client = sub.id;
    MirrorAttachment a{std::vector<std::uint8_t>(replay.begin(), replay.end()),
                       std::move(sub.receiver), io, sub.id, size};
    return link_host::open_mirror(std::move(a), "t1", *sender, 7, std::move(options));
  }
  void output(std::string_view text) {
    pane.broadcast_output(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // The next snapshot; none once the view ended (or after 10 s, which fails the test).
  std::optional<link::ViewSnapshot> next(link::ViewSource* source = nullptr) {
    auto* v = source ? source : view.get();
    auto got = rt.block_on(async::timeout(10s, v->next_snapshot()));
    EXPECT_TRUE(got && *got) << "no snapshot within 10 s";
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
  }
  // Snapshots until one shows the text.
  std::optional<link::ViewSnapshot> until_shown(std::string_view text,
                                                link::ViewSource* source = nullptr) {
    for (int i = 0; i < 400; ++i) {
      auto s = next(source);
      if (!s) return std::nullopt;
      if (mirror_shows(*s, text)) return s;
    }
    return std::nullopt;
  }
  std::vector<LinkRequest> requests() {
    std::vector<LinkRequest> out;
    while (auto r = ui_requests->try_recv()) out.push_back(std::move(*r));
    return out;
  }
  std::string written_within(std::size_t at_least, std::chrono::milliseconds limit = 5s) {
    std::string got;
    const auto end = Clock::now() + limit;
    while (got.size() < at_least && Clock::now() < end) {
      got += io->take();
      std::this_thread::sleep_for(1ms);
    }
    return got;
  }
};

TEST(PaneMirror, TheFirstSnapshotShowsTheReplayedScreen) {
  MirrorRig f("\x1b[1;31mred\x1b[0m and plain\r\nsecond", {40, 10});
  auto s = f.next();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cols, 40);
  EXPECT_EQ(s->rows, 10);
  ASSERT_EQ(s->grid.size(), 10u);
  EXPECT_EQ(mirror_row_text(s->grid[0]), "red and plain");
  EXPECT_EQ(mirror_row_text(s->grid[1]), "second");
  EXPECT_TRUE(s->grid[0][0].style.bold);
  EXPECT_EQ(s->grid[0][0].style.fg, link::CellColor(link::color::Palette{1}));
  ASSERT_TRUE(s->cursor);
  EXPECT_EQ(s->cursor->x, 6);
  EXPECT_EQ(s->cursor->y, 1);
  EXPECT_EQ(s->history_id, 1u);
  EXPECT_FALSE(s->alternate_screen);
}

TEST(PaneMirror, OutputIsPacedButThePhonesEchoIsNot) {
  MirrorRig f;
  ASSERT_TRUE(f.next());
  // Output every 10 ms, nobody typing: snapshots no closer than the 90 ms gap.
  std::atomic<bool> run{true};
  std::thread shell([&] {
    for (int i = 0; run; ++i) {
      f.output("line " + std::to_string(i) + "\r\n");
      std::this_thread::sleep_for(10ms);
    }
  });
  // Counted over most of a second rather than timed one by one: a snapshot the test takes late
  // was made on time, and the next one may then follow it closely.
  const auto window = 900ms;
  const auto end = Clock::now() + window;
  int snapshots = 0;
  while (Clock::now() < end) {
    ASSERT_TRUE(f.next());
    ++snapshots;
  }
  run = false;
  shell.join();
  EXPECT_GE(snapshots, 2);
  EXPECT_LE(snapshots, window / 90ms + 2);  // the pacing gap

  // A phone key's echo comes without the gap: the best of a few tries beats it.
  auto best = Clock::duration::max();
  for (int attempt = 0; attempt < 20 && best >= 80ms; ++attempt) {
    f.output("tick\r\n");
    ASSERT_TRUE(f.next());
    const auto t0 = Clock::now();
    const std::string echo = "echo" + std::to_string(attempt);
    f.view->send_input({link::input::Text{echo}});
    f.output(echo);
    ASSERT_TRUE(f.until_shown(echo));
    best = std::min(best, Clock::now() - t0);
  }
  EXPECT_LT(best, 80ms);
}

TEST(PaneMirror, InputItemsReachThePane) {
  MirrorRig f("\x1b[?2004h");  // the program asked for bracketed pastes
  ASSERT_TRUE(f.next());
  struct Case {
    const char* what;
    link::InputUnit item;
    std::string written;
  };
  const Case cases[] = {
      {"text as it is", link::input::Text{"ls -l\xc3\xa9"}, "ls -l\xc3\xa9"},
      {"empty text", link::input::Text{""}, ""},
      {"a named key", link::input::Key{"enter", false, false, false}, "\r"},
      {"ctrl+c", link::input::Key{"c", true, false, false}, "\x03"},
      {"an unknown key", link::input::Key{"hyper", false, false, false}, ""},
      {"a bracketed paste, its lines ended as Enter does", link::input::Paste{"a\nb"},
       "\x1b[200~a\rb\x1b[201~"},
      {"a scroll on the primary screen", link::input::Scroll{5}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    f.view->send_input({c.item, link::input::Text{"|"}});
    EXPECT_EQ(f.written_within(c.written.size() + 1), c.written + "|");
  }
}

TEST(PaneMirror, ScrollsOnTheAlternateScreen) {
  struct Case {
    const char* what;
    std::string modes;
    std::int32_t lines;
    std::string each;
  };
  const Case cases[] = {
      {"arrows without mouse tracking", "\x1b[?1049h", 250, "\x1b[A"},
      {"arrows down", "\x1b[?1049h", -3, "\x1b[B"},
      {"wheel events with tracking", "\x1b[?1049h\x1b[?1000h\x1b[?1006h\x1b[5;3H", 250,
       "\x1b[<64;3;5M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MirrorRig f(c.modes);
    ASSERT_TRUE(f.next());
    f.view->send_input({link::input::Scroll{c.lines}, link::input::Text{"|"}});
    const std::size_t n = std::min(std::abs(c.lines), 100);
    std::string expected;
    for (std::size_t i = 0; i < n; ++i) expected += c.each;
    EXPECT_EQ(f.written_within(expected.size() + 1), expected + "|");
  }
}

TEST(PaneMirror, SizesFromThePaneAndThePhone) {
  MirrorRig f("", {40, 10});
  ASSERT_TRUE(f.next());
  auto size_requests = [&] {
    std::vector<MirrorSize> out;
    for (auto& r : f.requests())
      if (auto* q = std::get_if<LinkRequest::SetMirrorSize>(&r.value)) {
        EXPECT_EQ(q->terminal_id, "t1");
        EXPECT_EQ(q->owner, 7u);
        EXPECT_EQ(q->client_id, f.client);
        out.push_back({q->cols, q->rows});
      }
    return out;
  };
  auto settle = [&] {
    // The mirror has handled everything once a later input reached the pane.
    f.view->send_input({link::input::Text{"."}});
    EXPECT_EQ(f.written_within(1), ".");
  };
  f.view->resize(40, 10);  // its size already: no request
  settle();
  EXPECT_TRUE(size_requests().empty());
  f.view->resize(60, 20);
  f.view->resize(60, 20);  // asked already, the pane has not answered
  settle();                // an input batch asks again only for a new wish
  EXPECT_EQ(size_requests(), (std::vector<MirrorSize>{{60, 20}}));
  // The pane applies it; a degenerate size is kept at 2 x 1.
  f.pane.set_view_size(60, 20);
  auto s = f.next();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cols, 60);
  EXPECT_EQ(s->rows, 20);
  f.pane.set_view_size(1, 0);
  s = f.next();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cols, 2);
  EXPECT_EQ(s->rows, 1);
  // The desktop took its size back: the phone's next input asks again.
  settle();
  EXPECT_EQ(size_requests(), (std::vector<MirrorSize>{{60, 20}}));
  // The pane's own pseudo terminal is never resized by the mirror.
  EXPECT_TRUE(f.io->resizes().empty());
}

TEST(PaneMirror, HistoryEpochGrowsWhenRowNumbersMayHaveMoved) {
  MirrorRig f("", {20, 5});
  auto s = f.next();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->history_id, 1u);
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += "l" + std::to_string(i) + "\r\n";
  f.output(lines);
  s = f.until_shown("l19");
  ASSERT_TRUE(s);
  EXPECT_GT(s->history_rows, 0u);
  const auto epoch = s->history_id;
  f.output("x");
  s = f.until_shown("x");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->history_id, epoch);  // growing history keeps its numbers
  auto history = f.rt.block_on(f.view->read_history(0, 3));
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ(mirror_row_text((*history)[0]), "l0");

  f.output("\x1b[3Jcleared");  // the scrollback goes
  s = f.until_shown("cleared");
  ASSERT_TRUE(s);
  EXPECT_GT(s->history_id, epoch);
  EXPECT_EQ(s->history_rows, 0u);

  // The alternate screen reports no scrollback; leaving it reports it again.
  f.output("\x1b[?1049halt");
  s = f.until_shown("alt");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->alternate_screen);
  EXPECT_EQ(s->history_rows, 0u);
  const auto during = s->history_id;
  f.pane.set_view_size(30, 5);  // a resize grows it at the next snapshot on the primary screen
  f.output("\x1b[?1049lback");
  s = f.until_shown("back");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->alternate_screen);
  EXPECT_GT(s->history_id, during);
}

TEST(PaneMirror, AThemeChangeReachesTheNextSnapshot) {
  const ActiveTheme before = theme::current();
  MirrorRig f;
  auto s = f.next();
  ASSERT_TRUE(s);
  ActiveTheme other = before;
  other.theme.foreground = RgbColor::hex(0x123456);
  theme::set_active(other);
  f.output("after");
  s = f.until_shown("after");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->foreground, (link::Rgb{0x12, 0x34, 0x56}));
  theme::set_active(before);
}

TEST(PaneMirror, CloseOnceAndAfterTheEnd) {
  MirrorRig f;
  ASSERT_TRUE(f.next());
  f.view->close();
  f.view->close();
  // Closed: its snapshots end, history is empty at once, input goes nowhere.
  auto ended = f.rt.block_on(async::timeout(10s, f.view->next_snapshot()));
  ASSERT_TRUE(ended && *ended);
  EXPECT_FALSE(**ended);
  auto history = f.rt.block_on(f.view->read_history(0, 10));
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->empty());
  f.view->send_input({link::input::Text{"late"}});
  f.view.reset();
  int detaches = 0;
  for (auto& r : f.requests())
    if (auto* q = std::get_if<LinkRequest::DetachMirror>(&r.value)) {
      ++detaches;
      EXPECT_EQ(q->client_id, f.client);
    }
  EXPECT_EQ(detaches, 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.io->take(), "");
}

TEST(PaneMirror, ThePanesEndEndsTheViewAfterOneLastSnapshot) {
  MirrorRig f;
  ASSERT_TRUE(f.next());
  f.output("last words");
  f.pane.close_all();
  std::optional<link::ViewSnapshot> last;
  for (;;) {
    auto got = f.rt.block_on(async::timeout(10s, f.view->next_snapshot()));
    ASSERT_TRUE(got && *got);
    if (!**got) break;
    last = std::move(**got);
  }
  ASSERT_TRUE(last);
  EXPECT_TRUE(mirror_shows(*last, "last words"));
}

// A mirror whose thread is held while the pane floods past the cap, beside a second phone
// on the same pane that keeps up. The gate opens when the rig goes.
struct HeldFlood {
  held_mirror::Held held;
  MirrorRig f{"", {40, 10}, held.options()};
  std::uint64_t held_client = f.client;
  std::unique_ptr<link::ViewSource> other = f.open("", {40, 10});

  // Past the cap; the other view has fed everything up to each mark meanwhile.
  void flood() {
    ASSERT_TRUE(f.next(other.get()));
    const std::string chunk(64 * 1024, 'y');
    int mark = 0;
    for (std::uint64_t sent = 0; sent <= link_host::kMirrorBacklogCap + chunk.size();
         sent += chunk.size()) {
      f.output(chunk);
      if (sent % (1u << 20) == 0) {
        const std::string text = "mark" + std::to_string(++mark);
        f.output("\r\n" + text + "\r\n");
        ASSERT_TRUE(f.until_shown(text, other.get()));
      }
    }
  }
  // The held view's tap counts on a thread of its own and may still be behind the pane.
  template <typename Done>
  bool output_until(Done done) {
    const auto by = Clock::now() + 60s;
    while (!done() && Clock::now() < by) {
      f.output(".");
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
};

TEST(PaneMirror, AFloodPastTheCapStartsTheHeldViewOverFromTheReplayItAsks) {
  HeldFlood h;
  MirrorRig& f = h.f;
  auto first = f.next();
  ASSERT_TRUE(first);
  ASSERT_NO_FATAL_FAILURE(h.flood());
  std::optional<LinkRequest::ResyncMirror> asked;
  ASSERT_TRUE(h.output_until([&] {
    for (auto& r : f.requests())
      if (auto* q = std::get_if<LinkRequest::ResyncMirror>(&r.value)) asked = *q;
    return asked.has_value();
  })) << "the held view never asked for a replay";
  EXPECT_EQ(asked->terminal_id, "t1");
  EXPECT_EQ(asked->owner, 7u);
  EXPECT_EQ(asked->client_id, h.held_client);
  // What the pane sends before its replay is in the replay: the held view drops it.
  f.output("\r\nbefore the replay\r\n");
  const std::string replay = "\x1b[2J\x1b[Hthe pane anew\r\n";
  ASSERT_TRUE(f.pane.send_replay(
      7, h.held_client,
      {std::vector<std::uint8_t>(replay.begin(), replay.end()), MirrorSize{30, 8}}));
  f.output("and on");
  h.held.open();
  auto s = f.until_shown("the pane anew");
  ASSERT_TRUE(s);
  if (!mirror_shows(*s, "and on")) s = f.until_shown("and on");
  ASSERT_TRUE(s);
  EXPECT_EQ(mirror_row_text(s->grid[0]), "the pane anew");
  EXPECT_EQ(mirror_row_text(s->grid[1]), "and on");
  EXPECT_FALSE(mirror_shows(*s, "before the replay"));
  EXPECT_EQ(s->cols, 30);
  EXPECT_EQ(s->rows, 8);
  EXPECT_NE(s->history_id, first->history_id) << "its old history is not the view's any more";
  EXPECT_EQ(f.pane.client_count(), 2u);
  // Both views go on with the pane.
  f.output("\r\nstill here");
  f.output("!");
  EXPECT_TRUE(f.until_shown("still here!"));
  auto o = f.until_shown("still here!", h.other.get());
  ASSERT_TRUE(o);
  EXPECT_TRUE(mirror_shows(*o, "before the replay")) << "the other view lost output";
}

TEST(PaneMirror, AFloodPastTheCapGivesTheHeldViewUpWhenNoReplayCanBeAsked) {
  HeldFlood h;
  MirrorRig& f = h.f;
  ASSERT_TRUE(f.next());
  f.ui_requests.reset();  // the UI side is gone
  ASSERT_NO_FATAL_FAILURE(h.flood());
  // Given up, the client is dropped at the pane's next send.
  ASSERT_TRUE(h.output_until([&] { return f.pane.client_count() == 1u; }))
      << "the held view was never given up";
  h.held.open();
  bool ended = false;
  for (int i = 0; i < 3 && !ended; ++i) {
    auto got = f.rt.block_on(async::timeout(10s, f.view->next_snapshot()));
    ASSERT_TRUE(got && *got);
    ended = !**got;
  }
  EXPECT_TRUE(ended);
  f.output("still here");
  f.output("!");
  ASSERT_TRUE(f.until_shown("still here!", h.other.get()));
}

}  // namespace
}  // namespace korvik
