// A WebSocket server on 127.0.0.1 (TLS or plain) that each test scripts: the script
// runs on the connection's own thread with a `WsPeer` and decides whether to accept or
// refuse the upgrade, what to send and when to close or drop the connection.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/https_server.h"
#include "testing/test_ca.h"

namespace korvik::testing {

struct PeerMessage {
  bool text = false;
  std::string data;
};

// Sends on a connection in duplex mode, from any thread; what is sent after the
// connection ended is dropped.
class WsOutbox {
 public:
  void send_text(std::string text);
  void send_binary(std::string bytes);
  // A close frame (the client's answer then ends the connection).
  void close(std::uint16_t code = 1000, std::string reason = {});
  // Ends the TCP connection at once.
  void drop();
  bool ended() const;

  struct Item {
    enum Kind { Text, Binary, Close, Drop } kind;
    std::string data;
    std::uint16_t code = 0;
  };

 private:
  template <typename Stream>
  friend class DuplexRun;
  void push(Item item);

  mutable std::mutex mutex_;
  std::deque<Item> items_;
  std::function<void()> wake_;  // set while the connection runs in duplex mode
  bool ended_ = false;
};

class WsPeer {
 public:
  virtual ~WsPeer() = default;

  // The upgrade request, read before the script starts.
  const RecordedRequest& request() const { return request_; }

  // Completes the upgrade (101). The peer then accepts messages up to `read_limit`.
  virtual bool accept(std::size_t read_limit = 64u << 20) = 0;
  // Answers the upgrade with another status and closes the connection.
  virtual void refuse(unsigned status, std::string body = {}) = 0;
  // Answers the upgrade with raw bytes as they are (a broken handshake).
  virtual void answer_raw(std::string_view bytes) = 0;

  // Later messages leave as one frame each, as a relay writes them; by default a message
  // over 4 KiB leaves as 4 KiB frames (Beast's), which exercises a client's reassembly.
  virtual void whole_frames() = 0;

  virtual bool send_text(std::string_view text) = 0;
  virtual bool send_binary(std::string_view bytes) = 0;
  // Bytes written on the connection as they are (hand-made frames).
  virtual bool send_raw(std::string_view bytes) = 0;
  // The next message; nullopt once the connection closed or failed (see closed_by_client).
  virtual std::optional<PeerMessage> receive() = 0;
  virtual bool send_ping(std::string_view payload) = 0;
  // Payloads of the pongs seen so far while receiving.
  std::vector<std::string> pongs;
  // Sends a close frame and waits for the client's answer.
  virtual bool close(std::uint16_t code, std::string_view reason) = 0;
  // Ends the TCP connection at once, without close frame or TLS close.
  virtual void drop() = 0;

  // Reads and writes at once until the connection ends (the client closed or failed, or
  // the outbox closed or dropped it): every message the client sends goes to `on_message`
  // on the connection's thread, while `outbox` sends from any thread. Pongs are recorded
  // as by receive().
  virtual void duplex(const std::function<void(PeerMessage)>& on_message,
                      const std::shared_ptr<WsOutbox>& outbox) = 0;
  // The same, and `fd` (made non-blocking) is watched on the connection's thread too:
  // `on_readable` runs there whenever it can be read, so what it sends through `outbox`
  // leaves without waking another thread. The run ends once it returns false.
  virtual void duplex(const std::function<void(PeerMessage)>& on_message,
                      const std::shared_ptr<WsOutbox>& outbox, int fd,
                      const std::function<bool()>& on_readable) = 0;

  // The close frame the client sent, once receive() or duplex() saw one (1005 when it
  // carried no status).
  std::optional<std::pair<std::uint16_t, std::string>> closed_by_client;

 protected:
  RecordedRequest request_;
};

using WsScript = std::function<void(WsPeer&)>;

class WsServer {
 public:
  // TLS with this identity.
  WsServer(const TlsIdentity& identity, WsScript script);
  // Plain TCP (ws://).
  explicit WsServer(WsScript script);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  std::uint16_t port() const;
  // "wss://localhost:<port>" (or "ws://") followed by the path.
  std::string url(std::string_view path = "/") const;
  std::size_t connections_accepted() const;

  // A script that accepts and sends every message back until the client closes.
  static void echo(WsPeer& peer);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Accepts TCP connections and never writes: for time-outs at every stage.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  std::uint16_t port() const;
  std::size_t connections_accepted() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvik::testing
