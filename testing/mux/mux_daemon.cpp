/*
 * Plays the answering end of the mux protocol with one accept thread and a reader and a writer
 * thread per link. The reader runs serve(): prelude, handshake, welcome and session answer, then a
 * loop that decrypts records and hands them to on_frame(). Outgoing frames are built under mu_,
 * sealed by the link and written at once or left to its writer thread. mu_ guards the session, the
 * lanes and the logs across all links, while each link's out_mu guards just its queue. Where both
 * are needed, mu_ is taken first, and the writer never takes mu_.
 */
#include "testing/mux/mux_daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>

#include "platform/crypto/noise/handshake_state.h"

namespace korvik::testing {

using mux::Lane;
using mux::MuxFrame;
using namespace crypto::noise;

namespace {

// Bound on the length prefix of incoming records, 1048576 bytes. Without it a bad prefix could
// make the reader buffer up to 4 GiB for one record.
constexpr std::size_t max_record = 1 << 20;

// Indexed by the lane's numeric value, so the order here must follow the enum. The same texts are
// the keys of the resume cursors and the lane names in the prelude.
const char* lane_text(Lane l) {
  static const char* names[] = {"interactive", "control", "bulk", "tunnel"};
  return names[static_cast<int>(l)];
}

// An unknown name gives nullopt, and serve() then leaves that lane out of the link.
std::optional<Lane> lane_of(const std::string& s) {
  for (int i = 0; i < 4; ++i)
    if (s == lane_text(static_cast<Lane>(i))) return static_cast<Lane>(i);
  return std::nullopt;
}

// Loops because send() may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error return; otherwise SIGPIPE could end the whole test process.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Big-endian, without counting the prefix itself: a length of 300 becomes 0, 0, 1, 44.
void put_length(std::uint8_t* p, std::size_t n) {
  p[0] = std::uint8_t(n >> 24);
  p[1] = std::uint8_t(n >> 16);
  p[2] = std::uint8_t(n >> 8);
  p[3] = std::uint8_t(n);
}

// Writes straight to the socket, past the link's queue. That cannot mix with queued records
// because it is used during the handshake, before anything can be sealed and queued.
bool write_record(int fd, const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> all(4 + bytes.size());
  put_length(all.data(), bytes.size());
  std::memcpy(all.data() + 4, bytes.data(), bytes.size());
  return write_all(fd, all.data(), all.size());
}

// Buffered reading of length-prefixed records: one receive takes as much as
// the socket has, and records are handed out as views into the buffer.
struct Reader {
  int fd;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(256 * 1024);
  // The unread bytes are [pos, end); what lies behind end is free room for the next receive.
  std::size_t pos = 0, end = 0;

  // Needs at least four unread bytes; both callers check that first.
  std::size_t length_at_pos() const {
    return (std::size_t(buf[pos]) << 24) | (std::size_t(buf[pos + 1]) << 16) |
           (std::size_t(buf[pos + 2]) << 8) | buf[pos + 3];
  }
  // A whole record already buffered, without reading; valid until the next fill.
  std::optional<crypto::ByteView> take_view() {
    // Returns nullopt for a partial prefix or a partial record and leaves pos alone, so the same
    // record is tried again after fill(). A zero length gives an empty view and moves pos by 4.
    if (end - pos < 4) return std::nullopt;
    std::size_t n = length_at_pos();
    if (end - pos < 4 + n) return std::nullopt;
    crypto::ByteView out(buf.data() + pos + 4, n);
    pos += 4 + n;
    return out;
  }
  std::optional<std::vector<std::uint8_t>> take() {
    auto v = take_view();
    if (!v) return std::nullopt;
    return std::vector<std::uint8_t>(v->begin(), v->end());
  }
  bool bad_length() const { return end - pos >= 4 && length_at_pos() > max_record; }
  // Reads more from the socket; false at the end or on an error.
  bool fill() {
    // Moves the unread tail to the front, which is what invalidates earlier views. If 20 KiB are
    // left in a 64 KiB buffer, only 44 KiB are free, so the buffer then doubles to 128 KiB.
    if (pos > 0) {
      std::memmove(buf.data(), buf.data() + pos, end - pos);
      end -= pos;
      pos = 0;
    }
    // Room for the largest record and a good read behind it.
    if (buf.size() - end < 64 * 1024) buf.resize(std::max(buf.size() * 2, end + 64 * 1024));
    // There are at least 64 KiB free here, so a result of 0 means the peer has closed and not that
    // the buffer was full.
    ssize_t r = ::recv(fd, buf.data() + end, buf.size() - end, 0);
    if (r <= 0) return false;
    end += static_cast<std::size_t>(r);
    return true;
  }
  // Blocks until a whole record is there. The length is checked before each fill(), so an
  // oversized one ends the reading at once. The result is a copy and outlives later fills, which
  // the handshake relies on for the prelude.
  std::optional<std::vector<std::uint8_t>> next() {
    for (;;) {
      if (bad_length()) return std::nullopt;
      if (auto r = take()) return r;
      if (!fill()) return std::nullopt;
    }
  }
};

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

// Shared by all_links_ and the link's two threads. The descriptor is closed only in the daemon's
// destructor, after both threads are joined, so its number cannot be reused while one of them
// still works on it. Other threads look at generation and lanes under mu_ and only once ready is
// set.
struct MuxDaemon::Link {
  int fd = -1;
  std::size_t index = 0;
  std::uint64_t generation = 0;
  std::vector<Lane> lanes;
  std::optional<TransportState> transport;
  // Has no lock of its own: every caller of queue_sealed() holds mu_, which also keeps the records
  // queued in nonce order.
  std::uint64_t send_nonce = 0;
  bool ready = false;  // link-ready sent; session frames flow

