// window-bench: what a user feels at the keyboard, measured on real windows. A private
// Xvfb runs the shipped korvik-desktop and xterm one after the other with the same
// shell; keys go in through XTEST and the typed cell's rectangle is polled with
// XGetImage until its pixels change (or, with --damage, checked on each damage the
// server reports on it). Cases: an idle key; a key beside a flood (Korvik:
// a split neighbour pane running cat in a loop; xterm: a second xterm doing the same);
// the terminal's CPU per key and per resize with 10,000 lines of scrollback; start to a
// drawn prompt. Figures are medians and p90s, and the ratios against xterm from the same
// run.
//
//   taskset -c 0-3 window-bench [--idle|--flood] [--damage] KORVIK_DESKTOP [samples] [display]
//   taskset -c 0-3 window-bench --cat KORVIK_DESKTOP [--size MB] [--runs N] ...
//
// A benchmark, not a test: a smoke run uses a few samples (window-bench BIN 5); the
// output speed cases are in cat_case.cpp.
#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <random>

#include "bench/window/cat_case.h"
#include "bench/window/x_driver.h"

namespace {

using namespace window_bench;

struct Stats {
  double median = 0, p90 = 0;
  int timeouts = 0;
  size_t n = 0;
};

Stats stats(std::vector<double> v, int timeouts) {
  Stats s;
  s.timeouts = timeouts;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  s.p90 = v[std::min(v.size() - 1, v.size() * 9 / 10)];
  return s;
}

struct Terminal {
  std::string name;
  pid_t pid = 0;
  Window window = 0;
  Rect bounds;
};

std::optional<Terminal> launch(Display_& d, const std::string& name,
                               const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, double* start_ms,
                               std::vector<std::pair<double, Rect>>* changes = nullptr) {
  const auto before = d.top_windows();
  const auto t0 = Clock::now();
  Terminal t{name, spawn(argv, env), 0, {}};
  const auto end = t0 + 30s;
  while (Clock::now() < end && !t.window) {
    for (Window w : d.top_windows())
      if (!before.contains(w)) t.window = w;
    std::this_thread::sleep_for(2ms);
  }
  if (!t.window) {
    end_group(t.pid);
    return std::nullopt;
  }
  std::this_thread::sleep_for(50ms);
  t.bounds = d.geometry(t.window);
  // Start to prompt: the last change of the window's pixels before they stay still.
  auto last = d.grab(t.bounds);
  double last_change = ms_since(t0);
  auto since = Clock::now();
  while (Clock::now() - since < 1500ms && Clock::now() < end) {
    std::this_thread::sleep_for(4ms);
    auto now = d.grab(t.bounds);
    if (now != last) {
      if (changes)
        if (auto box = changed_box(last, now, t.bounds)) changes->emplace_back(ms_since(t0), *box);
      last = std::move(now);
      last_change = ms_since(t0);
      since = Clock::now();
    }
  }
  if (start_ms) *start_ms = last_change;
  t.bounds = d.geometry(t.window);
  d.focus(t.window);
  return t;
}

// One case: `samples` presses of "x", each timed from the XTEST press to the first
// change of the typed cell's pixels, undone with BackSpace before the next. The change is
// found by polling the cell every 100 us or, with `damage`, by waiting for the server's
// damage reports from `window`'s tree and checking the cell's pixels on each that meets it.
Stats echo_case(Display_& d, Window window, Rect probe, int samples, std::mt19937& rng,
                bool damage) {
  std::vector<double> times;
  int timeouts = 0;
  std::uniform_int_distribution<int> pause(15, 45);
  std::optional<DamageWatch> watch;
  if (damage) {
    watch.emplace(d, window);
    if (!watch->ok()) {
      std::fprintf(stderr, "window-bench: no damage could be taken on the window\n");
      return stats(times, samples);
    }
  }
  for (int i = 0; i < samples; ++i) {
    const auto base = d.grab(probe);
    if (watch) watch->drain();
    const auto t0 = Clock::now();
    d.tap(XK_x);
    std::optional<Clock::time_point> seen;
    if (watch) {
      seen = watch->wait(probe, t0 + 2s, [&](const auto& px) { return px != base; });
    } else {
      while (ms_since(t0) < 2000) {
        if (d.grab(probe) != base) {
          seen = Clock::now();
          break;
        }
        std::this_thread::sleep_for(100us);
      }
    }
    if (seen) {
      times.push_back(std::chrono::duration<double, std::milli>(*seen - t0).count());
    } else {
      ++timeouts;
    }
    d.tap(XK_BackSpace);
    const auto t1 = Clock::now();
    if (watch) {
      if (d.grab(probe) != base)
        watch->wait(probe, t1 + 2s, [&](const auto& px) { return px == base; });
    } else {
      while (ms_since(t1) < 2000 && d.grab(probe) != base) std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
  }
  return stats(times, timeouts);
}

// Finds the typed cell: types "x" and boxes what changed in `area`; tries again while
// the shell has not drawn its prompt yet. The area must go still between keys: a
// flooding pane inside it would otherwise pass for the echo, and its paced frames would
// be timed instead.
std::optional<Rect> find_probe(Display_& d, Rect area) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (!settle(d, area, 300ms, 5s)) continue;
    const auto before = d.grab(area);
    d.tap(XK_x);
    settle(d, area, 300ms, 5s);
    const auto after = d.grab(area);
    d.tap(XK_BackSpace);
    settle(d, area, 300ms, 5s);
    if (auto box = changed_box(before, after, area)) return box;
    std::this_thread::sleep_for(500ms);
  }
  return std::nullopt;
}

