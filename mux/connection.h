// One secure, resumable connection to the daemon on a paired Mac: one to four
// physical links of the current generation, each secured by its own Noise
// handshake, the session that numbers, acknowledges and replays every lane,
// the reconnect that replaces a failed link set with the next generation, the
// heartbeat that finds a silent one and the shutdown that ends it all.
//
// Lock order: a lane send lock, `session` briefly, then `reconnect_lock`;
// shutdown takes `shutdown_lock` briefly, then `reconnect_lock`.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mux/connection_config.h"
#include "mux/keys.h"
#include "mux/link_auth.h"
#include "mux/session.h"
#include "mux/transport.h"
#include "platform/async/async.h"

namespace korvik::mux {

struct ConnectOptions {
  std::string device_name;
  LinkAuth auth = LinkAuth::Enrolled;
  // With LinkAuth::Invitation: presented by the first link of a set only.
  std::string invitation_id;
  std::optional<crypto::SecureKey> invitation_secret;
  ConnectionConfig config;
  StaticKeypair identity;
  SessionId session_id{};
  SessionLimits limits;
  std::optional<crypto::Bytes32> pinned_daemon_key;
  LaneLayout lane_layout = LaneLayout::SingleLink;
};

struct ConnectionStatus {
  std::string transport_info;
  std::string session_text;
  std::vector<std::vector<Lane>> lanes;
  std::uint64_t generation = 0;
  std::size_t link_count = 0;
  // 0 connected, 1 reconnecting, 2 reconnect gave up, 3 closed.
  std::uint8_t state = 0;
};

struct ShutdownState {
  enum Kind : std::uint8_t { NotStarted, InProgress, Done, Failed };
  Kind kind = NotStarted;
  // With Failed: the error's text, or nothing for a time-out.
  std::shared_ptr<const std::string> text;
};

struct LinkSet {
  std::shared_ptr<LaneMux> links;
  crypto::Bytes32 daemon_key{};
  LaneMap resume;
};

// Opens and secures every physical link of one generation: the first alone,
// the rest together. Every link must present `daemon_key` when given, else
// the key the first link presented.
async::Task<std::expected<LinkSet, ConnectionError>> establish_link_set(
    std::shared_ptr<TransportProvider> transport, const ConnectOptions& options,
    std::uint64_t generation, LaneMap resume, std::optional<crypto::Bytes32> daemon_key);

struct ConnectionInner;

class MuxConnection {
 public:
  // Must run inside the runtime. The factory may be null: no transport reopen.
  static async::Task<std::expected<MuxConnection, ConnectionError>> connect(
      ConnectOptions options, std::shared_ptr<TransportProvider> transport,
      std::shared_ptr<TransportFactory> factory);

  // Sequences and sends one frame; a given generation binds it to that one.
  async::Task<std::expected<std::uint64_t, ConnectionError>> send_frame(
      std::optional<std::uint64_t> generation, Lane lane, std::uint64_t stream_id,
      std::uint16_t flags, std::vector<std::uint8_t> payload);
  // The next frame for the services; nullopt once the connection is closed.
  async::Task<std::expected<std::optional<InboundFrame>, ConnectionError>> recv();
  // Success: the connection is on a generation other than `failed`.
  async::Task<std::expected<void, ConnectionError>> reconnect(std::uint64_t failed);
  async::Task<std::expected<void, ConnectionError>> shutdown();

  // Reports later generations only.
  async::watch::Receiver<std::uint64_t> watch_generation() const;
  ConnectionStatus status() const;
  std::uint64_t generation() const;
  const crypto::Bytes32& daemon_key() const;
  ShutdownState shutdown_state() const;
  // The handle of the current generation.
  std::shared_ptr<MuxSession> session() const;

  const std::shared_ptr<ConnectionInner>& inner() const { return inner_; }
  static MuxConnection from_inner(std::shared_ptr<ConnectionInner> inner) {
    return MuxConnection(std::move(inner));
  }

 private:
  explicit MuxConnection(std::shared_ptr<ConnectionInner> inner) : inner_(std::move(inner)) {}
  static async::Task<std::expected<std::uint64_t, ConnectionError>> send_frame_on(
      std::shared_ptr<ConnectionInner> inner, std::optional<std::uint64_t> generation, Lane lane,
      std::uint64_t stream_id, std::uint16_t flags, std::vector<std::uint8_t> payload);
  static async::Task<std::expected<std::optional<InboundFrame>, ConnectionError>> recv_on(
      std::shared_ptr<ConnectionInner> inner);
  static async::Task<std::expected<void, ConnectionError>> reconnect_on(
      std::shared_ptr<ConnectionInner> inner, std::uint64_t failed);
  static async::Task<std::expected<void, ConnectionError>> shutdown_on(
      std::shared_ptr<ConnectionInner> inner);
  static async::Task<std::expected<void, ConnectionError>> run_reconnect(
      std::shared_ptr<ConnectionInner> inner, std::shared_ptr<MuxSession> current,
      async::watch::Receiver<ShutdownState>& shutdown);
  std::shared_ptr<ConnectionInner> inner_;
};

}  // namespace korvik::mux
