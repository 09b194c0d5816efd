/*
 * Runs real shells on pseudo terminals and checks what comes back through the master. start()
 * opens a pair, spawns the command, drops the slave and clones a reader; read_until() then
 * collects output up to a marker or the end of the stream. Scripts that must pause block in the
 * shell's read until the test writes a newline, so steps are ordered by output seen, not by
 * sleeps.
 */
#include "platform/pty/pty.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/os/core_dumps.h"

namespace korvik::pty {
namespace {

using namespace std::chrono_literals;

struct Running {
  PtyPair pair;
  std::unique_ptr<Child> child;
  std::unique_ptr<PtyReader> reader;
};

Running start(CommandBuilder cmd, PtySize size = {}) {
  auto pair = open_pty(size);
  EXPECT_TRUE(pair) << (pair ? "" : pair.error().text());
  auto child = pair->slave->spawn_command(cmd);
  EXPECT_TRUE(child) << (child ? "" : child.error().text());
  // The parent's slave descriptor has to go: while it stays open the terminal still has a holder,
  // and a reader waiting for the end of the stream after the child exits would block.
  pair->slave.reset();
  auto reader = pair->master->try_clone_reader();
  EXPECT_TRUE(reader);
  return Running{std::move(*pair), std::move(*child), std::move(*reader)};
}

// Reads until the stream ends or `needle` shows up.
std::string read_until(PtyReader& reader, const std::string& needle = {}) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = reader.read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
    // The whole of out is searched, not just the last piece, so a needle split over two reads is
    // still found.
    if (!needle.empty() && out.find(needle) != std::string::npos) break;
  }
  return out;
}

CommandBuilder sh(const std::string& script) {
  CommandBuilder cmd("sh");
  cmd.args({"-c", script});
  return cmd;
}

// The program's own core dumps go off at start (a core holds the panes' text); the shells
// it starts get the user's core-file limit back.
TEST(Pty, CoreDumpsOffHereButNotForTheShell) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &before), 0);
  // The soft limit cannot be raised above the hard one, so with a finite hard limit the setup
  // below could not reach unlimited.
  if (before.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "the hard core-file limit is set";
  rlimit user = before;
  user.rlim_cur = RLIM_INFINITY;  // as after "ulimit -c unlimited"
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &user), 0);

  EXPECT_TRUE(os::disable_core_dumps());
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &now), 0);
  EXPECT_EQ(now.rlim_cur, 0u);
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  // ulimit -c prints the soft limit the shell itself got: unlimited, although this process is now
  // at 0.
  auto run = start(sh("ulimit -c"));
  EXPECT_NE(read_until(*run.reader).find("unlimited"), std::string::npos);
  (void)run.child->wait();

  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  ::setrlimit(RLIMIT_CORE, &before);
}

TEST(Pty, RunsChildWithArgsEnvCwdAndExitCode) {
  auto cmd = sh("echo \"[$KORVIK_TEST_VALUE] [$(pwd)] [$TERM]\"; exit 3");
  cmd.env("KORVIK_TEST_VALUE", "hello world");
  cmd.env("TERM", "xterm-256color");
  cmd.cwd("/tmp");
  auto run = start(cmd);
  auto out = read_until(*run.reader);
  EXPECT_NE(out.find("[hello world] [/tmp] [xterm-256color]"), std::string::npos) << out;
  auto status = run.child->wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->signalled);
  EXPECT_EQ(status->code, 3);
}

TEST(Pty, ChildOwnsTheTerminalAndSeesResize) {
  auto run =
      start(sh("stty size; read _; stty size; test -t 0 && echo tty-ok"), PtySize{30, 100, 0, 0});
  // Seeing the first size proves the shell has passed its first stty, so the resize cannot change
  // that answer; the shell then sits in read until the newline below.
  EXPECT_NE(read_until(*run.reader, "30 100").find("30 100"), std::string::npos);
  ASSERT_TRUE(run.pair.master->resize(PtySize{40, 120, 960, 640}));
  auto size = run.pair.master->get_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->pixel_width, 960);
  auto writer = run.pair.master->take_writer();
  ASSERT_TRUE(writer);
  EXPECT_FALSE(run.pair.master->take_writer()) << "the writer is taken once";
  std::string line = "\n";
  ASSERT_TRUE(
      (*writer)->write_all({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}));
  auto out = read_until(*run.reader, "tty-ok");
  EXPECT_NE(out.find("40 120"), std::string::npos) << out;
  EXPECT_NE(out.find("tty-ok"), std::string::npos) << out;
}

