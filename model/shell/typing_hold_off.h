// Typing in one pane goes before a flood in another: after input to a pty, the reader of
// any other pty whose output flows waits until kPause has passed before its next read.
// The flooding program then blocks on its full pty, and the cores go to the typed
// shell's echo, the X server and the frame. The flood loses at most that much of its
// time per key; nothing it wrote is lost, and a pane is never held for its own keys.
//
// One object is shared by the panes that are to give way to each other (the app's
// panes); each pane's LocalPty notes its input in it and the pane's reader waits on it.
// Ptys are told apart by their number, which every duplicate of a master shares.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace korvik {

class TypingHoldOff {
 public:
  static constexpr std::chrono::milliseconds kPause{10};

  // Input went to the pty numbered `pty`.
  void note_input(int pty);
  // How much longer a flowing reader of `own_pty` holds off; zero once kPause has passed
  // since the last input, or when that input went to `own_pty` itself.
  std::chrono::nanoseconds left_for(int own_pty) const;
  // Sleeps until left_for(own_pty) is zero; between two reads of a flowing pty.
  void wait(int own_pty) const;

  // The pty's number, which its master's duplicates share; -1 when fd is not a pty master.
  static int pty_number_of(int fd);

 private:
  std::atomic<std::int64_t> at_ns_{std::numeric_limits<std::int64_t>::min()};
  std::atomic<int> pty_{-1};
};

}  // namespace korvik
