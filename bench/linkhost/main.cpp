// What a phone's view of a local pane costs the desktop, through the real pane mirror:
//   snapshot  the mirror's snapshot of a 200x60 screen of coloured text (render state,
//             screen snapshot, conversion to the link's rows), target 1 ms;
//   key       a phone key from the view's input to the pane's writer, target 1 ms;
//   echo      a key typed on the test phone to its echo on the phone's screen, through a
//             host session over an in-memory circuit, target 10 ms;
//   cat       100 MB of coloured lines through a pane with and without a view open in
//             the same run: the pane keeps at least 90 % of its rate, and the phone's last
//             frame comes within 250 ms of the pane's.
// The pane is a stand-in with the real client list: a thread that feeds its own terminal
// and hands every batch to the mirror clients, and echoes what the mirror writes as a
// shell would. Build in Release and pin it to a few cores (the mirror has threads of its
// own): taskset -c 2-5 linkhost-bench [cat MiB] [snapshot|cat] [split] (the second picks
// one part; the snapshot part alone suits callgrind; "split" gives the pane and the
// mirror a core each, see place_threads).
#include <fmt/format.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "app/src/link_host/mirror.h"
#include "ghostty-vt/terminal_session.h"
#include "ghostty-vt/terminal_settings.h"
#include "link/host_session.h"
#include "link/host_state.h"
#include "model/theme/terminal_colors.h"
#include "platform/async/runtime.h"
#include "platform/async/time.h"
#include "testing/test_phone.h"

namespace {

using namespace korvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::PhoneJson;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double median = 0, p90 = 0, best = 0;
};
Stats stats_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 9 / 10], v.front()};
}

// Lines of words in a few colours, as a coloured ls or a compiler's output looks.
std::string coloured_lines(std::size_t bytes, int salt) {
  static const char* kWords[] = {"include", "src",   "main.cpp", "README",  "build", "-rw-r--r--",
                                 "korvik",  "12:04", "error:",   "warning", "link",  "42"};
  std::string out;
  out.reserve(bytes + 256);
  for (int w = salt; out.size() < bytes; ++w) {
    switch (w % 4) {
      case 0:
        out += fmt::format("\x1b[3{}m", 1 + w % 6);
        break;
      case 1:
        out += fmt::format("\x1b[1;38;2;{};180;90m", (w * 13) % 256);
        break;
      case 2:
        out += "\x1b[0m";
        break;
      default:
        out += "\x1b[44;4m";
        break;
    }
    out += kWords[w % 12];
    out += (w % 9 == 8) ? "\x1b[0m\r\n" : " ";
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// CPU time of each live thread of this process by name, in ms (schedstat's run time).
std::map<std::string, double> thread_cpu_ms() {
  std::map<std::string, double> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    std::getline(std::ifstream(base + "/comm"), name);
    if (std::to_string(getpid()) == e->d_name) name = "pane";
    std::ifstream stat(base + "/schedstat");
    double ns = 0;
    if (stat >> ns) out[name] += ns / 1e6;
  }
  closedir(dir);
  return out;
}

// "split": the pane's thread on the first core the process may use, the mirror's two
// threads on the second, everything else on the rest (or the second when there are two).
bool g_split = false;
std::vector<int> g_cpus;

void pin(pid_t tid, std::span<const int> cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  (void)sched_setaffinity(tid, sizeof set, &set);
}

void place_threads() {
  if (g_cpus.size() < 2) return;
  const std::span<const int> all(g_cpus);
  const auto rest = g_cpus.size() > 2 ? all.subspan(2) : all.subspan(1, 1);
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const pid_t tid = std::atoi(e->d_name);
    std::string name;
    std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), name);
    if (tid == getpid())
      pin(tid, all.subspan(0, 1));
    else if (name.starts_with("link-mirror"))
      pin(tid, all.subspan(1, 1));
    else
      pin(tid, rest);
  }
  closedir(dir);
}

// ---- the pane stand-in

// The pane's writer: what the mirror writes is queued for the pane's thread, which echoes
// it as a shell at its prompt would.
class PaneWriter final : public SessionIo {
 public:
  void write(std::span<const std::uint8_t> bytes) override {
    {
      std::lock_guard lock(mutex_);
      written_.insert(written_.end(), bytes.begin(), bytes.end());
      last_write_ = Clock::now();
    }
    cv_.notify_all();
  }
  std::expected<void, ghostty::SessionError> resize(std::uint16_t, std::uint16_t, std::uint32_t,
                                                    std::uint32_t) override {
    return {};
  }
  bool has_exited() override { return false; }

  // Waits for written bytes not taken yet; gives when the last write came.
  std::optional<Clock::time_point> wait_write(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return !written_.empty(); })) return std::nullopt;
    return last_write_;
  }
  std::vector<std::uint8_t> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(written_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::uint8_t> written_;
  Clock::time_point last_write_;
};