  std::mutex out_mu;
  std::condition_variable out_cv;
  std::deque<std::vector<std::uint8_t>> out;  // length-prefixed records
  bool out_closed = false;
  bool writing = false;  // the writer thread holds records it took
  std::thread reader, writer;

  // Seals and queues one record.
  // Sealed straight behind its length and nonce: no second buffer per record.
  void queue_sealed(const std::vector<std::uint8_t>& plain) {
    // For 100 plain bytes the record is 4 length + 8 nonce + 100 ciphertext + 16 tag = 128 bytes,
    // and the length field says 124.
    std::uint64_t nonce = send_nonce++;
    std::vector<std::uint8_t> framed;
    framed.reserve(12 + plain.size() + 16);
    framed.resize(12);
    // The nonce travels big-endian in bytes 4 to 11; serve() reads incoming records in the same
    // layout.
    for (int i = 0; i < 8; ++i) framed[4 + i] = std::uint8_t(nonce >> (56 - 8 * i));
    if (!transport->encrypt_append_with_nonce(nonce, crypto::ByteView(plain), framed)) return;
    // Filled in last, as the sealed size is known only after encryption.
    put_length(framed.data(), framed.size() - 4);
    queue_framed(std::move(framed));
  }
  // With nothing ahead of it the record is written at once without blocking;
  // what the socket does not take goes to the writer thread, so a client that
  // stops reading never blocks the caller.
  void queue_framed(std::vector<std::uint8_t> framed) {
    std::lock_guard lock(out_mu);
    if (out_closed) return;
    // An empty queue is not enough: the writer may have taken records and be halfway through one,
    // and a direct send would land in the middle of it.
    if (out.empty() && !writing) {
      ssize_t w = ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w == static_cast<ssize_t>(framed.size())) return;
      // Only the rest is queued: if the socket took 50 of 128 bytes, 78 remain. On an error the
      // whole record is queued, and a lasting failure shows up in the writer.
      if (w > 0) framed.erase(framed.begin(), framed.begin() + w);
    }
    out.push_back(std::move(framed));
    out_cv.notify_one();
  }
  // Takes every queued record and writes them with one gathered write.
  void write_loop() {
    std::vector<std::vector<std::uint8_t>> batch;
    std::vector<iovec> parts;
    for (;;) {
      batch.clear();
      {
        std::unique_lock lock(out_mu);
        // Back at the top, the last batch is fully written, so queue_framed() may send directly
        // again if nothing new is waiting.
        writing = false;
        out_cv.wait(lock, [&] { return out_closed || !out.empty(); });
        // The wait ended with nothing queued, so the link is closed. Records queued before the
        // close are still tried first.
        if (out.empty()) return;
        // IOV_MAX is the most parts one sendmsg() accepts; the rest waits for the next round.
        while (!out.empty() && batch.size() < IOV_MAX) {
          batch.push_back(std::move(out.front()));
          out.pop_front();
        }
        writing = true;
      }
      parts.clear();
      // The parts point into the vectors of batch, which must stay unchanged until all of them are
      // written.
      for (auto& b : batch) parts.push_back(iovec{b.data(), b.size()});
      std::size_t first = 0;
      while (first < parts.size()) {
        msghdr msg{};
        msg.msg_iov = parts.data() + first;
        msg.msg_iovlen = parts.size() - first;
        ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        // Shutting the socket also wakes the reader from its receive, so serve() ends and takes
        // the link out of use.
        if (w <= 0) {
          std::lock_guard lock(out_mu);
          writing = false;
          ::shutdown(fd, SHUT_RDWR);
          return;
        }
        // Steps over the parts written whole and trims the one cut short. With parts of 100 and 50
        // bytes and 120 written, the first is passed and the second goes on at byte 20 with 30
        // left.
        auto left = static_cast<std::size_t>(w);
        while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
        if (left > 0) {
          parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + left;
          parts[first].iov_len -= left;
        }
      }
    }
  }
  // Unblocks both threads but leaves the descriptor open. May be called more than once, as serve()
  // and the destructor both do.
  void shut() {
    {
      std::lock_guard lock(out_mu);
      out_closed = true;
      out_cv.notify_one();
    }
    ::shutdown(fd, SHUT_RDWR);
  }
};

MuxDaemon::MuxDaemon(MuxDaemonOptions options) : options_(std::move(options)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  // The bind asked for port 0, so the real port has to be read back from the socket.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The links are copied in the same locked step that sets stopping_, after which accept_loop() adds
// no more, so the copy is complete. The joins happen without mu_ because the threads being joined
// may still need it to finish.
MuxDaemon::~MuxDaemon() {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    links = all_links_;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  acceptor_.join();
  // Every link is shut before the first join, so all threads wind down together.
  for (auto& l : links) l->shut();
  for (auto& l : links) {
    if (l->reader.joinable()) l->reader.join();
    if (l->writer.joinable()) l->writer.join();
    ::close(l->fd);
  }
}

void MuxDaemon::accept_loop() {
  for (;;) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto link = std::make_shared<Link>();
    link->fd = fd;
    // Held until both threads are started: the destructor sees either a complete link or none. A
    // connection accepted after stopping_ has no Link to own it and is closed here.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    link->index = counts_.links++;
    all_links_.push_back(link);
    link->writer = std::thread([link] { link->write_loop(); });
    link->reader = std::thread([this, link] { serve(link); });
  }
}

// Runs on the link's reader thread for the link's whole life. Every early failure leaves through
// finish(), which is enough there because ready is not yet set; the end of the session loop has to
// clear it too.
void MuxDaemon::serve(std::shared_ptr<Link> link) {
  // The buffer is passed in empty, so the first fill() sizes it to 64 KiB.
  Reader in{link->fd, {}, 0};
  auto finish = [&] { link->shut(); };
  auto prelude_bytes = in.next();
  if (!prelude_bytes) return finish();
  MuxLinkInfo info;
  info.index = link->index;
  info.prelude =
      nlohmann::json::parse(prelude_bytes->begin(), prelude_bytes->end(), nullptr, false);
  // Parsing runs without exceptions; broken JSON yields a discarded value, which is no object and
  // ends the link here.
  if (!info.prelude.is_object()) return finish();
  MuxLinkScript script;
  // Called without mu_, so the script may use the daemon's public methods. This link is not yet in
  // links() at that point.
  if (options_.script) script = options_.script(info);
  {
    std::lock_guard lock(mu_);
    infos_.push_back(info);
  }
  if (script.hang_up) return finish();
  if (script.stall) {
    // Keeps the link open and reads until the client closes it.
    while (in.fill()) {}
    return finish();
  }
  bool invitation = info.prelude.value("auth", "") == "invitation";
  // Refers either into the local script or into options_; both outlive the handshake.
  const auto& key = script.key ? *script.key : options_.key;
  // The prologue is the prelude exactly as received. Both sides must mix in identical bytes, and
  // JSON written out again could differ, which would make the handshake fail.
  auto hs = HandshakeState::create(
      {.protocol = invitation ? Protocol::XXpsk3_25519_ChaChaPoly_BLAKE2s
                              : Protocol::XX_25519_ChaChaPoly_BLAKE2s,
       .role = Role::Responder,
       .prologue = crypto::ByteView(*prelude_bytes),
       .static_private = key.private_key.span(),
       .psk = options_.psk && invitation ? crypto::ByteView(options_.psk->span())
                                         : crypto::ByteView{}});
  if (!hs) return finish();
  auto m1 = in.next();
  if (!m1 || !hs->read_message(*m1)) return finish();
  auto m2 = hs->write_message({});
  if (!m2 || !write_record(link->fd, *m2)) return finish();
  auto m3 = in.next();
  if (!m3) return finish();
  // The third message carries the device hello as its encrypted payload, and only after it can the
  // handshake be split into transport keys.
  auto hello = hs->read_message(*m3);
  if (!hello) return finish();
  info.device_hello = nlohmann::json::parse(hello->begin(), hello->end(), nullptr, false);
  auto split = std::move(*hs).split();
  if (!split) return finish();
  link->transport.emplace(std::move(*split));
  {
    std::lock_guard lock(mu_);
    // Replaces the entry made after the prelude. It is looked up by index because infos_ is
    // ordered by when the preludes arrived, not by when the links were accepted.
    infos_[std::find_if(infos_.begin(), infos_.end(),
                        [&](const MuxLinkInfo& i) { return i.index == link->index; }) -
           infos_.begin()] = info;
  }

  nlohmann::json welcome = {{"accepted", !script.refuse},
                            {"error", script.refuse ? nlohmann::json(*script.refuse) : nullptr},
                            {"daemon_name", options_.welcome_name},
                            {"device_id", "device-1"},
                            {"revocation_generation", 0}};
  {
    std::lock_guard lock(mu_);
    link->queue_sealed(bytes_of(welcome.dump()));
  }
  // The client closes a refused link. Shutting it here at once could lose a welcome that is still
  // queued.
  if (script.refuse) {
    while (in.fill()) {}
    return finish();
  }

  // The session: the prelude's session id, generation and lanes.
  mux::SessionId session{};
  auto& sid = info.prelude["session"];
  // A missing "session" turns into null through operator[] and fails this check as well.
  if (!sid.is_array() || sid.size() != 16) return finish();
  for (int i = 0; i < 16; ++i) session[i] = sid[i].get<std::uint8_t>();
  std::uint64_t generation = info.prelude.value("generation", std::uint64_t(0));
  // Missing lanes leave the list empty, and such a link is never chosen to carry a frame.
  std::vector<Lane> lanes;
  for (auto& l : info.prelude["lanes"])
    if (auto lane = lane_of(l.get<std::string>())) lanes.push_back(*lane);
  link->generation = generation;
  link->lanes = lanes;

  std::map<std::string, std::uint64_t> client_resume;
  if (info.device_hello.is_object() && info.device_hello["resume"].is_object())
    for (auto& [k, v] : info.device_hello["resume"].items())
      client_resume[k] = v.get<std::uint64_t>();

  std::string ready_text;
  {
    std::unique_lock lock(mu_);
    // mu_ is held from here until the replay is queued, so no other thread can put a frame before
    // the link-ready answer or between replayed ones.
    bool known = session_ && *session_ == session;
    if (options_.new_sessions && session_ && !known && generation == 0) {
      // A fresh connect: the old session and its links are gone, as when a client is
      // released and connects again.
      for (auto& l : all_links_)
        if (l != link) ::shutdown(l->fd, SHUT_RDWR);
      // Clearing the lanes drops their logs and arrivals too; counts_ and infos_ carry on.
      session_.reset();
      lanes_ = {};
      known = false;
    }
    // Refused are a session other than the current one, a first link that claims a later
    // generation, and an outdated generation. With generation_ at 3, a link of 2 is refused, 3
    // joins and 4 starts a new generation.
    bool unavailable = script.reject_session || (session_ && !known) ||
                       (!session_ && generation != 0) || (known && generation < generation_);
    if (unavailable) {
      ready_text = R"({"rejected":"session-unavailable"})";
    } else {
      if (!session_) {
        session_ = session;
        generation_ = generation;
      } else if (generation > generation_) {
        // A new generation: the tunnel starts afresh, the rest is resumed from
        // the client's cursors and replayed as each lane's link comes up.
        generation_ = generation;
        // Only the first link of a new generation gets here. Later ones find generation_ already
        // equal, so their cursors do not trim the lanes again.
        counts_.generation = generation;
        for (int i = 0; i < 4; ++i) {
          auto& ls = lanes_[i];
          if (static_cast<Lane>(i) == Lane::Tunnel) {
            ls.next_sequence = 1;
            ls.last_received = 0;
            ls.replay.clear();
            // Old tunnel sequences will not be acknowledged any more; left in the window they
            // would use up room that send() waits for.
            ls.window.clear();
            continue;
          }
          std::uint64_t cursor = client_resume.count(lane_text(static_cast<Lane>(i)))
                                     ? client_resume[lane_text(static_cast<Lane>(i))]
                                     : 0;
          // The cursor is the last sequence the client has. With 5, 6 and 7 kept and a cursor of
          // 6, only 7 stays for the replay; a missing cursor counts as 0 and keeps everything, as
          // sequences start at 1.
          std::erase_if(ls.replay, [&](const auto& k) { return k.frame.sequence <= cursor; });
          std::erase_if(ls.window, [&](std::uint64_t s) { return s <= cursor; });
        }
      }
      nlohmann::json resume = nlohmann::json::object();
      if (script.cursors) {
        for (auto& [k, v] : *script.cursors) resume[k] = v;
      } else {
        // Reports what was really received, even while the lane's acknowledgements are held. The
        // tunnel has no cursor because it restarts.
        for (Lane l : {Lane::Interactive, Lane::Control, Lane::Bulk})
          resume[lane_text(l)] = lanes_[static_cast<int>(l)].last_received;
      }
      nlohmann::json ready = {{"session", std::vector<int>(session.begin(), session.end())},
                              {"generation", generation},
                              {"daemon_resume", resume}};
      // A scripted text replaces only the answer: the session state above has changed all the
      // same, and the link still becomes ready.
      ready_text = script.link_ready ? *script.link_ready : ready.dump();
    }
    link->queue_sealed(bytes_of(ready_text));
    if (!unavailable && generation == generation_) {
      link->ready = true;
      // Own replay first on the new links, before anything new.
      for (Lane l : lanes) {
        for (auto& kept : lanes_[static_cast<int>(l)].replay) {
          auto& f = kept.frame;
          // Skips what another link already carried in this generation. A frame made while no link
          // had the lane bears the current generation but never went out, so unsent has to be
          // checked as well.
          if (f.generation == generation && !kept.unsent) continue;
          kept.unsent = false;
          f.generation = generation;
          // The frame keeps its sequence but gets the current acknowledgement, since more may have
          // arrived after it was first made.
          f.acknowledgement = lanes_[static_cast<int>(l)].acknowledgement();
          f.flags |= mux::FLAG_REPLAY;
          if (auto bytes = f.encode()) link->queue_sealed(*bytes);
        }
      }
    }
    // Wakes a send() that waits for a link on one of these lanes.
    changed_.notify_all();
  }

  // Acknowledgements are put off until no whole record is left in the buffer. Ten frames of one
  // lane that arrive in one receive are thus answered with one acknowledgement of the last.
  std::array<bool, 4> needs_ack{};
  for (;;) {
    auto record = in.take_view();
    if (!record) {
      {
        std::lock_guard lock(mu_);
        // A frame sent since (a service's answer) already carried it: a Mac sends no
        // acknowledgement twice, and a second one lands ahead of a key's echo.
        for (int i = 0; i < 4; ++i)
          if (needs_ack[i] && !ack_carried_locked(static_cast<Lane>(i)))
            send_ack_locked(static_cast<Lane>(i));
      }
      needs_ack = {};
      // Blocks for more data, so it must run without mu_. It also ends the life of the last view,
      // which has been decrypted by then.
      if (in.bad_length() || !in.fill()) break;
      continue;
    }
    // An 8-byte nonce and a 16-byte tag are the least a sealed record can have.
    if (record->size() < 24) break;
    std::uint64_t nonce = 0;
    for (int i = 0; i < 8; ++i) nonce = (nonce << 8) | (*record)[i];
    auto plain = link->transport->decrypt_with_nonce(nonce, record->subspan(8));
    if (!plain) {
      std::lock_guard lock(mu_);
      counts_.errors.push_back("record did not decrypt");
      break;
    }
    on_frame(*link, std::move(*plain), needs_ack);
  }
  std::lock_guard lock(mu_);
  // From here link_for_locked() passes this link over, and new frames are kept as unsent unless
  // another link carries the lane.
  link->ready = false;
  changed_.notify_all();
  link->shut();
}

void MuxDaemon::on_frame(Link& link, std::vector<std::uint8_t> plain,
                         std::array<bool, 4>& needs_ack) {
  std::lock_guard lock(mu_);
  // Comes before everything else, so frames dropped while silent are neither counted nor
  // acknowledged and do not move last_received.
  if (silent_) return;
  auto frame = MuxFrame::decode(plain);
  if (!frame) {
    counts_.errors.push_back("bad frame: " + frame.error().text());
    return;
  }
  // Covers links whose session was refused, frames stamped with another generation and links left
  // over from an older one.
  if (!link.ready || frame->generation != generation_ || link.generation != generation_) {
    ++counts_.stale;
    return;
  }
  auto& ls = lanes_[static_cast<int>(frame->lane)];
  // If the next sequence is 5, the last one used is 4 and an acknowledgement of 5 is an error. On
  // a fresh lane only 0 is valid.
  std::uint64_t last_sent = ls.next_sequence - 1;
  if (frame->acknowledgement > last_sent) {
    counts_.errors.push_back("acknowledgement beyond the last sent sequence");
    return;
  }
  // Acknowledgements are cumulative: 7 releases 5, 6 and 7 together. The window is trimmed as
  // well, which may let a waiting send() go on.
  std::erase_if(ls.replay,
                [&](const auto& k) { return k.frame.sequence <= frame->acknowledgement; });
  std::erase_if(ls.window, [&](std::uint64_t s) { return s <= frame->acknowledgement; });
  changed_.notify_all();
  // These frames use up no sequence; the check below would take them for duplicates.
  if (frame->flags & mux::FLAG_ACK_ONLY) return;
  ls.arrivals.push_back(
      MuxReceived{frame->generation, frame->sequence, frame->stream_id, frame->flags, {}});
  // With last_received at 5, a 4 is a duplicate, 6 is accepted and 8 is a gap. A duplicate is
  // acknowledged at once, as the client may have missed the earlier acknowledgement; a gap changes
  // nothing but the error list.
  if (frame->sequence <= ls.last_received) {
    ++counts_.duplicates;
    send_ack_locked(frame->lane);
    return;
  }
  if (frame->sequence != ls.last_received + 1) {
    counts_.errors.push_back("sequence gap on " + std::string(lane_text(frame->lane)));
    return;
  }
  ls.last_received = frame->sequence;
  // Set before any answer goes out below. If that answer carries the new acknowledgement,
  // ack_carried_locked() keeps serve() from sending another.
  needs_ack[static_cast<int>(frame->lane)] = true;
  if (frame->flags & mux::FLAG_HEARTBEAT_PROBE) {
    ++counts_.probes;
    // The answer goes out on the control lane, whichever lane the probe used. Heartbeats and
    // session closes use up a sequence but do not reach the log or the services.
    if (options_.answer_probes) send_locked(Lane::Control, 0, {}, mux::FLAG_HEARTBEAT_ANSWER);
    return;
  }
  if (frame->flags & mux::FLAG_HEARTBEAT_ANSWER) {
    ++counts_.answers;
    return;
  }
  if (frame->flags & mux::FLAG_SESSION_CLOSE) {
    ++counts_.session_closes;
    return;
  }
  counts_.payload_bytes += frame->payload.size();
  // Sent without regard to the window: waiting here would hold mu_ and stop the reader that takes
  // in the acknowledgements.
  if (options_.echo) send_locked(frame->lane, frame->stream_id, frame->payload, 0);
  if (options_.services) {
    MuxReceived seen{frame->generation, frame->sequence, frame->stream_id, frame->flags,
                     frame->payload};
    // Runs under mu_, which is not recursive: the hook must answer through the function it is
    // given, since public methods such as send() would lock again. That function takes no lock and
    // may be used only during the call.
    options_.services(
        frame->lane, seen,
        [this](Lane lane, std::uint64_t stream, std::vector<std::uint8_t> payload,
               std::uint16_t flags) { send_locked(lane, stream, std::move(payload), flags); });
  }
  // Released, not cleared: the log entry would keep the capacity.
  if (!options_.keep_payloads) frame->payload = std::vector<std::uint8_t>();
  ls.log.push_back(MuxReceived{frame->generation, frame->sequence, frame->stream_id, frame->flags,
                               std::move(frame->payload)});
}

// Searches from the newest link back, so a reconnected link wins over an older one whose end has
// not been noticed yet.
std::shared_ptr<MuxDaemon::Link> MuxDaemon::link_for_locked(Lane lane) const {
  for (auto it = all_links_.rbegin(); it != all_links_.rend(); ++it) {
    auto& l = *it;
    if (l->ready && l->generation == generation_ &&
        std::find(l->lanes.begin(), l->lanes.end(), lane) != l->lanes.end())
      return l;
  }
  return nullptr;
}

// Needs mu_ and never waits. With no link for the lane it still returns true, and outside the
// tunnel the frame is kept for the next link.
bool MuxDaemon::send_locked(Lane lane, std::uint64_t stream_id, std::vector<std::uint8_t> payload,
                            std::uint16_t flags) {
  if (!session_) return false;
  auto& ls = lanes_[static_cast<int>(lane)];
  MuxFrame f{*session_,
             generation_,
             ls.next_sequence++,
             ls.acknowledgement(),
             stream_id,
             static_cast<std::uint16_t>(flags | mux::FLAG_ACK),
             lane,
             std::move(payload)};
  ls.window.push_back(f.sequence);
  // The skipped sequence stays in the window but not in the replay, so a new generation does not
  // bring the frame back.
  if (ls.skip_next) {
    ls.skip_next = false;
    return true;
  }
  auto bytes = f.encode();
  if (!bytes) return false;
  auto link = link_for_locked(lane);
  if (link) {
    link->queue_sealed(*bytes);
    note_ack_sent_locked(lane, f.acknowledgement, link);
  }
  // Comes last because it moves the frame away; the acknowledgement was read from it just before.
  if (lane != Lane::Tunnel) ls.replay.push_back({std::move(f), !link});
  return true;
}

void MuxDaemon::note_ack_sent_locked(Lane lane, std::uint64_t ack,
                                     const std::shared_ptr<Link>& link) {
  auto& ls = lanes_[static_cast<int>(lane)];
  ls.ack_sent = ack;
  ls.ack_sent_on = link;
}

// The link matters as well as the number, since an acknowledgement sent on an earlier link may
// never have arrived. If 9 was received and the last frame on the current link said 8, one more is
// due.
bool MuxDaemon::ack_carried_locked(Lane lane) const {
  const auto& ls = lanes_[static_cast<int>(lane)];
  auto link = link_for_locked(lane);
  return link && ls.ack_sent_on.lock() == link && ls.ack_sent == ls.acknowledgement();
}

// Uses sequence 0 and enters neither window nor replay. Losing one does little harm, as the next
// acknowledgement covers it.
void MuxDaemon::send_ack_locked(Lane lane) {
  auto link = link_for_locked(lane);
  if (!link || !session_ || silent_) return;
  MuxFrame f{*session_, generation_,        0,    lanes_[static_cast<int>(lane)].acknowledgement(),
             0,         mux::FLAG_ACK_ONLY, lane, {}};
  if (auto bytes = f.encode()) {
    link->queue_sealed(*bytes);
    note_ack_sent_locked(lane, f.acknowledgement, link);
  }
}

bool MuxDaemon::send(Lane lane, std::uint64_t stream_id, std::vector<std::uint8_t> payload,
                     std::uint16_t flags, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  auto& ls = lanes_[static_cast<int>(lane)];
  // Waits for room and a link together. With a window of 64, a 65th unacknowledged frame waits.
  // The lock is kept from the check to send_locked(), so both still hold when the frame is made.
  if (!changed_.wait_for(lock, wait, [&] {
        return stopping_ || (ls.window.size() < options_.send_window && link_for_locked(lane));
      }))
    return false;
  if (stopping_) return false;
  return send_locked(lane, stream_id, std::move(payload), flags);
}

bool MuxDaemon::open_stream(Lane lane, std::uint64_t stream_id, const std::string& service,
                            const nlohmann::json& metadata, std::uint16_t flags) {
  const auto open =
      nlohmann::json{{"type", "open"}, {"service", service}, {"metadata", metadata}}.dump();
  return send(lane, stream_id, std::vector<std::uint8_t>(open.begin(), open.end()),
              static_cast<std::uint16_t>(flags | mux::FLAG_OPEN));
}

// The bytes are sealed like any record but touch no sequence, window or replay, so the client
// decrypts them and meets them as they are.
bool MuxDaemon::send_raw(Lane lane, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  auto link = link_for_locked(lane);
  if (!link) return false;
  link->queue_sealed(bytes);
  return true;
}

// A single flag, so two calls before the next frame still drop just one. Echoes and heartbeat
// answers count as that frame; bare acknowledgements do not.
void MuxDaemon::skip_next(Lane lane) {
  std::lock_guard lock(mu_);
  lanes_[static_cast<int>(lane)].skip_next = true;
}

// Frames missed while silent leave a hole: unless the client sends them again, its next one is
// recorded as a sequence gap.
void MuxDaemon::set_silent(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}

void MuxDaemon::hold_acknowledgements(Lane lane, bool hold) {
  std::lock_guard lock(mu_);
  auto& ls = lanes_[static_cast<int>(lane)];
  if (hold) {
    // A second hold keeps the first value. Held at 7 with 8 and 9 accepted since, outgoing frames
    // still say 7, and the release sends 9.
    if (!ls.held_ack) ls.held_ack = ls.last_received;
    return;
  }
  bool was_held = ls.held_ack.has_value();
  ls.held_ack.reset();
  if (was_held) send_ack_locked(lane);
}

void MuxDaemon::set_echo(bool echo) {
  std::lock_guard lock(mu_);
  options_.echo = echo;
}

// Returns before the links are out of use: each reader notices the end of its socket and clears
// ready itself.
void MuxDaemon::cut_links() {
  std::lock_guard lock(mu_);
  for (auto& l : all_links_) ::shutdown(l->fd, SHUT_RDWR);
}

// Returns a copy, so the caller can go through it while frames keep arriving.
std::vector<MuxReceived> MuxDaemon::received(Lane lane) const {
  std::lock_guard lock(mu_);
  return lanes_[static_cast<int>(lane)].log;
}

std::vector<MuxReceived> MuxDaemon::arrivals(Lane lane) const {
  std::lock_guard lock(mu_);
  return lanes_[static_cast<int>(lane)].arrivals;
}

MuxDaemonCounts MuxDaemon::counts() const {
  std::lock_guard lock(mu_);
  auto c = counts_;
  // Taken from generation_ because counts_ is not updated when the first link sets the generation.
  c.generation = generation_;
  return c;
}

std::vector<MuxLinkInfo> MuxDaemon::links() const {
  std::lock_guard lock(mu_);
  return infos_;
}

std::string MuxDaemon::describe() const {
  std::lock_guard lock(mu_);
  std::string out = "daemon generation " + std::to_string(generation_) + "\n";
  for (int i = 0; i < 4; ++i) {
    auto& ls = lanes_[i];
    out += std::string("  ") + lane_text(static_cast<Lane>(i)) + " next " +
           std::to_string(ls.next_sequence) + " window " + std::to_string(ls.window.size()) +
           " replay " + std::to_string(ls.replay.size()) + " last " +
           std::to_string(ls.last_received) + " log " + std::to_string(ls.log.size()) + "\n";
  }
  for (auto& l : all_links_) {
    if (!l->ready) continue;
    out += "  link " + std::to_string(l->index) + " generation " + std::to_string(l->generation);
    for (Lane lane : l->lanes) out += std::string(" ") + lane_text(lane);
    out += "\n";
  }
  return out;
}

// Polls every 5 ms without holding mu_, so pred may call the locking getters. The check after the
// loop catches a change during the last sleep and means pred runs at least once, even with a zero
// time-out.
bool MuxDaemon::wait_until(const std::function<bool(const MuxDaemon&)>& pred,
                           std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred(*this)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred(*this);
}

}  // namespace korvik::testing
