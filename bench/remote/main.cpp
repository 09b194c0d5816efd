// remote-bench: a paired Mac's terminal against a local pane. The Mac is the test daemon
// with real bash shells on pseudo terminals behind the test relay over wss, plain
// ("relay+wss") and batching ("relay+do"), in a process of its own pinned to the Mac's
// cores; the desktop side is the real remote session, client and pane terminal in a
// fresh process per run on the desktop's cores.
//
// Throughput: `cat` of pane-bench's plain and coloured streams in a 200x60 surface, fed
// into the remote pane's terminal as its view feeds it (at most 1 MiB a wake), against
// a local pane (pty, reader loop, chunk channel, terminal) whose `cat` runs on the Mac's
// cores too. Local and remote runs alternate; a remote run's ratio is against the mean
// of the local runs either side, and the figure is the median. Peak memory is the growth
// of the desktop process's high-water mark during the stream. CPU is the desktop
// process's per 100 MB, and the Mac cores' too: the local pane's `cat`, or for a remote
// run the daemon, the relays, the shells and `cat`, which share those cores.
//
// Key round trip: one key through `send_input` to the surface's bash, which echoes it,
// until the echo is fed into the pane's terminal; against the same through a local
// pane's pty. Median and 99th percentile.
//
//   remote-bench [--size MB] [--reps N] [--trips N] [--stream plain|coloured]
//                [--desk-cores A,B,..] [--mac-cores C,D,..]
// Measure a Release build.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/pane/memory.h"
#include "bench/pane/streams.h"
#include "ghostty-vt/terminal.h"
#include "ghostty-vt/terminal_session.h"
#include "ghostty-vt/terminal_settings.h"
#include "model/core_api/core_api.h"
#include "model/shell/chunk_channel.h"
#include "model/shell/local_pty.h"
#include "model/theme/terminal_colors.h"
#include "mux/keys.h"
#include "platform/crypto/x25519.h"
#include "remote/links_store.h"
#include "remote/mac_client.h"
#include "remote/remote_session.h"
#include "remote/remote_store.h"
#include "testing/mux/mux_daemon.h"
#include "testing/mux/mux_relay.h"
#include "testing/mux/mux_terminals.h"
#include "testing/test_ca.h"

namespace {

namespace fs = std::filesystem;
using namespace korvik;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kCols = 200, kRows = 60;
constexpr std::size_t kBatchLimit = 1 << 20;  // what one wake of a pane's view feeds at most

std::vector<int> g_desk_cores = {0, 1, 2};
std::vector<int> g_mac_cores = {3, 4, 5, 6};

void pin_this_thread(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

std::vector<int> parse_cores(const char* text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(std::atoi(item.c_str()));
  return out;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// CPU seconds the Mac has used so far: the daemon's and relays' process, its shells and
// what they have reaped (each run's `cat`, reaped before the shell echoes the end marker).
double mac_cpu_seconds(pid_t mac) {
  auto ticks = [](pid_t pid, bool reaped) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name_end = line.rfind(')');
    if (name_end == std::string::npos) return 0.0;
    std::istringstream fields(line.substr(name_end + 1));
    std::vector<double> v;  // from the state on: utime, stime, cutime, cstime at 11-14
    std::string f;
    while (v.size() < 15 && fields >> f) v.push_back(std::atof(f.c_str()));
    if (v.size() < 15) return 0.0;
    return v[11] + v[12] + (reaped ? v[13] + v[14] : 0.0);
  };
  double total = ticks(mac, false);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(mac) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    pid_t child = 0;
    while (children >> child) total += ticks(child, true);
  }
  return total / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

using bench_memory::peak_kib;
using bench_memory::reset_peak;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "remote-bench: %s\n", why.c_str());
  std::exit(1);
}

// ---- the Mac

struct MacRoutes {
  std::string wss, batching;
};

struct Mac {
  pid_t pid = 0;
  int stop_fd = -1;  // closing it ends the Mac
  MacRoutes routes;
};

