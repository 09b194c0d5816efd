// Throughput of the multiplexer wire on one core: session frames of 48 KiB encoded and
// decoded, a 32 MiB line cut into packets and joined again, and the envelope of a
// 16 MiB request line whose bulk is one unknown member, with the allocations it made;
// then connections to the test daemon: bulk and round trips over a loopback link and
// through the test relay, and bulk through a service stream.
// Build in Release: cmake -DCMAKE_BUILD_TYPE=Release ..., then run mux-bench.
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "mux/connection.h"
#include "mux/envelope.h"
#include "mux/frame.h"
#include "mux/line_packet.h"
#include "mux/relay/relay_transport.h"
#include "mux/service_mux.h"
#include "mux/service_transport.h"
#include "testing/mux/fault_link.h"
#include "testing/mux/mux_daemon.h"
#include "testing/mux/mux_relay.h"
#include "testing/mux/mux_services.h"
#include "testing/test_ca.h"

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

// Counts allocations for the envelope figure.
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace korvik;
using Clock = std::chrono::steady_clock;

// Best of `rounds` runs of `body`, as GB/s over `bytes` per run.
template <class F>
double best_gbps(std::size_t bytes, int rounds, F&& body) {
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    body();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, double(bytes) / s / 1e9);
  }
  return best;
}

void frames() {
  mux::MuxFrame frame;
  frame.lane = mux::Lane::Bulk;
  frame.stream_id = 3;
  frame.flags = mux::FLAG_ACK;
  frame.payload.assign(mux::MAX_FRAME_PAYLOAD, 'x');
  constexpr int count = 2048;  // 96 MiB of payload
  std::vector<std::vector<std::uint8_t>> wire(count);
  const double enc = best_gbps(count * mux::MAX_FRAME_PAYLOAD, 5, [&] {
    for (int i = 0; i < count; ++i) {
      frame.sequence = i + 1;
      wire[i] = *frame.encode();
    }
  });
  std::size_t sink = 0;
  const double dec = best_gbps(count * mux::MAX_FRAME_PAYLOAD, 5, [&] {
    for (int i = 0; i < count; ++i) sink += mux::MuxFrame::decode(wire[i])->sequence;
  });
  fmt::print("frame encode, 48 KiB payloads: {:.2f} GB/s\n", enc);
  fmt::print("frame decode, 48 KiB payloads: {:.2f} GB/s{}\n", dec, sink == 0 ? " (?)" : "");
}

void lines() {
  std::vector<std::uint8_t> line(32u << 20, 'y');
  line.back() = '\n';
  std::vector<mux::SharedBuffer> packets;
  const double cut = best_gbps(line.size(), 5, [&] {
    packets = *mux_client::encode_line_packets_with_limit(1, line, mux::CLIENT_MAX_LINE_BYTES);
  });
  std::size_t joined = 0;
  auto join = [&] {
    mux::MuxLineReassembler joiner;
    for (const auto& p : packets) {
      auto r = joiner.push(p, mux::Lane::Bulk);
      if (auto* done = std::get_if<mux::LineComplete>(&*r)) joined = done->line.size();
    }
  };
  // The joined line is one fresh 32 MiB allocation; what its first touch costs depends
  // on the machine (on a VM it dominates), so the figure is given with and without it,
  // next to a plain copy into fresh memory.
  auto fresh_copy = [&] {
    std::vector<std::uint8_t> copy;
    copy.reserve(line.size());
    copy.insert(copy.end(), line.begin(), line.end());
    joined += copy[0] == 0;
  };
  const double copy_cold = best_gbps(line.size(), 5, fresh_copy);
  const double join_cold = best_gbps(line.size(), 5, join);
  // Freed memory stays with the allocator from here on: the steady state of a client.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  const double join_warm = best_gbps(line.size(), 5, join);
  fmt::print("line cut, 32 MiB:  {:.2f} GB/s ({} packets)\n", cut, packets.size());
  fmt::print(
      "line join, 32 MiB: {:.2f} GB/s with the allocator's memory reused, {:.2f} GB/s "
      "into fresh pages (a plain copy into fresh pages: {:.2f} GB/s){}\n",
      join_warm, join_cold, copy_cold, joined >= line.size() ? "" : " (?)");
}

