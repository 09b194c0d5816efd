// What a remote session uses of a live connection to one Mac: its terminals, their attach
// streams, and the connector that makes the connection.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "model/remote/remote_error.h"
#include "model/remote/remote_terminal.h"
#include "remote/channel.h"
#include "remote/connect_ticket_error.h"

namespace korvik::remote {

// One attachable terminal of a Mac.
struct RemoteSurface {
  std::string id;  // the surface number as decimal text
  std::string title;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const RemoteSurface&) const = default;
};

struct AttachEvent {
  struct Replay {
    std::vector<std::uint8_t> bytes;
  };
  struct Output {
    std::vector<std::uint8_t> bytes;
  };
  struct Resize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
  };
  struct Detached {};
  struct Closed {
    std::string reason;
  };
  std::variant<Replay, Output, Resize, Detached, Closed> value;
  // The share of the attach reader's budget this event holds until it is dropped.
  std::shared_ptr<void> budget = {};
};

// An attached terminal: its event stream and the sink for its input and size.
struct AttachedTerminal {
  Receiver<AttachEvent> events;
  std::shared_ptr<RemoteTerminal> sink;
};

class RemoteClient {
 public:
  virtual ~RemoteClient() = default;
  // The fingerprint of the daemon key the connection accepted.
  virtual std::string name() const = 0;
  virtual std::expected<std::vector<RemoteSurface>, RemoteError> list_workspaces() = 0;
  // The id of the new terminal.
  virtual std::expected<std::string, RemoteError> new_terminal() = 0;
  // BadTerminal for an id that is no terminal number or an empty grid.
  virtual std::expected<AttachedTerminal, RemoteError> attach(const std::string& id,
                                                              std::uint16_t cols,
                                                              std::uint16_t rows) = 0;
  virtual bool is_closed() const = 0;
};

// Where the connect flow gets its connect tickets: the path of a ticket file.
class TicketSource {
 public:
  virtual ~TicketSource() = default;
  virtual std::expected<std::string, ConnectTicketError> mint() = 0;
};

struct ConnectRequest {
  std::filesystem::path store_dir;
  std::string device_name;
  std::string relay_route;
  std::string relay_slot;
  std::optional<std::filesystem::path> invite_path;
  std::shared_ptr<TicketSource> ticket_source;
};

// Why a connect failed. NeedsAccess: the Mac asks this PC to request access again (an
// expired invitation, a PC it has not enrolled), so retrying cannot help.
struct ConnectError {
  enum class Kind : std::uint8_t { Failed, NeedsAccess };
  Kind kind = Kind::Failed;
  std::string message;  // the full text, causes included

  ConnectError() = default;
  // A plain failure: the connect flow's steps return their texts as they are.
  ConnectError(std::string text)
      : message(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  ConnectError(Kind k, std::string text) : kind(k), message(std::move(text)) {}
  static ConnectError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  static ConnectError needs_access(std::string message) {
    return {Kind::NeedsAccess, std::move(message)};
  }
  std::string text() const { return message; }
  bool operator==(const ConnectError&) const = default;
};

class RemoteConnector {
 public:
  virtual ~RemoteConnector() = default;
  // Whether the slot store maps any relay slot to that daemon key.
  virtual bool slot_is_known(const std::filesystem::path& store_dir,
                             const std::string& daemon_fingerprint) = 0;
  // Blocks until a client is ready or the connect failed.
  virtual std::expected<std::shared_ptr<RemoteClient>, ConnectError> connect(
      ConnectRequest request) = 0;
};

}  // namespace korvik::remote
