// The link set of one connection generation: every lane bound to one physical
// link, a reader and a writer task per link, one place to send on a lane and
// one to receive the frames of all lanes. The set fails as a whole: the first
// link failure (or the close) is the stop record, and every task ends on it.
// After a stop the receiver still gets the control frames queued before it,
// and, when a reader failed, what that link had queued before failing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mux/physical_link.h"
#include "platform/async/async.h"

namespace korvik::mux {

inline constexpr std::size_t lane_ingress_items = 8192;
inline constexpr std::size_t lane_ingress_bytes = 8 * 1024 * 1024;
inline constexpr std::size_t lane_ingress_min_charge = 1024;
inline constexpr std::size_t lane_outbound_items = 128;
// Picks in priority order before one pick in rotation.
inline constexpr std::uint64_t lane_priority_streak = 32;

struct LaneBinding {
  std::vector<Lane> lanes;  // any order, repeats allowed
  std::shared_ptr<PhysicalLink> link;
};

// A frame waiting for a link's writer, with where its outcome goes.
struct LaneOutbound {
  LinkFrame frame;
  async::oneshot::Sender<std::expected<void, LinkError>> done;
};

struct LaneMuxStop {
  struct ReaderLink {
    std::size_t index = 0;
    std::uint64_t ordinal = 0;  // frames that link had queued at the stop
  };
  std::optional<ReaderLink> reader_link;
  LinkError error;
  std::vector<std::uint64_t> control_ordinals;
};

// Serves four lane queues: strict priority interactive, control, tunnel, bulk;
// after 32 priority picks one pick in that order as a rotation, so no lane
// waits for ever behind a busy one.
template <typename T>
class LaneScheduler {
 public:
  using Queue = async::mpsc::Receiver<T>;
  static constexpr std::array<Lane, 4> order{Lane::Interactive, Lane::Control, Lane::Tunnel,
                                             Lane::Bulk};

  explicit LaneScheduler(std::array<std::optional<Queue>, 4> by_lane)
      : queues_(std::move(by_lane)) {}

  // The next item of an enabled lane (a bit per lane number), nullopt once
  // every enabled lane has ended.
  async::Task<std::optional<T>> next(std::uint8_t enabled = 0xF) { return next_on(this, enabled); }
  void close() {
    for (auto& q : queues_) q.reset();
  }

  // The same choice among items already waiting, without waiting: priority
  // picks, and one pick in rotation after every 32.
  std::optional<T> try_next(std::uint8_t enabled = 0xF) {
    if (streak_ < lane_priority_streak) {
      for (std::size_t pos = 0; pos < 4; ++pos) {
        if (!on(pos, enabled)) continue;
        if (auto item = try_take(pos)) {
          ++streak_;
          return item;
        }
      }
      return std::nullopt;
    }
    for (std::size_t k = 0; k < 4; ++k) {
      std::size_t pos = (cursor_ + k) % 4;
      if (!on(pos, enabled)) continue;
      if (auto item = try_take(pos)) {
        cursor_ = (pos + 1) % 4;
        streak_ = 0;
        return item;
      }
    }
    return std::nullopt;
  }
  // Whether a wait starting now ends in a pick in rotation.
  bool rotating() const { return streak_ >= lane_priority_streak; }
  // The pick of a wait that began with `rotate` (see rotating()): the first
  // waiting lane in priority order, as a biased wait on all lanes gives it.
  std::optional<T> try_after_wait(bool rotate, std::uint8_t enabled = 0xF) {
    for (std::size_t pos = 0; pos < 4; ++pos) {
      if (!on(pos, enabled)) continue;
      if (auto item = try_take(pos)) {
        if (rotate) {
          cursor_ = (pos + 1) % 4;
          streak_ = 0;
        } else {
          ++streak_;
        }
        return item;
      }
    }
    return std::nullopt;
  }
  // True once every enabled lane has ended.
  bool ended(std::uint8_t enabled = 0xF) const {
    for (std::size_t pos = 0; pos < 4; ++pos)
      if (on(pos, enabled)) return false;
    return true;
  }