void envelope() {
  std::string line = R"({"id":42,"cmd":"paste-image","op":"chunk","data":")";
  line.append((16u << 20) - line.size() - 3, 'A');
  line += "\"}\n";
  std::size_t allocated = 0;
  bool ok = false;
  const double gbps = best_gbps(line.size(), 5, [&] {
    const std::size_t before = allocations.load();
    auto env = mux_wire::parse_mux_envelope(line);
    allocated = allocations.load() - before;
    ok = env && env->cmd && env->cmd->view() == "paste-image";
  });
  fmt::print("envelope, 16 MiB line with one unknown member: {:.2f} GB/s, {} allocations{}\n", gbps,
             allocated, ok ? "" : " (?)");
}

// Connections to the test daemon (its own threads, Noise records both ways,
// acknowledgements): over one loopback link, and through the test relay over wss,
// plain and batching ("relay+do"). Each figure is from its own daemon.
struct Peer {
  std::unique_ptr<korvik::testing::MuxControlService> service =
      std::make_unique<korvik::testing::MuxControlService>();
  std::unique_ptr<korvik::testing::MuxDaemon> daemon;
  std::unique_ptr<korvik::testing::MuxRelay> relay;
  std::shared_ptr<mux::TransportProvider> transport;

  Peer() {
    korvik::testing::MuxDaemonOptions d;
    d.key = *crypto::x25519_generate();
    d.keep_payloads = false;
    d.services = service->hook();
    daemon = std::make_unique<korvik::testing::MuxDaemon>(std::move(d));
  }
  std::size_t received() const { return daemon->counts().payload_bytes; }
  void wait_for(std::size_t bytes) const {
    daemon->wait_until(
        [bytes](const korvik::testing::MuxDaemon& m) { return m.counts().payload_bytes >= bytes; },
        std::chrono::seconds(120));
  }
};

enum class Route { Loopback, RelayWss, RelayDo };

std::string_view route_name(Route r) {
  switch (r) {
    case Route::Loopback:
      return "one loopback link";
    case Route::RelayWss:
      return "the relay (relay+wss)";
    case Route::RelayDo:
      return "the relay (relay+do)";
  }
  return "";
}

mux::MuxConnection connect(async::Runtime& rt, Peer& peer, Route route) {
  if (route == Route::Loopback) {
    korvik::testing::LoopbackOptions lo;
    lo.port = peer.daemon->port();
    peer.transport = std::make_shared<korvik::testing::LoopbackTransport>(lo);
  } else {
    korvik::testing::MuxRelayOptions ro;
    ro.tls = &korvik::testing::shared_test_ca().localhost();
    ro.daemon_port = peer.daemon->port();
    ro.batching = route == Route::RelayDo;
    peer.relay = std::make_unique<korvik::testing::MuxRelay>(ro);
    auto tickets = mux::RelayCredentialSource::callback(
        []() -> async::Task<std::optional<mux::SecretText>> { co_return mux::SecretText("v2.b"); });
    auto config =
        *mux::RelayTransportConfig::make("slot-1", std::chrono::seconds(15), 65535, tickets);
    auto url = *net::Url::parse(peer.relay->route());
    auto opened = *rt.block_on([&]() { return mux::RelayTransport::open_control(url, config); });
    if (!opened) {
      fmt::print("relay: {}\n", opened.error().text());
      std::exit(1);
    }
    peer.transport = *opened;
  }
  mux::ConnectOptions o;
  o.device_name = "bench";
  o.identity = *mux::StaticKeypair::generate();
  o.session_id.fill(1);
  auto policy = mux::desktop_connection_policy();
  o.config = policy.config;
  o.config.heartbeat.reset();
  o.limits = policy.limits;
  o.lane_layout = mux::LaneLayout::SingleLink;
  auto conn =
      *rt.block_on([&]() { return mux::MuxConnection::connect(o, peer.transport, nullptr); });
  if (!conn) {
    fmt::print("connect: {}\n", conn.error().text());
    std::exit(1);
  }
  return *conn;
}

// MUX_BENCH_MIB shortens the bulk runs for profiling.
std::size_t bulk_bytes() {
  const char* mib = std::getenv("MUX_BENCH_MIB");
  return std::size_t(mib ? std::max(1, std::atoi(mib)) : 256) << 20;
}

struct Figures {
  double bulk_mbps = 0;
  double trip_ms = 0;
};

