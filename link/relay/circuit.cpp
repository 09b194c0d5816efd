#include "link/relay/circuit.h"

#include <utility>

#include "platform/async/select.h"

namespace korvik::link_relay {
namespace {

// Any change of the loop's stop signal, or its sender gone, ends the circuit.
bool stopped(const Shutdown& stop) { return !stop.sender_alive() || stop.borrow(); }

async::Task<void> stop_changed(Shutdown& stop) { (void)co_await stop.changed(); }

// Never waits: a session that falls behind ends its circuit instead of stalling the socket.
void report(async::mpsc::Sender<CircuitItem>& from_relay, link::CircuitError error) {
  (void)from_relay.try_send(CircuitItem{std::move(error)});
}

// A read failure that only says the connection is over ends the circuit quietly.
bool quiet_end(const net::WsError& e) {
  switch (e.kind) {
    case net::WsErrorKind::Closed:
    case net::WsErrorKind::AlreadyClosed:
    case net::WsErrorKind::Cancelled:
      return true;
    default:
      return e.is_stream_end();
  }
}

enum class Step { go_on, end };

async::Task<Step> on_text(RelaySocket& socket, async::mpsc::Sender<CircuitItem>& from_relay,
                          const std::string& text) {
  auto control = control_codec::decode(text);
  if (control) {
    if (const auto* ping = control->get<Control::Ping>()) {
      std::string pong = control_codec::encode({Control::Pong{ping->nonce}});
      auto sent = co_await socket.send_text(std::move(pong));
      co_return sent ? Step::go_on : Step::end;
    }
    if (control->get<Control::Pong>()) co_return Step::go_on;
    if (const auto* error = control->get<Control::Error>()) {
      if (error->code != "peer-disconnected")
        report(from_relay, link::CircuitError::relay(error->code));
      co_return Step::end;
    }
  }
  report(from_relay, link::CircuitError::unexpected_control());
  co_return Step::end;
}

}  // namespace

CircuitHandle::CircuitHandle(async::mpsc::Sender<crypto::Bytes> to_relay,
                             async::mpsc::Receiver<CircuitItem> from_relay, Shutdown stop)
    : to_relay_(std::move(to_relay)), from_relay_(std::move(from_relay)), stop_(std::move(stop)) {}

async::Task<void> CircuitHandle::send(crypto::Bytes message) {
  if (closed_ || stopped(stop_)) co_return;
  (void)co_await async::select(stop_changed(stop_), to_relay_.send(std::move(message)));
}

async::Task<link::CircuitReceive> CircuitHandle::recv() {
  using Result = link::CircuitReceive;
  if (closed_) co_return Result{};
  if (stopped(stop_)) {
    closed_ = true;
    co_return Result{};
  }
  // A plain receive, no select of its own: the session selects this receive against its
  // queues, and a nested select that took a message and then lost the outer one would drop
  // it. The pump lets its sender go when the loop stops, which ends this wait.
  auto item = co_await from_relay_.recv();
  if (!item || stopped(stop_)) {
    closed_ = true;
    co_return Result{};
  }
  if (auto* bytes = std::get_if<crypto::Bytes>(&item->value)) co_return std::move(*bytes);
  closed_ = true;
  co_return std::unexpected(std::move(std::get<link::CircuitError>(item->value)));
}

std::unique_ptr<CircuitHandle> spawn_circuit(RelaySocket socket, Shutdown stop,
                                             const RelayLimits& limits) {
  auto [out_tx, out_rx] = async::mpsc::channel<crypto::Bytes>(kCircuitOutbound);
  auto [in_tx, in_rx] = async::mpsc::channel<CircuitItem>(kCircuitInbound);
  async::spawn(run_circuit(std::move(socket), std::move(out_rx), std::move(in_tx), stop, limits));
  return std::make_unique<CircuitHandle>(std::move(out_tx), std::move(in_rx), std::move(stop));
}

async::Task<void> run_circuit(RelaySocket socket, async::mpsc::Receiver<crypto::Bytes> to_relay,
                              async::mpsc::Sender<CircuitItem> from_relay, Shutdown stop,
                              RelayLimits limits) {
  while (!stopped(stop)) {
    auto next = co_await async::select(stop_changed(stop), to_relay.recv(), socket.receive());
    if (next.index() == 0) break;
    if (next.index() == 1) {
      auto& bytes = std::get<1>(next);
      if (!bytes) break;  // the session gave the circuit up
      std::string data(bytes->begin(), bytes->end());
      auto sent = co_await async::select(stop_changed(stop), socket.send_binary(std::move(data)));
      if (sent.index() == 0 || !std::get<1>(sent)) break;
      continue;
    }
    auto& message = std::get<2>(next);
    if (!message) {
      if (!quiet_end(message.error())) report(from_relay, link::CircuitError::connection_reset());
      break;
    }
    if (message->is_text()) {
      const Step step = co_await on_text(socket, from_relay, message->data);
      if (step == Step::end) break;
      continue;
    }
    crypto::Bytes data(message->data.begin(), message->data.end());
    if (!from_relay.try_send(CircuitItem{std::move(data)})) break;
  }
  from_relay = {};  // a waiting receive ends now, not after the close handshake
  co_await close_socket(socket, limits);
}

}  // namespace korvik::link_relay
