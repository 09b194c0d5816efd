// window-bench --cat: output speed as a user meets it. A private Xvfb runs the shipped
// korvik-desktop in its default window with a throw-away home; `cat FILE; touch done`
// is typed through XTEST into its shell and timed from the Return key until "done"
// exists (bash ran cat to its end, so every byte went into the pane's pty), and until
// the file's last line shows in the window's pixels (the file ends with a line on a
// background colour no stream uses). Against it, in the same run and alternating, a bare
// reader: this process reads a pty of the pane's size whose child runs the same cat and
// drops the bytes. Besides MB/s it prints what each of the program's threads did over a
// run (CPU, run-queue wait, context switches, read calls and their mean size) and the X
// server's CPU, which is what presenting frames costs on X11.
#include "bench/window/cat_case.h"

#include <fmt/format.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "bench/pane/streams.h"
#include "bench/window/x_driver.h"

namespace window_bench {
namespace {

// The last line's background: no stream sets a background, and no glyph's edge blends
// into a run this long of one exact colour.
constexpr std::uint32_t kMarker = (7u << 16) | (201u << 8) | 99u;
constexpr int kMarkerRun = 40;  // pixels in a row

std::string marker_line(int cols) {
  return "\x1b[48;2;7;201;99m" + std::string(static_cast<std::size_t>(std::max(8, cols / 2)), ' ') +
         "\x1b[0m\n";
}

bool shows_marker(Display* dpy, Rect r) {
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), r.x, r.y, static_cast<unsigned>(r.w),
                          static_cast<unsigned>(r.h), AllPlanes, ZPixmap);
  if (!img) return false;
  bool found = false;
  if (img->bits_per_pixel == 32) {
    for (int y = 0; y < r.h && !found; y += 2) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(img->data + y * img->bytes_per_line);
      int run = 0;
      for (int x = 0; x < r.w; ++x) {
        run = (row[x] & 0xffffff) == kMarker ? run + 1 : 0;
        if (run >= kMarkerRun) {
          found = true;
          break;
        }
      }
    }
  }
  XDestroyImage(img);
  return found;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

long long field(const std::string& text, const std::string& name) {
  const auto at = text.find(name);
  return at == std::string::npos ? 0 : std::atoll(text.c_str() + at + name.size());
}

// One thread's counters; run and wait from schedstat, in nanoseconds.
struct ThreadCounters {
  std::string name;
  double run_ns = 0, wait_ns = 0;
  long long voluntary = 0, involuntary = 0, reads = 0, read_bytes = 0;
};

std::map<int, ThreadCounters> thread_counters(pid_t pid) {
  std::map<int, ThreadCounters> out;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tasks, ec)) {
    ThreadCounters c;
    c.name = read_file(entry.path() / "comm");
    if (!c.name.empty() && c.name.back() == '\n') c.name.pop_back();
    std::istringstream sched(read_file(entry.path() / "schedstat"));
    sched >> c.run_ns >> c.wait_ns;
    const std::string status = read_file(entry.path() / "status");
    c.voluntary = field(status, "voluntary_ctxt_switches:");
    c.involuntary = field(status, "nonvoluntary_ctxt_switches:");
    const std::string io = read_file(entry.path() / "io");
    c.reads = field(io, "syscr:");
    c.read_bytes = field(io, "rchar:");
    out[std::atoi(entry.path().filename().c_str())] = c;
  }
  return out;
}

// What each thread name did between two samples, threads of one name added up.
std::map<std::string, ThreadCounters> thread_work(const std::map<int, ThreadCounters>& before,
                                                  const std::map<int, ThreadCounters>& after) {
  std::map<std::string, ThreadCounters> out;
  for (const auto& [tid, a] : after) {
    ThreadCounters b;
    if (auto it = before.find(tid); it != before.end()) b = it->second;
    ThreadCounters& sum = out[a.name];
    sum.name = a.name;
    sum.run_ns += a.run_ns - b.run_ns;
    sum.wait_ns += a.wait_ns - b.wait_ns;
    sum.voluntary += a.voluntary - b.voluntary;
    sum.involuntary += a.involuntary - b.involuntary;
    sum.reads += a.reads - b.reads;
    sum.read_bytes += a.read_bytes - b.read_bytes;
  }
  return out;
}

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct BareRun {
  double ms = 0;
  std::uint64_t bytes = 0, reads = 0;
  double cpu_ms = 0;
};

// The bare reader: a pty of the pane's size, cat as its child, the bytes dropped.
std::optional<BareRun> bare_cat(const fs::path& file, int rows, int cols) {
  int master = -1, slave = -1;
  winsize ws{static_cast<unsigned short>(rows), static_cast<unsigned short>(cols), 0, 0};
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return std::nullopt;
  BareRun run;
  const double cpu0 = thread_cpu_ms();
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::close(master);
    ::close(slave);
    ::execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(slave);
  std::vector<char> buffer(64 * 1024);
  while (pid > 0) {
    const ssize_t n = ::read(master, buffer.data(), buffer.size());
    if (n > 0) {
      run.bytes += static_cast<std::uint64_t>(n);
      ++run.reads;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO: the child closed the pty and everything was read
    }
  }
  run.ms = ms_since(t0);
  run.cpu_ms = thread_cpu_ms() - cpu0;
  ::close(master);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  if (pid <= 0) return std::nullopt;
  return run;
}