// Bare `send_frame`s of 48 KiB on the bulk lane until the daemon has them all, then
// 100-byte round trips on the interactive lane (the daemon echoes).
Figures bare(async::Runtime& rt, Route route) {
  Peer peer;
  auto c = connect(rt, peer, route);
  // Acknowledgements are applied by the receive path, so one always runs;
  // the echoed frames go to the round-trip loop.
  auto [echo_tx, echo_rx] = async::mpsc::unbounded_channel<int>();
  auto receiver = rt.spawn([c, tx = std::move(echo_tx)]() mutable -> async::Task<void> {
    for (;;) {
      auto r = co_await c.recv();
      if (!r || !*r) co_return;
      (void)tx.send(1);
    }
  });
  constexpr std::size_t frame = mux::MAX_FRAME_PAYLOAD;
  const std::size_t total = bulk_bytes();
  Figures f;
  const auto start = Clock::now();
  (void)rt.block_on([c, total]() mutable -> async::Task<void> {
    std::vector<std::uint8_t> payload(frame, 0x5a);
    for (std::size_t sent = 0; sent < total; sent += frame)
      (void)co_await c.send_frame(std::nullopt, mux::Lane::Bulk, 1, 0, payload);
  });
  peer.wait_for(total);
  f.bulk_mbps = double(total) / std::chrono::duration<double>(Clock::now() - start).count() / 1e6;

  peer.daemon->set_echo(true);
  const char* trips_env = std::getenv("MUX_BENCH_TRIPS");  // fewer for profiling
  const int trips = trips_env ? std::max(1, std::atoi(trips_env)) : 2000;
  f.trip_ms = 1e3 * *rt.block_on([c, &echo_rx, trips]() mutable -> async::Task<double> {
    std::vector<std::uint8_t> payload(100, 0x11);
    double sum = 0;
    for (int i = 0; i < trips; ++i) {
      auto t0 = Clock::now();
      (void)co_await c.send_frame(std::nullopt, mux::Lane::Interactive, 1, 0, payload);
      (void)co_await echo_rx.recv();
      sum += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    co_return sum / trips;
  });
  (void)rt.block_on([c]() mutable { return c.shutdown(); });
  (void)receiver.wait();
  return f;
}

// The same bulk as bare(), sent by a "mux-control" service stream over the service
// multiplexer (its reader applies the acknowledgements).
double service_stream(async::Runtime& rt, Route route) {
  Peer peer;
  auto c = connect(rt, peer, route);
  auto services = *rt.block_on([c]() -> async::Task<std::shared_ptr<mux::ServiceMux>> {
    co_return mux::ServiceMux::start(mux::connection_service_transport(c));
  });
  auto stream = *rt.block_on([services]() { return services->open(mux::ServiceKind::MuxControl); });
  if (!stream) {
    fmt::print("open: {}\n", stream.error().text());
    std::exit(1);
  }
  constexpr std::size_t frame = mux::MAX_FRAME_PAYLOAD;
  const std::size_t total = bulk_bytes();
  const std::size_t before = peer.received();
  const auto start = Clock::now();
  (void)rt.block_on([s = *stream, total]() -> async::Task<void> {
    const std::vector<std::uint8_t> payload(frame, 0x5a);
    for (std::size_t sent = 0; sent < total; sent += frame)
      (void)co_await s->send(mux::Lane::Bulk, payload);
  });
  peer.wait_for(before + total);
  const double mbps =
      double(total) / std::chrono::duration<double>(Clock::now() - start).count() / 1e6;
  stream->reset();
  (void)rt.block_on([services]() -> async::Task<void> { co_await services->shutdown(); });
  (void)rt.block_on([c]() mutable { return c.shutdown(); });
  return mbps;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median of a figure over the rounds, with its range.
struct Series {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  std::string show(std::string_view format) const {
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    return fmt::format(fmt::runtime(fmt::format("{} (range {} to {})", format, format, format)),
                       median(values), *lo, *hi);
  }
};

std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "?";
  char text[64] = {};
  const bool read = std::fgets(text, sizeof text, f) != nullptr;
  std::fclose(f);
  std::string_view v(text);
  v = v.substr(0, read ? v.find(' ', v.find(' ', v.find(' ') + 1) + 1) : 0);
  return std::string(v);
}

// MUX_BENCH_ROUNDS sets the relay rounds (and twice as many loopback pairs, less one);
// a ratio is always taken between figures of one round or pair.
int bench_rounds() {
  const char* n = std::getenv("MUX_BENCH_ROUNDS");
  return n ? std::max(1, std::atoi(n)) : 5;
}

void connections(bool loopback_only) {
  // Only the test CA: a certificate folder named in the environment would be read for
  // every wss connection.
  korvik::testing::ScopedTrust trust(korvik::testing::shared_test_ca());
  async::Runtime rt("mux-bench", 2);
  fmt::print("load average before the connections: {}\n", load_average());
  const int rounds = bench_rounds();
  // Bare and service-stream runs in pairs, in turns first, so the load's swings reach
  // both sides of a ratio alike.
  Series bare_bulk, bare_trip, stream_bulk, stream_ratio;
  for (int pair = 0; pair < 2 * rounds - 1; ++pair) {
    double bare_mbps = 0, stream = 0;
    if (pair % 2) stream = service_stream(rt, Route::Loopback);
    auto f = bare(rt, Route::Loopback);
    bare_mbps = f.bulk_mbps;
    if (pair % 2 == 0) stream = service_stream(rt, Route::Loopback);
    bare_bulk.add(bare_mbps);
    bare_trip.add(f.trip_ms);
    stream_bulk.add(stream);
    stream_ratio.add(100 * stream / bare_mbps);
  }
  fmt::print("medians of {} pairs:\n", bare_bulk.values.size());
  fmt::print("bulk over one loopback link, 48 KiB frames: {} MB/s\n", bare_bulk.show("{:.0f}"));
  fmt::print("the same through a service stream: {} MB/s, {} % of the bare link\n",
             stream_bulk.show("{:.0f}"), stream_ratio.show("{:.0f}"));
  fmt::print("100-byte round trip over one loopback link: {} ms average\n",
             bare_trip.show("{:.3f}"));
  if (loopback_only) return;
  // Each round: the loopback link as the reference, then both relay routes, in turns
  // first.
  Series reference, relay_bulk[2], relay_trip[2], relay_ratio[2], do_to_wss;
  const Route relays[] = {Route::RelayWss, Route::RelayDo};
  for (int round = 0; round < rounds; ++round) {
    const double loopback = bare(rt, Route::Loopback).bulk_mbps;
    reference.add(loopback);
    double relayed[2] = {};
    for (int k = 0; k < 2; ++k) {
      const int i = (round + k) % 2;
      auto r = bare(rt, relays[i]);
      relayed[i] = r.bulk_mbps;
      relay_bulk[i].add(r.bulk_mbps);
      relay_trip[i].add(r.trip_ms);
      relay_ratio[i].add(100 * r.bulk_mbps / loopback);
    }
    do_to_wss.add(100 * relayed[1] / relayed[0]);
  }
  fmt::print("medians of {} rounds:\n", rounds);
  fmt::print("bulk over one loopback link (the reference): {} MB/s\n", reference.show("{:.0f}"));
  for (int i = 0; i < 2; ++i) {
    fmt::print("bulk through {}, 48 KiB frames: {} MB/s, {} % of the loopback link\n",
               route_name(relays[i]), relay_bulk[i].show("{:.0f}"), relay_ratio[i].show("{:.0f}"));
    fmt::print("100-byte round trip through {}: {} ms average\n", route_name(relays[i]),
               relay_trip[i].show("{:.3f}"));
  }
  fmt::print("relay+do bulk as a share of relay+wss: {} %\n", do_to_wss.show("{:.0f}"));
  fmt::print("load average after: {}\n", load_average());
}

}  // namespace

// "link" runs the loopback link alone, "relay" and "relay+do" one run through the relay
// (for profiling), "connections" every connection; no argument runs everything.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty()) {
    frames();
    lines();
    envelope();
  } else {
    // The allocator settings the full run has by now (see lines()).
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  if (only == "relay" || only == "relay+do") {
    // One bulk run through the relay, for profiling.
    korvik::testing::ScopedTrust trust(korvik::testing::shared_test_ca());
    async::Runtime rt("mux-bench", 2);
    auto f = bare(rt, only == "relay" ? Route::RelayWss : Route::RelayDo);
    fmt::print("bulk {:.0f} MB/s, round trip {:.3f} ms\n", f.bulk_mbps, f.trip_ms);
    return 0;
  }
  connections(only == "link");
  return 0;
}
