// Crash report files: created new with a numbered name when the plain one is taken,
// private to the user, never through a planted link; and the probe scope that keeps a
// probe's panic inside the probe.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "app/src/crash/report_files.h"
#include "app/src/crash/reporter.h"
#include "app/src/diagnose/probe_scope.h"
#include "app/tests/window_process.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

namespace fs = std::filesystem;

using window_process::slurp;

TEST(CrashFiles, NumberedNamesWhenTaken) {
  testing::TempFolder temp("korvik-crash-files");
  const fs::path logs = temp / "a" / "logs";
  const std::string name = "crash.20250314-081502.42.txt";

  auto first = crash::write_report_file(logs, name, "one\n");
  ASSERT_EQ(first, logs / name);
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Number 2 is taken by hand, so the writer has to pass over it as well as the plain name. The
  // number goes before the extension, giving "42.3.txt".
  std::ofstream(logs / "crash.20250314-081502.42.2.txt") << "taken";
  EXPECT_EQ(crash::write_report_file(logs, name, "three\n"),
            logs / "crash.20250314-081502.42.3.txt");
  EXPECT_EQ(slurp(logs / name), "one\n") << "an older report is never overwritten";

  crash::append_to_file(logs / name, "more\n");
  EXPECT_EQ(slurp(logs / name), "one\nmore\n");
  crash::append_to_file(logs / "missing.txt", "x");
  EXPECT_FALSE(fs::exists(logs / "missing.txt")) << "appending creates nothing";

  // With the plain name and numbers 2 and 3 in use from above, filling 4 up to the limit leaves
  // none free. The plain name counts as the first, so numbers 2 to 99 bring the total to 99.
  for (unsigned n = 4; n <= crash::kMaxReportNames; ++n) {
    std::ofstream(logs / ("crash.20250314-081502.42." + std::to_string(n) + ".txt")) << "taken";
  }
  EXPECT_EQ(crash::write_report_file(logs, name, "x"), std::nullopt) << "all 99 names taken";
}

TEST(CrashFiles, RefusesLinksAndFilesInTheWay) {
  testing::TempFolder temp("korvik-crash-files");
  const fs::path target = temp / "target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, temp / "r.txt");
  // The link is taken as a name in use: the report goes to the next name.
  EXPECT_EQ(crash::write_report_file(temp.path(), "r.txt", "x"), temp / "r.2.txt");
  // Appending has to refuse the link too; following it would write into `target`.
  crash::append_to_file(temp / "r.txt", "appended");
  EXPECT_EQ(slurp(target), "keep");

  std::ofstream(temp / "logs") << "a file in the way";
  // A folder that cannot be made is reported as nullopt, not by an exception.
  EXPECT_EQ(crash::write_report_file(temp / "logs", "r.txt", "x"), std::nullopt);
}

TEST(CrashFiles, RacingWritersGetTheirOwnNames) {
  testing::TempFolder temp("korvik-crash-files");
  constexpr int kWriters = 8;
  // Sized before the threads start, so each writer fills an element of its own and no lock is
  // needed; the results are read only after the joins.
  std::vector<std::optional<fs::path>> written(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      written[i] = crash::write_report_file(temp.path(), "crash.s.1.txt", std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  std::set<fs::path> names;
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_TRUE(written[i]);
    // The text shows that no writer's file was overwritten by another, the set that no two were
    // given the same name.
    EXPECT_EQ(slurp(*written[i]), std::to_string(i));
    names.insert(*written[i]);
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kWriters));
}

TEST(CrashReporter, BoxTextAndFolder) {
  // The length is passed because a plain literal would end at the NUL and leave just "a"; box_text
  // turns the NUL into a space.
  EXPECT_EQ(crash::box_text(std::string("a\0b", 3)), "a b");
  EXPECT_EQ(crash::report_folder("/var/log/k/crash.txt"), fs::path("/var/log/k"));
  EXPECT_EQ(crash::report_folder("-rf.txt"), fs::current_path()) << "made absolute";
  EXPECT_EQ(crash::report_folder("my logs/crash.txt"), fs::current_path() / "my logs");
}

TEST(ProbeScope, PanicsBecomeTheProbesFailure) {
  struct Case {
    void (*work)();
    std::string text;
  } cases[] = {
      {[] { os::panic("static text"); }, "static text"},
      {[] { throw std::string("owned text"); }, "owned text"},
      {[] { throw 42; }, "<non-string panic payload>"},
      {[] { throw std::runtime_error("an exception"); }, "an exception"},
  };
  // An empty hook for the deliberate panics; the previous one is kept and put back at the end, so
  // that later tests run with it.
  os::PanicHook previous = os::set_panic_hook([](const os::PanicInfo&) {});
  for (const auto& c : cases) {
    auto outcome = diagnose::catch_probe([&] {
      c.work();
      return 1;
    });
    // Index 0 holds the work's value, index 1 what it threw. The depth checked below shows that
    // leaving by a throw also closes the probe scope.
    ASSERT_EQ(outcome.index(), 1u);
    EXPECT_EQ(diagnose::panic_payload_text(std::get<1>(outcome)), c.text);
    EXPECT_EQ(diagnose::probe_depth(), 0u);
  }
  auto fine = diagnose::catch_probe([] {
    EXPECT_EQ(diagnose::probe_depth(), 1u);
    return std::string("value");
  });
  EXPECT_EQ(std::get<0>(fine), "value");
  EXPECT_EQ(diagnose::probe_depth(), 0u);
  os::set_panic_hook(previous);
}

TEST(ProbeScope, ProbeThreadAnswersOnce) {
  os::PanicHook previous = os::set_panic_hook([](const os::PanicInfo&) {});
  auto [tx, rx] = async::mpsc::unbounded_channel<diagnose::ProbeResult<int>>();
  auto [tx2, rx2] = async::mpsc::unbounded_channel<diagnose::ProbeResult<int>>();
  std::thread([tx = std::move(tx)]() mutable {
    diagnose::probe_thread<int>(std::move(tx), [] {
      // The return type is spelled out because a body that only panics would be deduced as void
      // and not fit ProbeResult<int>.
      return diagnose::catch_probe([]() -> int { os::panic("the probe broke"); });
    });
  }).join();
  std::thread([tx = std::move(tx2)]() mutable {
    diagnose::probe_thread<int>(std::move(tx),
                                [] { return diagnose::catch_probe([] { return 7; }); });
  }).join();
  // Both threads are joined by now, so the answer is already queued. The second call on rx returns
  // empty because the sender that was moved into the thread is gone.
  auto failed = rx.blocking_recv();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error(), "failed: the probe broke");
  EXPECT_FALSE(rx.blocking_recv()) << "one answer, then the sending end is released";
  EXPECT_EQ(rx2.blocking_recv()->value(), 7);

  // A receiver that gave up: the answer is dropped quietly.
  auto [tx3, rx3] = async::mpsc::unbounded_channel<diagnose::ProbeResult<int>>();
  { auto gone = std::move(rx3); }
  // The receiver was moved into a block that has ended, so this answer has nobody to go to. The
  // thread must still finish, or join would not return.
  std::thread([tx = std::move(tx3)]() mutable {
    diagnose::probe_thread<int>(std::move(tx),
                                [] { return diagnose::catch_probe([] { return 1; }); });
  }).join();
  os::set_panic_hook(previous);
}

}  // namespace
}  // namespace korvik
