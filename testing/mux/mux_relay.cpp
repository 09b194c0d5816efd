/*
 * Accepts websocket upgrades and bridges each joined circuit to a TCP connection on loopback.
 * serve() handles one peer: it records and checks the bearer, then the first text message leads to
 * circuit() for a "join" and to control() otherwise. control() puts a new id and ticket into
 * circuits_, where circuit() looks them up, so a connect has to come before its join. From then on
 * websocket messages become length-prefixed records for the daemon, and its records go out through
 * the circuit's WsOutbox. mu_ guards the recorded lists, circuits_ and live_, which tests read or
 * change from outside.
 */
#include "testing/mux/mux_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace korvik::testing {

namespace {

// The caller makes sure that four bytes follow `at`. Without the step through uint8_t, a signed
// char of 0x80 or more would extend its sign over the higher bytes. 00 00 01 2C gives 300.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) |
         (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// The frames of one batch, or nothing when it is no batch.
std::optional<std::vector<std::string_view>> unbatch(const std::string& m) {
  if (m.size() < 8 || m.compare(0, 4, "QRNB") != 0 || m[4] != 1) return std::nullopt;
  // The frames are views into `m`, so they are good only while the caller keeps that string
  // unchanged.
  std::vector<std::string_view> frames;
  std::size_t at = 8;
  for (int i = 0; i < std::uint8_t(m[5]); ++i) {
    // `at` never passes m.size(), so the subtraction cannot wrap; comparing what is left also
    // avoids the overflow that adding a huge `len` to `at` could bring.
    if (m.size() - at < 4) return std::nullopt;
    auto len = be32(m, at);
    at += 4;
    if (m.size() - at < len) return std::nullopt;
    frames.push_back(std::string_view(m).substr(at, len));
    at += len;
  }
  return frames;
}

// The header of a batch of one frame of `length` bytes.
constexpr std::size_t single_batch_header = 12;
// `out` needs room for 12 bytes. A length of 300 puts 0, 0, 1, 44 into bytes 8 to 11, the order
// be32() reads.
void put_single_batch_header(char* out, std::uint32_t length) {
  const char head[8] = {'Q', 'R', 'N', 'B', 1, 1, 0, 0};
  std::copy(head, head + 8, out);
  for (int i = 0; i < 4; ++i) out[8 + i] = char(length >> (8 * (3 - i)));
}

// Gives a connected socket that the caller must close, or -1. A failed socket() needs no check of
// its own, since connect() on -1 fails as well.
int connect_tcp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Small records such as single keystrokes leave at once instead of waiting for earlier data to
  // be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One length-prefixed record, without copying the frame.
bool write_record(int fd, std::string_view frame) {
  char head[4];
  for (int i = 0; i < 4; ++i) head[i] = char(frame.size() >> (8 * (3 - i)));
  // iovec has no const form; sendmsg() only reads from these buffers.
  iovec parts[2] = {{head, 4}, {const_cast<char*>(frame.data()), frame.size()}};
  std::size_t left = 4 + frame.size();
  while (left > 0) {
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = 2;
    // With MSG_NOSIGNAL a connection closed by the daemon shows as an error here, not as a SIGPIPE
    // that would end the test process.
    auto n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      // The socket is non-blocking for the circuit's reads: wait for room as before.
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) return false;
    left -= std::size_t(n);
    // A send may stop anywhere, even inside the prefix. With a 10-byte frame and 6 bytes sent, the
    // prefix uses up 4, the frame moves on by 2, and 8 are left for the next round.
    for (auto& p : parts) {
      const std::size_t used = std::min<std::size_t>(std::size_t(n), p.iov_len);
      p.iov_base = static_cast<char*>(p.iov_base) + used;
      p.iov_len -= used;
      n -= ssize_t(used);
    }
  }
  return true;
}

// The daemon's length-prefixed records from a non-blocking socket, each read in place
// `at` bytes into its message.
struct DaemonReader {
  DaemonReader(int fd, std::size_t at) : fd(fd), at(at) {}
  int fd;
  std::size_t at;
  char head[4]{};
  // Progress is kept between calls, so a prefix or body that arrives in pieces goes on where it
  // stopped.
  std::size_t head_got = 0, body_got = 0;
  std::uint32_t length = 0;
  bool in_body = false;
  std::string message;

