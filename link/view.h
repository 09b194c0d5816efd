// The terminal view actor of one phone session: at most one open view, streamed as the
// parts of "terminal.view.frame" frames through the session's one-frame queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "link/input_keys.h"
#include "link/surface_provider.h"
#include "platform/async/channel_mpsc.h"
#include "platform/async/runtime.h"

namespace korvik::link {

namespace view_command {
struct Open {
  std::string call_id;
  std::string terminal_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
struct Input {
  std::string terminal_id;
  std::vector<InputUnit> units;
};
struct Resize {
  std::string terminal_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
struct Resync {
  std::string terminal_id;
};
struct Close {
  std::string terminal_id;
};
}  // namespace view_command

using ViewCommand = std::variant<view_command::Open, view_command::Input, view_command::Resize,
                                 view_command::Resync, view_command::Close>;

// Encoded frames for the session task; capacity 1, so a slow phone holds the actor back.
using ViewFrameSender = async::mpsc::Sender<std::string>;

inline constexpr std::uint64_t kMaxPendingInput = 64;

class ViewHandle {
 public:
  ViewHandle() = default;
  ViewHandle(async::mpsc::UnboundedSender<ViewCommand> commands,
             std::shared_ptr<std::atomic<std::uint64_t>> pending, async::JoinHandle<void> task)
      : commands_(std::move(commands)), pending_(std::move(pending)), task_(std::move(task)) {}

  // Never waits: Input and Resize beyond 64 waiting are dropped, and everything is
  // dropped once the actor has ended.
  void send(ViewCommand command) const;
  // Ends the actor at its next wait for a command.
  void close_commands() { commands_ = {}; }
  const async::JoinHandle<void>& task() const { return task_; }

 private:
  async::mpsc::UnboundedSender<ViewCommand> commands_;
  std::shared_ptr<std::atomic<std::uint64_t>> pending_;
  async::JoinHandle<void> task_;
};

namespace view {

// Starts the actor on the current runtime.
ViewHandle spawn(std::shared_ptr<SurfaceProvider> provider, std::uint64_t session_id,
                 ViewFrameSender frames);

}  // namespace view
}  // namespace korvik::link
