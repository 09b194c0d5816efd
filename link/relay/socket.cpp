/*
 * Carries messages over one WebSocket and turns its failures into relay errors. connect checks the
 * URL and the ticket before it dials, then wraps the open client in a RelaySocket, whose
 * constructor starts a reader coroutine. Incoming messages pass from that reader through a
 * one-item channel to receive and on to next_control, while sends go straight to the client.
 * Reader and RelaySocket share ownership of the client, so ending a connection takes an explicit
 * cancel, not just the loss of one pointer.
 */
#include "link/relay/socket.h"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "platform/async/time.h"

namespace korvik::link_relay {
namespace {

net::WsError already_closed() {
  net::WsError e;
  e.kind = net::WsErrorKind::AlreadyClosed;
  return e;
}

// A failed receive is forwarded as the last item; returning then drops the sender, which ends the
// channel. While the one slot is full the send waits, so nothing more is read from the socket
// until the consumer catches up.
async::Task<void> read_ahead(std::shared_ptr<net::WebSocket> socket,
                             async::mpsc::Sender<RelaySocket::Item> out) {
  for (;;) {
    RelaySocket::Item item = co_await socket->receive();
    const bool last = !item.has_value();
    auto sent = co_await out.send(std::move(item));
    if (!sent || last) co_return;
  }
}

// A header value may hold tabs but no other control byte; bytes of 0x80 and above are
// the WebSocket client's to refuse.
bool is_header_value(std::string_view value) {
  // Taking the byte as unsigned matters: 0xC3 in a signed char would be -61, less than 0x20, and
  // be refused here. A carriage return or line feed in a ticket fails this test.
  return std::ranges::none_of(value,
                              [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

}  // namespace

RelaySocket::RelaySocket(net::WebSocket socket)
    : socket_(std::make_shared<net::WebSocket>(std::move(socket))) {
  auto [tx, rx] = async::mpsc::channel<Item>(1);
  incoming_ = std::move(rx);
  async::spawn(read_ahead(socket_, std::move(tx)));
}

RelaySocket& RelaySocket::operator=(RelaySocket&& other) noexcept {
  // Releasing first cancels the old connection; replacing the pointer alone would leave the client
  // alive in the reader's hands. Without the self check, release would discard the very socket
  // being assigned.
  if (this != &other) {
    release();
    socket_ = std::move(other.socket_);
    incoming_ = std::move(other.incoming_);
  }
  return *this;
}

RelaySocket::~RelaySocket() { release(); }

// The reader is not aborted: cancelling the socket ends its receive, and with our
// receiving side gone its next send fails, so it ends by itself.
void RelaySocket::release() {
  // A moved-from object holds no socket, so its destructor stops here.
  if (!socket_) return;
  socket_->cancel();
  socket_.reset();
}

async::Task<RelaySocket::Item> RelaySocket::receive() {
  auto item = co_await incoming_.recv();
  if (!item) co_return std::unexpected(already_closed());
  co_return std::move(*item);
}

async::Task<std::expected<void, net::WsError>> RelaySocket::send_text(std::string text) {
  co_return co_await socket_->send_text(std::move(text));
}

async::Task<std::expected<void, net::WsError>> RelaySocket::send_binary(std::string bytes) {
  co_return co_await socket_->send_binary(std::move(bytes));
}

async::Task<void> RelaySocket::close(std::chrono::milliseconds limit) {
  co_await socket_->send_close(limit);
}

async::Task<std::expected<RelaySocket, RelayError>> connect(const net::Url& url,
                                                            std::string_view ticket,
                                                            const RelayLimits& limits,
                                                            std::size_t max_message) {
  ensure_tls_provider();
  const std::string scheme = url.scheme();
  if ((scheme != "ws" && scheme != "wss") || url.host_kind() == net::HostKind::None)
    co_return std::unexpected(RelayError::invalid(messages::kUrlInvalid));
  std::string credential = "Bearer ";
  credential += ticket;
  if (!is_header_value(credential))
    co_return std::unexpected(RelayError::invalid(messages::kBadTicketHeader));

  net::WsConnectOptions options;
  options.headers = {{"authorization", std::move(credential)}};
  options.max_message_bytes = max_message;
  options.connect_timeout = limits.connect;
  auto executor = co_await boost::asio::this_coro::executor;
  auto socket = co_await net::WebSocket::connect(executor, url, std::move(options));
  if (!socket) {
    if (socket.error().kind == net::WsErrorKind::Timeout)
      co_return std::unexpected(RelayError::timeout());
    co_return std::unexpected(RelayError::from_websocket_error(std::move(socket.error())));
  }
  co_return RelaySocket(std::move(*socket));
}

async::Task<std::expected<Control, RelayError>> next_control(RelaySocket& socket) {
  auto message = co_await socket.receive();
  if (!message)
    co_return std::unexpected(RelayError::from_websocket_error(std::move(message.error())));
  // A message that fails this check or the decoding has already left the channel, so another call
  // reads the one after it.
  if (!message->is_text())
    co_return std::unexpected(RelayError::invalid(messages::kBinaryBeforeReady));
  auto control = control_codec::decode(message->data);
  if (!control) co_return std::unexpected(RelayError::invalid(messages::kInvalidControl));
  co_return std::move(*control);
}

async::Task<std::expected<void, RelayError>> send_control(RelaySocket& socket,
                                                          const Control& control) {
  auto sent = co_await socket.send_text(control_codec::encode(control));
  if (!sent) co_return std::unexpected(RelayError::from_websocket_error(std::move(sent.error())));
  co_return std::expected<void, RelayError>{};
}

async::Task<void> close_socket(RelaySocket& socket, const RelayLimits& limits) {
  co_await socket.close(limits.close);
}

async::Task<void> wait_shutdown(Shutdown& shutdown) {
  // (An await inside a condition, or a co_return in this loop, trips g++ 12 into an
  // illegal instruction.)
  bool sender_alive = true;
  // A signal that already reads true ends the loop without a wait, and a change that leaves it
  // false goes round again. The caller is not told whether a stop or a lost sender ended it.
  while (sender_alive && !shutdown.borrow_and_update()) {
    auto changed = co_await shutdown.changed();
    sender_alive = changed.has_value();
  }
}

}  // namespace korvik::link_relay