  // What can be read now, at most a bounded amount so the circuit's writes go on
  // meanwhile; false once the daemon's side ended.
  template <typename OnRecord>
  bool read(OnRecord&& on_record) {
    for (int records = 0; records < 64;) {
      char* into = in_body ? message.data() + at + body_got : head + head_got;
      const std::size_t want = in_body ? length - body_got : 4 - head_got;
      // An empty record wants no body bytes. Calling recv() for 0 bytes would return 0 and look
      // like the end of the stream, so the call is left out.
      ssize_t n = want ? ::recv(fd, into, want, MSG_DONTWAIT) : 0;
      if (want && n == 0) return false;
      if (n < 0) {
        if (errno == EINTR) continue;
        // Nothing more to read for now keeps the circuit open; other errors count as the end.
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      if (!in_body) {
        head_got += std::size_t(n);
        if (head_got < 4) continue;
        length = be32(std::string(head, 4), 0);
        // The first `at` bytes stay free for a header. With `at` 12 and a length of 300 the
        // message has 312 bytes and the body is received from byte 12.
        message.assign(at + length, '\0');
        head_got = body_got = 0;
        in_body = true;
        continue;
      }
      body_got += std::size_t(n);
      if (body_got < length) continue;
      in_body = false;
      ++records;
      on_record(std::move(message), length);
      // A moved-from string has no specified content, so it is set to empty before the next
      // record.
      message = {};
    }
    return true;
  }
};

// A missing header or another scheme gives "", which matches no join ticket, as those start with
// "jt.".
std::string bearer_of(const WsPeer& peer) {
  auto h = peer.request().header("Authorization");
  if (!h || !h->starts_with("Bearer ")) return "";
  return h->substr(7);
}

}  // namespace

MuxRelay::MuxRelay(MuxRelayOptions options)
    : options_(std::move(options)), daemon_port_(options_.daemon_port) {
  // The server is made in the constructor's body, when the other members that serve() uses already
  // exist.
  auto script = [this](WsPeer& peer) { serve(peer); };
  server_ = options_.tls ? std::make_unique<WsServer>(*options_.tls, script)
                         : std::make_unique<WsServer>(script);
}

MuxRelay::~MuxRelay() {
  drop_circuits();
  // The server goes while the mutex and the lists its script uses are still there.
  server_.reset();
}

std::string MuxRelay::route() const {
  auto port = std::to_string(server_->port());
  // Batching decides before TLS does, so a relay with both set gives the "relay+do" form.
  if (options_.batching) return "relay+do://localhost:" + port + "/";
  if (options_.tls) return "relay+wss://localhost:" + port;
  return "relay+ws://127.0.0.1:" + port;
}

std::vector<std::string> MuxRelay::bearers() const {
  std::lock_guard lock(mu_);
  return bearers_;
}

std::vector<std::size_t> MuxRelay::batch_sizes() const {
  std::lock_guard lock(mu_);
  return batch_sizes_;
}

std::vector<std::string> MuxRelay::circuit_texts() const {
  std::lock_guard lock(mu_);
  return circuit_texts_;
}

void MuxRelay::drop_circuits() {
  std::vector<Live> all;
  {
    std::lock_guard lock(mu_);
    // The list is taken out under the lock and the drops run without it, since a circuit's message
    // callback takes mu_ too. A second call reaches only circuits that joined since.
    all.swap(live_);
  }
  for (auto& l : all) l.outbox->drop();
}

void MuxRelay::silence_circuits() {
  std::lock_guard lock(mu_);
  // Only the shared flag changes. The circuit's callbacks still take in what arrives and throw it
  // away.
  for (auto& l : live_) l.silent->store(true);
}

void MuxRelay::serve(WsPeer& peer) {
  const auto index = upgrades_++;
  const auto bearer = bearer_of(peer);
  {
    std::lock_guard lock(mu_);
    // Stored before any check, so bearers() also shows those of refused upgrades.
    bearers_.push_back(bearer);
  }
  if (auto status = options_.refuse(index)) return peer.refuse(status);
  const bool circuit_path = peer.request().path.starts_with("/v1/circuits/");
  bool known_join = false;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : circuits_) known_join = known_join || c.join_ticket == bearer;
  }
  // A circuit path takes nothing but a ticket handed out by control(); other paths take such a
  // ticket or a good credential.
  if (!known_join && (circuit_path || !options_.credential_ok(bearer))) return peer.refuse(401);
  if (!peer.accept((1u << 20) + 64)) return;
  auto first = peer.receive();
  if (!first || !first->text) return;
  auto json = nlohmann::json::parse(first->data, nullptr, false);
  if (json.value("type", "") == "join") return circuit(peer, *first);
  control(peer, *first);
}

