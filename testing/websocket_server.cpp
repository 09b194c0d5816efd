#include "testing/websocket_server.h"

#include <fmt/format.h>
#include <boost/asio/ssl.hpp>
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

namespace {

template <typename Stream>
class Peer final : public WsPeer {
 public:
  template <typename... Args>
  explicit Peer(Args&&... args) : ws_(std::forward<Args>(args)...) {}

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
    // The close frame may have come even when the end of the connection then failed.
    if (ec && ws_.reason().code != websocket::close_code::none) {
      closed_by_client =
          std::make_pair(static_cast<std::uint16_t>(ws_.reason().code),
                         std::string(ws_.reason().reason.data(), ws_.reason().reason.size()));
    }
    if (ec) return std::nullopt;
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

  void drop() override {
    error_code ec;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

 private:
  bool write(std::string_view data, bool text) {
    error_code ec;
    ws_.text(text);
    ws_.write(asio::buffer(data), ec);
    return !ec;
  }

  Stream ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
};

using PlainPeer = Peer<websocket::stream<tcp::socket>>;
using TlsPeer = Peer<websocket::stream<asio::ssl::stream<tcp::socket>>>;

}  // namespace

struct WsServer::State {
  State(std::unique_ptr<asio::ssl::context> context, WsScript s)
      : tls(std::move(context)),
        script(std::move(s)),
        core([this](tcp::socket socket) { serve(std::move(socket)); }) {}

  void serve(tcp::socket socket) {
    if (tls) {
      TlsPeer peer(std::move(socket), *tls);
      error_code ec;
      peer.stream().next_layer().handshake(asio::ssl::stream_base::server, ec);
      if (ec || !peer.read_request()) return;
      script(peer);
    } else {
      PlainPeer peer(std::move(socket));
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
