#include "testing/websocket_server.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/append.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "testing/server_core.h"
#include "testing/tls_context.h"

namespace korvik::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

void WsOutbox::send_text(std::string text) { push({Item::Text, std::move(text)}); }
void WsOutbox::send_binary(std::string bytes) { push({Item::Binary, std::move(bytes)}); }
void WsOutbox::close(std::uint16_t code, std::string reason) {
  push({Item::Close, std::move(reason), code});
}
void WsOutbox::drop() { push({Item::Drop, {}}); }
bool WsOutbox::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}
void WsOutbox::push(Item item) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  items_.push_back(std::move(item));
  if (wake_) wake_();
}

// One duplex run on the connection's own io_context: a read loop, and a write loop fed
// by the outbox. Everything here runs on the connection's thread.
template <typename Stream>
class DuplexRun {
 public:
  DuplexRun(Stream& ws, asio::io_context& io, const std::function<void(PeerMessage)>& on_message,
            const std::shared_ptr<WsOutbox>& outbox, const std::function<bool()>& stopping)
      : ws_(ws),
        io_(io),
        on_message_(on_message),
        outbox_(outbox),
        stopping_(stopping),
        stop_check_(io) {}

  // Watches `fd` beside the connection (see WsPeer::duplex).
  void watch(int fd, const std::function<bool()>& on_readable) {
    source_.emplace(io_, fd);
    error_code ignored;
    source_->non_blocking(true, ignored);
    on_readable_ = &on_readable;
  }

  void run() {
    {
      std::lock_guard lock(outbox_->mutex_);
      outbox_->wake_ = [this] { asio::post(io_, [this] { write_next(); }); };
    }
    io_.restart();
    read_next();
    write_next();
    if (source_) wait_source();
    if (stopping_) check_stop();
    io_.run();
    if (source_) (void)source_->release();  // the caller's to close
    std::lock_guard lock(outbox_->mutex_);
    outbox_->wake_ = nullptr;
    outbox_->ended_ = true;
    outbox_->items_.clear();
  }

 private:
  void read_next() {
    ws_.async_read(buffer_, [this](error_code ec, std::size_t) {
      if (ec) return finish(ec);
      on_message_(PeerMessage{ws_.got_text(), beast::buffers_to_string(buffer_.data())});
      buffer_.consume(buffer_.size());
      read_next();
    });
  }

  // The server's stop ends the run whatever it waits for: a client that keeps its socket
  // open and silent, or one that joined while the server was already stopping.
  void check_stop() {
    stop_check_.expires_after(std::chrono::milliseconds(20));
    stop_check_.async_wait([this](error_code ec) {
      if (ec || ended_) return;
      if (stopping_()) return finish({});
      check_stop();
    });
  }

  void wait_source() {
    source_->async_wait(asio::posix::stream_descriptor::wait_read, [this](error_code ec) {
      if (ec || ended_ || !(*on_readable_)()) return;
      write_next();
      wait_source();
    });
  }

  void write_next() {
    if (writing_ || ended_) return;
    std::optional<WsOutbox::Item> item;
    {
      std::lock_guard lock(outbox_->mutex_);
      if (outbox_->items_.empty()) return;
      item = std::move(outbox_->items_.front());
      outbox_->items_.pop_front();
    }
    writing_ = true;
    current_ = std::move(*item);
    auto done = [this](error_code ec, std::size_t = 0) {
      writing_ = false;
      if (ec) return finish(ec);
      write_next();
    };
    switch (current_.kind) {
      case WsOutbox::Item::Text:
      case WsOutbox::Item::Binary:
        ws_.text(current_.kind == WsOutbox::Item::Text);
        ws_.async_write(asio::buffer(current_.data), done);
        return;
      case WsOutbox::Item::Close:
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(current_.code),
                                                beast::string_view(current_.data)),
                        [done](error_code ec) mutable { done(ec); });
        return;
      case WsOutbox::Item::Drop:
        writing_ = false;
        finish({});
        return;
    }
  }

  void finish(error_code) {
    if (ended_) return;
    ended_ = true;
    {
      std::lock_guard lock(outbox_->mutex_);
      outbox_->ended_ = true;
    }
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    if (source_) source_->cancel(ignored);
    stop_check_.cancel();
  }

  Stream& ws_;
  asio::io_context& io_;
  const std::function<void(PeerMessage)>& on_message_;
  std::shared_ptr<WsOutbox> outbox_;
  beast::flat_buffer buffer_;
  WsOutbox::Item current_{WsOutbox::Item::Text, {}};
  bool writing_ = false;
  bool ended_ = false;
  std::optional<asio::posix::stream_descriptor> source_;
  const std::function<bool()>* on_readable_ = nullptr;
  const std::function<bool()>& stopping_;
  asio::steady_timer stop_check_;
};

