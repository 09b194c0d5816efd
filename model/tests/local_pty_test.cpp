#include "model/shell/local_pty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "ghostty-vt/terminal_session.h"
#include "platform/pty/pty.h"

namespace korvik {
namespace {

using namespace std::chrono_literals;

// What a pane's reader thread hands over, collected for assertions.
// Shared with the detached reader thread, which may outlive a test's assertions.
struct Output : std::enable_shared_from_this<Output> {
  std::mutex lock;
  std::condition_variable changed;
  std::string text;
  std::size_t chunks = 0;
  std::size_t largest = 0;
  bool ended = false;

  local_pty::ChunkSink sink() {
    // The sink's destruction marks the end of the output.
    struct EndMark {
      EndMark(Output* o, std::shared_ptr<Output> k) : out(o), keep(std::move(k)) {}
      EndMark(const EndMark&) = delete;
      Output* out;
      std::shared_ptr<Output> keep;
      ~EndMark() {
        std::lock_guard l(out->lock);
        out->ended = true;
        out->changed.notify_all();
      }
    };
    auto self = shared_from_this();
    auto mark = std::make_shared<EndMark>(this, self);
    return [self, mark](std::vector<std::uint8_t>&& chunk) {
      std::lock_guard l(self->lock);
      self->text.append(chunk.begin(), chunk.end());
      ++self->chunks;
      self->largest = std::max(self->largest, chunk.size());
      self->changed.notify_all();
      return true;
    };
  }
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(lock);
    return changed.wait_for(l, limit, [&] { return text.find(needle) != std::string::npos; });
  }
  bool wait_end(std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(lock);
    return changed.wait_for(l, limit, [&] { return ended; });
  }
};

PtyCommand sh(std::string script) {
  return PtyCommand{"/bin/sh", {"-c", std::move(script)}, {}, "sh", std::nullopt};
}

void send(SessionIo& io, std::string_view text) {
  io.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(LocalPty, ExtraArgumentsGoBeforeCommand) {
  using V = std::vector<std::string>;
  EXPECT_EQ(
      local_pty::arguments_with_extra({"-NoLogo", "-NoExit", "-Command", "hook"}, {"-NoProfile"}),
      (V{"-NoLogo", "-NoExit", "-NoProfile", "-Command", "hook"}));
  EXPECT_EQ(local_pty::arguments_with_extra({"-i", "-command"}, {"-x"}),
            (V{"-i", "-command", "-x"}));
}

TEST(LocalPty, ShellGetsEnvironmentDirectoryAndInput) {
  auto cmd = sh("echo \"[$TERM][$COLORTERM][$PWD]\"; read line; echo \"got:$line\"; stty size");
  cmd.env = {{"TERM", "vt100"}};
  auto spawned = local_pty::spawn(cmd, {}, 100, 30, "/tmp");
  ASSERT_TRUE(spawned) << spawned.error().text();
  auto out_ptr = std::make_shared<Output>();
  Output& out = *out_ptr;
  local_pty::spawn_reader_thread(std::move(spawned->reader), out.sink());
  ASSERT_TRUE(out.wait_for("[vt100][truecolor][/tmp]")) << out.text;
  ASSERT_TRUE(spawned->pty->resize(120, 40, 8, 16));
  send(*spawned->pty, "hello\n");
  ASSERT_TRUE(out.wait_for("40 120")) << out.text;
  EXPECT_NE(out.text.find("got:hello"), std::string::npos);
  EXPECT_TRUE(out.wait_end());
  for (int i = 0; i < 100 && !spawned->pty->has_exited(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(spawned->pty->has_exited());
}

TEST(LocalPty, HomeFallbackForTheWorkingDirectory) {
  const char* saved = std::getenv("USERPROFILE");
  std::string saved_value = saved ? saved : "";
  ::setenv("USERPROFILE", "/usr", 1);
  auto spawned = local_pty::spawn(sh("pwd"), {}, 80, 24, std::nullopt);
  if (saved)
    ::setenv("USERPROFILE", saved_value.c_str(), 1);
  else
    ::unsetenv("USERPROFILE");
  ASSERT_TRUE(spawned);
  auto out_ptr = std::make_shared<Output>();
  Output& out = *out_ptr;
  local_pty::spawn_reader_thread(std::move(spawned->reader), out.sink());
  EXPECT_TRUE(out.wait_for("/usr")) << out.text;
}

TEST(LocalPty, StartErrors) {
  auto blank =
      local_pty::spawn(PtyCommand{"   ", {}, {}, "x", std::nullopt}, {}, 80, 24, std::nullopt);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "failed to start    : PTY command program must not be empty");
  auto missing = local_pty::spawn(PtyCommand{"/korvik/none", {}, {}, "x", std::nullopt}, {}, 80, 24,
                                  std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            std::string("failed to start /korvik/none: ") + std::strerror(ENOENT))
      << "the program is named once";
}

TEST(LocalPty, LargeOutputArrivesInBoundedChunks) {
  auto spawned = local_pty::spawn(sh("head -c 100000 /dev/zero | tr '\\0' x; echo END"), {}, 80, 24,
                                  std::nullopt);
  ASSERT_TRUE(spawned);
  auto out_ptr = std::make_shared<Output>();
  Output& out = *out_ptr;
  local_pty::spawn_reader_thread(std::move(spawned->reader), out.sink());
  ASSERT_TRUE(out.wait_for("END"));
  std::lock_guard l(out.lock);
  EXPECT_GE(out.chunks, 2u);
  EXPECT_LE(out.largest, 65536u);
  // Reads joined into one chunk keep every byte once and in order.
  EXPECT_EQ(out.text.find("END"), 100000u);
  EXPECT_EQ(out.text.find_first_not_of('x'), 100000u);
}

TEST(LocalPty, WritesNeverBlockOnAShellThatStoppedReading) {
  // The shell sleeps without reading: a 4 MiB paste must return at once. A blocked write
  // would wait for the 30 s sleep; the 5 s bound leaves room for a loaded machine, where
  // these two calls took up to 2 s.
  auto spawned = local_pty::spawn(sh("sleep 30"), {}, 80, 24, std::nullopt);
  ASSERT_TRUE(spawned);
  std::string paste(4 << 20, 'a');
  auto start = std::chrono::steady_clock::now();
  send(*spawned->pty, paste);
  send(*spawned->pty, "more");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(spawned->pty->has_exited());

  // Dropping the last reference kills the shell, even with the writer stuck.
  pid_t pid = spawned->pty->child()->pid();
  auto out_ptr = std::make_shared<Output>();
  Output& out = *out_ptr;
  local_pty::spawn_reader_thread(std::move(spawned->reader), out.sink());
  spawned->pty.reset();
  EXPECT_TRUE(out.wait_end());
  EXPECT_NE(::kill(pid, 0), 0);
}

// Keys go to the pty at once while nothing waits, and queue behind a paste the pty has no
// room for: the shell is not reading, so the paste fills the pty and its rest waits for
// the writer thread; keys typed meanwhile must neither block nor overtake it. Once the
// shell reads again, every byte comes back once and in the order written.
TEST(LocalPty, InputKeepsItsOrderThroughAFullPty) {
  auto spawned =
      local_pty::spawn(sh("stty raw -echo; echo ready; sleep 0.5; exec cat"), {}, 80, 24, {});
  ASSERT_TRUE(spawned);
  auto out = std::make_shared<Output>();
  local_pty::spawn_reader_thread(std::move(spawned->reader), out->sink());
  ASSERT_TRUE(out->wait_for("ready\n"));
  std::string sent;
  auto type = [&](const std::string& text) {
    send(*spawned->pty, text);
    sent += text;
  };
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) type("a" + std::to_string(i) + ".");
  std::string paste;
  for (int i = 0; paste.size() < 512 * 1024; ++i) paste += "p" + std::to_string(i) + ",";
  type(paste);
  for (int i = 0; i < 200; ++i) type("b" + std::to_string(i) + ".");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a write waited for the shell";
  ASSERT_TRUE(out->wait_for("b199.", 20s));
  // After the writer has drained, keys take the direct way again.
  for (int i = 0; i < 20; ++i) type("c" + std::to_string(i) + ".");
  ASSERT_TRUE(out->wait_for("c19.", 20s));
  std::lock_guard l(out->lock);
  const auto begin = out->text.find("ready\n") + 6;
  EXPECT_TRUE(out->text.substr(begin) == sent)
      << "bytes lost or reordered: got " << out->text.size() - begin << " of " << sent.size();
}

// A program floods the terminal with cursor-position requests while its shell is not
// reading. The engine's answers waiting for the pty stay capped (the surplus dropped and
// counted), and a key typed meanwhile reaches the shell ahead of them: once the shell
// reads again, the key comes within the first few KiB instead of after megabytes.
TEST(LocalPty, RepliesAreCappedAndNeverHoldTheUsersKeys) {
  auto spawned =
      local_pty::spawn(sh("stty raw -echo; echo ready; sleep 0.3; exec cat"), {}, 80, 24, {});
  ASSERT_TRUE(spawned);
  auto out = std::make_shared<Output>();
  local_pty::spawn_reader_thread(std::move(spawned->reader), out->sink());
  ASSERT_TRUE(out->wait_for("ready"));
  auto session = ghostty::TerminalSession::create_with_replies(spawned->pty, 80, 24, {});
  ASSERT_TRUE(session);
  std::string flood;
  for (int i = 0; i < 100'000; ++i) flood += "\x1b[6n";
  session->terminal().feed(flood);
  session->paste("KEY");
  EXPECT_GT(spawned->pty->dropped_replies(), 90'000u);
  ASSERT_TRUE(out->wait_for("KEY"));
  std::lock_guard l(out->lock);
  const auto key = out->text.find("KEY");
  // What the pty itself holds (about 68 KiB) plus the capped replies.
  EXPECT_LT(key, 96u * 1024) << "the key waited behind the replies";
}

// The terminal number of each descriptor of this process open on a pseudo-terminal
// master (-1 where the kernel does not say). By number, a descriptor that an earlier
// test's reader closes late cannot hide one this test leaves open.
std::multiset<int> open_master_ttys() {
  std::multiset<int> ttys;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || !target.ends_with("ptmx")) continue;
    int tty = -1;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);)
      if (line.starts_with("tty-index:")) tty = std::stoi(line.substr(10));
    ttys.insert(tty);
  }
  return ttys;
}

