#include "testing/mux/mux_terminals.h"

#include <deque>
#include <string_view>

#include "platform/codec/base64.h"
#include "platform/pty/pty.h"
#include "testing/mux/line_packets.h"

namespace korvik::testing {

namespace {

using mux::Lane;
using nlohmann::json;

using line_packets::be;
using line_packets::cut_line;

std::string b64(const std::string& bytes) { return codec::base64_encode(bytes); }

// The bytes json{{"event", "output"}, {"data", ...}}.dump() gives (its members in name
// order, nothing in base64 to escape) and a newline, as the one packet of its line.
constexpr std::string_view kOutputHead = R"({"data":")";
constexpr std::string_view kOutputTail = "\",\"event\":\"output\"}\n";
std::vector<std::uint8_t> output_packet(std::uint64_t line_id, const std::string& data) {
  std::vector<std::uint8_t> p;
  p.reserve(20 + kOutputHead.size() + data.size() + kOutputTail.size());
  p.insert(p.end(), {'Q', 'R', 'N', 'L'});
  line_packets::put_be(p, line_id, 8);
  line_packets::put_be(p, 0, 4);
  line_packets::put_be(p, 1, 4);
  p.insert(p.end(), kOutputHead.begin(), kOutputHead.end());
  p.insert(p.end(), data.begin(), data.end());
  p.insert(p.end(), kOutputTail.begin(), kOutputTail.end());
  return p;
}

// A pty read of this size makes an output line that fills one packet (of at most
// 49,132 bytes after the packet's 20): fewer, fuller frames for a flood.
constexpr std::size_t kOutputRead =
    (line_packets::kPacketText - kOutputHead.size() - kOutputTail.size()) / 4 * 3;
static_assert(4 * kOutputRead / 3 + kOutputHead.size() + kOutputTail.size() <=
              line_packets::kPacketText);

}  // namespace

struct MuxTerminalService::Surface {
  std::uint64_t id = 0;
  std::unique_ptr<pty::MasterPty> master;
  std::unique_ptr<pty::PtyWriter> writer;
  std::unique_ptr<pty::Child> child;
  std::thread reader;
  std::uint16_t cols = 80, rows = 24;
  std::string recent;
  std::string input;
  std::set<std::uint64_t> streams;  // attached

  // A flood's reads go out from a thread of their own, so the pty is read again while a
  // read is encoded, sealed and sent: with one thread `cat` waited on a full pty through
  // every send. A short read with nothing ahead of it goes out from the reader at once,
  // so an echo takes no extra hand-off.
  struct Output {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> streams;
    MuxDaemon* daemon = nullptr;
  };
  static constexpr std::size_t kQueued = 2;  // reads held at most, beside the one being sent
  std::thread sender;
  std::mutex out_mu;
  std::condition_variable out_cv;
  std::deque<Output> queued;
  std::vector<std::vector<std::uint8_t>> spare;  // buffers back from the sender
  bool sending = false, closed = false;
};

MuxTerminalService::MuxTerminalService(MuxTerminalOptions options) : options_(std::move(options)) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < options_.initial_surfaces; ++i) add_surface_locked();
}

MuxTerminalService::~MuxTerminalService() {
  std::map<std::uint64_t, std::shared_ptr<Surface>> surfaces;
  {
    std::lock_guard lock(mu_);
    daemon_ = nullptr;
    surfaces.swap(surfaces_);
  }
  for (auto& [id, s] : surfaces) {
    if (s->child) (void)s->child->kill();
    s->writer.reset();
    s->master.reset();  // ends the reader, and the reader the sender
    if (s->reader.joinable()) s->reader.join();
    if (s->sender.joinable()) s->sender.join();
  }
}