struct KorvikRun {
  double done_ms = 0, drawn_ms = 0, xserver_cpu_ms = 0;
  std::map<std::string, ThreadCounters> threads;
};

struct Session {
  Display_& d;
  pid_t pid = 0;
  pid_t xserver = 0;
  Window window = 0;
  fs::path dir;
  Rect bounds() { return d.geometry(window); }
};

template <typename F>
bool poll_until(F done, std::chrono::milliseconds step, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

std::optional<KorvikRun> korvik_cat(Session& s, const std::string& file,
                                    std::chrono::milliseconds limit) {
  const fs::path done = s.dir / "done";
  fs::remove(done);
  s.d.type("clear\n");
  if (!poll_until([&] { return !shows_marker(s.d.get(), s.bounds()); }, 20ms, 60s)) {
    std::fprintf(stderr, "window-bench: the window still shows the last run's end\n");
    return std::nullopt;
  }
  s.d.type("cat " + file + "; touch done");
  settle(s.d, s.bounds(), 300ms, 30s);
  KorvikRun run;
  const auto before = thread_counters(s.pid);
  const double x0 = cpu_seconds(s.xserver);
  const auto t0 = Clock::now();
  s.d.tap(XK_Return);
  // Until "done", the window is looked at only now and then, so the X server stays free
  // for the program's frames.
  auto last_look = Clock::now();
  const bool finished = poll_until(
      [&] {
        if (fs::exists(done)) return true;
        if (run.drawn_ms == 0 && Clock::now() - last_look > 200ms) {
          last_look = Clock::now();
          if (shows_marker(s.d.get(), s.bounds())) run.drawn_ms = ms_since(t0);
        }
        return false;
      },
      1ms, limit);
  run.done_ms = ms_since(t0);
  if (!finished) {
    std::fprintf(stderr, "window-bench: \"done\" did not appear within %lld s\n",
                 static_cast<long long>(limit.count() / 1000));
    return std::nullopt;
  }
  if (run.drawn_ms == 0) {
    const Rect r = s.bounds();
    if (!poll_until([&] { return shows_marker(s.d.get(), r); }, 2ms, 60s)) {
      std::fprintf(stderr, "window-bench: the file's last line was not drawn\n");
      return std::nullopt;
    }
    run.drawn_ms = ms_since(t0);
  }
  run.threads = thread_work(before, thread_counters(s.pid));
  run.xserver_cpu_ms = (cpu_seconds(s.xserver) - x0) * 1e3;
  return run;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Options {
  std::string korvik;
  std::size_t size_mb = 100;
  int runs = 5;
  std::vector<std::string> streams = {"plain", "coloured", "cjk"};
  std::string display;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--size") {
      o.size_mb = static_cast<std::size_t>(std::max(1, std::atoi(next().c_str())));
    } else if (a == "--runs") {
      o.runs = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--display") {
      o.display = next();
    } else if (a == "--streams") {
      o.streams.clear();
      std::istringstream list(next());
      for (std::string s; std::getline(list, s, ',');) o.streams.push_back(s);
    } else if (o.korvik.empty() && !a.starts_with("--")) {
      o.korvik = fs::absolute(a).string();
    } else {
      return std::nullopt;
    }
  }
  if (o.korvik.empty()) return std::nullopt;
  return o;
}

void print_threads(const std::vector<KorvikRun>& runs, std::uint64_t bytes) {
  std::map<std::string, std::vector<ThreadCounters>> by_name;
  for (const auto& r : runs)
    for (const auto& [name, c] : r.threads) by_name[name].push_back(c);
  const double per_100mb = 1e8 / static_cast<double>(bytes);
  std::printf("    %-16s %9s %9s %9s %9s %9s %9s\n", "thread", "CPU ms", "wait ms", "vol cs",
              "invol cs", "reads", "read KiB");
  for (const auto& [name, list] : by_name) {
    std::vector<double> run, wait, vol, invol, reads, size;
    for (const auto& c : list) {
      run.push_back(c.run_ns / 1e6 * per_100mb);
      wait.push_back(c.wait_ns / 1e6 * per_100mb);
      vol.push_back(static_cast<double>(c.voluntary) * per_100mb);
      invol.push_back(static_cast<double>(c.involuntary) * per_100mb);
      reads.push_back(static_cast<double>(c.reads) * per_100mb);
      if (c.reads > 0)
        size.push_back(static_cast<double>(c.read_bytes) / static_cast<double>(c.reads) / 1024);
    }
    if (median(run) < 5) continue;  // idle helpers
    std::printf("    %-16s %9.0f %9.0f %9.0f %9.0f %9.0f %9.1f\n", name.c_str(), median(run),
                median(wait), median(vol), median(invol), median(reads), median(size));
  }
}

}  // namespace

