// A relay for the phone link's tests, on testing::WsServer over TLS: registration sockets
// (the first message is "register") and circuit sockets (the first message is "join"),
// each answered as the test scripts it. The phone side of a circuit is in process: a
// `PhoneCircuit` sends binary messages to the desktop and receives the desktop's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/test_ca.h"
#include "testing/websocket_server.h"

namespace korvik::testing {

// "v2." + the claims as base64url JSON + "." + a signature nobody checks.
std::string make_relay_ticket(std::string_view slot, std::uint64_t issued_at_unix,
                              std::uint64_t expires_at_unix,
                              std::string_view permission = "register");

// How the relay answers the next "register"; without one queued: "registered".
struct RegisterAnswer {
  enum Kind { Registered, Error, Ping, Silence, Close, Drop, Binary } kind = Registered;
  std::string code;  // Error
  bool retryable = false;
};

// How the relay answers a circuit's "join".
struct JoinAnswer {
  enum Kind {
    Ready,        // "ready" for the circuit
    OthersFirst,  // "ready" for another circuit, then for another lane, then the right one
    PingFirst,    // a ping (nonce 9) and its pong, then "ready"
    PingsOnly,    // a ping every 100 ms for 3 s, each pong read, never "ready"
    Error,        // an error with `code`
    Binary,       // binary data instead of "ready"
    Silence,      // nothing at all
    Close,        // a close frame
  } kind = Ready;
  std::string code;
  bool retryable = false;
  std::chrono::milliseconds delay{0};  // before the answer
};

// What the relay saw of one registration socket.
struct RelayRegistration {
  std::string slot;
  std::string bearer;                // the ticket of the authorization header
  std::vector<std::uint64_t> pings;  // nonces of the desktop's pings, in order
  std::vector<std::uint64_t> pongs;  // nonces of its pongs
  bool registered = false;           // answered "registered"
  bool open = false;                 // the connection still runs
  bool close_frame = false;          // the desktop sent a Close frame
  std::optional<std::uint16_t> close_code;
};

class PhoneCircuit {
 public:
  PhoneCircuit(std::string circuit, std::string lane, std::uint64_t generation,
               std::string join_ticket, JoinAnswer answer);

  const std::string circuit;
  const std::string lane;
  const std::uint64_t generation;
  const std::string join_ticket;
  const JoinAnswer answer;

  // The desktop joined and the relay said "ready".
  bool wait_ready(std::chrono::milliseconds limit);
  // One binary message to the desktop (dropped before ready or after the end).
  void send(std::string bytes);
  // A text message from the relay on the circuit (a control, or anything).
  void send_control(std::string text);
  // The next binary message from the desktop; none after `limit` or at the end.
  std::optional<std::string> recv(std::chrono::milliseconds limit);
  // The desktop's circuit socket ended.
  bool wait_ended(std::chrono::milliseconds limit);
  void close();
  void drop();

  // What the relay saw: the join message's text, pongs, the desktop's Close frame.
  std::string join_text() const;
  std::vector<std::uint64_t> pongs() const;
  bool close_frame() const;
  bool joined() const;

 private:
  friend class TestRelay;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<WsOutbox> outbox_;
  std::deque<std::string> inbox_;
  std::string join_text_;
  std::vector<std::uint64_t> pongs_;
  bool joined_ = false;
  bool ready_ = false;
  bool ended_ = false;
  bool close_frame_ = false;
};

class TestRelay {
 public:
  explicit TestRelay(const TlsIdentity& identity);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // "wss://localhost:<port>" and the path.
  std::string url(std::string_view path = "") const;
  std::size_t connections() const;

  void set_lease(std::uint32_t seconds);
  // Upgrades answered with this HTTP status (0: accepted).
  void refuse_upgrades(unsigned status);
  void queue_register_answer(RegisterAnswer answer);

  std::vector<RelayRegistration> registrations() const;
  // Waits until `condition` holds, re-checking it whenever the relay saw something.
  bool wait(const std::function<bool()>& condition, std::chrono::milliseconds limit) const;

  // On registration `index`: a text message, a close frame, or the TCP connection ended.
  void send_to_registration(std::size_t index, std::string text);
  void close_registration(std::size_t index);
  void drop_registration(std::size_t index);

  // Announces a new circuit on registration `index` (by default the newest open one)
  // and gives the phone's end; the join is answered by `answer`.
  std::shared_ptr<PhoneCircuit> announce(JoinAnswer answer = {},
                                         std::optional<std::size_t> index = std::nullopt);
  // Announces the same circuit once more (two joins may then race for it).
  void announce_again(const PhoneCircuit& circuit, std::optional<std::size_t> index = std::nullopt);

 private:
  struct Registration;
  void serve(WsPeer& peer);
  void serve_register(WsPeer& peer, const std::string& bearer, const std::string& text);
  void serve_join(WsPeer& peer, const std::string& bearer, const std::string& text);
  void changed();
  std::shared_ptr<WsOutbox> outbox_of(std::optional<std::size_t> index) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_cv_;
  std::uint64_t version_ = 0;
  std::uint32_t lease_ = 30;
  unsigned refusal_ = 0;
  std::deque<RegisterAnswer> register_answers_;
  std::vector<std::shared_ptr<Registration>> registrations_;
  std::vector<std::shared_ptr<PhoneCircuit>> circuits_;
  std::uint64_t next_circuit_ = 1;
  std::unique_ptr<WsServer> server_;  // last: its threads use the members above
};

}  // namespace korvik::testing
