// The state a remote pane shares with the remote session of its Mac: the attached remote
// terminal (the sink), a generation per attachment, the pane's size and whether the
// remote terminal has ended. It is the pane's SessionIo: input and size changes go
// through it to the sink.
//
// The lock is held only to read or replace fields; every call into the sink happens
// after it is released, on a reference taken under it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "ghostty-vt/session_io.h"
#include "model/remote/remote_terminal.h"

namespace korvik {

class RemotePaneShared final : public SessionIo {
 public:
  // A detached pane at the size its remote terminal was opened with.
  RemotePaneShared(std::uint16_t cols, std::uint16_t rows) : cols_(cols), rows_(rows) {}

  // Attaches a remote terminal that was attached at cols x rows and returns its
  // generation (1, 2, ...). A pane resized meanwhile resizes the new sink to its size.
  std::uint64_t attach_sink(std::shared_ptr<RemoteTerminal> sink, std::uint16_t cols,
                            std::uint16_t rows);
  // Detaches: input is dropped until the next attachment, sizes are still kept.
  void take_sink();
  // The remote terminal has ended: never cleared.
  void mark_closed() { closed_.store(true); }
  bool closed() const { return closed_.load(); }
  bool has_sink();
  // True while `generation` is the attached one: an output pump of an older
  // attachment stops delivering once this turns false.
  bool is_current(std::uint64_t generation);
  std::pair<std::uint16_t, std::uint16_t> size();

  void write(std::span<const std::uint8_t> bytes) override;
  // Cell sizes are ignored; the grid is at least 2 x 1.
  std::expected<void, ghostty::SessionError> resize(std::uint16_t cols, std::uint16_t rows,
                                                    std::uint32_t cell_width,
                                                    std::uint32_t cell_height) override;
  bool has_exited() override { return closed(); }

  // Remote output handed to the pane's view and not fed yet. The session's pump waits
  // while 8 MiB wait (then adds its bytes), the view gives them back once fed, and a view
  // that is gone lets every wait end with false.
  static constexpr std::size_t kOutputWaiting = 8 * 1024 * 1024;
  bool wait_for_output_room(std::size_t bytes);
  void output_fed(std::size_t bytes);
  void close_output();
  std::size_t output_waiting();

 private:
  std::mutex lock_;
  std::uint64_t attached_generation_ = 0;
  std::shared_ptr<RemoteTerminal> sink_;
  std::uint64_t next_generation_ = 1;
  std::uint16_t cols_;
  std::uint16_t rows_;
  std::atomic<bool> closed_{false};
  std::mutex output_lock_;
  std::condition_variable output_room_;
  std::size_t output_waiting_ = 0;
  bool output_closed_ = false;
};

}  // namespace korvik