struct Pane {
  static constexpr std::uint16_t kCols = 80, kRows = 24;
  std::mutex mutex;  // the client list is the pane thread's; attaching comes from elsewhere
  MirrorClients clients;
  std::shared_ptr<PaneWriter> writer = std::make_shared<PaneWriter>();
  ghostty::TerminalSession session = std::move(*ghostty::TerminalSession::create(
      std::make_shared<PaneWriter>(), kCols, kRows, false, terminal_settings::scrollback_bytes(),
      theme::active_terminal_colors()));

  // What the pane thread does with one batch of the shell's output.
  void output(std::string_view batch) {
    std::lock_guard lock(mutex);
    session.terminal().feed(batch);
    clients.broadcast_output(bytes_of(batch));
  }
  MirrorAttachment attach(std::uint64_t key) {
    std::lock_guard lock(mutex);
    auto sub = clients.subscribe(key);
    return MirrorAttachment{{}, std::move(sub.receiver), writer, sub.id, {kCols, kRows}};
  }
};

// Echoes what the mirror writes until stopped: text as it is, Enter as a new line.
class Shell {
 public:
  explicit Shell(Pane& pane) : pane_(pane), thread_([this] { run(); }) {}
  ~Shell() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    while (!stop_) {
      if (!pane_.writer->wait_write(20ms)) continue;
      std::string echo;
      for (std::uint8_t b : pane_.writer->take()) {
        if (b == '\r')
          echo += "\r\n";
        else
          echo += static_cast<char>(b);
      }
      if (!echo.empty()) pane_.output(echo);
    }
  }
  Pane& pane_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The link host's side of the pane: opening a view attaches a mirror; nothing else.
class PaneSurfaces final : public link::SurfaceProvider {
 public:
  PaneSurfaces(Pane& pane, LinkRequestSender requests)
      : pane_(pane), requests_(std::move(requests)) {
    auto [tx, rx] = async::watch::channel(link::Listing{});
    listing_tx_ = std::move(tx);
    listing_ = std::move(rx);
  }
  async::watch::Receiver<link::Listing> subscribe() override { return listing_; }
  async::Task<link::CreateOutcome> create_workspace() override { co_return link::CreateOutcome{}; }
  async::Task<int> rename_workspace(std::string, std::string) override { co_return 2; }
  async::Task<int> close_workspace(std::string) override { co_return 2; }
  async::Task<link::CreateOutcome> create_terminal(std::string) override {
    co_return link::CreateOutcome{};
  }
  async::Task<int> close_terminal(std::string, std::string) override { co_return 2; }
  async::Task<link::OpenViewResult> open_terminal_view(std::uint64_t owner, std::string terminal,
                                                       std::uint16_t, std::uint16_t) override {
    co_return link_host::open_mirror(pane_.attach(owner), terminal, requests_, owner);
  }

 private:
  Pane& pane_;
  LinkRequestSender requests_;
  async::watch::Sender<link::Listing> listing_tx_;
  async::watch::Receiver<link::Listing> listing_;
};

// A test phone with a host session on an in-memory circuit, its view of the pane open.
struct Phone {
  async::Runtime rt{"link-host", 2};
  ui::Channel<LinkRequest>::Receiver ui_requests;
  std::shared_ptr<PaneSurfaces> surfaces;
  std::shared_ptr<link::HostState> host;
  std::unique_ptr<testing::TestPhone> phone;

  Phone(Pane& pane, ui::Channel<LinkRequest>::Receiver requests, LinkRequestSender sender)
      : ui_requests(std::move(requests)),
        surfaces(std::make_shared<PaneSurfaces>(pane, std::move(sender))) {
    const auto key = testing::TestPhone::random_key();
    host = link::HostState::create("1.7.3", "desk", surfaces, testing::TestPhone::random_key(),
                                   {testing::TestPhone::public_key_of(key)});
    auto circuit = testing::memory_circuit();
    rt.spawn(link::run_host_session(host, std::move(circuit.host)));
    phone = std::make_unique<testing::TestPhone>(std::move(circuit.phone), key);
    auto opened = rt.block_on([this]() -> async::Task<bool> {
      if (!co_await phone->handshake()) co_return false;
      const PhoneJson hello{
          {"v", 1}, {"t", "hello"}, {"client_version", "2.0"}, {"device_name", "bench"}};
      co_await phone->send_json(hello);
      if (!co_await phone->recv_type("welcome")) co_return false;
      const PhoneJson open{{"v", 1},
                           {"t", "terminal.view.open"},
                           {"call_id", "1"},
                           {"terminal_id", "t1"},
                           {"cols", Pane::kCols},
                           {"rows", Pane::kRows}};
      co_await phone->send_json(open);
      auto result = co_await phone->recv_type("terminal.view.open.result");
      if (!result || (*result)["outcome"] != "ok") co_return false;
      auto first = co_await phone->recv_type("terminal.view.frame");
      co_return first.has_value();
    });
    if (!opened || !*opened) {
      fmt::print(stderr, "the phone's view did not open\n");
      std::exit(1);
    }
  }
  ~Phone() {
    phone->hang_up();
    host->close_all_sessions();
  }
  // Frames until `done` holds for the phone's screen; false after `limit` or at the
  // view's end.
  template <typename F>
  bool frames_until(F done, std::chrono::milliseconds limit) {
    auto got = rt.block_on([&]() -> async::Task<bool> {
      const auto end = Clock::now() + limit;
      while (!done(phone->screen())) {
        if (Clock::now() > end) co_return false;
        // A view given up (its backlog past the cap) shows nothing more.
        auto frame = co_await phone->recv(limit);
        if (frame && (*frame)["t"] == "terminal.view.ended") co_return false;
      }
      co_return true;
    });
    return got && *got;
  }
};