namespace {

// Beast writes a message of more than its 4 KiB write buffer as 4 KiB frames, each in a
// write of its own, which over TLS makes a record and a send per frame: five or six sends
// for one of the relay's messages, where a relay writes a message at once. The frames of
// a message gather here until its last one (or a control frame, which always ends one)
// and leave in one write; the bytes of the stream stay the same.
//
// Only Beast's frame writes come through the asynchronous path, each a whole frame from
// its header on (a gathered write completes in full); the upgrade and scripted raw bytes
// use the synchronous one. Every write still runs under Beast's write lock, so nothing
// else writes while the gathered bytes leave.
template <typename Next>
class GatheredFrames {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <typename... Args>
  explicit GatheredFrames(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }

  // Reads, and the synchronous writes, pass straight through.
  template <typename... Args>
  std::size_t read_some(Args&&... args) {
    return next_.read_some(std::forward<Args>(args)...);
  }
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return next_.async_read_some(b, std::forward<Token>(token));
  }
  template <typename... Args>
  std::size_t write_some(Args&&... args) {
    return next_.write_some(std::forward<Args>(args)...);
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    // A whole message in one frame, nothing gathered before it: it leaves as it is.
    if (gathered_.empty() && asio::buffer_size(buffers) > 0) {
      const asio::const_buffer head(*asio::buffer_sequence_begin(buffers));
      if (head.size() > 0 && (static_cast<const unsigned char*>(head.data())[0] & 0x80) != 0)
        return asio::async_write(next_, buffers, std::forward<Token>(token));
    }
    const std::size_t start = gathered_.size();
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer b(*it);
      gathered_.append(static_cast<const char*>(b.data()), b.size());
    }
    const std::size_t n = gathered_.size() - start;
    const bool fin = n > 0 && (static_cast<unsigned char>(gathered_[start]) & 0x80) != 0;
    const bool leave = fin || gathered_.size() >= kGatherLimit;
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, n, leave](auto handler) {
          if (!leave)
            return asio::post(get_executor(), asio::append(std::move(handler), error_code{}, n));
          asio::async_write(next_, asio::buffer(gathered_),
                            [this, n, h = std::move(handler)](error_code ec, std::size_t) mutable {
                              gathered_.clear();
                              std::move(h)(ec, n);
                            });
        },
        token);
  }

 private:
  static constexpr std::size_t kGatherLimit = 64 * 1024;

  Next next_;
  std::string gathered_;
};

template <typename Next>
void teardown(beast::role_type role, GatheredFrames<Next>& stream, error_code& ec) {
  beast::teardown(role, stream.next_layer(), ec);
}

template <typename Next, typename Handler>
void async_teardown(beast::role_type role, GatheredFrames<Next>& stream, Handler&& handler) {
  beast::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <typename Stream>
class Peer final : public WsPeer {
 public:
  template <typename... Args>
  explicit Peer(asio::io_context& io, Args&&... args) : io_(io), ws_(std::forward<Args>(args)...) {}

  bool read_request() {
    error_code ec;
    http::read(ws_.next_layer(), buffer_, req_, ec);
    if (ec) return false;
    request_.method = std::string(req_.method_string());
    request_.target = std::string(req_.target());
    request_.path = request_.target.substr(0, request_.target.find('?'));
    for (const auto& f : req_)
      request_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return true;
  }

  Stream& stream() { return ws_; }

  bool accept(std::size_t read_limit) override {
    error_code ec;
    ws_.read_message_max(read_limit);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload.data(), payload.size());
      if (kind == websocket::frame_type::close) close_seen_ = true;
    });
    ws_.accept(req_, ec);
    return !ec;
  }

  void refuse(unsigned status, std::string body) override {
    http::response<http::string_body> res;
    res.version(11);
    res.result(status);
    res.body() = std::move(body);
    res.prepare_payload();
    res.keep_alive(false);
    error_code ec;
    http::write(ws_.next_layer(), res, ec);
    drop();
  }

  void answer_raw(std::string_view bytes) override { send_raw(bytes); }

  void whole_frames() override { ws_.auto_fragment(false); }

  bool send_text(std::string_view text) override { return write(text, true); }
  bool send_binary(std::string_view bytes) override { return write(bytes, false); }

  bool send_raw(std::string_view bytes) override {
    error_code ec;
    asio::write(ws_.next_layer(), asio::buffer(bytes), ec);
    return !ec;
  }

  std::optional<PeerMessage> receive() override {
    beast::flat_buffer buffer;
    error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      note_close(ec);
      return std::nullopt;
    }
    return PeerMessage{ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }

  bool send_ping(std::string_view payload) override {
    error_code ec;
    ws_.ping(websocket::ping_data(beast::string_view(payload)), ec);
    return !ec;
  }

  bool close(std::uint16_t code, std::string_view reason) override {
    error_code ec;
    ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code),
                                      beast::string_view(reason)),
              ec);
    return !ec;
  }

  void duplex(const std::function<void(PeerMessage)>& on_message,
              const std::shared_ptr<WsOutbox>& outbox) override {
    DuplexRun<Stream>(ws_, io_, on_message, outbox, stopping).run();
    note_close(close_seen_ ? websocket::error::closed : error_code{});
  }

  void duplex(const std::function<void(PeerMessage)>& on_message,
              const std::shared_ptr<WsOutbox>& outbox, int fd,
              const std::function<bool()>& on_readable) override {
    DuplexRun<Stream> run(ws_, io_, on_message, outbox, stopping);
    run.watch(fd, on_readable);
    run.run();
    note_close(close_seen_ ? websocket::error::closed : error_code{});
  }

  void drop() override {
    error_code ec;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

 private:
  // The close frame may have come even when the end of the connection then failed.
  void note_close(error_code ec) {
    if (ws_.reason().code != websocket::close_code::none) {
      closed_by_client =
          std::make_pair(static_cast<std::uint16_t>(ws_.reason().code),
                         std::string(ws_.reason().reason.data(), ws_.reason().reason.size()));
    } else if (ec == websocket::error::closed || close_seen_) {
      closed_by_client = std::make_pair(std::uint16_t{1005}, std::string());
    }
  }

  bool write(std::string_view data, bool text) {
    error_code ec;
    ws_.text(text);
    ws_.write(asio::buffer(data), ec);
    return !ec;
  }

  asio::io_context& io_;
  Stream ws_;
  beast::flat_buffer buffer_;

 public:
  std::function<bool()> stopping;  // the server's stop has begun

 private:
  http::request<http::string_body> req_;
  bool close_seen_ = false;
};