// The daemon, its shells and both relays in a child pinned to the Mac's cores.
Mac start_mac(const crypto::X25519Keypair& key) {
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) fail("no pipe");
  const pid_t pid = ::fork();
  if (pid < 0) fail("no fork");
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    pin_this_thread(g_mac_cores);
    korvik::testing::MuxTerminalOptions t;
    t.cols = kCols;
    t.rows = kRows;
    korvik::testing::MuxTerminalService terms(t);
    korvik::testing::MuxDaemonOptions d;
    d.key = key;
    d.services = terms.hook();
    d.new_sessions = true;
    auto daemon = std::make_unique<korvik::testing::MuxDaemon>(std::move(d));
    terms.set_daemon(daemon.get());
    auto relay = [&](bool batching) {
      korvik::testing::MuxRelayOptions r;
      r.tls = &korvik::testing::shared_test_ca().localhost();
      r.daemon_port = daemon->port();
      r.batching = batching;
      return std::make_unique<korvik::testing::MuxRelay>(r);
    };
    auto wss = relay(false), batching = relay(true);
    const std::string routes = wss->route() + "\n" + batching->route() + "\n";
    if (::write(up[1], routes.data(), routes.size()) != static_cast<ssize_t>(routes.size()))
      ::_exit(1);
    ::close(up[1]);
    char byte;
    while (::read(down[0], &byte, 1) > 0) {}
    terms.set_daemon(nullptr);
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  std::string text;
  char buf[512];
  while (std::count(text.begin(), text.end(), '\n') < 2) {
    const ssize_t n = ::read(up[0], buf, sizeof buf);
    if (n <= 0) fail("the Mac did not start");
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(up[0]);
  Mac mac{pid, down[1], {}};
  const auto cut = text.find('\n');
  mac.routes.wss = text.substr(0, cut);
  mac.routes.batching = text.substr(cut + 1, text.find('\n', cut + 1) - cut - 1);
  return mac;
}

// ---- runs, each in a process of its own

struct Run {
  std::uint64_t bytes = 0;
  double seconds = 0;
  double cpu = 0;      // the desktop process's CPU seconds during the stream
  double mac_cpu = 0;  // and the Mac cores' (the local pane's `cat`)
  long peak_kib = 0;
  int trips = 0;
  double trip_ms[1000] = {};
  double rate() const { return static_cast<double>(bytes) / seconds; }
};
static_assert(std::is_trivially_copyable_v<Run>);  // sent whole through a pipe

template <typename F>
Run in_child(F body) {
  int fds[2];
  if (::pipe(fds) != 0) fail("no pipe");
  const pid_t pid = ::fork();
  if (pid < 0) fail("no fork");
  if (pid == 0) {
    ::close(fds[0]);
    pin_this_thread(g_desk_cores);
    const Run run = body();
    const bool sent = ::write(fds[1], &run, sizeof run) == static_cast<ssize_t>(sizeof run);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  Run run;
  std::size_t got = 0;
  while (got < sizeof run) {
    const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&run) + got, sizeof run - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != sizeof run) fail("a run failed");
  return run;
}

// Finds a marker across the chunks of a stream.
class Marker {
 public:
  explicit Marker(std::string text) : text_(std::move(text)) {}
  bool seen(std::span<const std::uint8_t> bytes) {
    tail_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (tail_.find(text_) != std::string::npos) return true;
    if (tail_.size() > text_.size()) tail_.erase(0, tail_.size() - text_.size());
    return false;
  }

 private:
  std::string text_, tail_;
};

// What `cat` ends with: the typed command holds "END-$((6*7))", only the output "END-42".
constexpr std::string_view kEndCommand = "; echo END-$((6*7))\r";
constexpr std::string_view kEnd = "END-42";

void record_trip(Run& run, Clock::time_point sent) {
  if (run.trips < 1000) run.trip_ms[run.trips++] = seconds_since(sent) * 1e3;
}

// ---- a local pane

struct LocalPane {
  std::unique_ptr<ghostty::Terminal> term;
  SpawnedPty spawned;
  std::shared_ptr<ChunkChannel> channel;
  std::thread reader;
  std::mutex lock;
  std::condition_variable woken;
  bool wake = false;

