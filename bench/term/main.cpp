// term-bench: the terminal pane's own costs with the real text system and the software
// renderer, in the headless app: a full repaint of a 200x60 pane whose every cell
// changed (snapshot, row pass, shaping, paint, drawing), a frame after a flood of plain
// lines (every row new text), a repaint after one row changed, a key event to bytes
// queued for the pty, and `cat` of a large file through a pane (reader thread, output
// task, feed, paced frames in the desktop's loop) against a bare read of the same pty.
// The cat waits for a line on its pty, so both sides start the clock at the Enter, and
// the pane is shown at its size before, as when a user runs cat in an open pane.
//
// Measure a Release build on one core:
//   taskset -c N term-bench [frames] [MB] [full|new|row|flood|key] [cat runs]
// the cat figure on three cores (taskset -c A,B,C term-bench 1 100 cat 5), as pane-bench
// runs it: on one core the pane's parse of the coloured file adds to cat's own time.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/src/term/term_view.h"
#include "app/src/widgets/fonts.h"
#include "model/shell/local_pty.h"
#include "model/theme/terminal_colors.h"
#include "platform/ui/test_app.h"
#include "platform/ui/text_system.h"

namespace {

namespace ui = korvik::ui;
using korvik::TermView;
using Clock = std::chrono::steady_clock;

constexpr int kCols = 200, kRows = 60;
constexpr const char* kEndMarker = "TERM-BENCH-END";

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

class CountingIo final : public korvik::SessionIo {
 public:
  void write(std::span<const std::uint8_t> bytes) override { written += bytes.size(); }
  std::expected<void, korvik::ghostty::SessionError> resize(std::uint16_t, std::uint16_t,
                                                            std::uint32_t, std::uint32_t) override {
    return {};
  }
  bool has_exited() override { return false; }
  std::size_t written = 0;
};

// A screenful in which every cell differs from the frame before: characters and a
// colour change every 8 cells move with the frame number. The runs' texts repeat across
// frames in other colours (as highlighted output does); with `new_text` every run's text
// is one no frame had, so nothing comes from a shape cache.
std::string screen(int frame, bool new_text = false) {
  std::string s = "\x1b[H";
  std::uint64_t mix = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(frame + 1);
  for (int r = 0; r < kRows; ++r) {
    s += fmt::format("\x1b[{};1H", r + 1);
    for (int c = 0; c < kCols; ++c) {
      if (c % 8 == 0) s += fmt::format("\x1b[38;5;{}m", (r + c / 8 + frame) % 200 + 16);
      mix = mix * 6364136223846793005ull + 1442695040888963407ull;
      const int ch = new_text ? static_cast<int>((mix >> 33) % 90) : (r * 7 + c * 3 + frame) % 90;
      s.push_back(static_cast<char>('!' + ch));
    }
  }
  return s + "\x1b[0m";
}

// A window whose pane is kCols x kRows cells of the terminal font.
ui::Size pane_window_size(ui::TextSystem& ts) {
  korvik::fonts::register_embedded_fonts(ts);
  const ui::Font font = korvik::fonts::terminal_font(std::nullopt, ts);
  const float advance = ts.advance(ts.resolve_font(font), 13, U'M').value_or(7.8f);
  return {std::ceil(advance * kCols) + 5, kRows * 17 + 4 + 8};
}

struct Pane {
  ui::TestApp test{ui::TestApp::Text::System};
  std::shared_ptr<CountingIo> io = std::make_shared<CountingIo>();
  std::optional<ui::Entity<TermView>> view;
  std::unique_ptr<ui::TestWindow> window;