void MuxRelay::control(WsPeer& peer, const PeerMessage& first) {
  // The first message goes through the same loop as later ones, so one control socket can ask for
  // several circuits.
  std::optional<PeerMessage> message = first;
  while (message) {
    auto connect = nlohmann::json::parse(message->data, nullptr, false);
    if (connect.value("type", "") == "connect") {
      ++connects_;
      // The ticket in the message is checked apart from the upgrade's bearer. A bad one gets an
      // error, and the socket stays open for another try.
      if (!options_.credential_ok(connect.value("ticket", ""))) {
        peer.send_text(
            R"({"type":"error","code":"invalid-ticket","message":"no","retryable":false})");
      } else {
        std::string id, ticket;
        {
          std::lock_guard lock(mu_);
          id = "c" + std::to_string(next_circuit_++);
          ticket = "jt." + id + "." + std::to_string(::getpid());
          // Stored before the answer goes out, so a client that joins at once finds its circuit.
          // The first id is "c1", with a ticket of "jt.c1." and the process id.
          circuits_[id] =
              Circuit{ticket, connect.value("lane", ""), connect.value("generation", 0ull)};
        }
        nlohmann::json allocated{{"type", "allocated"},
                                 {"circuit", id},
                                 {"lane", connect.value("lane", "")},
                                 {"generation", connect.value("generation", 0ull)},
                                 {"join_ticket", ticket}};
        std::vector<std::string> out;
        if (options_.on_connect) out = options_.on_connect(connect, allocated.dump());
        if (out.empty()) out.push_back(allocated.dump());
        for (auto& m : out) peer.send_text(m);
      }
    }
    message = peer.receive();
  }
}

void MuxRelay::circuit(WsPeer& peer, const PeerMessage& first) {
  auto join = nlohmann::json::parse(first.data, nullptr, false);
  const std::string id = join.value("circuit", "");
  Circuit c;
  {
    std::lock_guard lock(mu_);
    auto it = circuits_.find(id);
    // The ticket must match twice, as the upgrade's bearer and inside the join message.
    if (it == circuits_.end() || it->second.join_ticket != bearer_of(peer) ||
        join.value("ticket", "") != it->second.join_ticket || join.value("role", "") != "client") {
      peer.close(1008, "bad join");
      return;
    }
    // A copy, so that mu_ need not be held while the circuit runs.
    c = it->second;
  }
  if (options_.batching && peer.request().path != "/v1/circuits/" + id) {
    peer.close(1008, "bad circuit path");
    return;
  }
  ++joins_;
  if (!options_.answer_join) {
    // Reading on keeps the socket open without an answer until the client leaves.
    while (peer.receive()) {}
    return;
  }
  nlohmann::json ready{
      {"type", "ready"}, {"circuit", id}, {"lane", c.lane}, {"generation", c.generation}};
  peer.send_text(ready.dump());
  for (const auto& m : options_.on_join) {
    if (m.text) {
      peer.send_text(m.data);
    } else {
      peer.send_binary(m.data);
    }
  }
  if (options_.close_after_join) {
    peer.close(1000, "done");
    return;
  }
  auto outbox = std::make_shared<WsOutbox>();
  auto silent = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    // live_ shares ownership, so dropping or silencing stays valid even after this circuit has
    // returned.
    live_.push_back({outbox, silent});
  }
  const std::uint16_t port = daemon_port_.load();
  const int fd = port ? connect_tcp(port) : -1;
  // The daemon's records are read on the circuit's own thread, as its messages are
  // written: a reader thread of their own cost a wake-up of this one on every record.
  DaemonReader from_daemon(fd, options_.batching ? single_batch_header : 0);
  auto on_daemon = [&] {
    const bool open = from_daemon.read([&](std::string message, std::uint32_t length) {
      if (silent->load()) return;
      // The reader left exactly these 12 bytes free in front, so the header is filled in without
      // moving the body.
      if (options_.batching) put_single_batch_header(message.data(), length);
      outbox->send_binary(std::move(message));
    });
    if (!open) outbox->close();
    return open;
  };
  auto on_message = [&](PeerMessage m) {
    if (silent->load()) return;
    if (m.text) {
      std::lock_guard lock(mu_);
      circuit_texts_.push_back(std::move(m.data));
      return;
    }
    // Without batching the whole message is one frame, and its recorded size is 1.
    std::vector<std::string_view> frames{m.data};
    if (options_.batching) {
      auto unpacked = unbatch(m.data);
      if (!unpacked) return outbox->drop();
      frames = std::move(*unpacked);
    }
    {
      // The first messages' sizes are what tests read; a long bench's flood would
      // otherwise grow the list without end.
      std::lock_guard lock(mu_);
      if (batch_sizes_.size() < kKeptBatchSizes) batch_sizes_.push_back(frames.size());
    }
    for (auto& f : frames)
      if (fd >= 0 && !write_record(fd, f)) outbox->drop();
  };
  peer.whole_frames();
  if (fd < 0) return peer.duplex(on_message, outbox);
  // Both callbacks refer to locals of this function, so they must not run once it has returned.
  peer.duplex(on_message, outbox, fd, on_daemon);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace korvik::testing