bool screen_shows(const testing::PhoneScreen& s, std::string_view text) {
  for (int y = 0; y < s.rows; ++y)
    if (s.row_text(y).find(text) != std::string::npos) return true;
  return false;
}

// ---- the figures

Stats bench_snapshot() {
  auto session = ghostty::TerminalSession::create(std::make_shared<PaneWriter>(), 200, 60, false,
                                                  10u << 20, theme::active_terminal_colors());
  std::vector<double> times, counting;
  ghostty::ScreenSnapshot kept;  // as the mirror keeps it
  for (int round = 0; round < 300; ++round) {
    // A fresh screenful each round, so every row is new, as under a flood of output.
    session->terminal().feed(coloured_lines(200 * 60 + 4000, round));
    const auto t0 = Clock::now();
    auto& term = session->terminal();
    (void)term.scrollback_rows();
    counting.push_back(ms(Clock::now() - t0));
    auto out = link_host::mirror::screen_view(*session, kept);
    if (!out) continue;
    times.push_back(ms(Clock::now() - t0));
    if (out->grid.size() != 60 || out->grid[0].size() != 200) std::exit(1);
  }
  const Stats c = stats_of(counting);
  fmt::print("  of which counting the scrollback: median {:.3f} ms, p90 {:.3f} ms\n", c.median,
             c.p90);
  return stats_of(times);
}

Stats bench_key(Pane& pane, LinkRequestSender requests) {
  auto view = link_host::open_mirror(pane.attach(1), "t1", std::move(requests), 1);
  async::Runtime rt("bench", 1);
  (void)rt.block_on(view->next_snapshot());
  std::vector<double> times;
  for (int i = 0; i < 2000; ++i) {
    const auto t0 = Clock::now();
    view->send_input({link::input::Text{"x"}});
    auto at = pane.writer->wait_write(5s);
    if (!at) std::exit(1);
    (void)pane.writer->take();
    times.push_back(ms(*at - t0));
  }
  view->close();
  return stats_of(times);
}

Stats bench_echo(Pane& pane, Phone& phone) {
  Shell shell(pane);
  std::vector<double> times;
  int typed = 0;
  auto count_x = [](const testing::PhoneScreen& s) {
    int n = 0;
    for (int y = 0; y < s.rows; ++y)
      for (char c : s.row_text(y)) n += c == 'x';
    return n;
  };
  for (int i = 0; i < 300; ++i) {
    if (i % 60 == 0) {
      // A clear screen, so the count of x's starts again.
      pane.output("\x1b[2J\x1b[H");
      if (!phone.frames_until([&](const auto& s) { return count_x(s) == 0; }, 5s)) std::exit(1);
      typed = 0;
    }
    const PhoneJson key{{"v", 1},
                        {"t", "terminal.view.input"},
                        {"terminal_id", "t1"},
                        {"units", {{{"k", "text"}, {"text", "x"}}}}};
    const auto t0 = Clock::now();
    (void)phone.rt.block_on([&]() -> async::Task<void> { co_await phone.phone->send_json(key); });
    ++typed;
    if (!phone.frames_until([&](const auto& s) { return count_x(s) == typed; }, 5s)) {
      fmt::print(stderr, "no echo of key {}\n", i);
      std::exit(1);
    }
    times.push_back(ms(Clock::now() - t0));
  }
  return stats_of(times);
}

struct CatRun {
  std::map<std::string, double> cpu_ms;  // per thread name, during the run with a view
  int frames = 0;                        // the phone applied, during the run
  double seconds = 0;
  double last_frame_after_ms = -1;  // the phone's last frame after the pane's, with a view
};

