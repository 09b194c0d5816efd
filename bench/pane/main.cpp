// pane-bench: `cat` of a large file through a pane's output path (pty, the "pty-reader"
// thread, the bounded chunk channel and the binding with the pane's default scrollback)
// against a bare read of the same pty that discards the bytes, in the same run. Prints
// both rates, their ratio and the pipeline's peak memory. Measure a Release build.
//
//   pane-bench [--size MB] [--reps N] [--stream plain|coloured]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "ghostty-vt/terminal.h"
#include "model/shell/chunk_channel.h"
#include "model/shell/local_pty.h"

namespace {

constexpr std::uint64_t kPaneScrollback = 50ull << 20;
constexpr std::uint16_t kCols = 200, kRows = 60;

std::string make_stream(const std::string& kind, std::size_t target) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> ch(0x21, 0x7e), col(0, 255), len(1, 9);
  std::string s;
  s.reserve(target + 512);
  while (s.size() < target) {
    int x = 0;
    while (x < kCols - 2) {
      const int w = std::min(kCols - 2 - x, len(rng));
      if (kind == "coloured") s += fmt::format("\x1b[38;5;{}m", col(rng));
      for (int i = 0; i < w; ++i) s.push_back(static_cast<char>(ch(rng)));
      s.push_back(' ');
      x += w + 1;
    }
    if (kind == "coloured") s += "\x1b[0m";
    s += '\n';
  }
  return s;
}

korvik::SpawnedPty start_cat(const std::string& path) {
  korvik::PtyCommand cmd;
  cmd.program = "/bin/cat";
  cmd.args = {path};
  cmd.display_name = "cat";
  auto spawned = korvik::local_pty::spawn(cmd, {}, kCols, kRows, std::nullopt);
  if (!spawned) {
    std::fprintf(stderr, "pane-bench: cannot start cat\n");
    std::exit(1);
  }
  return std::move(*spawned);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Bytes per second of a bare read that discards what it reads.
double bare_rate(const std::string& path, std::uint64_t& bytes) {
  auto spawned = start_cat(path);
  std::vector<std::uint8_t> buffer(64 * 1024);
  bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  while (true) {
    auto n = spawned.reader->read(buffer);
    if (!n || *n == 0) break;
    bytes += *n;
  }
  return static_cast<double>(bytes) / seconds_since(t0);
}

long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Bytes per second through reader thread, channel and binding.
double pane_rate(const std::string& path, std::uint64_t& bytes, long& peak) {
  auto term = korvik::ghostty::Terminal::create(kCols, kRows, kPaneScrollback);
  if (!term) std::exit(1);
  auto spawned = start_cat(path);
  auto [sink, channel] = korvik::ChunkChannel::make();
  reset_peak();
  const long base = peak_kib();
  bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  if (!korvik::local_pty::spawn_reader_thread(std::move(spawned.reader), std::move(sink)))
    std::exit(1);
  // As the pane drains it: a waker when nothing waits, then one batch of at most 1 MiB
  // per wake.
  std::mutex lock;
  std::condition_variable woken;
  bool wake = false;
  while (true) {
    auto batch = channel->take_batch(1 << 20);
    if (!batch.bytes.empty()) {
      bytes += batch.bytes.size();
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
  }
  const double rate = static_cast<double>(bytes) / seconds_since(t0);
  peak = peak_kib() - base;
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size_mb = 100;
  int reps = 3;
  std::vector<std::string> streams = {"plain", "coloured"};
  for (int i = 1; i < argc; ++i) {
    auto next = [&] { return i + 1 < argc ? argv[++i] : ""; };
    if (!std::strcmp(argv[i], "--size"))
      size_mb = static_cast<std::size_t>(std::atoi(next()));
    else if (!std::strcmp(argv[i], "--reps"))
      reps = std::max(1, std::atoi(next()));
    else if (!std::strcmp(argv[i], "--stream"))
      streams = {next()};
  }
  char dir[] = "/tmp/pane-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  std::printf("%-10s %12s %12s %8s %14s\n", "stream", "bare MB/s", "pane MB/s", "ratio",
              "pane peak MB");
  for (const std::string& kind : streams) {
    const std::string path = std::string(dir) + "/" + kind;
    {
      std::ofstream out(path, std::ios::binary);
      const std::string data = make_stream(kind, size_mb << 20);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    double best_bare = 0, best_pane = 0;
    long worst_peak = 0;
    for (int r = 0; r < reps; ++r) {
      std::uint64_t b1 = 0, b2 = 0;
      long peak = 0;
      best_bare = std::max(best_bare, bare_rate(path, b1));
      best_pane = std::max(best_pane, pane_rate(path, b2, peak));
      worst_peak = std::max(worst_peak, peak);
      if (b1 != b2)
        std::fprintf(stderr, "pane-bench: %llu bytes bare, %llu through the pane\n",
                     static_cast<unsigned long long>(b1), static_cast<unsigned long long>(b2));
    }
    std::printf("%-10s %12.1f %12.1f %7.0f%% %14.1f\n", kind.c_str(), best_bare / 1e6,
                best_pane / 1e6, 100 * best_pane / best_bare, worst_peak / 1024.0);
    std::remove(path.c_str());
  }
  ::rmdir(dir);
}
