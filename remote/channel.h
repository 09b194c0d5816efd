// The channels between remote's threads: the runtime's unbounded many-to-one channel, its
// blocking forms used by plain threads. A send fails once the receiver is gone; a receive
// answers the end once every sender is gone and the queue is empty.
#pragma once

#include <utility>

#include "platform/async/channel_mpsc.h"

namespace korvik::remote {

template <typename T>
using Sender = async::mpsc::UnboundedSender<T>;
template <typename T>
using Receiver = async::mpsc::Receiver<T>;

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  return async::mpsc::unbounded_channel<T>();
}

// What waits already, without waiting.
template <typename T>
std::optional<T> try_take(const Receiver<T>& receiver) {
  auto got = receiver.try_recv();
  if (!got) return std::nullopt;
  return std::move(*got);
}

}  // namespace korvik::remote
