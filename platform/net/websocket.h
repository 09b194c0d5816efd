// WebSocket client (RFC 6455) over TLS or plain TCP for the relay connections.
//
// Coroutine-based on the caller's Asio executor; every operation returns a value, never
// throws. The socket runs its I/O on a strand of its own, so tasks on a multi-threaded
// runtime may share it: one receiver at a time, and any number of senders, whose
// messages are written one after the other. Pings are answered automatically. No
// extension (no compression) and no sub-protocol is ever requested.
//
// Trust for wss: the PEM file SSL_CERT_FILE and the PEM files in SSL_CERT_DIR when
// either is set, else the system store. The roots are read once for each setting of the
// two variables and kept for the life of the process, shared by every connection (a
// change to the files themselves takes effect at the next start).
// The certificate must name the URL's host (DNS name or IP address).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/net/url.h"

namespace korvik::net {

enum class WsErrorKind {
  InvalidUrl,      // not ws/wss, or no host
  InvalidHeader,   // a request header name or value that may not be sent
  Io,              // resolve, connect, read or write failed (detail says which)
  Tls,             // TLS set-up or handshake failed, certificate untrusted or for another name
  Timeout,         // the connect deadline passed
  UpgradeRefused,  // the server answered the upgrade with another status (see `status`)
  Handshake,       // the upgrade answer broke the opening handshake rules
  Closed,          // the connection closed (see `close` for the peer's close frame)
  AlreadyClosed,   // an operation after the socket was closed or failed
  Capacity,        // a frame or message over the limit
  Protocol,        // a malformed frame, or the peer vanished without a close frame
  InvalidUtf8,     // a text message that is not UTF-8
  Cancelled,       // cancel() was called
};

// Fixed lower-case text of a kind, e.g. "connection closed".
std::string_view text(WsErrorKind kind);

struct WsClose {
  std::uint16_t code = 1005;  // 1005: no status in the close frame
  std::string reason;
};

struct WsError {
  WsErrorKind kind = WsErrorKind::Io;
  std::uint16_t status = 0;      // the HTTP status of UpgradeRefused
  std::string detail;            // the underlying library's text, may be empty
  std::optional<WsClose> close;  // the peer's close frame, with Closed

  // "<kind text>", "<kind text>: <detail>", or "http status <n>" for UpgradeRefused.
  std::string text() const;
  // The connection simply ended (no close frame, no error of its own).
  bool is_stream_end() const;
};

struct WsMessage {
  enum class Type { Text, Binary };
  Type type = Type::Binary;
  std::string data;
  bool is_text() const { return type == Type::Text; }
};

struct WsConnectOptions {
  // Extra request headers, sent after the standard ones with the name as given
  // (for example {"authorization", "Bearer ..."}).
  std::vector<std::pair<std::string, std::string>> headers;
  // Largest message accepted; a longer one (or a frame announcing more) ends the
  // connection with Capacity. It bounds every frame too.
  std::size_t max_message_bytes = 64u << 20;
  // Bounds resolving, TCP connect, TLS and the upgrade together.
  std::chrono::milliseconds connect_timeout{10'000};
  // Bounds the closing handshake (our close frame until the peer's answer).
  std::chrono::milliseconds close_timeout{5'000};
  bool tcp_nodelay = false;
};

class WebSocket {
 public:
  using Executor = boost::asio::any_io_executor;
  template <typename T>
  using Task = boost::asio::awaitable<T>;

  // Connects to a ws:// or wss:// URL and performs the upgrade with its path and query.
  static Task<std::expected<WebSocket, WsError>> connect(Executor executor, Url url,
                                                         WsConnectOptions options = {});
  static Task<std::expected<WebSocket, WsError>> connect(Executor executor, std::string_view url,
                                                         WsConnectOptions options = {});

  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  // Dropping an open socket ends the connection at once (no closing handshake). Drop
  // sockets before the io_context behind their executor is destroyed.
  ~WebSocket();

  Task<std::expected<void, WsError>> send_text(std::string text);
  Task<std::expected<void, WsError>> send_binary(std::string bytes);
  // Sends the caller's bytes as they are (no copy of its own): they must stay valid
  // until the send is done, which awaiting it at once ensures.
  Task<std::expected<void, WsError>> send_binary(std::span<const std::uint8_t> bytes);
  // The next whole message. A close frame from the peer gives Closed with `close` set.
  Task<std::expected<WsMessage, WsError>> receive();
  // Sends a close frame and waits (up to close_timeout) for the peer's answer.
  Task<std::expected<void, WsError>> close(std::uint16_t code = 1000, std::string reason = {});
  // Sends a Close frame without a status code and, once it has left (or `limit` passed,
  // or the socket failed), ends the connection without waiting for the peer's answer.
  // Nothing is reported.
  Task<void> send_close(std::chrono::milliseconds limit);
  // Ends the connection at once from any thread; pending operations end with Cancelled.
  void cancel();

  bool is_open() const;
  // The socket's strand. A task spawned on it (async::spawn_on) does its receives and
  // sends there, without a hop to the strand and back for each.
  Executor executor() const;
  // The close frame the peer sent, once one arrived.
  std::optional<WsClose> peer_close() const;

  struct Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvik::net