TEST(Pty, ReadNowTakesOnlyWhatIsWaiting) {
  auto run = start(sh("read _; printf ready; read _"));
  auto writer = run.pair.master->take_writer();
  ASSERT_TRUE(writer);
  std::uint8_t buf[256];
  auto none = run.reader->read_now(buf);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "sh writes nothing before its first line";
  const std::uint8_t line[] = {'\n'};
  ASSERT_TRUE((*writer)->write_all(line));
  read_until(*run.reader, "ready");
  auto after = run.reader->read_now(buf);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  ASSERT_TRUE((*writer)->write_all(line));
  read_until(*run.reader);
  // An engaged optional holding 0 means the end; an empty one, as above, means the stream is open
  // but silent.
  auto end = run.reader->read_now(buf);
  ASSERT_TRUE(end && *end);
  EXPECT_EQ(**end, 0u) << "the end of the stream, not nothing waiting";
}

// The reader reads before it waits, so a flood never makes it wait: the master's close
// must still end it, while the flooding child holds the slave open.
TEST(Pty, ClosingTheMasterEndsAReaderInTheMiddleOfAFlood) {
  // An ignored signal stays ignored across exec, so yes inherits that and goes on writing after
  // the hangup.
  auto run = start(sh("trap '' HUP; yes flood"));
  std::uint8_t buf[4096];
  auto first = run.reader->read(buf);
  ASSERT_TRUE(first && *first > 0);
  run.pair.master.reset();
  // The bound makes a reader that keeps returning data fail the test instead of looping on.
  int reads = 0;
  for (; reads < 1000; ++reads) {
    auto n = run.reader->read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
  }
  EXPECT_EQ(reads, 0) << "the reader went on reading the flood";
  ASSERT_TRUE(run.child->kill());
}

TEST(Pty, KillTerminatesAndReapsTheChild) {
  auto run = start(sh("sleep 30"));
  auto first = run.child->try_wait();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value());
  pid_t pid = run.child->pid();
  ASSERT_TRUE(run.child->kill());
  // kill() has already reaped the process, so this answer comes from the status the handle kept.
  auto status = run.child->try_wait();
  ASSERT_TRUE(status && status->has_value());
  EXPECT_TRUE((*status)->signalled);
  // Signal 0 only tests for existence; an unreaped zombie would still be found, so failure shows
  // it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the process is gone and reaped";
  // With the child gone the reader sees the end of the stream instead of blocking.
  EXPECT_EQ(read_until(*run.reader), "");
}

TEST(Pty, StartFailuresAreErrors) {
  auto pair = open_pty({});
  ASSERT_TRUE(pair);
  // The caller names the program; the error holds only the reason, so a caller's
  // "failed to start X: ..." does not say X twice.
  for (const char* program : {"korvik-no-such-program", "/korvik/no/such/program"}) {
    // One name has no slash and one is an absolute path; both must report the same way, and one
    // slave serves both failed attempts.
    auto missing = pair->slave->spawn_command(CommandBuilder(program));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_error, ENOENT);
    EXPECT_EQ(missing.error().text(), std::strerror(ENOENT)) << program;
  }

  // ENOENT alone would read as a missing program, so here the message names the directory.
  CommandBuilder bad_dir("sh");
  bad_dir.cwd("/korvik/no/such/dir");
  auto failed = pair->slave->spawn_command(bad_dir);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().os_error, ENOENT);
  EXPECT_EQ(failed.error().text(),
            std::string("working directory /korvik/no/such/dir: ") + std::strerror(ENOENT));
}

TEST(Pty, NoDescriptorsLeakIntoTheChild) {
  // $$ is the shell's own pid, so ls lists the shell's descriptors and not its own; tr turns the
  // line breaks into spaces, so the searches below match whole numbers.
  auto run = start(sh("ls /proc/$$/fd | tr '\\n' ' '"));
  auto out = read_until(*run.reader);
  EXPECT_NE(out.find("0 1 2"), std::string::npos) << out;
  // sh itself may hold one descriptor (e.g. 10) but none of the parent's.
  for (const char* leaked : {" 3 ", " 4 ", " 5 ", " 6 "})
    EXPECT_EQ(out.find(leaked), std::string::npos) << out;
}

}  // namespace
}  // namespace korvik::pty
