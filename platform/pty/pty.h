// Pseudo terminals for local shells: open a master/slave pair of a size, start a child
// on the slave as its controlling terminal, and talk to it through the master.
//
// The shape follows what the shell layer expects of a pseudo-terminal library: the
// writer is taken once, readers are cloned (each owns its own descriptor so a reader
// thread can block in read while the UI thread writes or resizes), and the child handle
// answers non-blocking waits and kill.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace korvik::pty {

// Lower-case English text of what failed, with the OS error where there is one.
struct PtyError {
  std::string message;  // empty when the OS error says it all
  int os_error = 0;     // errno, 0 when none
  // "message: OS error text", or either alone.
  std::string text() const;
};

// Signalled once the master end closes: every reader cloned from it ends then, even
// while a process that outlived the shell still holds the slave open.
class Hangup {
 public:
  Hangup();
  ~Hangup();
  Hangup(const Hangup&) = delete;
  Hangup& operator=(const Hangup&) = delete;
  void signal();
  // Whether signal() was called: a reader that reads without waiting looks here.
  bool signalled() const { return signalled_.load(std::memory_order_acquire); }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<bool> signalled_{false};
};

struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
};

struct ExitStatus {
  bool signalled = false;
  int code = 0;  // exit code, or the signal number when signalled
};

// A program with its arguments, working directory and environment entries laid over the
// process environment (or over nothing with env_clear, which the shell layer never uses).
class CommandBuilder {
 public:
  explicit CommandBuilder(std::string program) : program_(std::move(program)) {}
  void arg(std::string a) { args_.push_back(std::move(a)); }
  void args(const std::vector<std::string>& list) {
    args_.insert(args_.end(), list.begin(), list.end());
  }
  void cwd(std::string dir) { cwd_ = std::move(dir); }
  void env(std::string name, std::string value);
  void env_clear() { clear_env_ = true; }

  const std::string& program() const { return program_; }
  const std::vector<std::string>& get_args() const { return args_; }
  const std::optional<std::string>& get_cwd() const { return cwd_; }
  const std::vector<std::pair<std::string, std::string>>& get_env() const { return env_; }
  bool clears_env() const { return clear_env_; }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::string> cwd_;
  std::vector<std::pair<std::string, std::string>> env_;
  bool clear_env_ = false;
};

class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Reaps the child if it has already exited; a running child is left running.
  ~Child();

  // nullopt while the child runs.
  std::expected<std::optional<ExitStatus>, PtyError> try_wait();
  std::expected<ExitStatus, PtyError> wait();
  // Hangs up every process group of the child's session, as closing a terminal does
  // (jobs that ignore the hangup live on), kills the child's own process group and
  // reaps the child.
  std::expected<void, PtyError> kill();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  std::optional<ExitStatus> status_;
};

class PtyReader {
 public:
  // Makes the descriptor non-blocking (for every descriptor of the master: the writer
  // and the master's own calls take EAGAIN in their stride).
  PtyReader(int fd, std::shared_ptr<Hangup> hangup);
  PtyReader(const PtyReader&) = delete;
  PtyReader& operator=(const PtyReader&) = delete;
  ~PtyReader();
  // Bytes read; 0 at the end of the stream (the last slave holder closed, or the master
  // end this reader was cloned from closed).
  std::expected<std::size_t, PtyError> read(std::span<std::uint8_t> buffer);
  // As read, but only what is waiting now: none when nothing is.
  std::expected<std::optional<std::size_t>, PtyError> read_now(std::span<std::uint8_t> buffer);
  // As read_now, but waits up to `timeout_ms` for the first byte. Reads first and waits
  // only when nothing is there: while output flows one call is one read.
  std::expected<std::optional<std::size_t>, PtyError> read_within(std::span<std::uint8_t> buffer,
                                                                  int timeout_ms);
  int fd() const { return fd_; }

 private:
  int fd_;
  std::shared_ptr<Hangup> hangup_;
};

class PtyWriter {
 public:
  explicit PtyWriter(int fd) : fd_(fd) {}
  PtyWriter(const PtyWriter&) = delete;
  PtyWriter& operator=(const PtyWriter&) = delete;
  ~PtyWriter();
  // Blocks until every byte is written.
  std::expected<void, PtyError> write_all(std::span<const std::uint8_t> bytes);
  std::expected<void, PtyError> flush();
  int fd() const { return fd_; }

 private:
  int fd_;
};

class MasterPty {
 public:
  explicit MasterPty(int fd) : fd_(fd), hangup_(std::make_shared<Hangup>()) {}
  MasterPty(const MasterPty&) = delete;
  MasterPty& operator=(const MasterPty&) = delete;
  // Closes the master and ends every reader cloned from it.
  ~MasterPty();

  std::expected<std::unique_ptr<PtyReader>, PtyError> try_clone_reader();
  // The writer can be taken once per pseudo terminal.
  std::expected<std::unique_ptr<PtyWriter>, PtyError> take_writer();
  std::expected<void, PtyError> resize(const PtySize& size);
  std::expected<PtySize, PtyError> get_size() const;

 private:
  int fd_;
  std::shared_ptr<Hangup> hangup_;
  bool writer_taken_ = false;
};

class SlavePty {
 public:
  explicit SlavePty(int fd) : fd_(fd) {}
  SlavePty(const SlavePty&) = delete;
  SlavePty& operator=(const SlavePty&) = delete;
  ~SlavePty();
  // Starts the command in a new session with this terminal as its controlling terminal
  // and as its standard input, output and error.
  std::expected<std::unique_ptr<Child>, PtyError> spawn_command(const CommandBuilder& command);

 private:
  int fd_;
};

struct PtyPair {
  std::unique_ptr<MasterPty> master;
  std::unique_ptr<SlavePty> slave;
};

std::expected<PtyPair, PtyError> open_pty(const PtySize& size);

}  // namespace korvik::pty