std::uint64_t MuxTerminalService::add_surface_locked() {
  auto s = std::make_shared<Surface>();
  s->id = next_surface_++;
  s->cols = options_.cols;
  s->rows = options_.rows;
  auto pair = pty::open_pty({s->rows, s->cols, 0, 0});
  if (!pair) return 0;
  pty::CommandBuilder cmd(options_.shell.front());
  cmd.args(std::vector<std::string>(options_.shell.begin() + 1, options_.shell.end()));
  cmd.env("PS1", options_.prompt);
  cmd.env("TERM", "xterm-256color");
  auto child = pair->slave->spawn_command(cmd);
  if (!child) return 0;
  s->child = std::move(*child);
  pair->slave.reset();
  auto reader = pair->master->try_clone_reader();
  auto writer = pair->master->take_writer();
  if (!reader || !writer) return 0;
  s->writer = std::move(*writer);
  s->master = std::move(pair->master);
  s->sender = std::thread([this, s] {
    for (;;) {
      Surface::Output out;
      {
        std::unique_lock lock(s->out_mu);
        s->out_cv.wait(lock, [&] { return s->closed || !s->queued.empty(); });
        if (s->queued.empty()) return;
        out = std::move(s->queued.front());
        s->queued.pop_front();
        s->sending = true;
        s->out_cv.notify_all();  // room for the reader's next
      }
      send_output(out.daemon, out.streams, out.bytes);
      std::lock_guard lock(s->out_mu);
      s->sending = false;
      s->spare.push_back(std::move(out.bytes));
      s->out_cv.notify_all();
    }
  });
  s->reader = std::thread([this, s, r = std::shared_ptr<pty::PtyReader>(std::move(*reader))] {
    std::vector<std::uint8_t> buffer(kOutputRead);
    for (;;) {
      auto n = r->read(buffer);
      if (!n || *n == 0) break;
      // What already waits joins the line, up to the buffer, as a pane's reader joins
      // its reads: a pty hands a flood over 4 KiB at a time, and one line per piece
      // would make the bench measure lines rather than bytes. Once a flow's worth is in,
      // an empty pty gets a moment to refill, as the local pane's reader gives it; a
      // short answer (an echo, a prompt) goes at once.
      std::size_t got = *n;
      while (got < buffer.size()) {
        auto more = r->read_within(std::span(buffer).subspan(got), got >= 4096 ? 1 : 0);
        if (!more || !*more || **more == 0) break;
        got += **more;
      }
      const auto chunk = std::span<const std::uint8_t>(buffer).first(got);
      std::vector<std::uint64_t> streams;
      MuxDaemon* daemon = nullptr;
      {
        std::lock_guard lock(mu_);
        // Trimmed once it holds twice the cap, not on every read: a trim moves all of it.
        s->recent.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        if (s->recent.size() > 2 * options_.recent_bytes)
          s->recent.erase(0, s->recent.size() - options_.recent_bytes);
        streams.assign(s->streams.begin(), s->streams.end());
        daemon = begin_send_locked();
      }
      if (!daemon) continue;
      std::unique_lock lock(s->out_mu);
      if (got < 4096 && s->queued.empty() && !s->sending) {
        lock.unlock();
        send_output(daemon, streams, chunk);
        continue;
      }
      // In read order: behind whatever the sender still holds.
      s->out_cv.wait(lock, [&] { return s->queued.size() < Surface::kQueued; });
      std::vector<std::uint8_t> next;
      if (!s->spare.empty()) {
        next = std::move(s->spare.back());
        s->spare.pop_back();
      }
      buffer.resize(got);
      s->queued.push_back({std::move(buffer), std::move(streams), daemon});
      s->out_cv.notify_all();
      lock.unlock();
      buffer = std::move(next);
      buffer.resize(kOutputRead);
    }
    std::lock_guard lock(s->out_mu);
    s->closed = true;
    s->out_cv.notify_all();
  });
  surfaces_.emplace(s->id, s);
  return s->id;
}

std::function<void(Lane, const MuxReceived&, const MuxServiceSend&)> MuxTerminalService::hook() {
  return [this](Lane lane, const MuxReceived& frame, const MuxServiceSend& send) {
    on_frame(lane, frame, send);
  };
}

void MuxTerminalService::set_daemon(MuxDaemon* daemon) {
  std::unique_lock lock(mu_);
  daemon_ = daemon;
  if (!daemon)
    for (auto& [id, s] : surfaces_) s->streams.clear();
  // A send waits at most its window's time-out and the next one sees the change.
  sends_done_.wait(lock, [&] { return sending_ == 0; });
}

