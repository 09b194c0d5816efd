// The phone-mirror clients of one local pane: each attached client's channel of output
// batches and size changes, and the rule that picks the size the pane's terminal gets
// (a phone's requested size while one is set, else the pane's own grid size).
//
// The channels are unbounded so that the pane never waits for a phone; the mirror side
// drains them on its own threads without waiting on the network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "ghostty-vt/session_io.h"

namespace korvik {

struct MirrorSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const MirrorSize&, const MirrorSize&) = default;
};

struct MirrorEvent {
  struct Output {
    std::vector<std::uint8_t> bytes;
  };
  struct Resize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
  };
  // The pane's state anew, for one client that fell behind: it starts over from these
  // bytes at this size, and the output after them continues it.
  struct Replay {
    std::vector<std::uint8_t> bytes;
    MirrorSize size;
  };
  std::variant<Output, Resize, Replay> value;
};

namespace mirror_channel {
struct State;
}

// The receiving end of one client's channel, used from any one thread. Dropping it is
// how the pane learns that the client is gone (at its next send).
class MirrorReceiver {
 public:
  explicit MirrorReceiver(std::shared_ptr<mirror_channel::State> state);
  MirrorReceiver(MirrorReceiver&&) noexcept = default;
  MirrorReceiver& operator=(MirrorReceiver&&) noexcept = default;
  ~MirrorReceiver();

  enum class Status : std::uint8_t { Event, Empty, Closed };
  struct Received {
    Status status = Status::Empty;
    std::optional<MirrorEvent> event;
  };
  // Waits up to `limit` for the next event; Closed once the pane dropped the client and
  // everything sent before was received.
  Received recv_for(std::chrono::milliseconds limit);
  Received try_recv() { return recv_for(std::chrono::milliseconds(0)); }

 private:
  std::shared_ptr<mirror_channel::State> state_;
};

// What an attach hands to the link side.
struct MirrorAttachment {
  std::vector<std::uint8_t> replay;  // recreates the terminal's current state
  MirrorReceiver receiver;
  std::shared_ptr<SessionIo> io;  // the pane's LocalPty: phone input goes through its queue
  std::uint64_t client_id = 0;
  MirrorSize size;  // the terminal's size after the attach
};

class MirrorClients {
 public:
  MirrorClients() = default;
  MirrorClients(const MirrorClients&) = delete;
  MirrorClients& operator=(const MirrorClients&) = delete;
  MirrorClients(MirrorClients&&) noexcept = default;
  MirrorClients& operator=(MirrorClients&&) noexcept = default;
  ~MirrorClients() { close_all(); }

  struct Subscribed {
    std::uint64_t id = 0;
    MirrorReceiver receiver;
  };
  // `fed` (here and in send_replay): the bytes of the batch being fed that the terminal has
  // taken but no client was sent yet. The client's replay shows them already, so it gets
  // that batch without them.
  Subscribed subscribe(std::uint64_t key, std::size_t fed = 0);
  // Each client gets its own copy. Returns whether the wanted size changed (a client that
  // owned the override was found gone).
  bool broadcast_output(std::span<const std::uint8_t> batch);
  // The size the terminal now has; sent to the clients only when it differs from the one
  // published last. Returns whether the wanted size changed.
  bool set_view_size(std::uint16_t cols, std::uint16_t rows);
  // Every client's channel ends; the override and sizes are forgotten, ids go on.
  void close_all();

  // The override when set, else the own size.
  std::optional<MirrorSize> wanted_size() const;
  void set_override(std::uint64_t owner_key, MirrorSize size);
  void clear_override() { override_.reset(); }
  // The grid's size; a change after the first known size drops the override.
  void set_own_size(MirrorSize size);
  bool has_client(std::uint64_t key, std::uint64_t id) const;
  // Removes the entries of (key, id) and drops the override when key owned it.
  void detach(std::uint64_t key, std::uint64_t id);
  // To that one client; false when it is not attached or its receiver is gone.
  bool send_replay(std::uint64_t key, std::uint64_t id, MirrorEvent::Replay replay,
                   std::size_t fed = 0);

  std::size_t client_count() const { return clients_.size(); }
  std::uint64_t next_client_id() const { return next_id_; }
  std::optional<MirrorSize> own_size() const { return own_; }
  std::optional<MirrorSize> published_size() const { return published_; }
  std::optional<std::pair<std::uint64_t, MirrorSize>> size_override() const { return override_; }

 private:
  struct Client {
    std::shared_ptr<mirror_channel::State> channel;
    std::uint64_t key = 0;
    std::uint64_t id = 0;
    std::size_t skip = 0;  // of the next batch, which its replay already holds
  };
  bool send_to_all(MirrorEvent event);
  // False when the client's receiver is gone.
  static bool send_output(Client& client, std::span<const std::uint8_t> batch);
  void forget_gone(const std::vector<std::uint64_t>& gone_keys);

  std::vector<Client> clients_;
  std::optional<std::pair<std::uint64_t, MirrorSize>> override_;
  std::optional<MirrorSize> own_;
  std::uint64_t next_id_ = 1;
  std::optional<MirrorSize> published_;
};

}  // namespace korvik