  Pane() {
    const ui::Size size = pane_window_size(test.app().text_system());
    window = std::make_unique<ui::TestWindow>(
        test.open_window(size, [this](ui::Window& w, ui::App& app) -> ui::AnyView {
          if (!view) {
            view = TermView::create_detached(w, app);
            view->update(app, [&](TermView& v, ui::Context<TermView>&) {
              v.ended = false;
              auto s = korvik::ghostty::TerminalSession::create(
                  io, kCols, kRows, false, 1 << 20, korvik::theme::active_terminal_colors());
              v.session = korvik::LocalPaneSession{
                  std::make_unique<korvik::ghostty::TerminalSession>(std::move(*s)), nullptr};
            });
          }
          return ui::AnyView(*view);
        }));
    test.run_until_idle();
    window->window().focus(view->read(test.app()).focus());
    test.run_until_idle();
  }
  void feed(const std::string& bytes) {
    view->update(test.app(), [&](TermView& v, ui::Context<TermView>& cx) {
      v.feed_output(true,
                    std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      cx.notify();
    });
  }
};

// `only`: "full", "new", "row", "flood" or "key" runs that measurement alone (for a
// profiler), else all.
void bench_repaint(int frames, std::string_view only) {
  Pane pane;
  const auto& g = *pane.view->read(pane.test.app()).grid_geometry();
  if (g.columns != kCols || g.rows != kRows)
    fmt::print(stderr, "term-bench: the pane is {}x{}\n", g.columns, g.rows);
  // Mean and best time of `frames` draws, each after feed(i).
  auto timed = [&](const std::string& what, auto&& feed) {
    double total = 0, best = 1e9;
    for (int i = 0; i < frames; ++i) {
      feed(i);
      const auto t0 = Clock::now();
      pane.window->window().draw();
      const double ms = ms_since(t0);
      total += ms;
      best = std::min(best, ms);
    }
    fmt::print("{}: mean {:.2f} ms, best {:.2f} ms over {} frames\n", what, total / frames, best,
               frames);
  };
  const std::string full = fmt::format("full repaint {}x{}", g.columns, g.rows);
  if (only.empty() || only == "full") timed(full, [&](int i) { pane.feed(screen(i)); });
  // The last full frame, to compare what two builds draw.
  if (const char* png = std::getenv("TERM_BENCH_PNG"))
    if (auto written = pane.window->window().frame().write_png(png); !written)
      fmt::print(stderr, "term-bench: {}\n", written.error());
  if (only.empty() || only == "row")
    timed("one row changed", [&](int i) {
      std::string row = "\x1b[30;1H";
      for (int c = 0; c < kCols; ++c) row.push_back(static_cast<char>('a' + (c + i) % 26));
      pane.feed(row);
    });
  // A typed key and its BackSpace echo on a full screen: one cell changes a frame.
  if (only.empty() || only == "key") {
    pane.feed(screen(0) + "\x1b[60;1H$ ");
    timed("one cell changed (a key's echo)",
          [&](int i) { pane.feed(i % 2 == 0 ? std::string("x") : std::string("\b\x1b[K")); });
  }
  // A flood of plain lines, as `cat` of a log makes it: each frame comes after more
  // lines than the screen holds, so every row is new text and the screen has scrolled.
  if (only.empty() || only == "flood") {
    int line = 0;
    timed("flood of plain lines", [&](int) {
      std::string lines;
      for (int i = 0; i < 3 * kRows; ++i, ++line)
        lines += fmt::format(
            "\r\nflood line {} the quick brown fox jumps over the lazy dog 0123456789", line);
      pane.feed(lines);
    });
  }
  // Last: its texts push the others' lines out of the shape caches.
  if (only.empty() || only == "new")
    timed(full + ", every run's text new", [&](int i) { pane.feed(screen(i, true)); });

  if (!only.empty()) return;
  constexpr int kKeys = 20000;
  const auto t0 = Clock::now();
  for (int i = 0; i < kKeys; ++i) {
    ui::KeyDownEvent e;
    e.keystroke.key = i % 2 ? "up" : "down";
    pane.window->window().dispatch_event(e);
  }
  const double us = ms_since(t0) * 1000 / kKeys;
  fmt::print("key event to bytes queued: mean {:.2f} us ({} bytes for {} keys)\n", us,
             pane.io->written, kKeys);
}

std::string make_file(std::size_t megabytes) {
  char dir[] = "/tmp/term-bench-XXXXXX";
  if (!::mkdtemp(dir)) std::exit(1);
  const std::string path = std::string(dir) + "/out";
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> ch(0x21, 0x7e), col(0, 255), len(1, 9);
  std::ofstream out(path, std::ios::binary);
  std::string line;
  std::size_t written = 0;
  while (written < (megabytes << 20)) {
    line.clear();
    for (int x = 0; x < kCols - 12;) {
      const int w = len(rng);
      line += fmt::format("\x1b[38;5;{}m", col(rng));
      for (int i = 0; i < w; ++i) line.push_back(static_cast<char>(ch(rng)));
      line.push_back(' ');
      x += w + 1;
    }
    line += "\x1b[0m\n";
    out << line;
    written += line.size();
  }
  out << kEndMarker << "\n";
  return path;
}

// cat of `path` once a line arrives on the terminal.
korvik::PtyCommand cat_command(const std::string& path) {
  korvik::PtyCommand cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "read -r _ && exec cat \"$0\"", path};
  cmd.display_name = "cat";
  return cmd;
}

constexpr std::uint8_t kEnter[] = {'\r'};

double bare_seconds(const std::string& path) {
  auto spawned = korvik::local_pty::spawn(cat_command(path), {}, kCols, kRows, std::nullopt);
  if (!spawned) std::exit(1);
  std::vector<std::uint8_t> buffer(64 * 1024);
  const auto t0 = Clock::now();
  spawned->pty->write(kEnter);
  while (true) {
    auto n = spawned->reader->read(buffer);
    if (!n || *n == 0) break;
  }
  return ms_since(t0) / 1000;
}

// The desktop loop without a display: real time, a wake that ends the wait, and a turn
// taken as the desktop platform takes it, so frames are paced as in the app. Windows draw
// into the software renderer and are shown nowhere.
class HeadlessLoop final : public ui::Platform {
 public:
  std::chrono::nanoseconds now() const override { return Clock::now().time_since_epoch(); }
  void wake() override {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    cv_.notify_one();
  }
  void run(ui::App&) override {}
  void quit() override {}
  std::unique_ptr<ui::PlatformWindow> open_window(const ui::WindowOptions& options) override {
    return std::make_unique<ui::TestPlatformWindow>(options);
  }
  std::optional<std::string> read_clipboard() override { return std::nullopt; }
  void write_clipboard(const std::string&) override {}
  void open_url(const std::string&) override {}
  ui::Appearance appearance() const override { return ui::Appearance::Dark; }