struct Result {
  Stats idle, flood;
  double start_ms = 0;
  double cpu_ms_per_key = 0;
  double ui_ms_per_key = 0;  // the main thread's share
  double cpu_ms_per_resize = 0;
  Rect bounds;
};

// Twenty resizes of the window between two widths with 10,000 lines of scrollback, each
// waited for until the pixels are still; the terminal's CPU per resize. The window ends
// at its first size again.
double resize_case(Display_& d, pid_t pid, Window w, Rect bounds, double* ui_ms = nullptr) {
  d.type("seq 10000\n");
  settle(d, bounds, 400ms, 20s);
  constexpr int kResizes = 20;
  const double cpu0 = cpu_seconds(pid);
  const double ui0 = thread_cpu_seconds(pid, pid);
  for (int i = 0; i < kResizes; ++i) {
    const int width = i % 2 == 0 ? bounds.w * 3 / 4 : bounds.w;
    XResizeWindow(d.get(), w, static_cast<unsigned>(width), static_cast<unsigned>(bounds.h));
    XFlush(d.get());
    settle(d, {bounds.x, bounds.y, bounds.w, bounds.h}, 250ms, 20s);
  }
  const double per = (cpu_seconds(pid) - cpu0) * 1000.0 / kResizes;
  if (ui_ms) *ui_ms = (thread_cpu_seconds(pid, pid) - ui0) * 1000.0 / kResizes;
  d.type("clear\n");
  settle(d, bounds, 400ms, 10s);
  return per;
}