void MuxTerminalService::send_output(MuxDaemon* daemon, const std::vector<std::uint64_t>& streams,
                                     std::span<const std::uint8_t> bytes) {
  const std::string data = codec::base64_encode(bytes);
  for (auto stream : streams) {
    if (!still_daemon(daemon)) break;
    (void)daemon->send(Lane::Interactive, stream, output_packet(next_line_++, data));
  }
  end_send();
}

MuxDaemon* MuxTerminalService::begin_send_locked() {
  if (daemon_) ++sending_;
  return daemon_;
}

void MuxTerminalService::end_send() {
  {
    std::lock_guard lock(mu_);
    --sending_;
  }
  sends_done_.notify_all();
}

bool MuxTerminalService::still_daemon(const MuxDaemon* daemon) const {
  std::lock_guard lock(mu_);
  return daemon_ == daemon;
}

void MuxTerminalService::send_line(std::uint64_t stream, Lane lane, const std::string& line,
                                   const MuxServiceSend& send) {
  for (auto& p : cut_line(next_line_++, line + "\n")) send(lane, stream, std::move(p), 0);
}

void MuxTerminalService::on_frame(Lane lane, const MuxReceived& frame, const MuxServiceSend& send) {
  const std::string payload(frame.payload.begin(), frame.payload.end());
  if (frame.flags & mux::FLAG_OPEN) {
    {
      // An id opened again belongs to a new session: the old stream is gone.
      std::lock_guard lock(mu_);
      for (auto& [id, s] : surfaces_) s->streams.erase(frame.stream_id);
      std::erase_if(partial_, [&](const auto& p) { return p.first.first == frame.stream_id; });
    }
    for (Lane l : {Lane::Interactive, Lane::Control, Lane::Bulk}) {
      std::string marker = R"({"type":"opened","service":"mux-control"})";
      send(l, frame.stream_id, std::vector<std::uint8_t>(marker.begin(), marker.end()), 0);
    }
    return;
  }
  if (frame.flags & mux::FLAG_FIN) {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : surfaces_) s->streams.erase(frame.stream_id);
    return;
  }
  if (payload.size() < 20 || payload.compare(0, 4, "QRNL") != 0) return;
  const auto line_id = be(payload, 4, 8);
  const auto index = static_cast<std::uint32_t>(be(payload, 12, 4));
  const auto count = static_cast<std::uint32_t>(be(payload, 16, 4));
  std::string line;
  {
    std::lock_guard lock(mu_);
    auto key = std::pair(frame.stream_id, line_id);
    auto& p = partial_[key];
    p.count = count;
    p.parts[index] = payload.substr(20);
    if (p.parts.size() < count) return;
    for (auto& [i, part] : p.parts) line += part;
    partial_.erase(key);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    requests_.push_back(line);
  }
  auto request = json::parse(line, nullptr, false);
  if (request.is_object()) answer(frame.stream_id, lane, request, send);
}

json MuxTerminalService::listing_locked() const {
  json tabs = json::array();
  for (const auto& [id, s] : surfaces_)
    tabs.push_back({{"kind", "pty"},
                    {"dead", false},
                    {"surface", id},
                    {"name", ""},
                    {"title", "bash"},
                    {"size", {{"cols", s->cols}, {"rows", s->rows}}}});
  return {
      {"workspaces",
       json::array({{{"name", "build"},
                     {"screens", json::array({{{"panes", json::array({{{"tabs", tabs}}})}}})}}})}};
}

