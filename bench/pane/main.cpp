// pane-bench: `cat` of a large file through a pane's output path (pty, the reader loop,
// the bounded chunk channel and the binding with the pane's default scrollback) against
// a bare read of the same pty that discards the bytes. The two run in turn, several
// times; the ratio is the median of the ratios of neighbouring runs, so a change in the
// machine's load moves both sides alike. Besides wall time it prints the CPU time each
// side's threads spent per 100 MB, which load does not inflate much, and from it the
// ratio two free cores would give (the bare reader's CPU time against the busier of the
// pane's reader and receiver), the reader's mean chunk, the receiver's wakes and the
// pipeline's peak memory (each pane run in a fresh process). Measure a Release build.
//
//   pane-bench [--size MB] [--reps N] [--stream plain|coloured|cjk] [--cores A,B,C]
//              [--single-reads]
//
// --cores pins the receiver to core A, the reader to B and cat to C; --single-reads
// passes each read on as its own chunk, for comparison with the reader loop.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/pane/memory.h"
#include "bench/pane/streams.h"
#include "ghostty-vt/terminal.h"
#include "model/shell/chunk_channel.h"
#include "model/shell/local_pty.h"

namespace {

constexpr std::uint64_t kPaneScrollback = 50ull << 20;
constexpr std::uint16_t kCols = 200, kRows = 60;
constexpr std::size_t kBatchLimit = 1 << 20;  // what one wake of the pane feeds at most

int g_cores[3] = {-1, -1, -1};  // receiver, reader, cat
bool g_single_reads = false;    // one chunk per read, as the reader loop once did

void pin_this_thread(int core) {
  if (core < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// cat inherits the affinity of the thread that starts it.
korvik::SpawnedPty start_cat(const std::string& path) {
  korvik::PtyCommand cmd;
  cmd.program = "/bin/cat";
  cmd.args = {path};
  cmd.display_name = "cat";
  pin_this_thread(g_cores[2]);
  auto spawned = korvik::local_pty::spawn(cmd, {}, kCols, kRows, std::nullopt);
  pin_this_thread(g_cores[0]);
  if (!spawned) {
    std::fprintf(stderr, "pane-bench: cannot start cat\n");
    std::exit(1);
  }
  return std::move(*spawned);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Run {
  std::uint64_t bytes = 0;
  double seconds = 0;
  double reader_cpu = 0;    // seconds
  double receiver_cpu = 0;  // seconds
  std::uint64_t chunks = 0;
  std::uint64_t wakes = 0;
  long peak_kib = 0;
  double rate() const { return static_cast<double>(bytes) / seconds; }
};

// A bare read on the reader's core that discards what it reads.
Run bare_run(const std::string& path) {
  auto spawned = start_cat(path);
  Run run;
  const auto t0 = std::chrono::steady_clock::now();
  std::thread reader([&] {
    pin_this_thread(g_cores[1]);
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (true) {
      auto n = spawned.reader->read(buffer);
      if (!n || *n == 0) break;
      run.bytes += *n;
      ++run.chunks;
    }
    run.reader_cpu = thread_cpu_seconds();
  });
  reader.join();
  run.seconds = seconds_since(t0);
  return run;
}

using bench_memory::peak_kib;
using bench_memory::reset_peak;

// Reader loop, channel and binding, drained as the pane drains it: a waker when nothing
// waits, then one batch of at most 1 MiB per wake.
Run pane_run(const std::string& path) {
  auto term = korvik::ghostty::Terminal::create(kCols, kRows, kPaneScrollback);
  if (!term) std::exit(1);
  auto spawned = start_cat(path);
  auto [sink, channel] = korvik::ChunkChannel::make();
  Run run;
  std::atomic<std::uint64_t> chunks{0};
  std::atomic<double> reader_cpu{0};
  reset_peak();
  const long base = peak_kib();
  const double cpu0 = thread_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  // The loop the pane's "pty-reader" thread runs, on a thread pinned here.
  std::thread reader([&, sink = std::move(sink)]() mutable {
    pin_this_thread(g_cores[1]);
    korvik::local_pty::ChunkSink counted = [&](std::vector<std::uint8_t>&& chunk) {
      chunks.fetch_add(1, std::memory_order_relaxed);
      return sink(std::move(chunk));
    };
    if (g_single_reads) {
      std::vector<std::uint8_t> buffer(64 * 1024);
      while (true) {
        auto n = spawned.reader->read(buffer);
        if (!n || *n == 0) break;
        if (!counted(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + *n))) break;
      }
    } else {
      korvik::local_pty::run_reader_loop(*spawned.reader, counted);
    }
    reader_cpu = thread_cpu_seconds();
    counted = nullptr;
    sink = nullptr;  // the receiver sees the end
  });
  std::mutex lock;
  std::condition_variable woken;
  bool wake = false;
  while (true) {
    auto batch = channel->take_batch(kBatchLimit);
    if (!batch.bytes.empty()) {
      run.bytes += batch.bytes.size();
      term->feed(std::span<const std::uint8_t>(batch.bytes));
      continue;
    }
    if (batch.closed) break;
    if (!channel->arm_waker([&] {
          std::lock_guard guard(lock);
          wake = true;
          woken.notify_one();
        }))
      continue;
    std::unique_lock guard(lock);
    woken.wait(guard, [&] { return wake; });
    wake = false;
    ++run.wakes;
  }
  run.seconds = seconds_since(t0);
  run.receiver_cpu = thread_cpu_seconds() - cpu0;
  reader.join();
  run.reader_cpu = reader_cpu;
  run.chunks = chunks;
  run.peak_kib = peak_kib() - base;
  return run;
}

static_assert(std::is_trivially_copyable_v<Run>);  // sent whole through a pipe

// A pane run in a process of its own: memory that earlier runs freed but the allocator
// kept would otherwise count in the base the peak is measured from.
Run pane_run_alone(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid < 0) std::exit(1);
  if (pid == 0) {
    ::close(fds[0]);
    const Run run = pane_run(path);
    const bool sent = ::write(fds[1], &run, sizeof run) == static_cast<ssize_t>(sizeof run);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  Run run;
  const bool got = ::read(fds[0], &run, sizeof run) == static_cast<ssize_t>(sizeof run);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!got) {
    std::fprintf(stderr, "pane-bench: the pane run failed\n");
    std::exit(1);
  }
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size_mb = 100;
  int reps = 5;
  std::vector<std::string> streams = {"plain", "coloured"};
  for (int i = 1; i < argc; ++i) {
    auto next = [&] { return i + 1 < argc ? argv[++i] : ""; };
    if (!std::strcmp(argv[i], "--size"))
      size_mb = static_cast<std::size_t>(std::atoi(next()));
    else if (!std::strcmp(argv[i], "--reps"))
      reps = std::max(1, std::atoi(next()));
    else if (!std::strcmp(argv[i], "--stream"))
      streams = {next()};
    else if (!std::strcmp(argv[i], "--single-reads"))
      g_single_reads = true;
    else if (!std::strcmp(argv[i], "--cores"))
      std::sscanf(next(), "%d,%d,%d", &g_cores[0], &g_cores[1], &g_cores[2]);
  }
  pin_this_thread(g_cores[0]);
  char dir[] = "/tmp/pane-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  std::printf("%-9s %9s %9s %7s %11s %25s %9s %9s %8s %8s\n", "stream", "bare MB/s", "pane MB/s",
              "ratio", "(range)", "CPU ms/100MB bare|rd|recv", "CPU ratio", "chunk KiB", "wakes",
              "peak MB");
  for (const std::string& kind : streams) {
    const std::string path = std::string(dir) + "/" + kind;
    {
      std::ofstream out(path, std::ios::binary);
      const std::string data = bench_streams::make_stream(kind, size_mb << 20, kCols);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    std::vector<double> bare_rates, pane_rates, ratios, bare_cpu, reader_cpu, receiver_cpu, chunk;
    std::vector<double> wakes;
    long worst_peak = 0;
    // Bare, pane, bare, pane, ...: each pane run is set against the bare runs either side.
    Run previous = bare_run(path);
    for (int r = 0; r < reps; ++r) {
      const Run pane = pane_run_alone(path);
      const Run bare = bare_run(path);
      if (pane.bytes != bare.bytes || pane.bytes != previous.bytes)
        std::fprintf(stderr, "pane-bench: %llu bytes bare, %llu through the pane\n",
                     static_cast<unsigned long long>(bare.bytes),
                     static_cast<unsigned long long>(pane.bytes));
      const double bare_rate = (previous.rate() + bare.rate()) / 2;
      const double per_100mb = 1e11 / static_cast<double>(pane.bytes);
      bare_rates.push_back(bare.rate());
      pane_rates.push_back(pane.rate());
      ratios.push_back(pane.rate() / bare_rate);
      bare_cpu.push_back(bare.reader_cpu * per_100mb);
      reader_cpu.push_back(pane.reader_cpu * per_100mb);
      receiver_cpu.push_back(pane.receiver_cpu * per_100mb);
      chunk.push_back(static_cast<double>(pane.bytes) / static_cast<double>(pane.chunks) / 1024);
      wakes.push_back(static_cast<double>(pane.wakes));
      worst_peak = std::max(worst_peak, pane.peak_kib);
      previous = bare;
    }
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    const double cpu_ratio =
        std::min(1.0, median(bare_cpu) / std::max(median(reader_cpu), median(receiver_cpu)));
    std::printf("%-9s %9.1f %9.1f %6.0f%% %11s %25s %8.0f%% %9.1f %8.0f %8.1f\n", kind.c_str(),
                median(bare_rates) / 1e6, median(pane_rates) / 1e6, 100 * median(ratios),
                fmt::format("{:.0f}-{:.0f}%", 100 * *lo, 100 * *hi).c_str(),
                fmt::format("{:.0f}|{:.0f}|{:.0f}", median(bare_cpu), median(reader_cpu),
                            median(receiver_cpu))
                    .c_str(),
                100 * cpu_ratio, median(chunk), median(wakes),
                static_cast<double>(worst_peak) / 1024.0);
    std::fflush(stdout);
    std::remove(path.c_str());
  }
  ::rmdir(dir);
}
