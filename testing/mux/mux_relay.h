// A test relay for the multiplexer's relay transport, on 127.0.0.1 at a port the system
// chooses, over wss with the test CA or plain ws. It checks the bearer of every upgrade,
// answers "connect" on a control socket with "allocated" and a "join" (role "client")
// on a circuit socket with "ready", and bridges each circuit to one TCP link of the test
// daemon (length-prefixed records), packing and unpacking relay batches on "relay+do"
// routes with code of its own. Scripted: refused upgrades, answers in place of or before
// "allocated", a silent join, dropped or silenced circuits. Without a daemon port a circuit only
// records what came.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/websocket_server.h"

namespace korvik::testing {

struct MuxRelayOptions {
  const TlsIdentity* tls = nullptr;  // plain ws without
  std::uint16_t daemon_port = 0;
  bool batching = false;  // the route is "relay+do"
  // Whether the bearer of a control socket, or the ticket of a "connect", is good.
  std::function<bool(const std::string& credential)> credential_ok = [](const std::string& c) {
    return c.starts_with("v2.");
  };
  // The status to refuse upgrade `index` (from 0) with; 0 accepts it.
  std::function<unsigned(std::size_t index)> refuse = [](std::size_t) { return 0u; };
  // Text messages sent for a "connect" in place of the "allocated" answer; empty: the
  // answer alone. `allocated` is that answer, to include where wanted.
  std::function<std::vector<std::string>(const nlohmann::json& connect,
                                         const std::string& allocated)>
      on_connect;
  // Messages sent on a circuit right after "ready".
  std::vector<PeerMessage> on_join;
  // After those, the circuit is closed in order (code 1000).
  bool close_after_join = false;
  // False: a join gets no "ready", nor anything else, until the client goes.
  bool answer_join = true;
};

class MuxRelay {
 public:
  explicit MuxRelay(MuxRelayOptions options);
  ~MuxRelay();
  MuxRelay(const MuxRelay&) = delete;
  MuxRelay& operator=(const MuxRelay&) = delete;

  // The route to open: relay+ws://127.0.0.1:<port>, or relay+do://localhost:<port>/.
  std::string route() const;
  std::size_t upgrades() const { return upgrades_.load(); }
  std::size_t connects() const { return connects_.load(); }
  std::size_t joins() const { return joins_.load(); }
  std::vector<std::string> bearers() const;
  // The frame count of each binary message circuits received, the first 4096 of them.
  std::vector<std::size_t> batch_sizes() const;
  // The text messages circuits received after their join.
  std::vector<std::string> circuit_texts() const;
  // Ends every circuit socket at once.
  void drop_circuits();
  // The circuits open now pass nothing more either way; their sockets stay open.
  void silence_circuits();
  // Later circuits reach the daemon at this port (a restarted one); 0: none.
  void set_daemon_port(std::uint16_t port) { daemon_port_.store(port); }

  struct Circuit {
    std::string join_ticket;
    std::string lane;
    std::uint64_t generation = 0;
  };

 private:
  void serve(WsPeer& peer);
  void control(WsPeer& peer, const PeerMessage& first);
  void circuit(WsPeer& peer, const PeerMessage& first);

  MuxRelayOptions options_;
  std::atomic<std::size_t> upgrades_{0}, connects_{0}, joins_{0};
  std::atomic<std::uint16_t> daemon_port_{0};
  mutable std::mutex mu_;
  std::vector<std::string> bearers_;
  static constexpr std::size_t kKeptBatchSizes = 4096;
  std::vector<std::size_t> batch_sizes_;  // of the first kKeptBatchSizes messages
  std::vector<std::string> circuit_texts_;
  std::map<std::string, Circuit> circuits_;
  struct Live {
    std::shared_ptr<WsOutbox> outbox;
    std::shared_ptr<std::atomic<bool>> silent;
  };
  std::vector<Live> live_;
  std::uint64_t next_circuit_ = 1;
  std::unique_ptr<WsServer> server_;
};

}  // namespace korvik::testing
