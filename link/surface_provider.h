// What a phone session needs of the desktop's UI, behind one shared, thread-safe object:
// the listing watch, five workspace and terminal operations, and opening a terminal view.
// The link host implements it; sessions only call it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "link/grid.h"
#include "link/input_keys.h"
#include "link/surface.h"
#include "platform/async/channel_watch.h"
#include "platform/async/task.h"
#include "platform/crypto/bytes.h"

namespace korvik::link {

// One capture of an opened terminal view.
struct ViewSnapshot {
  std::vector<ViewRow> grid;
  std::optional<ViewCursor> cursor;
  std::uint64_t history_id = 0;
  std::uint32_t history_rows = 0;
  std::optional<Rgb> cursor_color;
  Rgb foreground;
  Rgb background;
  std::array<Rgb, 256> palette{};
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool alternate_screen = false;
};

// One opened terminal view; the owner closes it (dropping it closes it too).
class ViewSource {
 public:
  virtual ~ViewSource() = default;
  // None once the view has ended. The view task selects it against its commands, and while
  // it sends history against a turn that is ready at once: an abandoned call must lose
  // nothing, so take the change only where the call returns, with no await after it.
  virtual async::Task<std::optional<ViewSnapshot>> next_snapshot() = 0;
  // Scrollback rows from `start` (0 = oldest), oldest first, at most `count`.
  virtual async::Task<std::vector<ViewRow>> read_history(std::uint32_t start,
                                                         std::uint16_t count) = 0;
  virtual void send_input(std::vector<InputUnit> units) = 0;
  virtual void resize(std::uint16_t cols, std::uint16_t rows) = 0;
  virtual void close() = 0;
};

struct CreateOutcome {
  int outcome = 4;  // 0-4, see outcome_text
  std::optional<std::string> id;
};

using Listing = std::vector<SurfaceWorkspace>;
using OpenViewResult = std::variant<std::unique_ptr<ViewSource>, int>;  // or outcome 1-4

class SurfaceProvider {
 public:
  virtual ~SurfaceProvider() = default;
  virtual async::watch::Receiver<Listing> subscribe() = 0;
  virtual async::Task<CreateOutcome> create_workspace() = 0;
  virtual async::Task<int> rename_workspace(std::string workspace_id, std::string title) = 0;
  virtual async::Task<int> close_workspace(std::string workspace_id) = 0;
  virtual async::Task<CreateOutcome> create_terminal(std::string workspace_id) = 0;
  virtual async::Task<int> close_terminal(std::string workspace_id, std::string terminal_id) = 0;
  // cols 20-300 and rows 5-120, already clamped by the caller.
  virtual async::Task<OpenViewResult> open_terminal_view(std::uint64_t session_id,
                                                         std::string terminal_id,
                                                         std::uint16_t cols,
                                                         std::uint16_t rows) = 0;
};

// Why a joined circuit failed.
struct CircuitError {
  enum class Kind : std::uint8_t {
    Relay,              // the relay's error control, with its code
    UnexpectedControl,  // a control with no place on a joined circuit
    ConnectionReset,    // the relay's socket failed under the circuit
  };
  Kind kind = Kind::ConnectionReset;
  std::string code;  // Relay only

  static CircuitError relay(std::string code) { return {Kind::Relay, std::move(code)}; }
  static CircuitError unexpected_control() { return {Kind::UnexpectedControl, {}}; }
  static CircuitError connection_reset() { return {Kind::ConnectionReset, {}}; }
  // The relay's code, "unexpected circuit control" or "connection reset".
  std::string text() const {
    switch (kind) {
      case Kind::Relay:
        return code;
      case Kind::UnexpectedControl:
        return "unexpected circuit control";
      case Kind::ConnectionReset:
        break;
    }
    return "connection reset";
  }
  friend bool operator==(const CircuitError&, const CircuitError&) = default;
};

// One receive: a message, none at the end of the circuit, or why the circuit failed.
using CircuitReceive = std::expected<std::optional<crypto::Bytes>, CircuitError>;

// The message pipe of one joined circuit: one Noise message per call.
class CircuitIo {
 public:
  virtual ~CircuitIo() = default;
  // Succeeds also once the circuit has stopped (the message is then dropped).
  virtual async::Task<void> send(crypto::Bytes message) = 0;
  // The next message; none at the end of the circuit; the error when the pump failed.
  // The session task selects it against its queues: an abandoned receive must lose nothing.
  virtual async::Task<CircuitReceive> recv() = 0;
};

}  // namespace korvik::link