// `total` bytes of coloured lines in 64 KiB batches, as the pane reads them from its pty.
CatRun bench_cat(Pane& pane, std::size_t total, Phone* phone, int salt) {
  const std::string block = coloured_lines(1u << 20, salt);
  const std::string marker = fmt::format("the-end-of-run-{}", salt);
  const std::string end_line = "\r\n\x1b[0m" + marker + "\r\n";
  constexpr std::size_t kBatch = 64 * 1024;
  Clock::time_point pane_end;
  CatRun run;
  std::thread reader;
  Clock::time_point phone_end;
  bool phone_saw = false;
  if (g_split) place_threads();
  const auto cpu0 = thread_cpu_ms();
  const int frames0 = phone ? phone->phone->screen().frames_applied : 0;
  if (phone) {
    reader = std::thread([&] {
      phone_saw = phone->frames_until([&](const auto& s) { return screen_shows(s, marker); }, 600s);
      phone_end = Clock::now();
    });
  }
  const auto t0 = Clock::now();
  for (std::size_t sent = 0; sent < total; sent += kBatch) {
    const std::size_t at = sent % block.size();
    pane.output(std::string_view(block).substr(at, std::min(kBatch, block.size() - at)));
  }
  pane.output(end_line);
  pane_end = Clock::now();
  run.seconds = std::chrono::duration<double>(pane_end - t0).count();
  if (phone) {
    reader.join();
    run.last_frame_after_ms = phone_saw ? ms(phone_end - pane_end) : -1;
    run.cpu_ms = thread_cpu_ms();
    run.frames = phone->phone->screen().frames_applied - frames0;
    for (auto& [name, t] : run.cpu_ms)
      if (auto it = cpu0.find(name); it != cpu0.end()) t -= it->second;
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t cat_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const std::string_view only = argc > 2 ? argv[2] : "";
  g_split = argc > 3 && std::string_view(argv[3]) == "split";
  if (cpu_set_t set; sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) g_cpus.push_back(c);
  // Threads start with their creator's cores: keep the pane's core free until it feeds.
  if (g_split && g_cpus.size() > 1) pin(0, std::span<const int>(g_cpus).subspan(1));
  auto [tx, rx] = ui::Channel<LinkRequest>::create();

  if (only.empty() || only == "snapshot") {
    const Stats snapshot = bench_snapshot();
    fmt::print("snapshot 200x60 coloured: median {:.3f} ms, p90 {:.3f} ms, best {:.3f} ms\n",
               snapshot.median, snapshot.p90, snapshot.best);
  }
  if (only.empty()) {
    Pane pane;
    const Stats key = bench_key(pane, tx);
    fmt::print("phone key to the pane's writer: median {:.3f} ms, p90 {:.3f} ms, best {:.3f} ms\n",
               key.median, key.p90, key.best);
  }
  if (only.empty()) {
    Pane pane;
    auto [ptx, prx] = ui::Channel<LinkRequest>::create();
    Phone phone(pane, std::move(prx), ptx);
    const Stats echo = bench_echo(pane, phone);
    fmt::print("key to its echo on the phone: median {:.3f} ms, p90 {:.3f} ms, best {:.3f} ms\n",
               echo.median, echo.p90, echo.best);
  }
  if (only.empty() || only == "cat") {
    const std::size_t total = cat_mib << 20;
    // Alternately without and with a view, twice; each pane is fresh.
    std::vector<double> alone, viewed, last;
    std::vector<std::map<std::string, double>> cpu;
    std::vector<int> frames;
    for (int round = 0; round < 2; ++round) {
      {
        Pane pane;
        alone.push_back(bench_cat(pane, total, nullptr, 2 * round).seconds);
      }
      {
        Pane pane;
        auto [ptx, prx] = ui::Channel<LinkRequest>::create();
        Phone phone(pane, std::move(prx), ptx);
        const CatRun r = bench_cat(pane, total, &phone, 2 * round + 1);
        viewed.push_back(r.seconds);
        last.push_back(r.last_frame_after_ms);
        cpu.push_back(r.cpu_ms);
        frames.push_back(r.frames);
      }
    }
    const double mb = static_cast<double>(total) / 1e6;
    for (int i = 0; i < 2; ++i)
      fmt::print(
          "cat {} MiB: alone {:.1f} MB/s, with a view {:.1f} MB/s ({:.1f} %), the phone's last "
          "frame {:.0f} ms after the pane's\n",
          cat_mib, mb / alone[i], mb / viewed[i], 100.0 * alone[i] / viewed[i], last[i]);
    // Until the phone's last frame; the bench's own thread is the pane.
    for (int i = 0; i < 2; ++i) {
      std::string line =
          fmt::format("  round {}, {} frames; CPU ms per 100 MB with a view:", i + 1, frames[i]);
      for (const auto& [name, t] : cpu[i])
        if (t >= 0.5) line += fmt::format(" {} {:.0f};", name, t * 100.0 / mb);
      fmt::print("{}\n", line);
    }
  }
  return 0;
}
