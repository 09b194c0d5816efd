// The live connection to one paired Mac and the connect flow that makes it: the relay
// transport with the connect ticket as its credential, the secure multiplexer
// connection checked against the daemon key this PC expects, the service multiplexer and
// the daemon's "mux-control" service, and this PC introduced to the daemon. Every link
// the connection opens starts from a freshly read connect ticket.
//
// Each client owns a runtime of two "korvik-remote" workers; job threads block on it for
// the client's operations. Releasing the client closes it on "korvik-remote-close".
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "mux/connection.h"
#include "mux/relay/relay_transport.h"
#include "platform/async/async.h"
#include "remote/connect_ticket.h"
#include "remote/mux_requests.h"
#include "remote/remote_client.h"

namespace korvik::remote {

inline constexpr std::chrono::seconds kInvitationLimit{300};
inline constexpr std::chrono::seconds kEnrolledLimit{30};
inline constexpr std::chrono::seconds kServiceOpenLimit{15};

// A transport provider over the relay transport that forgets the cached connect ticket
// before each link it opens, and after a failed one.
class RemoteLinkProvider final : public mux::TransportProvider {
 public:
  RemoteLinkProvider(std::shared_ptr<mux::RelayTransport> relay,
                     std::shared_ptr<ConnectTicketCache> tickets)
      : relay_(std::move(relay)), tickets_(std::move(tickets)) {}
  std::string label() const override { return relay_->label(); }
  std::vector<std::uint8_t> capabilities() const override { return relay_->capabilities(); }
  std::string peer() const override { return relay_->peer(); }
  async::Task<std::string> describe() override { return relay_->describe(); }
  async::Task<std::expected<std::unique_ptr<mux::PhysicalLink>, mux::TransportError>> open(
      std::uint64_t generation, mux::Lane lane) override;
  async::Task<std::expected<void, mux::TransportError>> close() override { return relay_->close(); }

 private:
  static async::Task<std::expected<std::unique_ptr<mux::PhysicalLink>, mux::TransportError>>
  open_on(std::shared_ptr<mux::RelayTransport> relay, std::shared_ptr<ConnectTicketCache> tickets,
          std::uint64_t generation, mux::Lane lane);
  std::shared_ptr<mux::RelayTransport> relay_;
  std::shared_ptr<ConnectTicketCache> tickets_;
};

// Opens the relay and secures the connection over it; the error's text is the whole
// text, with the last failed ticket read when there was one. A Mac that refuses this PC
// in words asking for a new access request makes it NeedsAccess.
async::Task<std::expected<mux::MuxConnection, ConnectError>> secure_connect(
    net::Url route, mux::RelayTransportConfig config, mux::ConnectOptions options,
    std::shared_ptr<ConnectTicketCache> tickets);

// Blocks the calling plain thread until the client is ready or the connect failed.
std::expected<std::shared_ptr<RemoteClient>, ConnectError> connect_client(ConnectRequest request);

// The connector the application hands to its sessions.
class MacConnector final : public RemoteConnector {
 public:
  bool slot_is_known(const std::filesystem::path& store_dir,
                     const std::string& daemon_fingerprint) override;
  std::expected<std::shared_ptr<RemoteClient>, ConnectError> connect(
      ConnectRequest request) override {
    return connect_client(std::move(request));
  }
};

namespace remote_client {

// An unsigned 64-bit decimal with an optional "+"; the error (BadTerminal) is the parse
// failure.
std::expected<std::uint64_t, RemoteError> parse_terminal_id(std::string_view text);

}  // namespace remote_client

}  // namespace korvik::remote