 private:
  bool on(std::size_t pos, std::uint8_t enabled) const {
    Lane lane = order[pos];
    return (enabled & lane_bit(lane)) && queues_[lane_number(lane)].has_value();
  }
  std::optional<T> try_take(std::size_t pos) {
    auto& q = queues_[lane_number(order[pos])];
    auto got = q->try_recv();
    if (got) return std::move(*got);
    if (got.error() == async::RecvError::closed) q.reset();
    return std::nullopt;
  }
  async::Task<std::optional<T>> wait_on(std::size_t pos, std::uint8_t enabled) {
    if (!on(pos, enabled)) {
      co_await async::sleep(std::chrono::hours(24 * 365));
      co_return std::nullopt;
    }
    co_return co_await queues_[lane_number(order[pos])]->recv();
  }

  static async::Task<std::optional<T>> next_on(LaneScheduler* s, std::uint8_t enabled) {
    for (;;) {
      if (auto item = s->try_next(enabled)) co_return item;
      if (s->ended(enabled)) co_return std::nullopt;
      bool rotate = s->rotating();
      auto won = co_await async::select(s->wait_on(0, enabled), s->wait_on(1, enabled),
                                        s->wait_on(2, enabled), s->wait_on(3, enabled));
      std::size_t pos = won.index();
      std::optional<T> item;
      std::visit([&](auto& v) { item = std::move(v); }, won);
      if (!item) {
        if (s->on(pos, enabled)) s->queues_[lane_number(order[pos])].reset();
        continue;
      }
      if (rotate) {
        s->cursor_ = (pos + 1) % 4;
        s->streak_ = 0;
      } else {
        ++s->streak_;
      }
      co_return item;
    }
  }

  std::array<std::optional<Queue>, 4> queues_;
  std::uint64_t streak_ = 0;
  std::size_t cursor_ = 0;
};

class LaneMux {
 public:
  // Must run inside the runtime: it starts the link tasks. Fails before
  // starting anything when the bindings do not give every lane one link.
  static std::expected<std::unique_ptr<LaneMux>, LinkError> create(
      std::string label, std::vector<LaneBinding> bindings);
  ~LaneMux();
  LaneMux(const LaneMux&) = delete;
  LaneMux& operator=(const LaneMux&) = delete;

  const std::string& label() const { return label_; }
  std::uint64_t max_frame_len() const { return frame_limit_; }
  std::size_t link_count() const { return links_.size(); }
  // Which link carries each lane, by lane number.
  const std::array<std::size_t, 4>& lane_links() const { return lane_link_; }

  // Hands one encoded frame to the writer of the lane's link.
  async::Task<std::expected<void, LinkError>> send(Lane lane, LinkFrame frame);
  // The next frame of any lane; nullopt once all links ended cleanly.
  async::Task<std::expected<std::optional<LinkFrame>, LinkError>> recv();
  // Closes every link; the set stops with "link is closed".
  async::Task<std::expected<void, LinkError>> close();
  // True while control frames that came in before the stop wait to be received.
  bool ingress_pending() const;
  // The stop error, or nothing while running.
  std::optional<LinkError> stop_error() const;
  // A link that has carried a frame calling for an answer (any but an
  // acknowledgement, a heartbeat answer or the session close) and received
  // nothing for `timeout` since: one silent link among live ones.
  std::optional<std::size_t> silent_link(std::chrono::nanoseconds timeout) const;

  struct Shared;
  struct Receive;

 private:
  LaneMux() = default;

  std::string label_;
  std::vector<std::shared_ptr<PhysicalLink>> links_;
  std::array<std::size_t, 4> lane_link_{};
  std::uint64_t frame_limit_ = 0;
  std::array<std::optional<async::mpsc::Sender<LaneOutbound>>, 4> outbound_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Receive> receive_;
  std::vector<async::JoinHandle<void>> tasks_;
};

}  // namespace korvik::mux