  explicit LocalPane(PtyCommand cmd) {
    auto made = ghostty::Terminal::create(kCols, kRows, terminal_settings::scrollback_bytes());
    if (!made) fail("no terminal");
    term = std::make_unique<ghostty::Terminal>(std::move(*made));
    // The program runs on the Mac's cores, as the remote one does.
    pin_this_thread(g_mac_cores);
    auto started = local_pty::spawn(cmd, {}, kCols, kRows, std::nullopt);
    pin_this_thread(g_desk_cores);
    if (!started) fail("cannot start " + cmd.program);
    spawned = std::move(*started);
    auto [sink, chan] = ChunkChannel::make();
    channel = chan;
    reader = std::thread([this, sink = std::move(sink)]() mutable {
      local_pty::ChunkSink s = std::move(sink);
      local_pty::run_reader_loop(*spawned.reader, s);
      s = nullptr;
    });
  }
  ~LocalPane() {
    spawned.pty.reset();
    if (reader.joinable()) reader.join();
  }
  // Feeds one batch, waiting for it; false once the program's output has ended.
  template <typename F>
  bool feed(F on_bytes) {
    for (;;) {
      auto batch = channel->take_batch(kBatchLimit);
      if (!batch.bytes.empty()) {
        term->feed(std::span<const std::uint8_t>(batch.bytes));
        on_bytes(std::span<const std::uint8_t>(batch.bytes));
        return true;
      }
      if (batch.closed) return false;
      if (!channel->arm_waker([this] {
            std::lock_guard guard(lock);
            wake = true;
            woken.notify_one();
          }))
        continue;
      std::unique_lock guard(lock);
      woken.wait(guard, [this] { return wake; });
      wake = false;
    }
  }
};

PtyCommand shell_command() {
  PtyCommand cmd;
  cmd.program = "/bin/bash";
  cmd.args = {"--norc", "--noprofile"};
  cmd.env = {{"PS1", "local$ "}, {"TERM", "xterm-256color"}};
  cmd.display_name = "bash";
  return cmd;
}

Run local_stream(const std::string& path) {
  PtyCommand cmd;
  cmd.program = "/bin/cat";
  cmd.args = {path};
  cmd.display_name = "cat";
  reset_peak();
  const long base = peak_kib();
  const double cpu0 = process_cpu_seconds();
  const auto t0 = Clock::now();
  LocalPane pane(cmd);
  Run run;
  while (pane.feed([&](std::span<const std::uint8_t> b) { run.bytes += b.size(); })) {}
  run.seconds = seconds_since(t0);
  run.cpu = process_cpu_seconds() - cpu0;
  run.peak_kib = peak_kib() - base;
  // `cat` is this process's only child: once reaped, its CPU is the Mac cores' share.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!pane.spawned.pty->has_exited() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  run.mac_cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  return run;
}

Run local_trips(int count) {
  LocalPane pane(shell_command());
  Marker prompt("local$ ");
  bool ready = false;
  while (!ready && pane.feed([&](std::span<const std::uint8_t> b) { ready = prompt.seen(b); })) {}
  Run run;
  for (int i = 0; i < count; ++i) {
    const std::uint8_t key = i % 2 ? 0x7f : 'x';
    const auto sent = Clock::now();
    pane.spawned.pty->write(std::span(&key, 1));
    if (!pane.feed([](std::span<const std::uint8_t>) {})) fail("the local shell ended");
    record_trip(run, sent);
    // Whatever else the echo brings lands before the next key.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    for (auto more = pane.channel->take_batch(kBatchLimit); !more.bytes.empty();
         more = pane.channel->take_batch(kBatchLimit))
      pane.term->feed(std::span<const std::uint8_t>(more.bytes));
  }
  return run;
}

// ---- a remote pane

