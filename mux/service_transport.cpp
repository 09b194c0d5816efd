/*
 * Adapts a MuxConnection to the service transport interface. send, recv and shutdown each pass a
 * copy of the connection handle to a static coroutine, which awaits the connection and wraps its
 * error as a ServiceClient. The end of inbound traffic is no error: recv hands on the connection's
 * empty result and turns a session close into one.
 */
#include "mux/service_transport.h"

#include "mux/connection.h"

namespace korvik::mux {

namespace {

class ConnectionTransport final : public ServiceTransport {
 public:
  explicit ConnectionTransport(MuxConnection c) : connection_(std::move(c)) {}

  async::Task<std::expected<void, ServiceError>> send(std::optional<std::uint64_t> generation,
                                                      Lane lane, std::uint64_t stream_id,
                                                      std::vector<std::uint8_t> payload,
                                                      std::uint16_t flags) override {
    return send_on(connection_, generation, lane, stream_id, std::move(payload), flags);
  }
  async::Task<std::expected<std::optional<InboundFrame>, ServiceError>> recv() override {
    return recv_on(connection_);
  }
  async::watch::Receiver<std::uint64_t> watch_state() override {
    // Called directly on the member: nothing suspends here, so no copy of the handle is needed.
    return connection_.watch_generation();
  }
  async::Task<std::expected<void, ServiceError>> shutdown() override {
    return shutdown_on(connection_);
  }

 private:
  // Each owns a copy of the handle: a task may run after this transport is gone.
  static async::Task<std::expected<void, ServiceError>> send_on(
      MuxConnection c, std::optional<std::uint64_t> generation, Lane lane, std::uint64_t stream_id,
      std::vector<std::uint8_t> payload, std::uint16_t flags) {
    // send_frame takes the flags before the payload, the reverse of this interface's order.
    auto sent = co_await c.send_frame(generation, lane, stream_id, flags, std::move(payload));
    if (!sent) co_return std::unexpected(ServiceClient{std::move(sent.error())});
    co_return std::expected<void, ServiceError>{};
  }
  static async::Task<std::expected<std::optional<InboundFrame>, ServiceError>> recv_on(
      MuxConnection c) {
    auto got = co_await c.recv();
    // A failure is an unexpected, an end is a present result holding nullopt; callers must test
    // the two separately.
    if (!got) co_return std::unexpected(ServiceClient{std::move(got.error())});
    // The daemon's session close ends the traffic; handed up, it would read as a
    // frame of an unknown stream 0.
    if (*got && ((*got)->flags & FLAG_SESSION_CLOSE)) co_return std::optional<InboundFrame>{};
    // An ordinary end also leaves here, as the empty optional inside got.
    co_return std::move(*got);
  }
  static async::Task<std::expected<void, ServiceError>> shutdown_on(MuxConnection c) {
    auto done = co_await c.shutdown();
    if (!done) co_return std::unexpected(ServiceClient{std::move(done.error())});
    co_return std::expected<void, ServiceError>{};
  }

  MuxConnection connection_;
};

}  // namespace

std::shared_ptr<ServiceTransport> connection_service_transport(MuxConnection connection) {
  return std::make_shared<ConnectionTransport>(std::move(connection));
}

}  // namespace korvik::mux