// Alive and not a zombie waiting for a parent that does not reap it.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A job in a process group of its own keeps the terminal's slave open after the shell
// dies: dropping the pane must still end the job, the reader and every master descriptor.
TEST(LocalPty, DroppingThePaneEndsBackgroundJobsAndTheReader) {
  const auto masters_before = open_master_ttys();
  auto spawned =
      local_pty::spawn(sh("set -m; sleep 100 & echo \"job=$!.\"; wait"), {}, 80, 24, std::nullopt);
  ASSERT_TRUE(spawned) << spawned.error().text();
  std::set<int> pane_ttys;
  const auto masters_open = open_master_ttys();
  for (int tty : masters_open)
    if (masters_open.count(tty) > masters_before.count(tty)) pane_ttys.insert(tty);
  ASSERT_FALSE(pane_ttys.empty()) << "the pane holds a master";
  auto out_ptr = std::make_shared<Output>();
  Output& out = *out_ptr;
  local_pty::spawn_reader_thread(std::move(spawned->reader), out.sink());
  ASSERT_TRUE(out.wait_for(".\r\n")) << out.text;
  pid_t job = 0;
  {
    std::lock_guard l(out.lock);
    auto at = out.text.find("job=");
    ASSERT_NE(at, std::string::npos) << out.text;
    job = static_cast<pid_t>(std::stoi(out.text.substr(at + 4)));
  }
  ASSERT_GT(job, 0);
  EXPECT_TRUE(running(job));
  EXPECT_NE(::getpgid(job), spawned->pty->child()->pid()) << "the job has a group of its own";

  // Measured at a few milliseconds; the limits leave room for a loaded machine.
  spawned->pty.reset();
  EXPECT_TRUE(out.wait_end(5s)) << "the reader ended";
  // The end of the output comes after the reader's descriptor is closed.
  const auto masters_after = open_master_ttys();
  for (int tty : pane_ttys)
    EXPECT_LE(masters_after.count(tty), masters_before.count(tty))
        << "no master descriptor of the pane is left open (tty " << tty << ")";
  EXPECT_TRUE(eventually([&] { return !running(job); })) << "the job ended";
}