std::string row(const std::string& what, const Stats& s) {
  return fmt::format("{:<34} median {:7.2f} ms  p90 {:7.2f} ms  ({} samples, {} timeouts)", what,
                     s.median, s.p90, s.n, s.timeouts);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--cat")
    return window_bench::cat_main(argc - 1, argv + 1);
  if (argc < 2) {
    std::fprintf(stderr, "usage: window-bench KORVIK_DESKTOP [samples] [display]\n");
    return 2;
  }
  // --idle: the idle keys alone (no resize, no flood), for profiling the keystroke;
  // --resize: the resizes alone; --start: starts alone, the terminals taking turns, each
  // start's pixel changes listed (the first start after a build is the cold one);
  // --flood: the keys beside a flood alone, against each terminal's idle median;
  // --damage: the key echoes timed from the server's damage reports instead of polling
  // the cell, whose round trips take CPU from a terminal sharing the bench's core.
  std::vector<std::string> opts(argv + 1, argv + argc);
  const bool damage = std::erase(opts, "--damage") > 0;
  const char* method = damage ? "damage" : "polling";
  const bool idle_only = std::erase(opts, "--idle") > 0;
  const bool flood_only = std::erase(opts, "--flood") > 0;
  const bool resize_only = std::erase(opts, "--resize") > 0;
  const bool start_only = std::erase(opts, "--start") > 0;
  if (opts.empty()) return 2;
  const std::string korvik = fs::absolute(opts[0]).string();
  const int samples = opts.size() > 1 ? std::max(1, std::atoi(opts[1].c_str())) : 100;
  const std::string display = opts.size() > 2 ? opts[2] : ":380";

  const fs::path dir = fs::temp_directory_path() / fmt::format("korvik-window-bench-{}", getpid());
  fs::create_directories(dir / "data");
  const fs::path flood_file = dir / "flood.txt";
  {
    std::ofstream f(flood_file);
    for (int i = 0; i < 200000; ++i)
      f << "flood line " << i << " the quick brown fox jumps over the lazy dog 0123456789\n";
  }

  PrivateX x;
  if (!start_private_x(x, display, "3000x1400x24")) return 1;
  Display_& d = *x.display;
  const std::vector<std::string> shell_env = {"PS1=$ ", "HISTFILE=/dev/null"};
  const std::string flood_cmd = "while :; do cat " + flood_file.string() + "; done";
  std::mt19937 rng(7);
  std::vector<Result> results;
  bool failed = false;
  if (start_only) {
    const int rounds = opts.size() > 1 ? std::max(1, std::atoi(opts[1].c_str())) : 5;
    std::map<std::string, std::vector<double>> starts;
    for (int r = 0; r < rounds; ++r) {
      for (const std::string name : {"korvik", "xterm"}) {
        std::vector<std::string> env = shell_env;
        std::vector<std::string> args = {"xterm", "-geometry", "200x60+0+0", "+bc",
                                         "-e",    "/bin/bash", "--norc",     "--noprofile"};
        if (name == "korvik") {
          // A data folder of its own each time: a start ended early leaves its start
          // marker, and the next start would take it for a crash.
          env.push_back("LOCALAPPDATA=" + (dir / ("data-" + std::to_string(r))).string());
          env.push_back("KORVIK_SHELL=/bin/bash --norc --noprofile");
          env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/korvik-window-bench");
          args = {korvik};
        }
        double start = 0;
        std::vector<std::pair<double, Rect>> changes;
        auto t = launch(d, name, args, env, &start, &changes);
        if (!t) {
          std::fprintf(stderr, "%s: no window\n", name.c_str());
          failed = true;
          continue;
        }
        end_group(t->pid);
        // The server destroys the window once it has seen the client go; until then the
        // next start could take it for its own.
        for (int i = 0; i < 500 && d.top_windows().contains(t->window); ++i)
          std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(300ms);
        starts[name].push_back(start);
        std::printf("%s start %d: %.0f ms; changes:", name.c_str(), r, start);
        for (const auto& [ms, box] : changes)
          std::printf(" %.0f (%dx%d+%d+%d)", ms, box.w, box.h, box.x, box.y);
        std::printf("\n");
        std::fflush(stdout);
      }
    }
    for (auto& [name, list] : starts) {
      std::vector<double> warm(list.begin() + 1, list.end());
      std::printf("%s: first start %.0f ms, later starts median %.0f ms\n", name.c_str(),
                  list.front(), warm.empty() ? 0.0 : stats(warm, 0).median);
    }
    fs::remove_all(dir);
    return failed ? 1 : 0;
  }

  for (const std::string name : {"korvik", "xterm"}) {
    Result res;
    std::vector<std::string> env = shell_env;
    std::vector<std::string> args;
    if (name == "korvik") {
      env.push_back("LOCALAPPDATA=" + (dir / "data").string());
      env.push_back("KORVIK_SHELL=/bin/bash --norc --noprofile");
      env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/korvik-window-bench");
      args = {korvik};
    } else {
      args = {"xterm", "-geometry", "200x60+0+0", "+bc",
              "-e",    "/bin/bash", "--norc",     "--noprofile"};
    }
    auto t = launch(d, name, args, env, &res.start_ms);
    if (!t) {
      std::fprintf(stderr, "%s: no window\n", name.c_str());
      failed = true;
      continue;
    }
    if (name == "korvik") {
      // About 200x60 cells beside the sidebar, where xterm opens at 200x60.
      XMoveResizeWindow(d.get(), t->window, 0, 0, 1990, 1100);
      XFlush(d.get());
      std::this_thread::sleep_for(200ms);
      settle(d, d.geometry(t->window), 400ms, 10s);
      t->bounds = d.geometry(t->window);
      d.focus(t->window);
    }
    res.bounds = t->bounds;
    // Probes stay in the left part of the window, away from a flooding right pane.
    Rect left = t->bounds;
    left.w = left.w * 3 / 5;
    auto probe = find_probe(d, left);
    if (!probe) {
      std::fprintf(stderr, "%s: the typed key changed nothing\n", name.c_str());
      end_group(t->pid);
      failed = true;
      continue;
    }
    const double cpu0 = cpu_seconds(t->pid);
    const double ui0 = thread_cpu_seconds(t->pid, t->pid);
    res.idle = echo_case(d, t->window, *probe, samples, rng, damage);
    // Two keys a sample (x and BackSpace).
    res.cpu_ms_per_key = (cpu_seconds(t->pid) - cpu0) * 1000.0 / (2.0 * samples);
    res.ui_ms_per_key = (thread_cpu_seconds(t->pid, t->pid) - ui0) * 1000.0 / (2.0 * samples);

    if (resize_only) {
      double ui_ms = 0;
      res.cpu_ms_per_resize = resize_case(d, t->pid, t->window, t->bounds, &ui_ms);
      end_group(t->pid);
      std::printf("%s (window %dx%d): CPU per resize %.2f ms (main thread %.2f ms)\n", name.c_str(),
                  t->bounds.w, t->bounds.h, res.cpu_ms_per_resize, ui_ms);
      std::fflush(stdout);
      results.push_back(res);
      continue;
    }
    if (idle_only) {
      end_group(t->pid);
      std::printf(
          "%s: idle %.2f / %.2f ms (echo by %s), CPU per key %.2f ms (main thread %.2f ms)\n",
          name.c_str(), res.idle.median, res.idle.p90, method, res.cpu_ms_per_key,
          res.ui_ms_per_key);
      std::fflush(stdout);
      results.push_back(res);
      continue;
    }
    if (!flood_only) res.cpu_ms_per_resize = resize_case(d, t->pid, t->window, t->bounds);

    pid_t flood_pid = 0;
    if (name == "korvik") {
      d.tap(XK_equal, {XK_Alt_L, XK_Shift_L});
      settle(d, t->bounds, 400ms, 10s);
      d.type(flood_cmd + "\n");
      std::this_thread::sleep_for(300ms);
      d.tap(XK_Left, {XK_Alt_L});
      std::this_thread::sleep_for(300ms);
    } else {
      flood_pid = spawn({"xterm", "-geometry", "100x60+1300+0", "-e", "/bin/bash", "-c", flood_cmd},
                        shell_env);
      std::this_thread::sleep_for(1500ms);
      d.focus(t->window);
    }
    // Korvik's left pane is now half of the window beside the sidebar.
    if (name == "korvik") left.w = t->bounds.w * 2 / 5;
    probe = find_probe(d, left);
    if (!probe) {
      std::fprintf(stderr, "%s: beside the flood the typed key changed nothing\n", name.c_str());
      failed = true;
    } else {
      res.flood = echo_case(d, t->window, *probe, samples, rng, damage);
    }
    end_group(flood_pid);
    end_group(t->pid);
    std::this_thread::sleep_for(300ms);
    std::printf("%s (window %dx%d, echo by %s)\n", name.c_str(), res.bounds.w, res.bounds.h,
                method);
    std::printf("  %s\n", row("idle key to pixels", res.idle).c_str());
    std::printf("  %s\n", row("key beside a flood to pixels", res.flood).c_str());
    std::printf("  %-34s %.2f ms\n", "CPU per key (whole process)", res.cpu_ms_per_key);
    std::printf("  %-34s %.2f ms\n", "CPU per key (main thread)", res.ui_ms_per_key);
    std::printf("  %-34s %.2f ms\n", "CPU per resize (10,000 lines)", res.cpu_ms_per_resize);
    std::printf("  %-34s %.0f ms\n", "start to drawn prompt", res.start_ms);
    std::fflush(stdout);
    results.push_back(res);
  }
  if (resize_only && results.size() == 2)
    std::printf("ratio korvik/xterm: cpu/resize %.2f\n",
                results[0].cpu_ms_per_resize / results[1].cpu_ms_per_resize);
  if (idle_only && results.size() == 2)
    std::printf("ratio korvik/xterm: idle median %.2f\n",
                results[0].idle.median / results[1].idle.median);
  if (!idle_only && !resize_only && results.size() == 2) {
    const Result& k = results[0];
    const Result& x = results[1];
    std::printf(
        "ratios korvik/xterm: idle median %.2f, flood median %.2f, flood p90 %.2f, "
        "cpu/key %.2f, cpu/resize %.2f, start %.2f\n",
        k.idle.median / x.idle.median, k.flood.median / x.flood.median, k.flood.p90 / x.flood.p90,
        k.cpu_ms_per_key / x.cpu_ms_per_key, k.cpu_ms_per_resize / x.cpu_ms_per_resize,
        k.start_ms / x.start_ms);
    std::printf("korvik flood/idle: median %.2f, p90 %.2f\n", k.flood.median / k.idle.median,
                k.flood.p90 / k.idle.median);
  }
  fs::remove_all(dir);
  return failed ? 1 : 0;
}