// Writes a ticket file per mint, as the core does for "tickets.mint".
class MintingCore final : public CoreApi {
 public:
  explicit MintingCore(fs::path dir) : dir_(std::move(dir)) {}
  CoreResult call(std::string_view method, codec::Json params) override {
    if (method != "tickets.mint") return std::unexpected(CoreErr("unknown_method", "no"));
    const auto path = dir_ / params.value("write_to", std::string("connect.ticket"));
    std::ofstream(path) << fmt::format("v2.ticket-{}", ++mints_);
    return codec::Json{
        {"path", path.string()}, {"expires_at_unix", 4'000'000'000}, {"relay_url", "wss://relay"}};
  }

 private:
  fs::path dir_;
  int mints_ = 0;
};

struct Stores {
  fs::path remote_dir, tickets;
  std::string fingerprint;
};

struct RemotePaneRun {
  struct Inbox {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<RemotePaneEvent> events;
  };
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::shared_ptr<remote::RemoteSession> session;
  std::shared_ptr<RemotePaneShared> shared;
  std::unique_ptr<ghostty::TerminalSession> terminal;

  RemotePaneRun(const Stores& stores, const std::string& route) {
    remote::SessionConfig config;
    config.link = {"mac-1", "Studio Mac", route, "slot-1", stores.fingerprint, std::nullopt, true};
    config.remote_dir = stores.remote_dir;
    config.tickets_dir = stores.tickets;
    config.device_name = "bench";
    config.links = remote::LinksLocation::at(stores.remote_dir / "links.json");
    config.core = std::make_shared<MintingCore>(stores.tickets);
    config.connector = std::make_shared<remote::MacConnector>();
    auto started = remote::RemoteSession::start(std::move(config));
    if (!started) fail(started.error().text());
    session = *started;
    auto sink = [inbox = inbox](RemotePaneEvent e) {
      std::lock_guard guard(inbox->lock);
      inbox->events.push_back(std::move(e));
      inbox->ready.notify_one();
      return true;
    };
    auto opened = session->open_terminal({remote::TerminalTarget::First{}}, kCols, kRows, sink);
    if (!opened) fail(opened.error().text());
    shared = opened->first;
    reset(kCols, kRows);
  }
  // The pane's terminal as the remote pane makes it: no replies of its own, the
  // settings' scrollback and the theme's colours.
  void reset(std::uint16_t cols, std::uint16_t rows) {
    auto made = ghostty::TerminalSession::create(shared, cols, rows, /*replies=*/false,
                                                 terminal_settings::scrollback_bytes(),
                                                 theme::active_terminal_colors());
    if (!made) fail("no remote pane terminal");
    terminal = std::make_unique<ghostty::TerminalSession>(std::move(*made));
  }
  // What the remote pane does with an event that changes its terminal.
  void apply(RemotePaneEvent& e) {
    if (auto* r = std::get_if<RemotePaneEvent::Reset>(&e.value)) return reset(r->cols, r->rows);
    const std::vector<std::uint8_t>* bytes = nullptr;
    if (auto* o = std::get_if<RemotePaneEvent::Output>(&e.value)) bytes = &o->bytes;
    if (auto* r = std::get_if<RemotePaneEvent::Replay>(&e.value)) bytes = &r->bytes;
    if (!bytes) return;
    terminal->terminal().feed(*bytes);
    newline_seen = std::find(bytes->begin(), bytes->end(), std::uint8_t{10}) != bytes->end();
  }
  bool newline_seen = false;
  // Feeds one wake's worth of events as the view does: at most 1 MiB, neighbouring
  // outputs joined, the bytes handed back to the pump once fed. False on a time-out.
  template <typename F>
  bool feed(F on_output, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::vector<RemotePaneEvent> taken;
    {
      std::unique_lock guard(inbox->lock);
      if (!inbox->ready.wait_for(guard, limit, [&] { return !inbox->events.empty(); }))
        return false;
      std::size_t bytes = 0;
      while (!inbox->events.empty() && bytes < kBatchLimit) {
        RemotePaneEvent& e = inbox->events.front();
        if (auto* o = std::get_if<RemotePaneEvent::Output>(&e.value)) bytes += o->bytes.size();
        if (auto* r = std::get_if<RemotePaneEvent::Replay>(&e.value)) bytes += r->bytes.size();
        taken.push_back(std::move(e));
        inbox->events.pop_front();
      }
    }
    std::vector<RemotePaneEvent> merged;
    for (auto& e : taken) {
      auto* output = std::get_if<RemotePaneEvent::Output>(&e.value);
      auto* previous =
          merged.empty() ? nullptr : std::get_if<RemotePaneEvent::Output>(&merged.back().value);
      if (output && previous) {
        previous->bytes.insert(previous->bytes.end(), output->bytes.begin(), output->bytes.end());
        continue;
      }
      merged.push_back(std::move(e));
    }
    std::size_t fed = 0;
    for (auto& e : merged) {
      apply(e);
      if (auto* r = std::get_if<RemotePaneEvent::Replay>(&e.value)) fed += r->bytes.size();
      if (auto* o = std::get_if<RemotePaneEvent::Output>(&e.value)) {
        fed += o->bytes.size();
        on_output(std::span<const std::uint8_t>(o->bytes));
      }
    }
    shared->output_fed(fed);
    return true;
  }
  // Attached, with the shell's prompt fed and nothing more coming for a moment.
  void wait_ready() {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (!shared->has_sink()) {
      if (Clock::now() > end) fail("the remote pane never attached");
      (void)feed([](auto) {}, std::chrono::seconds(1));
    }
    type("\r");
    Marker prompt("mac$ ");
    bool ready = false;
    while (!ready)
      if (!feed([&](std::span<const std::uint8_t> b) { ready = prompt.seen(b); }))
        fail("no prompt");
  }
  void type(std::string_view text) {
    shared->write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
};

// The session is left running: the run's process ends without taking it down.
Run remote_stream(const Stores& stores, const std::string& route, const std::string& path) {
  RemotePaneRun& remote = *new RemotePaneRun(stores, route);
  remote.wait_ready();
  reset_peak();
  const long base = peak_kib();
  const double cpu0 = process_cpu_seconds();
  Run run;
  Marker end{std::string(kEnd)};
  bool done = false;
  const auto t0 = Clock::now();
  remote.type("cat " + path + std::string(kEndCommand));
  while (!done)
    if (!remote.feed([&](std::span<const std::uint8_t> b) {
          run.bytes += b.size();
          done = done || end.seen(b);
        }))
      fail("the stream stalled");
  run.seconds = seconds_since(t0);
  run.cpu = process_cpu_seconds() - cpu0;
  run.peak_kib = peak_kib() - base;
  return run;
}

Run remote_trips(const Stores& stores, const std::string& route, int count) {
  RemotePaneRun& remote = *new RemotePaneRun(stores, route);
  remote.wait_ready();
  Run run;
  for (int i = 0; i < count; ++i) {
    const auto sent = Clock::now();
    remote.type(i % 2 ? "\x7f" : "x");
    bool echoed = false;
    while (!echoed)
      if (!remote.feed([&](auto) { echoed = true; })) fail("no echo");
    record_trip(run, sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    while (remote.feed([](auto) {}, std::chrono::seconds(0))) {}
  }
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

std::vector<double> trips_of(const Run& run) { return {run.trip_ms, run.trip_ms + run.trips}; }

}  // namespace

int main(int argc, char** argv) {
  std::size_t size_mb = 100;
  int reps = 5, trips = 400;
  std::vector<std::string> streams = {"plain", "coloured"};
  for (int i = 1; i < argc; ++i) {
    auto next = [&] { return i + 1 < argc ? argv[++i] : ""; };
    if (!std::strcmp(argv[i], "--size"))
      size_mb = static_cast<std::size_t>(std::atoi(next()));
    else if (!std::strcmp(argv[i], "--reps"))
      reps = std::max(1, std::atoi(next()));
    else if (!std::strcmp(argv[i], "--trips"))
      trips = std::clamp(std::atoi(next()), 2, 1000);
    else if (!std::strcmp(argv[i], "--stream"))
      streams = {next()};
    else if (!std::strcmp(argv[i], "--desk-cores"))
      g_desk_cores = parse_cores(next());
    else if (!std::strcmp(argv[i], "--mac-cores"))
      g_mac_cores = parse_cores(next());
    else {
      // A mistyped option would otherwise run the whole bench on its default cores.
      std::fprintf(stderr,
                   "unknown option %s\nusage: remote-bench [--size MB] [--reps N] [--trips N] "
                   "[--stream plain|coloured] [--desk-cores A,B,..] [--mac-cores C,D,..]\n",
                   argv[i]);
      return 2;
    }
  }
  // Everything before the forks stays on this thread: no process forks with threads.
  char dir[] = "/tmp/remote-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  korvik::testing::ScopedTrust trust(korvik::testing::shared_test_ca());
  const crypto::X25519Keypair key = *crypto::x25519_generate();
  Stores stores{fs::path(dir) / "remote", fs::path(dir) / "tickets",
                mux::mux_key_fingerprint(key.public_key)};
  fs::create_directories(stores.remote_dir);
  fs::create_directories(stores.tickets);
  remote::remote_store::Key32 public_key;
  std::copy(key.public_key.begin(), key.public_key.end(), public_key.begin());
  if (!remote::remote_store::remember_daemon({stores.remote_dir}, "Studio Mac", public_key) ||
      !remote::remote_store::record_slot({stores.remote_dir}, "slot-1", stores.fingerprint))
    fail("cannot write the store files");
  Mac mac = start_mac(key);

  struct Road {
    std::string name, route;
  };
  const std::vector<Road> roads = {{"relay+wss", mac.routes.wss},
                                   {"relay+do", mac.routes.batching}};
  std::printf("desktop cores %s, Mac cores %s\n",
              fmt::format("{}", fmt::join(g_desk_cores, ",")).c_str(),
              fmt::format("{}", fmt::join(g_mac_cores, ",")).c_str());
  std::printf("%-9s %-10s %9s %7s %11s %14s %8s %15s\n", "stream", "pane", "MB/s", "ratio",
              "(range)", "CPU ms/100MB", "peak MB", "Mac ms/100MB");
  for (const std::string& kind : streams) {
    const std::string path = std::string(dir) + "/" + kind;
    {
      std::ofstream out(path, std::ios::binary);
      const std::string data = bench_streams::make_stream(kind, size_mb << 20, kCols);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    std::vector<double> local_rates, local_cpu, local_mac_cpu;
    long local_peak = 0;
    std::vector<std::vector<double>> rates(roads.size()), ratios(roads.size()), cpu(roads.size()),
        mac_cpus(roads.size());
    std::vector<long> peaks(roads.size(), 0);
    auto local = [&] {
      const Run r = in_child([&] { return local_stream(path); });
      local_rates.push_back(r.rate());
      local_cpu.push_back(r.cpu * 1e11 / static_cast<double>(r.bytes));
      local_mac_cpu.push_back(r.mac_cpu * 1e11 / static_cast<double>(r.bytes));
      local_peak = std::max(local_peak, r.peak_kib);
      return r.rate();
    };
    // Local, remote on each road, local, ...: each remote run against the local runs
    // either side.
    double before = local();
    for (int rep = 0; rep < reps; ++rep) {
      std::vector<double> got;
      for (const Road& road : roads) {
        const double mac0 = mac_cpu_seconds(mac.pid);
        const Run r = in_child([&] { return remote_stream(stores, road.route, path); });
        const double mac_cpu = mac_cpu_seconds(mac.pid) - mac0;
        got.push_back(r.rate());
        const std::size_t i = got.size() - 1;
        rates[i].push_back(r.rate());
        cpu[i].push_back(r.cpu * 1e11 / static_cast<double>(r.bytes));
        mac_cpus[i].push_back(mac_cpu * 1e11 / static_cast<double>(r.bytes));
        peaks[i] = std::max(peaks[i], r.peak_kib);
      }
      const double after = local();
      for (std::size_t i = 0; i < roads.size(); ++i)
        ratios[i].push_back(got[i] / ((before + after) / 2));
      before = after;
    }
    std::printf("%-9s %-10s %9.1f %7s %11s %14.0f %8.1f %15.0f\n", kind.c_str(), "local",
                median(local_rates) / 1e6, "", "", median(local_cpu), local_peak / 1024.0,
                median(local_mac_cpu));
    for (std::size_t i = 0; i < roads.size(); ++i) {
      const auto [lo, hi] = std::minmax_element(ratios[i].begin(), ratios[i].end());
      std::printf("%-9s %-10s %9.1f %6.0f%% %11s %14.0f %8.1f %15.0f\n", kind.c_str(),
                  roads[i].name.c_str(), median(rates[i]) / 1e6, 100 * median(ratios[i]),
                  fmt::format("{:.0f}-{:.0f}%", 100 * *lo, 100 * *hi).c_str(), median(cpu[i]),
                  peaks[i] / 1024.0, median(mac_cpus[i]));
    }
    std::fflush(stdout);
    std::remove(path.c_str());
  }

  // Key round trips: the local pane, then each road, in processes of their own.
  const auto local_trip = trips_of(in_child([&] { return local_trips(trips); }));
  std::printf("key round trip, %d keys: local median %.3f ms, p99 %.3f ms\n", trips,
              median(local_trip), percentile(local_trip, 0.99));
  for (const Road& road : roads) {
    const auto t = trips_of(in_child([&] { return remote_trips(stores, road.route, trips); }));
    std::printf("key round trip, %d keys: %s median %.3f ms (+%.3f ms), p99 %.3f ms\n", trips,
                road.name.c_str(), median(t), median(t) - median(local_trip), percentile(t, 0.99));
  }
  ::close(mac.stop_fd);
  int status = 0;
  ::waitpid(mac.pid, &status, 0);
  fs::remove_all(dir);
}