// Stands in for the UI loop of a shared reader: watches the pty once offered and reads it
// until the thread takes the reading back.
struct TestLoop {
  std::mutex lock;
  std::condition_variable offered_cv;
  bool offered = false;
  bool stop = false;
  int reads = 0;  // reads the loop made
  int offers = 0;
  std::shared_ptr<local_pty::SharedPtyReader> reader;
  std::thread thread;

  local_pty::SharedPtyReader::Loop loop() {
    return {[this] {
              std::lock_guard l(lock);
              offered = true;
              ++offers;
              offered_cv.notify_all();
            },
            [] { return std::size_t{0}; }};
  }
  void run() {
    thread = std::thread([this] {
      for (;;) {
        {
          std::unique_lock l(lock);
          offered_cv.wait(l, [&] { return offered || stop; });
          if (stop) return;
          offered = false;
        }
        for (;;) {
          pollfd fd{reader->fd(), POLLIN, 0};
          if (::poll(&fd, 1, 20) == 0) {
            std::lock_guard l(lock);
            if (stop) return;
            continue;
          }
          std::lock_guard l(lock);
          if (stop) return;
          ++reads;
          if (!reader->loop_read()) break;
        }
      }
    });
  }
  void halt() {
    {
      std::lock_guard l(lock);
      stop = true;
      offered_cv.notify_all();
    }
    if (thread.joinable()) thread.join();
  }
};

