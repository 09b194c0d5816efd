// A local shell on a pseudo terminal: what to start (PtyCommand), spawning it with its
// environment and working directory, the pane's SessionIo over it (LocalPty) and the
// "pty-reader" thread that passes the shell's output on in chunks of at most 64 KiB.
//
// Input never blocks the caller: write() hands the pty what it takes at once when
// nothing waits ahead, and queues the rest for the pane's "pty-writer" thread, which
// writes it in order, so a shell that stops reading cannot hang the UI thread. A failed
// write marks the pane as ended. The terminal's replies wait apart from the user's
// input, at most kReplyCap bytes of them as a tty's own buffer holds; the rest are
// dropped and counted, and the user's input always goes first. Input to one pty holds
// off the reading of any other pty that floods for a few milliseconds, so that the typed
// shell's echo gets the cores first: the panes share a TypingHoldOff for that, which
// each pane's LocalPty and reader are given (none: nothing holds off).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ghostty-vt/session_io.h"
#include "model/chain_error.h"
#include "model/shell/shell_catalogue.h"
#include "model/shell/typing_hold_off.h"
#include "platform/pty/pty.h"

namespace korvik {

struct PtyCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string display_name;
  std::optional<shell::ShellKind> kind;

  static PtyCommand from_entry(const shell::ShellEntry& entry);
};

class LocalPty final : public SessionIo {
 public:
  LocalPty(std::shared_ptr<pty::Child> child, std::unique_ptr<pty::PtyWriter> writer,
           std::unique_ptr<pty::MasterPty> master, std::shared_ptr<TypingHoldOff> hold_off = {});
  // Kills the shell, then closes its input and the pseudo terminal.
  ~LocalPty() override;

  static constexpr std::size_t kReplyCap = 4096;

  void write(std::span<const std::uint8_t> bytes) override;
  void write_reply(std::span<const std::uint8_t> bytes) override;
  // Replies dropped because kReplyCap bytes of them were already waiting.
  std::uint64_t dropped_replies() const { return dropped_replies_.load(); }
  std::expected<void, ghostty::SessionError> resize(std::uint16_t cols, std::uint16_t rows,
                                                    std::uint32_t cell_width,
                                                    std::uint32_t cell_height) override;
  bool has_exited() override;

  // The child handle, which a caller may keep after handing the LocalPty on.
  std::shared_ptr<pty::Child> child() const { return child_; }

 private:
  void writer_loop();
  // Marks the pane as ended and drops what waits; queue_lock_ held.
  void fail_locked();

  std::shared_ptr<pty::Child> child_;
  std::mutex child_lock_;
  std::unique_ptr<pty::MasterPty> master_;
  std::mutex master_lock_;

  std::unique_ptr<pty::PtyWriter> writer_;
  std::mutex queue_lock_;
  std::condition_variable queue_ready_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::vector<std::uint8_t> replies_;
  bool writing_ = false;  // the writer holds bytes it has not written yet
  std::atomic<std::uint64_t> dropped_replies_{0};
  bool stopping_ = false;
  int wake_fd_ = -1;  // wakes a writer blocked on a full pty
  std::atomic<bool> failed_{false};
  std::shared_ptr<TypingHoldOff> hold_off_;  // told of every write; null: none
  int pty_number_ = -1;                      // which pty this is, as its readers tell theirs
  std::thread writer_thread_;
};

struct SpawnedPty {
  std::shared_ptr<LocalPty> pty;
  std::unique_ptr<pty::PtyReader> reader;
};

namespace local_pty {

// Extra arguments go just before "-Command" when the command has one, else at the end.
std::vector<std::string> arguments_with_extra(const std::vector<std::string>& args,
                                              const std::vector<std::string>& extra);

std::expected<SpawnedPty, ChainError> spawn(const PtyCommand& command,
                                            const std::vector<std::string>& extra_args,
                                            std::uint16_t cols, std::uint16_t rows,
                                            const std::optional<std::string>& working_directory,
                                            std::shared_ptr<TypingHoldOff> hold_off = {});

// Receives one output chunk; false when the receiving side is gone. Destroying it is how
// the receiver learns that the output ended.
using ChunkSink = std::function<bool(std::vector<std::uint8_t>&&)>;

// The reader loop on its own detached thread "pty-reader"; false when the thread cannot
// be started (the reader and the sink are then dropped, which ends the channel). A flow
// gives way to typing in other panes through `hold_off`, when given.
bool spawn_reader_thread(std::unique_ptr<pty::PtyReader> reader, ChunkSink sink,
                         std::shared_ptr<TypingHoldOff> hold_off = {});
// The loop itself, for callers that run it on a thread of their own.
void run_reader_loop(pty::PtyReader& reader, ChunkSink& sink,
                     const TypingHoldOff* hold_off = nullptr);

// A pty read by the UI loop while its output trickles, so that an echo reaches the frame
// without waking a thread first, and by its own "pty-reader" thread while it flows, so
// that reading goes on while the loop parses. One side reads at a time, and each hands
// what it read to the sink before it hands the reading over: the order holds.
class SharedPtyReader {
 public:
  struct Loop {
    // Called from the reader thread: the loop is to watch fd() and call loop_read
    // whenever it may be read.
    std::function<void()> offer;
    // Bytes the sink holds that its receiver has not taken yet.
    std::function<std::size_t()> queued;
  };
  // Past these the loop leaves the reading to the thread: a sink that holds this much
  // may make its sender wait, which the loop must never do.
  static constexpr std::size_t kHandOverQueued = 64 * 1024;
  static constexpr std::size_t kLoopQueued = 4 * 1024 * 1024;

  // The thread starts out reading; nullptr when it cannot be started.
  static std::shared_ptr<SharedPtyReader> spawn(std::unique_ptr<pty::PtyReader> reader,
                                                ChunkSink sink, Loop loop,
                                                std::shared_ptr<TypingHoldOff> hold_off = {});
  int fd() const;
  // The loop's read once fd() may be read; false when the thread reads from now on
  // (stop watching until the next offer).
  bool loop_read();
  // The loop is gone (its pane closed): the thread reads until the end, as alone.
  void release();

 private:
  SharedPtyReader(std::unique_ptr<pty::PtyReader> reader, ChunkSink sink, Loop loop,
                  std::shared_ptr<TypingHoldOff> hold_off);
  void run();

  std::unique_ptr<pty::PtyReader> reader_;
  ChunkSink sink_;
  Loop loop_;
  std::shared_ptr<TypingHoldOff> hold_off_;
  const int fd_;  // kept after the reader closes: the loop unwatches it by number
  std::mutex lock_;
  std::condition_variable handed_back_;
  bool loop_reads_ = false;
  bool released_ = false;
  std::vector<std::uint8_t> loop_buffer_;
};

}  // namespace local_pty
}  // namespace korvik
