// What the service multiplexer remembers across its streams: the ids closed on each lane
// (so a late frame of a closed stream is known and a closed id is never opened again),
// the nested byte budgets of undelivered data, and the per-kind lane tables.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "mux/lane.h"
#include "platform/async/sync.h"

namespace korvik::mux {

inline constexpr std::size_t CLOSED_STREAMS_PER_LANE = 4096;

// The lanes an id is recorded on when a stream of the kind is closed.
constexpr std::uint8_t kind_lanes(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::MuxControl:
      return 0x07;
    case ServiceKind::WorkspaceRpc:
      return 0x02;
    case ServiceKind::TcpTunnel:
      return 0x08;
    default:
      return 0x01;
  }
}

// The lane a stream's handle sends on when its kind does not fix several.
constexpr Lane primary_lane(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::WorkspaceRpc:
      return Lane::Control;
    case ServiceKind::TcpTunnel:
      return Lane::Tunnel;
    default:
      return Lane::Interactive;
  }
}

// The lanes recorded when an open is given up before the daemon answered: a stream of
// the interactive kinds also on control, which carried its open.
constexpr std::uint8_t cancelled_open_lanes(ServiceKind kind) {
  auto lanes = kind_lanes(kind);
  return lanes == 0x01 ? 0x03 : lanes;
}

// Per lane the last 4,096 closed ids; an id stays remembered while any of its lanes
// still holds it.
class ClosedStreams {
 public:
  // True when at least one lane was newly recorded.
  bool record(std::uint64_t id, std::uint8_t lanes);
  bool remembered(std::uint64_t id) const { return lanes_.contains(id); }
  // The lanes the id is remembered on (0 when none).
  std::uint8_t lanes(std::uint64_t id) const;
  std::size_t lane_size(Lane lane) const { return queues_[lane_number(lane)].size(); }

 private:
  std::array<std::deque<std::uint64_t>, 4> queues_;
  std::unordered_map<std::uint64_t, std::uint8_t> lanes_;
};

// Four nested budgets of undelivered bytes: all lanes 32 MiB, of which control, tunnel
// and bulk 28, tunnel and bulk 24 and bulk alone 20, so the last megabytes of each
// level stay for the more urgent lanes.
class ByteBudgets {
 public:
  static constexpr std::array<std::size_t, 4> capacity{33'554'432, 29'360'128, 25'165'824,
                                                       20'971'520};
  using Charges = std::array<std::optional<async::Semaphore::Permit>, 4>;

  ByteBudgets();
  // Every level the lane draws from, or nothing taken at all; never waits.
  std::optional<Charges> try_charge(Lane lane, std::uint32_t bytes);
  std::size_t available(std::size_t level) const { return levels_[level].available(); }

 private:
  std::array<async::Semaphore, 4> levels_;
};

}  // namespace korvik::mux