int cat_main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: window-bench --cat KORVIK_DESKTOP [--size MB] [--runs N] "
                 "[--streams plain,coloured,cjk] [--display :N]\n");
    return 2;
  }
  const Options& o = *options;
  const fs::path dir = fs::temp_directory_path() / fmt::format("korvik-cat-bench-{}", getpid());
  fs::create_directories(dir / "home");
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  PrivateX x;
  if (!start_private_x(x, o.display, "1920x1080x24")) return 1;
  Display_& d = *x.display;
  const auto before = d.top_windows();
  const pid_t korvik =
      spawn({o.korvik},
            {"HOME=" + (dir / "home").string(), "LOCALAPPDATA=" + (dir / "home" / "data").string(),
             "KORVIK_SHELL=/bin/bash --norc --noprofile", "PS1=$ ", "HISTFILE=/dev/null",
             "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/korvik"});
  struct Stop {
    pid_t group;
    ~Stop() { end_group(group); }
  } stop{korvik};
  Session s{d, korvik, x.server, 0, dir};
  poll_until(
      [&] {
        for (Window w : d.top_windows())
          if (!before.contains(w)) s.window = w;
        return s.window != 0;
      },
      10ms, 120s);
  if (!s.window) {
    std::fprintf(stderr, "window-bench: korvik-desktop opened no window\n");
    return 1;
  }
  d.focus(s.window);
  settle(d, s.bounds(), 1000ms, 120s);
  d.focus(s.window);
  // The pane's size, as its shell sees it, for the bare reader's pty and the lines.
  d.type("cd " + dir.string() + "; stty size > size\n");
  int rows = 0, cols = 0;
  if (!poll_until(
          [&] {
            std::istringstream in(read_file(dir / "size"));
            return static_cast<bool>(in >> rows >> cols) && rows > 0 && cols > 0;
          },
          20ms, 120s)) {
    std::fprintf(stderr, "window-bench: the shell did not answer\n");
    return 1;
  }
  const Rect b = s.bounds();
  std::printf("korvik-desktop window %dx%d, pane %dx%d cells, %zu MB a file, %d runs a stream\n",
              b.w, b.h, cols, rows, o.size_mb, o.runs);
  std::printf("%-9s %9s %9s %7s %11s %9s %9s %9s %9s %9s\n", "stream", "bare MB/s", "pane MB/s",
              "ratio", "(range)", "drawn MB/s", "drawn+ms", "bare KiB", "bare CPU", "X CPU ms");
  const auto limit = std::chrono::milliseconds(std::max<std::size_t>(120'000, o.size_mb * 6'000));
  bool failed = false;
  for (const std::string& kind : o.streams) {
    {
      std::ofstream out(dir / kind, std::ios::binary);
      const std::string data =
          bench_streams::make_stream(kind, o.size_mb << 20, cols) + marker_line(cols);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    const auto bytes = static_cast<std::uint64_t>(fs::file_size(dir / kind));
    std::vector<double> bare_rate, pane_rate, drawn_rate, ratio, after_done, bare_chunk, bare_cpu;
    std::vector<double> xcpu;
    std::vector<KorvikRun> runs;
    for (int r = 0; r < o.runs && !failed; ++r) {
      std::optional<BareRun> bare;
      std::optional<KorvikRun> pane;
      // Bare first in even runs, the window first in odd ones.
      for (int side = 0; side < 2 && !failed; ++side) {
        if ((side == 0) == (r % 2 == 0)) {
          bare = bare_cat(dir / kind, rows, cols);
          failed = !bare || bare->bytes == 0;
        } else {
          pane = korvik_cat(s, kind, limit);
          failed = !pane;
        }
      }
      if (failed) break;
      bare_rate.push_back(static_cast<double>(bytes) / bare->ms / 1e3);
      pane_rate.push_back(static_cast<double>(bytes) / pane->done_ms / 1e3);
      drawn_rate.push_back(static_cast<double>(bytes) / pane->drawn_ms / 1e3);
      ratio.push_back(bare->ms / pane->done_ms);
      after_done.push_back(pane->drawn_ms - pane->done_ms);
      bare_chunk.push_back(static_cast<double>(bare->bytes) / static_cast<double>(bare->reads) /
                           1024);
      bare_cpu.push_back(bare->cpu_ms * 1e8 / static_cast<double>(bytes));
      xcpu.push_back(pane->xserver_cpu_ms * 1e8 / static_cast<double>(bytes));
      runs.push_back(std::move(*pane));
    }
    if (failed) break;
    const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
    std::printf("%-9s %9.1f %9.1f %6.0f%% %11s %9.1f %9.0f %9.1f %9.0f %9.0f\n", kind.c_str(),
                median(bare_rate), median(pane_rate), 100 * median(ratio),
                fmt::format("{:.0f}-{:.0f}%", 100 * *lo, 100 * *hi).c_str(), median(drawn_rate),
                median(after_done), median(bare_chunk), median(bare_cpu), median(xcpu));
    print_threads(runs, bytes);
    std::fflush(stdout);
    fs::remove(dir / kind);
  }
  if (failed) return 1;
  std::printf("every run finished and drew its last line\n");
  return 0;
}

}  // namespace window_bench
