// One WebSocket connection to the relay and the operations on it while it carries
// control messages: connect with a ticket, read and send a control, close politely, and
// wait for the registration loop's shutdown.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "link/relay/control.h"
#include "link/relay/endpoints.h"
#include "platform/async/channel_mpsc.h"
#include "platform/async/channel_watch.h"
#include "platform/async/runtime.h"
#include "platform/async/task.h"
#include "platform/net/websocket.h"

namespace korvik::link_relay {

// The largest message a socket takes: the WebSocket client's own limit for the
// registration, one Noise message for a circuit (anything larger ends the circuit).
inline constexpr std::size_t kControlSocketLimit = 64u << 20;
inline constexpr std::size_t kCircuitSocketLimit = 65'535;

// An open relay connection. A task of its own reads it one message ahead, so a receive
// that loses a race (the callers wait on several events at once) loses nothing and
// leaves the connection intact. Dropping it ends the connection without a Close frame.
class RelaySocket {
 public:
  using Item = std::expected<net::WsMessage, net::WsError>;

  // Must be called inside the runtime.
  explicit RelaySocket(net::WebSocket socket);
  RelaySocket(RelaySocket&&) noexcept = default;
  RelaySocket& operator=(RelaySocket&&) noexcept;
  ~RelaySocket();

  // The next message, or the failure that ended the connection (AlreadyClosed after it).
  async::Task<Item> receive();
  async::Task<std::expected<void, net::WsError>> send_text(std::string text);
  async::Task<std::expected<void, net::WsError>> send_binary(std::string bytes);
  // Our Close frame without a status, waiting at most `limit`, never for the answer.
  async::Task<void> close(std::chrono::milliseconds limit);

 private:
  void release();

  std::shared_ptr<net::WebSocket> socket_;
  async::mpsc::Receiver<Item> incoming_;
};

using Shutdown = async::watch::Receiver<bool>;

// Opens the connection with "authorization: Bearer <ticket>" within `limits.connect`.
async::Task<std::expected<RelaySocket, RelayError>> connect(const net::Url& url,
                                                            std::string_view ticket,
                                                            const RelayLimits& limits,
                                                            std::size_t max_message);

// The next control message; binary data, text that does not decode and the end of the
// connection are failures.
async::Task<std::expected<Control, RelayError>> next_control(RelaySocket& socket);
async::Task<std::expected<void, RelayError>> send_control(RelaySocket& socket,
                                                          const Control& control);
async::Task<void> close_socket(RelaySocket& socket, const RelayLimits& limits);
// Completes once the signal reads true or its sender is gone.
async::Task<void> wait_shutdown(Shutdown& shutdown);

}  // namespace korvik::link_relay
