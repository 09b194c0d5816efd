/*
 * Keeps two bounds: how many closed ids each lane remembers and how many undelivered bytes each
 * lane may hold. record updates a queue per lane and a bit mask per id together, since an id stays
 * queued on a lane while its mask has that lane's bit. try_charge takes permits level by level and
 * holds them in its result.
 */
#include "mux/service_tables.h"

namespace korvik::mux {

bool ClosedStreams::record(std::uint64_t id, std::uint8_t lanes) {
  if (lanes == 0) return false;
  auto [it, fresh] = lanes_.try_emplace(id, 0);
  // Only new bits are queued, so an id closed again keeps its place: 0x03 recorded over 0x01
  // queues it on 0x02 alone.
  const std::uint8_t added = lanes & ~it->second;
  if (added == 0) return false;
  it->second |= lanes;
  for (Lane lane : all_lanes) {
    if (!(added & lane_bit(lane))) continue;
    auto& queue = queues_[lane_number(lane)];
    queue.push_back(id);
    while (queue.size() > CLOSED_STREAMS_PER_LANE) {
      auto old = queue.front();
      queue.pop_front();
      auto entry = lanes_.find(old);
      if (entry == lanes_.end()) continue;
      entry->second &= ~lane_bit(lane);
      if (entry->second == 0) lanes_.erase(entry);
    }
  }
  return true;
}

std::uint8_t ClosedStreams::lanes(std::uint64_t id) const {
  auto it = lanes_.find(id);
  return it == lanes_.end() ? 0 : it->second;
}

ByteBudgets::ByteBudgets()
    : levels_{async::Semaphore(capacity[0]), async::Semaphore(capacity[1]),
              async::Semaphore(capacity[2]), async::Semaphore(capacity[3])} {}

std::optional<ByteBudgets::Charges> ByteBudgets::try_charge(Lane lane, std::uint32_t bytes) {
  // By lane number: interactive draws from level 0 only, control down to 1, bulk to 3,
  // tunnel to 2.
  constexpr std::array<std::size_t, 4> deepest_level{0, 1, 3, 2};
  const std::size_t deepest = deepest_level[lane_number(lane)];
  Charges charges;
  for (std::size_t level = 0; level <= deepest; ++level) {
    charges[level] = levels_[level].try_acquire(bytes);
    // The permits already taken go back as `charges` is dropped.
    if (!charges[level]) return std::nullopt;
  }
  return charges;
}

}  // namespace korvik::mux