void MuxTerminalService::answer(std::uint64_t stream, Lane lane, const json& request,
                                const MuxServiceSend& send) {
  const json id = request.value("id", json());
  const std::string cmd = request.value("cmd", "");
  auto reply = [&](json data) {
    send_line(stream, lane, json{{"id", id}, {"ok", true}, {"data", std::move(data)}}.dump(), send);
  };
  auto refuse = [&](const std::string& why) {
    send_line(stream, lane, json{{"id", id}, {"ok", false}, {"error", why}}.dump(), send);
  };
  if (options_.refuse)
    if (auto why = options_.refuse(request)) return refuse(*why);
  std::unique_lock lock(mu_);
  auto surface_of = [&](const char* member) -> std::shared_ptr<Surface> {
    auto v = request.find(member);
    if (v == request.end() || !v->is_number_unsigned()) return nullptr;
    auto it = surfaces_.find(v->get<std::uint64_t>());
    return it == surfaces_.end() ? nullptr : it->second;
  };
  auto resize = [&](Surface& s, const json& r) {
    s.cols = r.value("cols", s.cols);
    s.rows = r.value("rows", s.rows);
    if (s.master) (void)s.master->resize({s.rows, s.cols, 0, 0});
  };
  if (cmd == "identify") {
    lock.unlock();
    return reply({{"capabilities", options_.capabilities}});
  }
  if (cmd == "set-client-info") {
    lock.unlock();
    return reply(nullptr);
  }
  if (cmd == "list-workspaces") {
    auto listing = listing_locked();
    lock.unlock();
    return reply(std::move(listing));
  }
  if (cmd == "new-workspace") {
    const auto created = add_surface_locked();
    lock.unlock();
    if (created == 0) return refuse("could not start a shell");
    return reply({{"surface", created}});
  }
  auto s = surface_of("surface");
  if (!s) {
    lock.unlock();
    return refuse("no such surface");
  }
  if (cmd == "attach-surface") {
    if (request.contains("cols") && request.contains("rows")) resize(*s, request);
    s->streams.insert(stream);
    // The replay is taken under the lock that the output pump appends under, so every
    // byte is either in it or sent after it.
    const std::string replay = s->recent.size() > options_.recent_bytes
                                   ? s->recent.substr(s->recent.size() - options_.recent_bytes)
                                   : s->recent;
    const std::uint16_t cols = s->cols, rows = s->rows;
    reply(nullptr);
    send_line(
        stream, Lane::Interactive,
        json{{"event", "resized"}, {"cols", cols}, {"rows", rows}, {"replay", b64(replay)}}.dump(),
        send);
    return;
  }
  if (cmd == "send") {
    auto bytes = codec::base64_decode(request.value("bytes", ""));
    if (!bytes) {
      lock.unlock();
      return refuse("bytes are not base64");
    }
    s->input.append(bytes->begin(), bytes->end());
    auto* writer = s->writer.get();
    lock.unlock();
    if (writer) (void)writer->write_all(*bytes);
    return reply(nullptr);
  }
  if (cmd == "resize-surface") {
    resize(*s, request);
    lock.unlock();
    return reply(nullptr);
  }
  lock.unlock();
  refuse("unknown command " + cmd);
}

std::vector<std::uint64_t> MuxTerminalService::surfaces() const {
  std::lock_guard lock(mu_);
  std::vector<std::uint64_t> out;
  for (auto& [id, s] : surfaces_) out.push_back(id);
  return out;
}

std::vector<std::string> MuxTerminalService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string MuxTerminalService::input(std::uint64_t surface) const {
  std::lock_guard lock(mu_);
  auto it = surfaces_.find(surface);
  return it == surfaces_.end() ? std::string() : it->second->input;
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> MuxTerminalService::size(
    std::uint64_t surface) const {
  std::lock_guard lock(mu_);
  auto it = surfaces_.find(surface);
  if (it == surfaces_.end()) return std::nullopt;
  return std::pair(it->second->cols, it->second->rows);
}

std::size_t MuxTerminalService::attached_streams(std::uint64_t surface) const {
  std::lock_guard lock(mu_);
  auto it = surfaces_.find(surface);
  return it == surfaces_.end() ? 0 : it->second->streams.size();
}

void MuxTerminalService::send_event(std::uint64_t surface, const std::string& event) {
  std::vector<std::uint64_t> streams;
  MuxDaemon* daemon = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = surfaces_.find(surface);
    if (it == surfaces_.end()) return;
    streams.assign(it->second->streams.begin(), it->second->streams.end());
    it->second->streams.clear();
    daemon = begin_send_locked();
  }
  if (!daemon) return;
  const std::string line = json{{"event", event}}.dump() + "\n";
  for (auto stream : streams)
    for (auto& p : cut_line(next_line_++, line))
      if (still_daemon(daemon)) (void)daemon->send(Lane::Interactive, stream, std::move(p));
  end_send();
}

}  // namespace korvik::testing
