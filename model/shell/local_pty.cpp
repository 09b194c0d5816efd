#include "model/shell/local_pty.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/os/environment.h"
#include "platform/os/thread.h"

namespace korvik {
namespace {

constexpr std::size_t kChunkSize = 65536;
// A chunk holding a whole read of the tty's 4 KiB line buffer is taken for a flow; a
// flowing program's pty refills well within the wait, and a flow's last chunk waits once.
constexpr std::size_t kFlowingBytes = 4096;
constexpr int kRefillMs = 1;

std::string_view trim(std::string_view s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Writes everything unless the pty fails or `wake_fd` asks the writer to stop.
bool write_all_interruptible(int fd, int wake_fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
      if (fds[1].revents & POLLIN) return true;  // stopping: the rest is dropped
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

PtyCommand PtyCommand::from_entry(const shell::ShellEntry& entry) {
  return PtyCommand{entry.program, entry.args, {}, shell::display_name(entry), entry.kind};
}

LocalPty::LocalPty(std::shared_ptr<pty::Child> child, std::unique_ptr<pty::PtyWriter> writer,
                   std::unique_ptr<pty::MasterPty> master, std::shared_ptr<TypingHoldOff> hold_off)
    : child_(std::move(child)),
      master_(std::move(master)),
      writer_(std::move(writer)),
      hold_off_(std::move(hold_off)) {
  pty_number_ = TypingHoldOff::pty_number_of(writer_->fd());
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int flags = ::fcntl(writer_->fd(), F_GETFL);
  ::fcntl(writer_->fd(), F_SETFL, flags | O_NONBLOCK);
  writer_thread_ = std::thread([this] {
    os::prepare_thread("pty-writer");
    writer_loop();
  });
}

LocalPty::~LocalPty() {
  {
    std::lock_guard lock(child_lock_);
    if (child_) (void)child_->kill();
  }
  {
    std::lock_guard lock(queue_lock_);
    stopping_ = true;
  }
  queue_ready_.notify_all();
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(wake_fd_, &one, sizeof one);
  if (writer_thread_.joinable()) writer_thread_.join();
  ::close(wake_fd_);
  writer_.reset();
  master_.reset();
}

void LocalPty::writer_loop() {
  while (true) {
    std::vector<std::uint8_t> bytes;
    {
      std::unique_lock lock(queue_lock_);
      queue_ready_.wait(lock, [&] { return stopping_ || !queue_.empty() || !replies_.empty(); });
      if (stopping_) return;
      if (!queue_.empty()) {
        bytes = std::move(queue_.front());
        queue_.pop_front();
      } else {
        bytes.swap(replies_);
      }
      writing_ = true;
    }
    const bool ok = failed_.load() || write_all_interruptible(writer_->fd(), wake_fd_, bytes);
    std::lock_guard lock(queue_lock_);
    writing_ = false;
    if (!ok) fail_locked();
  }
}

void LocalPty::fail_locked() {
  failed_.store(true);
  queue_.clear();
  replies_.clear();
}

void LocalPty::write(std::span<const std::uint8_t> bytes) {
  if (failed_.load() || bytes.empty()) return;
  if (hold_off_) hold_off_->note_input(pty_number_);
  {
    std::lock_guard lock(queue_lock_);
    if (stopping_ || failed_.load()) return;
    // No input waits ahead of these bytes and the writer holds none: the pty takes what
    // it can now (its descriptor does not block), so a key reaches the shell without
    // waking the writer thread. The rest goes to the writer, and input that comes while
    // anything waits queues behind it. Waiting replies may be overtaken: input goes first.
    if (queue_.empty() && !writing_) {
      while (!bytes.empty()) {
        const ssize_t n = ::write(writer_->fd(), bytes.data(), bytes.size());
        if (n > 0) {
          bytes = bytes.subspan(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          fail_locked();
          return;
        } else {
          break;  // full: the writer waits for room
        }
      }
      if (bytes.empty()) return;
    }
    queue_.emplace_back(bytes.begin(), bytes.end());
  }
  queue_ready_.notify_one();
}

void LocalPty::write_reply(std::span<const std::uint8_t> bytes) {
  if (failed_.load() || bytes.empty()) return;
  {
    std::lock_guard lock(queue_lock_);
    if (stopping_) return;
    // A reply goes whole or not at all: half a cursor report would read as keys.
    if (replies_.size() + bytes.size() > kReplyCap) {
      dropped_replies_.fetch_add(1);
      return;
    }
    replies_.insert(replies_.end(), bytes.begin(), bytes.end());
  }
  queue_ready_.notify_one();
}

std::expected<void, ghostty::SessionError> LocalPty::resize(std::uint16_t cols, std::uint16_t rows,
                                                            std::uint32_t cell_width,
                                                            std::uint32_t cell_height) {
  auto cap = [](std::uint64_t v) {
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, 65535));
  };
  pty::PtySize size{rows, cols, cap(std::uint64_t{cell_width} * cols),
                    cap(std::uint64_t{cell_height} * rows)};
  std::lock_guard lock(master_lock_);
  auto resized = master_->resize(size);
  if (!resized)
    return std::unexpected(ghostty::SessionError{"ConPTY resize failed", resized.error().text()});
  return {};
}

bool LocalPty::has_exited() {
  if (failed_.load()) return true;
  std::lock_guard lock(child_lock_);
  auto status = child_->try_wait();
  return status && status->has_value();
}

namespace local_pty {

std::vector<std::string> arguments_with_extra(const std::vector<std::string>& args,
                                              const std::vector<std::string>& extra) {
  std::vector<std::string> out = args;
  auto at = std::find(out.begin(), out.end(), "-Command");
  out.insert(at, extra.begin(), extra.end());
  return out;
}

std::expected<SpawnedPty, ChainError> spawn(const PtyCommand& command,
                                            const std::vector<std::string>& extra_args,
                                            std::uint16_t cols, std::uint16_t rows,
                                            const std::optional<std::string>& working_directory,
                                            std::shared_ptr<TypingHoldOff> hold_off) {
  auto args = arguments_with_extra(command.args, extra_args);
  auto pair = pty::open_pty(pty::PtySize{rows, cols, 0, 0});
  if (!pair)
    return std::unexpected(ChainError{"failed to open the pseudoconsole", {pair.error().text()}});

  pty::CommandBuilder builder(command.program);
  builder.args(args);
  std::map<std::string, std::string> env{{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}};
  for (const auto& [name, value] : command.env) env[name] = value;
  for (const auto& [name, value] : env) builder.env(name, value);

  if (working_directory) {
    builder.cwd(*working_directory);
  } else if (auto profile = os::get_env("USERPROFILE")) {
    builder.cwd(*profile);
  } else if (auto home = os::get_env("HOME")) {
    builder.cwd(*home);
  }

  std::string failed_start = "failed to start " + command.program;
  if (trim(command.program).empty()) {
    return std::unexpected(ChainError{failed_start, {"PTY command program must not be empty"}});
  }
  auto child = pair->slave->spawn_command(builder);
  pair->slave.reset();
  if (!child) return std::unexpected(ChainError{failed_start, {child.error().text()}});
  std::shared_ptr<pty::Child> shared_child(std::move(*child));

  auto reader = pair->master->try_clone_reader();
  if (!reader)
    return std::unexpected(ChainError{"failed to clone PTY reader", {reader.error().text()}});
  auto writer = pair->master->take_writer();
  if (!writer)
    return std::unexpected(ChainError{"failed to take PTY writer", {writer.error().text()}});

  auto local = std::make_shared<LocalPty>(std::move(shared_child), std::move(*writer),
                                          std::move(pair->master), std::move(hold_off));
  return SpawnedPty{std::move(local), std::move(*reader)};
}

namespace {

struct ChunkRead {
  std::vector<std::uint8_t> chunk;  // empty at the end of the stream
  bool ended = false;               // nothing follows the chunk
};

// How long a reader of `own_pty` still holds off for a key typed into another pty.
std::chrono::nanoseconds hold_left(const TypingHoldOff* hold_off, int own_pty) {
  return hold_off ? hold_off->left_for(own_pty) : std::chrono::nanoseconds{};
}

ChunkRead read_chunk(pty::PtyReader& reader, std::vector<std::uint8_t>& buffer,
                     const TypingHoldOff* hold_off, int own_pty) {
  auto n = reader.read(buffer);
  if (!n || *n == 0) return {{}, true};
  // A flood arrives a few KiB per read; what is already waiting joins this chunk, so
  // the receiver wakes once per chunk rather than once per read. Once the chunk holds
  // a flow's worth, an empty pty gets a moment to refill before the chunk goes: a
  // flood then travels in full chunks, while a short answer (an echo, a prompt) goes
  // at once. A key typed into another pty ends a flow's chunk there: the reader's pause
  // starts with the key, not once a slow flood has filled the chunk.
  std::size_t filled = *n;
  bool ended = false;
  while (filled < buffer.size()) {
    if (filled >= kFlowingBytes && hold_left(hold_off, own_pty).count() > 0) break;
    const int wait_ms = filled >= kFlowingBytes ? kRefillMs : 0;
    auto more = reader.read_within(std::span(buffer).subspan(filled), wait_ms);
    if (more && !*more) break;
    if (!more || **more == 0) {
      ended = true;
      break;
    }
    filled += **more;
  }
  return {std::vector<std::uint8_t>(buffer.begin(),
                                    buffer.begin() + static_cast<std::ptrdiff_t>(filled)),
          ended};
}

// The reader loop of every pane: chunks go to the sink until the output ends or the sink
// is gone, and a flow gives way to typing in other panes between two chunks. After each
// chunk `next_turn(flowing)` returns once this thread is to read again (a shared
// reader's loop may read in between).
template <typename NextTurn>
void read_until_end(pty::PtyReader& reader, ChunkSink& sink, const TypingHoldOff* hold_off,
                    NextTurn&& next_turn) {
  std::vector<std::uint8_t> buffer(kChunkSize);
  const int own_pty = TypingHoldOff::pty_number_of(reader.fd());
  for (;;) {
    auto read = read_chunk(reader, buffer, hold_off, own_pty);
    if (read.chunk.empty()) return;
    const bool flowing = read.chunk.size() >= kFlowingBytes;
    if (!sink(std::move(read.chunk)) || read.ended) return;
    if (flowing && hold_off) hold_off->wait(own_pty);
    next_turn(flowing);
  }
}

}  // namespace

void run_reader_loop(pty::PtyReader& reader, ChunkSink& sink, const TypingHoldOff* hold_off) {
  read_until_end(reader, sink, hold_off, [](bool) {});
}

bool spawn_reader_thread(std::unique_ptr<pty::PtyReader> reader, ChunkSink sink,
                         std::shared_ptr<TypingHoldOff> hold_off) {
  try {
    std::thread([reader = std::move(reader), sink = std::move(sink),
                 hold_off = std::move(hold_off)]() mutable {
      os::prepare_thread("pty-reader");
      run_reader_loop(*reader, sink, hold_off.get());
      // The descriptor closes first, so a receiver that sees the end holds nothing open.
      reader.reset();
      sink = nullptr;  // the receiver sees the end
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

SharedPtyReader::SharedPtyReader(std::unique_ptr<pty::PtyReader> reader, ChunkSink sink, Loop loop,
                                 std::shared_ptr<TypingHoldOff> hold_off)
    : reader_(std::move(reader)),
      sink_(std::move(sink)),
      loop_(std::move(loop)),
      hold_off_(std::move(hold_off)),
      fd_(reader_->fd()) {}

std::shared_ptr<SharedPtyReader> SharedPtyReader::spawn(std::unique_ptr<pty::PtyReader> reader,
                                                        ChunkSink sink, Loop loop,
                                                        std::shared_ptr<TypingHoldOff> hold_off) {
  std::shared_ptr<SharedPtyReader> shared(new SharedPtyReader(
      std::move(reader), std::move(sink), std::move(loop), std::move(hold_off)));
  try {
    std::thread([shared] {
      os::prepare_thread("pty-reader");
      shared->run();
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return shared;
}

int SharedPtyReader::fd() const { return fd_; }

void SharedPtyReader::run() {
  read_until_end(*reader_, sink_, hold_off_.get(), [&](bool flowing) {
    // The output paused after a short chunk: the loop reads the next one itself, unless
    // the receiver is behind (the loop must never wait for room), and this thread reads
    // again once the loop hands the reading back.
    if (flowing || loop_.queued() > kHandOverQueued) return;
    {
      std::lock_guard l(lock_);
      if (released_) return;
      loop_reads_ = true;
    }
    loop_.offer();
    std::unique_lock l(lock_);
    handed_back_.wait(l, [&] { return !loop_reads_; });
  });
  // The descriptor closes first, so a receiver that sees the end holds nothing open.
  reader_.reset();
  sink_ = nullptr;
}

bool SharedPtyReader::loop_read() {
  std::unique_lock l(lock_);
  if (!loop_reads_) return false;
  auto hand_back = [&] {
    loop_reads_ = false;
    l.unlock();
    handed_back_.notify_one();
    return false;
  };
  if (loop_.queued() > kLoopQueued) return hand_back();
  loop_buffer_.resize(kChunkSize);
  auto n = reader_->read_now(loop_buffer_);
  if (n && !*n) return true;  // nothing yet
  // The end or a failure: the thread's read meets it too and ends the stream.
  if (!n || **n == 0) return hand_back();
  std::vector<std::uint8_t> chunk(loop_buffer_.begin(),
                                  loop_buffer_.begin() + static_cast<std::ptrdiff_t>(**n));
  const bool flowing = chunk.size() >= kFlowingBytes;
  if (!sink_(std::move(chunk)) || flowing) return hand_back();
  return true;
}

void SharedPtyReader::release() {
  {
    std::lock_guard l(lock_);
    released_ = true;
    loop_reads_ = false;
  }
  handed_back_.notify_one();
}

}  // namespace local_pty
}  // namespace korvik
