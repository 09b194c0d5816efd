/*
 * Fans one pane's output and size changes out to its attached clients and decides whose size the
 * terminal follows. Each client has a locked queue shared by two ends: the pane pushes events, the
 * receiver takes them out, and either end can mark itself gone. A vanished receiver is noticed
 * only when a send to it fails; its entry is then erased and an override under its key dropped,
 * which the sending call reports as a changed wanted size. The client list itself has no lock, so
 * calls on it must not overlap.
 */
#include "app/src/term/mirror_clients.h"

#include <algorithm>
#include <utility>

namespace korvik {
namespace mirror_channel {

struct State {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<MirrorEvent> queue;
  bool sender_gone = false;
  bool receiver_gone = false;

  // False when the receiver is gone.
  bool send(MirrorEvent event) {
    {
      std::lock_guard guard(lock);
      if (receiver_gone) return false;
      queue.push_back(std::move(event));
    }
    // Notifying after the lock is released spares the woken receiver from blocking on it at once.
    ready.notify_one();
    return true;
  }
  void close() {
    {
      std::lock_guard guard(lock);
      sender_gone = true;
    }
    ready.notify_all();
  }
};

}  // namespace mirror_channel

MirrorReceiver::MirrorReceiver(std::shared_ptr<mirror_channel::State> state)
    : state_(std::move(state)) {}

MirrorReceiver::~MirrorReceiver() {
  // A moved-from receiver has no state and must not mark the channel as gone.
  if (!state_) return;
  std::lock_guard guard(state_->lock);
  state_->receiver_gone = true;
  // The pane keeps the channel until its next send fails, so the unread events are freed here and
  // not then.
  state_->queue.clear();
}

MirrorReceiver::Received MirrorReceiver::recv_for(std::chrono::milliseconds limit) {
  std::unique_lock guard(state_->lock);
  state_->ready.wait_for(guard, limit,
                         [&] { return !state_->queue.empty() || state_->sender_gone; });
  // The queue is looked at before sender_gone, so events sent before a close are still delivered;
  // Closed comes only once the queue is empty.
  if (!state_->queue.empty()) {
    Received got{Status::Event, std::move(state_->queue.front())};
    state_->queue.pop_front();
    return got;
  }
  return {state_->sender_gone ? Status::Closed : Status::Empty, std::nullopt};
}

MirrorClients::Subscribed MirrorClients::subscribe(std::uint64_t key, std::size_t fed) {
  const std::uint64_t id = next_id_++;
  auto channel = std::make_shared<mirror_channel::State>();
  clients_.push_back({channel, key, id, fed});
  return {id, MirrorReceiver(std::move(channel))};
}

bool MirrorClients::send_to_all(MirrorEvent event) {
  const auto before = wanted_size();
  std::vector<std::uint64_t> gone_keys;
  // Copies for all but the last client, which takes the event itself: on the pane's
  // thread every output batch passes here.
  const Client* last = clients_.empty() ? nullptr : &clients_.back();
  // The predicate sees each client at its original place, so the address comparison still finds
  // the last one after earlier clients were erased.
  std::erase_if(clients_, [&](const Client& client) {
    if (client.channel->send(&client == last ? std::move(event) : MirrorEvent(event))) return false;
    gone_keys.push_back(client.key);
    return true;
  });
  forget_gone(gone_keys);
  return wanted_size() != before;
}

void MirrorClients::forget_gone(const std::vector<std::uint64_t>& gone_keys) {
  // The owner is matched by key alone, whichever client id of that key was lost.
  if (override_ && std::ranges::find(gone_keys, override_->first) != gone_keys.end())
    override_.reset();
}

bool MirrorClients::send_output(Client& client, std::span<const std::uint8_t> batch) {
  // The skip counts for one batch only and is zeroed even if it exceeds the batch. With skip 30
  // and a batch of 100 bytes the client gets the last 70, and the next batch whole. When nothing
  // is left, no send happens, so a gone receiver is found at a later one.
  const auto rest = batch.subspan(std::min(std::exchange(client.skip, 0), batch.size()));
  return rest.empty() ||
         client.channel->send(MirrorEvent{MirrorEvent::Output{{rest.begin(), rest.end()}}});
}

bool MirrorClients::broadcast_output(std::span<const std::uint8_t> batch) {
  if (clients_.empty()) return false;
  if (std::ranges::none_of(clients_, [](const Client& c) { return c.skip != 0; }))
    return send_to_all(MirrorEvent{MirrorEvent::Output{{batch.begin(), batch.end()}}});
  // Rare: a client attached or started over halfway through this batch.
  const auto before = wanted_size();
  std::vector<std::uint64_t> gone_keys;
  std::erase_if(clients_, [&](Client& client) {
    if (send_output(client, batch)) return false;
    gone_keys.push_back(client.key);
    return true;
  });
  forget_gone(gone_keys);
  return wanted_size() != before;
}

bool MirrorClients::set_view_size(std::uint16_t cols, std::uint16_t rows) {
  const MirrorSize size{cols, rows};
  if (published_ == size) return false;
  published_ = size;
  return send_to_all(MirrorEvent{MirrorEvent::Resize{cols, rows}});
}

void MirrorClients::close_all() {
  // The receiver shares the channel state, so dropping the entries alone would leave it waiting
  // for events; close() is what lets it see Closed.
  for (auto& client : clients_) client.channel->close();
  clients_.clear();
  override_.reset();
  own_.reset();
  // With no published size, the next set_view_size counts as a change even if the size is the same
  // as before.
  published_.reset();
}

std::optional<MirrorSize> MirrorClients::wanted_size() const {
  if (override_) return override_->second;
  return own_;
}

void MirrorClients::set_override(std::uint64_t owner_key, MirrorSize size) {
  override_ = std::pair{owner_key, size};
}

void MirrorClients::set_own_size(MirrorSize size) {
  // With an override of 40x20 and an own size of 80x24, reporting 80x24 again keeps the override,
  // while 100x30 drops it and becomes the wanted size. The first own size never drops one.
  if (own_ && *own_ != size) override_.reset();
  own_ = size;
}

bool MirrorClients::has_client(std::uint64_t key, std::uint64_t id) const {
  return std::ranges::any_of(clients_, [&](const Client& c) { return c.key == key && c.id == id; });
}

void MirrorClients::detach(std::uint64_t key, std::uint64_t id) {
  std::erase_if(clients_, [&](const Client& client) {
    if (client.key != key || client.id != id) return false;
    client.channel->close();
    return true;
  });
  if (override_ && override_->first == key) override_.reset();
}

bool MirrorClients::send_replay(std::uint64_t key, std::uint64_t id, MirrorEvent::Replay replay,
                                std::size_t fed) {
  auto it =
      std::ranges::find_if(clients_, [&](const Client& c) { return c.key == key && c.id == id; });
  if (it == clients_.end() || !it->channel->send(MirrorEvent{std::move(replay)})) return false;
  // Replaces an older skip instead of adding to it, since the new replay already covers all bytes
  // fed so far. On failure the skip stays as it was.
  it->skip = fed;
  return true;
}

}  // namespace korvik
