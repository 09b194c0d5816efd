// The session task: the one place where a session's frames are encrypted and decrypted.
#include <variant>

#include "link/dispatcher.h"
#include "platform/async/select.h"

// g++ 12 inlines the frame allocation of a coroutine called from one place and then takes
// Asio's aligned frame new and its delete for a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvik::link {

namespace {

struct QueueItem {
  std::optional<std::string> frame;  // none: the queue ended
};
using Event = std::variant<QueueItem, CircuitReceive>;

async::Task<Event> from_queue(const async::mpsc::Receiver<std::string>& queue) {
  auto frame = co_await queue.recv();
  co_return Event{QueueItem{std::move(frame)}};
}

async::Task<Event> from_circuit(CircuitIo& circuit) {
  auto got = co_await circuit.recv();
  co_return Event{std::move(got)};
}

crypto::ByteView bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

async::Task<void> LinkSession::run(std::unique_ptr<CircuitIo> circuit, noise::Transport transport,
                                   async::mpsc::Receiver<std::string> replies,
                                   async::mpsc::Receiver<std::string> view_frames,
                                   async::mpsc::UnboundedSender<std::string> inbound) {
  bool replies_open = true;
  bool frames_open = true;
  while (replies_open || frames_open) {
    // Strict priority: replies, then the circuit, then view frames.
    enum Source { Replies, Circuit, Frames };
    std::vector<async::Task<Event>> arms;
    std::vector<Source> sources;
    if (replies_open) {
      arms.push_back(from_queue(replies));
      sources.push_back(Replies);
    }
    arms.push_back(from_circuit(*circuit));
    sources.push_back(Circuit);
    if (frames_open) {
      arms.push_back(from_queue(view_frames));
      sources.push_back(Frames);
    }
    auto picked = co_await async::select_any(std::move(arms), async::SelectOrder::biased);
    const std::size_t index = picked.first;
    Event event = std::move(picked.second);
    if (sources[index] == Circuit) {
      auto& got = std::get<CircuitReceive>(event);
      if (!got || !*got) break;
      auto frame = noise::decrypt(transport, **got);
      if (!frame) break;  // the session ends at the first message that does not decrypt
      std::string text(frame->begin(), frame->end());
      if (!inbound.send(std::move(text))) break;
      continue;
    }
    auto& item = std::get<QueueItem>(event);
    if (!item.frame) {
      (sources[index] == Replies ? replies_open : frames_open) = false;
      continue;
    }
    auto message = noise::encrypt(transport, bytes_of(*item.frame));
    if (!message) break;
    co_await circuit->send(std::move(*message));
  }
  // Ending: the inbound queue ends, the queues and the transport go, the circuit is released.
  inbound = {};
  circuit.reset();
}

}  // namespace korvik::link