std::string without_returns(std::string s) {
  std::erase(s, '\r');
  return s;
}

TEST(SharedPtyReader, TricklesAndFloodsArriveWholeAndInOrderWhicheverSideReads) {
  // Short lines the loop reads, with floods between them that the thread takes over. The
  // pause after each flood lets a receiver slowed by a loaded machine catch up, since the
  // reading is offered back only to a loop that is not behind.
  auto spawned =
      local_pty::spawn(sh("i=0; while [ $i -lt 24 ]; do i=$((i+1)); echo \"short $i\"; sleep 0.01; "
                          "if [ $((i % 6)) -eq 0 ]; then head -c 150000 /dev/zero | tr '\\0' x; "
                          "echo; sleep 0.2; fi; done"),
                       {}, 80, 24, std::nullopt);
  ASSERT_TRUE(spawned) << spawned.error().text();
  auto out = std::make_shared<Output>();
  TestLoop loop;
  loop.reader =
      local_pty::SharedPtyReader::spawn(std::move(spawned->reader), out->sink(), loop.loop());
  ASSERT_TRUE(loop.reader);
  loop.run();
  ASSERT_TRUE(out->wait_end(20s));
  loop.halt();
  std::string expected;
  for (int i = 1; i <= 24; ++i) {
    expected += "short " + std::to_string(i) + "\n";
    if (i % 6 == 0) expected += std::string(150000, 'x') + "\n";
  }
  const std::string got = without_returns(out->text);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected)
      << "the output differs from the 1st byte at "
      << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first -
             got.begin();
  EXPECT_GT(loop.reads, 0) << "the loop read the short lines";
  EXPECT_GT(loop.offers, 1) << "the reading went back and forth";
}

TEST(SharedPtyReader, AReleasedLoopLeavesTheRestToTheThreadUntilTheEnd) {
  auto spawned =
      local_pty::spawn(sh("echo first; sleep 0.3; echo second"), {}, 80, 24, std::nullopt);
  ASSERT_TRUE(spawned);
  auto out = std::make_shared<Output>();
  TestLoop loop;
  loop.reader =
      local_pty::SharedPtyReader::spawn(std::move(spawned->reader), out->sink(), loop.loop());
  ASSERT_TRUE(loop.reader);
  ASSERT_TRUE(out->wait_for("first"));
  // The pane goes while the loop holds the reading: nobody watches the pty any more.
  {
    std::unique_lock l(loop.lock);
    ASSERT_TRUE(loop.offered_cv.wait_for(l, 5s, [&] { return loop.offers > 0; }));
  }
  loop.reader->release();
  EXPECT_TRUE(out->wait_for("second"));
  EXPECT_TRUE(out->wait_end());
}
// Typing in one pane goes before a flood in another: the flooding pane's reader holds
// off while keys go to another pty, and never for keys to its own.
TEST(SharedPtyReader, AFloodHoldsOffWhileAnotherPaneIsTypedIntoButNotForItsOwnKeys) {
  auto hold_off = std::make_shared<TypingHoldOff>();
  auto flood = local_pty::spawn(sh("exec yes 0123456789abcdefghijklmnopqrstuvwxyz"), {}, 80, 24,
                                std::nullopt, hold_off);
  auto typed = local_pty::spawn(sh("exec cat >/dev/null"), {}, 80, 24, std::nullopt, hold_off);
  ASSERT_TRUE(flood && typed);
  struct Counted {
    std::atomic<std::size_t> chunks{0};
  };
  auto counted = std::make_shared<Counted>();
  TestLoop loop;
  loop.reader = local_pty::SharedPtyReader::spawn(
      std::move(flood->reader),
      // Flowing chunks only: a flood starved of a core arrives in short reads, which the
      // loop takes and nothing holds.
      [counted](std::vector<std::uint8_t>&& chunk) {
        if (chunk.size() >= 4096) counted->chunks.fetch_add(1);
        return true;
      },
      loop.loop(), hold_off);
  ASSERT_TRUE(loop.reader);
  loop.run();
  // Flowing chunks that come while `into` is typed into once a millisecond for 300 ms,
  // after the one that may have been read already.
  auto chunks_while_typing = [&](LocalPty& into) {
    const std::uint8_t key = 'k';
    into.write({&key, 1});
    std::this_thread::sleep_for(20ms);
    const std::size_t before = counted->chunks.load();
    for (int i = 0; i < 300; ++i) {
      into.write({&key, 1});
      std::this_thread::sleep_for(1ms);
    }
    return counted->chunks.load() - before;
  };
  std::this_thread::sleep_for(100ms);
  ASSERT_GT(counted->chunks.load(), 0u) << "the flood flows";
  const std::size_t own = chunks_while_typing(*flood->pty);
  const std::size_t other = chunks_while_typing(*typed->pty);
  EXPECT_GE(own, 8u) << "keys to the flooding pane itself hold nothing";
  EXPECT_LT(other * 4, own) << "keys to another pane hold the flood off";
  loop.reader->release();
  loop.halt();
}