using PlainPeer = Peer<websocket::stream<tcp::socket>>;
using TlsPeer = Peer<websocket::stream<GatheredFrames<asio::ssl::stream<tcp::socket>>>>;

}  // namespace

struct WsServer::State {
  State(std::unique_ptr<asio::ssl::context> context, WsScript s)
      : tls(std::move(context)),
        script(std::move(s)),
        core([this](tcp::socket socket) { serve(std::move(socket)); }) {}

  // Each connection gets an io_context of its own, so a script can run asynchronous I/O
  // (duplex) on its thread. The descriptor stays the same, so the core's stop still
  // reaches it.
  void serve(tcp::socket accepted) {
    asio::io_context io;
    error_code ec;
    const auto protocol = accepted.local_endpoint(ec).protocol();
    tcp::socket socket(io, protocol, accepted.release(ec));
    if (ec) return;
    // A small message held back until the last one is acknowledged would stall round
    // trips through a relay script by the peer's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ec);
    if (tls) {
      TlsPeer peer(io, std::move(socket), *tls);
      peer.stopping = [this] { return core.stopping(); };
      peer.stream().next_layer().next_layer().handshake(asio::ssl::stream_base::server, ec);
      if (ec || !peer.read_request()) return;
      script(peer);
    } else {
      PlainPeer peer(io, std::move(socket));
      peer.stopping = [this] { return core.stopping(); };
      if (!peer.read_request()) return;
      script(peer);
    }
  }

  std::unique_ptr<asio::ssl::context> tls;
  WsScript script;
  ServerCore core;  // last: its threads use the members above
};

WsServer::WsServer(const TlsIdentity& identity, WsScript script)
    : state_(std::make_unique<State>(make_server_context(identity), std::move(script))) {}

WsServer::WsServer(WsScript script) : state_(std::make_unique<State>(nullptr, std::move(script))) {}

WsServer::~WsServer() { state_->core.stop(); }

std::uint16_t WsServer::port() const { return state_->core.port(); }

std::string WsServer::url(std::string_view path) const {
  return fmt::format("{}://localhost:{}{}", state_->tls ? "wss" : "ws", port(), path);
}

std::size_t WsServer::connections_accepted() const { return state_->core.connections_accepted(); }

void WsServer::echo(WsPeer& peer) {
  if (!peer.accept()) return;
  while (auto message = peer.receive()) {
    if (!(message->text ? peer.send_text(message->data) : peer.send_binary(message->data))) return;
  }
}

struct SilentServer::State {
  ServerCore core{[this](tcp::socket socket) {
    core.sleep_for(std::chrono::hours(1));
    (void)socket;
  }};
};

SilentServer::SilentServer() : state_(std::make_unique<State>()) {}
SilentServer::~SilentServer() { state_->core.stop(); }
std::uint16_t SilentServer::port() const { return state_->core.port(); }
std::size_t SilentServer::connections_accepted() const {
  return state_->core.connections_accepted();
}

}  // namespace korvik::testing
