/*
 * Passes pane input and sizes to the attached terminal and meters remote output by bytes. lock_
 * guards the sink, generation and size, output_lock_ the byte count; neither is taken while the
 * other is held, so a pump waiting for room does not block input.
 */
#include "model/remote/remote_pane_shared.h"

#include <algorithm>

namespace korvik {

std::uint64_t RemotePaneShared::attach_sink(std::shared_ptr<RemoteTerminal> sink,
                                            std::uint16_t cols, std::uint16_t rows) {
  std::shared_ptr<RemoteTerminal> previous;
  std::uint64_t generation;
  std::uint16_t pane_cols, pane_rows;
  {
    std::lock_guard guard(lock_);
    generation = next_generation_++;
    previous = std::exchange(sink_, sink);
    attached_generation_ = generation;
    pane_cols = cols_;
    pane_rows = rows_;
  }
  // Dropped outside the lock, since this may be the last reference and run the terminal's
  // destructor.
  previous.reset();
  // The size was read in the same locked step as the swap, so a resize made before it is not lost:
  // opened at 80x24 with the pane now 100x30, the sink gets 100x30.
  if (sink && (pane_cols != cols || pane_rows != rows)) (void)sink->resize(pane_cols, pane_rows);
  return generation;
}

// The generation number stays, but is_current also asks for a sink, so it turns false here.
void RemotePaneShared::take_sink() {
  std::shared_ptr<RemoteTerminal> taken;
  {
    std::lock_guard guard(lock_);
    taken = std::move(sink_);
  }
}

bool RemotePaneShared::has_sink() {
  if (closed()) return false;
  std::lock_guard guard(lock_);
  return sink_ != nullptr;
}

bool RemotePaneShared::is_current(std::uint64_t generation) {
  std::lock_guard guard(lock_);
  return sink_ != nullptr && attached_generation_ == generation;
}

std::pair<std::uint16_t, std::uint16_t> RemotePaneShared::size() {
  std::lock_guard guard(lock_);
  return {cols_, rows_};
}

void RemotePaneShared::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || closed()) return;
  std::shared_ptr<RemoteTerminal> sink;
  {
    std::lock_guard guard(lock_);
    sink = sink_;
  }
  if (sink) (void)sink->send_input(bytes);
}

std::expected<void, ghostty::SessionError> RemotePaneShared::resize(std::uint16_t cols,
                                                                    std::uint16_t rows,
                                                                    std::uint32_t, std::uint32_t) {
  cols = std::max<std::uint16_t>(cols, 2);
  rows = std::max<std::uint16_t>(rows, 1);
  std::shared_ptr<RemoteTerminal> sink;
  {
    std::lock_guard guard(lock_);
    // Compared after clamping, so 0x0 counts as 2x1 and a repeat sends nothing.
    if (cols == cols_ && rows == rows_) return {};
    cols_ = cols;
    rows_ = rows;
    sink = sink_;
  }
  if (sink) (void)sink->resize(cols, rows);
  return {};
}

bool RemotePaneShared::wait_for_output_room(std::size_t bytes) {
  std::unique_lock guard(output_lock_);
  // The check ignores the size of the new chunk, so the total can pass the limit by one chunk; a
  // chunk larger than the limit would otherwise wait forever.
  output_room_.wait(guard, [&] { return output_closed_ || output_waiting_ < kOutputWaiting; });
  if (output_closed_) return false;
  output_waiting_ += bytes;
  return true;
}

void RemotePaneShared::output_fed(std::size_t bytes) {
  {
    std::lock_guard guard(output_lock_);
    // The minimum keeps the unsigned count from wrapping: 15 returned with 10 waiting gives 0.
    output_waiting_ -= std::min(bytes, output_waiting_);
  }
  output_room_.notify_all();
}

void RemotePaneShared::close_output() {
  {
    std::lock_guard guard(output_lock_);
    output_closed_ = true;
  }
  output_room_.notify_all();
}

std::size_t RemotePaneShared::output_waiting() {
  std::lock_guard guard(output_lock_);
  return output_waiting_;
}

}  // namespace korvik