// The hold-off itself: input to another pty holds a reader for at most the pause, input
// to its own never, and nothing holds before any input.
TEST(TypingHoldOff, HoldsOtherPtysForThePauseAndNeverAPtyForItsOwnInput) {
  TypingHoldOff hold_off;
  EXPECT_EQ(hold_off.left_for(3).count(), 0) << "no input yet";
  hold_off.note_input(7);
  EXPECT_EQ(hold_off.left_for(7).count(), 0) << "its own input";
  const auto left = hold_off.left_for(3);
  EXPECT_GT(left.count(), 0) << "another pty's input";
  EXPECT_LE(left, TypingHoldOff::kPause);
  const auto start = std::chrono::steady_clock::now();
  hold_off.wait(3);
  EXPECT_EQ(hold_off.left_for(3).count(), 0) << "the pause is over after the wait";
  EXPECT_LE(std::chrono::steady_clock::now() - start, TypingHoldOff::kPause + 50ms);
  hold_off.note_input(3);
  EXPECT_EQ(hold_off.left_for(3).count(), 0) << "the last input decides";
  EXPECT_GT(hold_off.left_for(7).count(), 0);
}

// A slow flood (a build log, a loaded machine) fills its chunk over many reads; a key
// typed into another pane must end that chunk at once, so the reader's pause starts with
// the key and the flooding program waits while the typed shell echoes.
TEST(LocalPtyReader, AKeyToAnotherPaneEndsAFlowingChunkAtOnce) {
  auto pair = pty::open_pty({});
  ASSERT_TRUE(pair);
  auto reader = pair->master->try_clone_reader();
  ASSERT_TRUE(reader);
  char name[128];
  ASSERT_EQ(::ptsname_r((*reader)->fd(), name, sizeof name), 0);
  const int slave = ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  auto hold_off = std::make_shared<TypingHoldOff>();
  auto typed = local_pty::spawn(sh("exec cat >/dev/null"), {}, 80, 24, std::nullopt, hold_off);
  ASSERT_TRUE(typed);
  struct Chunks {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::size_t>> list;
  };
  auto chunks = std::make_shared<Chunks>();
  ASSERT_TRUE(local_pty::spawn_reader_thread(
      std::move(*reader),
      [chunks](std::vector<std::uint8_t>&& chunk) {
        std::lock_guard l(chunks->lock);
        chunks->list.emplace_back(std::chrono::steady_clock::now(), chunk.size());
        chunks->arrived.notify_all();
        return true;
      },
      hold_off));
  // A flow's first read, then a little more every 200 us: the chunk fills for about a
  // tenth of a second.
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const std::string first(5000, 'a'), more(100, 'b');
    if (::write(slave, first.data(), first.size()) < 0) return;
    while (!stop.load()) {
      std::this_thread::sleep_for(200us);
      if (::write(slave, more.data(), more.size()) < 0) return;
    }
  });
  std::this_thread::sleep_for(20ms);
  std::size_t before = 0;
  {
    std::lock_guard l(chunks->lock);
    before = chunks->list.size();
  }
  const auto key_at = std::chrono::steady_clock::now();
  const std::uint8_t key = 'k';
  typed->pty->write({&key, 1});
  {
    std::unique_lock l(chunks->lock);
    chunks->arrived.wait_for(l, 2s, [&] { return chunks->list.size() > before; });
  }
  stop = true;
  flood.join();
  ::close(slave);
  std::lock_guard l(chunks->lock);
  ASSERT_GT(chunks->list.size(), before) << "the flood's chunk arrives";
  if (before > 0) GTEST_SKIP() << "the flood paused for a millisecond before the key";
  const auto [arrived_at, size] = chunks->list[before];
  EXPECT_LT(arrived_at - key_at, 30ms) << "the chunk goes with the key, not once it is full";
  EXPECT_LT(size, 65536u);
}

}  // namespace
}  // namespace korvik