  // Ticks, then sleeps until woken or until the next timer or held-back frame is due.
  void pump(ui::App& app) {
    if (app.tick() || app.has_pending_work()) return;
    auto deadline = app.next_timer_deadline();
    if (auto frame = app.next_frame_deadline(); frame && (!deadline || *frame < *deadline))
      deadline = frame;
    std::unique_lock lock(mutex_);
    auto woken = [&] { return std::exchange(woken_, false); };
    if (deadline)
      cv_.wait_until(
          lock, Clock::time_point(std::chrono::duration_cast<Clock::duration>(*deadline)), woken);
    else
      cv_.wait(lock, woken);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

bool shows_marker(const TermView& view) {
  static const std::u32string marker(kEndMarker, kEndMarker + std::strlen(kEndMarker));
  for (const auto& row : view.row_texts())
    if (row.starts_with(marker)) return true;
  return false;
}

void start_cat(ui::App& app, ui::Entity<TermView>& view, const std::string& path) {
  view.update(app, [&](TermView& v, ui::Context<TermView>& cx) {
    v.start_local_session(korvik::shells::LaunchPlan(korvik::shells::LaunchCommands{
                              cat_command(path), std::nullopt, std::nullopt}),
                          cx);
  });
}

struct DrawnRun {
  double seconds = 0;
  int frames = 0;
};

// `cat` through a pane in the desktop loop, drawing paced frames, until the file's last
// line was drawn.
DrawnRun drawn_pane_seconds(const std::string& path) {
  auto owned = std::make_unique<HeadlessLoop>();
  HeadlessLoop& loop = *owned;
  ui::App app(std::move(owned), ui::make_system_text_system());
  ui::WindowOptions options;
  options.bounds = ui::Bounds{{0, 0}, pane_window_size(app.text_system())};
  std::optional<ui::Entity<TermView>> view;
  auto handle = app.open_window(options, [&](ui::Window& w, ui::App& a) -> ui::AnyView {
    if (!view) view = TermView::create_detached(w, a);
    return ui::AnyView(*view);
  });
  if (!handle) std::exit(1);
  ui::Window& window = *app.window(handle->id);
  window.focus(view->read(app).focus());
  start_cat(app, *view, path);
  while (window.wants_frame() || !view->read(app).grid_geometry()) loop.pump(app);
  // The user's pause before Enter: the output then comes after a quiet spell.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto& shown = static_cast<ui::TestPlatformWindow&>(window.platform_window());
  const int frames_before = shown.presented();
  const auto t0 = Clock::now();
  ui::KeyDownEvent enter;
  enter.keystroke.key = "enter";
  window.dispatch_event(enter);
  while (!shows_marker(view->read(app))) loop.pump(app);
  return {ms_since(t0) / 1000, shown.presented() - frames_before};
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const std::size_t megabytes = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 100;
  const std::string_view only = argc > 3 ? argv[3] : "";
  bench_repaint(frames, only);
  if (megabytes == 0) return 0;
  // Bare and drawn runs in turn; the median of their ratios, as load moves both alike.
  const int reps = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
  const std::string path = make_file(megabytes);
  std::vector<double> ratios;
  for (int i = 0; i < reps; ++i) {
    const double bare = bare_seconds(path);
    const DrawnRun drawn = drawn_pane_seconds(path);
    ratios.push_back(100 * bare / drawn.seconds);
    fmt::print(
        "cat {} MB: bare read {:.2f} s ({:.0f} MB/s), through a drawn pane {:.2f} s ({:.0f} "
        "MB/s, {} frames, {:.0f} per s): {:.0f}%\n",
        megabytes, bare, megabytes / bare, drawn.seconds, megabytes / drawn.seconds, drawn.frames,
        drawn.frames / drawn.seconds, ratios.back());
  }
  if (reps > 1) {
    std::ranges::sort(ratios);
    fmt::print("cat {} MB: median of {} runs {:.0f}% (range {:.0f}-{:.0f}%)\n", megabytes, reps,
               ratios[ratios.size() / 2], ratios.front(), ratios.back());
  }
  std::remove(path.c_str());
  return 0;
}
