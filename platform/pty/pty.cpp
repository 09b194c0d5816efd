/*
 * Runs a program on a pseudo-terminal and carries bytes to and from it. open_pty makes both ends;
 * the slave end forks, makes the terminal the child's controlling one and executes the program,
 * with start failures coming back over a pipe. The master end hands out readers and a single
 * writer, each owning its own duplicate descriptor. Readers share a Hangup with the master, so
 * destroying the master ends their reads even while the child lives on. The child's exit status is
 * collected once and kept, because a reaped pid may be reused.
 */
#include "platform/pty/pty.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <map>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/os/core_dumps.h"

extern char** environ;

namespace korvik::pty {
namespace {

// The default argument reads errno at the call, so nothing that could change errno may come
// between the failure and this.
PtyError os_error(std::string message, int err = errno) {
  return PtyError{std::move(message), err};
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    // Reset so that a second call does not close a number that has since been reused.
    fd = -1;
  }
}

// A child that exits with 3 gives {false, 3}; one ended by SIGKILL gives {true, 9}.
ExitStatus decode_status(int raw) {
  if (WIFSIGNALED(raw)) return ExitStatus{true, WTERMSIG(raw)};
  return ExitStatus{false, WIFEXITED(raw) ? WEXITSTATUS(raw) : 0};
}

// Folders can pass the X_OK test too, so only regular files count.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Resolved before fork: the child may only make async-signal-safe calls.
std::optional<std::string> resolve_program(const std::string& program,
                                           const std::string& path_var) {
  // A name with a slash skips the PATH search and is not checked here; execve reports it if it
  // cannot run.
  if (program.find('/') != std::string::npos) return program;
  std::size_t start = 0;
  // The <= lets a trailing colon count as a last empty entry: for "/bin:" start becomes 5, equal
  // to the size, and "." is still tried.
  while (start <= path_var.size()) {
    auto end = path_var.find(':', start);
    if (end == std::string::npos) end = path_var.size();
    // An empty PATH entry means the current folder.
    std::string candidate = end > start ? path_var.substr(start, end - start) : std::string(".");
    candidate += '/';
    candidate += program;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// The process groups of every process in `session`, from /proc. A process that left the
// session (setsid) is not in it any more and is left alone.
std::set<pid_t> process_groups_of_session(pid_t session) {
  std::set<pid_t> groups;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return groups;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A process may end between the listing and the open; it is simply passed over.
    if (fd < 0) continue;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    // "pid (comm) state ppid pgrp session ...": comm may hold anything, even ')'.
    std::string_view stat(buf, static_cast<std::size_t>(n));
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string_view::npos) continue;
    std::string_view rest = stat.substr(close_paren + 1);
    // For "42 (sh) S 1 42 40" the loop skips "S" and stores ppid 1, pgrp 42 and session 40 in
    // fields[1] to fields[3].
    long fields[4] = {};  // state is skipped; ppid, pgrp, session
    int index = 0;
    std::size_t at = 0;
    while (index < 4 && at < rest.size()) {
      while (at < rest.size() && rest[at] == ' ') ++at;
      std::size_t end = rest.find(' ', at);
      if (end == std::string_view::npos) end = rest.size();
      if (index > 0) std::from_chars(rest.data() + at, rest.data() + end, fields[index]);
      ++index;
      at = end;
    }
    // Group 0 must stay out: kill with 0 would signal the caller's own group.
    if (index == 4 && fields[3] == session && fields[2] > 0)
      groups.insert(static_cast<pid_t>(fields[2]));
  }
  ::closedir(proc);
  return groups;
}

// What the child reports through the pipe when it cannot start the program.
struct StartFailure {
  // Sent as raw bytes between two copies of the same program, so it must stay free of pointers and
  // owning members.
  enum Step : int { Terminal, Directory, Exec } step;
  int error;
};

}  // namespace

std::string PtyError::text() const {
  if (os_error == 0) return message;
  if (message.empty()) return std::strerror(os_error);
  return fmt::format("{}: {}", message, std::strerror(os_error));
}

Hangup::Hangup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Hangup::~Hangup() {
  if (fd_ >= 0) ::close(fd_);
}

void Hangup::signal() {
  // The flag is set before the write, so a reader woken by the descriptor finds it set. Readers
  // poll the eventfd without reading it, so it stays readable and one signal wakes them all.
  signalled_.store(true, std::memory_order_release);
  if (fd_ < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(fd_, &one, sizeof one);
}

void CommandBuilder::env(std::string name, std::string value) {
  for (auto& entry : env_) {
    if (entry.first == name) {
      entry.second = std::move(value);
      return;
    }
  }
  env_.emplace_back(std::move(name), std::move(value));
}

// Neither kills nor waits: it reaps a child that has already ended, and one still running goes on.
Child::~Child() {
  if (!status_) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = decode_status(raw);
  }
}

std::expected<std::optional<ExitStatus>, PtyError> Child::try_wait() {
  if (status_) return status_;
  int raw = 0;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  // Still running is a success holding an empty optional, distinct from a failed wait.
  if (r == 0) return std::optional<ExitStatus>{};
  if (r < 0) return std::unexpected(os_error("failed to wait for the child"));
  status_ = decode_status(raw);
  return status_;
}

// Blocks until the child ends. The status is stored because a second waitpid on a reaped child
// would fail.
std::expected<ExitStatus, PtyError> Child::wait() {
  if (status_) return *status_;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(os_error("failed to wait for the child"));
  status_ = decode_status(raw);
  return *status_;
}

std::expected<void, PtyError> Child::kill() {
  // Once reaped, the number may name another process: nothing is sent then.
  if (status_) return {};
  // The child leads its own session. A shell with job control puts each job in a
  // process group of its own, which killing the shell's group would leave running (and
  // holding the terminal open): hang them up as a closing terminal does.
  for (pid_t group : process_groups_of_session(pid_)) {
    // The shell's own group gets SIGKILL below. The other groups get SIGCONT after SIGHUP, because
    // a stopped job does not act on the hangup until it is resumed.
    if (group == pid_) continue;
    ::kill(-group, SIGHUP);
    ::kill(-group, SIGCONT);
  }
  // The child called setsid, so its pid is also its group number and the negative form reaches the
  // whole group. The pid alone is the fallback.
  if (::kill(-pid_, SIGKILL) != 0 && ::kill(pid_, SIGKILL) != 0) {
    return std::unexpected(os_error("failed to kill the child"));
  }
  // Reaping here fills status_, so a later kill returns early without sending anything.
  if (auto waited = wait(); !waited) return std::unexpected(waited.error());
  return {};
}

// O_NONBLOCK belongs to the open file description, which duplicated descriptors share. Setting it
// here makes the master and the writer non-blocking too, which is why write_all copes with EAGAIN.
PtyReader::PtyReader(int fd, std::shared_ptr<Hangup> hangup) : fd_(fd), hangup_(std::move(hangup)) {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

PtyReader::~PtyReader() { close_fd(fd_); }

// Waits without a time limit; a result of 0 means end of output or a hangup.
std::expected<std::size_t, PtyError> PtyReader::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    auto n = read_within(buffer, -1);
    if (!n) return std::unexpected(n.error());
    if (*n) return **n;
  }
}

std::expected<std::optional<std::size_t>, PtyError> PtyReader::read_now(
    std::span<std::uint8_t> buffer) {
  return read_within(buffer, 0);
}

// An empty optional means nothing arrived in time, 0 means the end or a hangup, and other values
// count the bytes read.
std::expected<std::optional<std::size_t>, PtyError> PtyReader::read_within(
    std::span<std::uint8_t> buffer, int timeout_ms) {
  for (;;) {
    // Checked before reading, so after a hangup any bytes still pending are not delivered.
    if (hangup_ && hangup_->signalled()) return std::optional<std::size_t>{0};
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return std::optional{static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    // Linux reports EIO on the master once every slave descriptor is closed.
    if (errno == EIO) return std::optional<std::size_t>{0};
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected(os_error("failed to read from the pty"));
    if (timeout_ms == 0) return std::nullopt;
    // Waiting in poll rather than in read lets the master's hangup end the wait.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {hangup_ ? hangup_->fd() : -1, POLLIN, 0}};
    // poll ignores negative descriptors, so without a Hangup only the pty is watched.
    int ready = ::poll(fds, 2, timeout_ms);
    while (ready < 0 && errno == EINTR) ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0) return std::unexpected(os_error("failed to poll the pty"));
    if (fds[1].revents & POLLIN) return std::optional<std::size_t>{0};
    if (ready == 0) return std::nullopt;
    // Readable (or hung up): the read above takes it, another reader may have been first.
  }
}

PtyWriter::~PtyWriter() { close_fd(fd_); }

// Carries on after short writes: if the kernel takes 4 of 10 bytes, the next write starts at
// offset 4 with 6 left.
std::expected<void, PtyError> PtyWriter::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Waits for room instead of spinning when the terminal's input queue is full.
        pollfd pfd{fd_, POLLOUT, 0};
        if (::poll(&pfd, 1, -1) < 0 && errno != EINTR)
          return std::unexpected(os_error("failed to poll the pty"));
        continue;
      }
      return std::unexpected(os_error("failed to write to the pty"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, PtyError> PtyWriter::flush() {
  // Writes go straight to the kernel; there is no user-space buffer to flush.
  return {};
}

MasterPty::~MasterPty() {
  // Readers hold their own duplicates, so closing this descriptor would not wake them; the signal
  // does.
  hangup_->signal();
  close_fd(fd_);
}

std::expected<std::unique_ptr<PtyReader>, PtyError> MasterPty::try_clone_reader() {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error("failed to clone the pty reader"));
  return std::make_unique<PtyReader>(fd, hangup_);
}

std::expected<std::unique_ptr<PtyWriter>, PtyError> MasterPty::take_writer() {
  if (writer_taken_) return std::unexpected(PtyError{"the pty writer was already taken", 0});
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error("failed to take the pty writer"));
  // Set only once the duplicate exists, so a failed attempt can be repeated.
  writer_taken_ = true;
  return std::make_unique<PtyWriter>(fd);
}

std::expected<void, PtyError> MasterPty::resize(const PtySize& size) {
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  // When the size changes, the kernel sends SIGWINCH to the terminal's foreground process group.
  if (::ioctl(fd_, TIOCSWINSZ, &ws) != 0)
    return std::unexpected(os_error("failed to resize the pty"));
  return {};
}

std::expected<PtySize, PtyError> MasterPty::get_size() const {
  struct winsize ws {};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) != 0)
    return std::unexpected(os_error("failed to read the pty size"));
  return PtySize{ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
}

SlavePty::~SlavePty() { close_fd(fd_); }

std::expected<std::unique_ptr<Child>, PtyError> SlavePty::spawn_command(
    const CommandBuilder& command) {
  // Environment: the process environment (unless cleared) with the entries laid over it.
  std::map<std::string, std::string> env;
  if (!command.clears_env()) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      // Split at the first '=', so "A=b=c" gives the name A and the value "b=c".
      env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : command.get_env()) env[name] = value;

  // The search uses the PATH the child will get, so an override in the command also decides where
  // its program is found.
  std::string path_var = env.contains("PATH") ? env["PATH"] : "/usr/local/bin:/usr/bin:/bin";
  auto program = resolve_program(command.program(), path_var);
  // The caller names the program in its own message; the reason alone is ours.
  if (!program) return std::unexpected(PtyError{{}, ENOENT});

  std::vector<std::string> env_storage;
  env_storage.reserve(env.size());
  for (const auto& [name, value] : env) env_storage.push_back(name + "=" + value);
  // Pointers are taken only after the storage is complete, since a growing vector would move its
  // strings. All of this is built before fork because the child must not allocate.
  std::vector<char*> envp;
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_storage;
  // argv[0] is the name as the caller gave it, not the resolved path.
  arg_storage.push_back(command.program());
  for (const auto& a : command.get_args()) arg_storage.push_back(a);
  std::vector<char*> argv;
  for (auto& s : arg_storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  const char* cwd = command.get_cwd() ? command.get_cwd()->c_str() : nullptr;
  const char* exe = program->c_str();

  int report[2];
  // With close-on-exec a successful execve closes the child's end, and the parent reads that end
  // of file as success.
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_error("failed to create a pipe"));

  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, as the closes below may overwrite errno.
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(PtyError{"failed to fork", err});
  }
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    ::close(report[0]);
    // Blocked and ignored signals survive execve, so without this reset the program would inherit
    // them from us.
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    os::restore_core_limit_in_child();
    StartFailure failure{StartFailure::Terminal, 0};
    int err = 0;
    // The order matters: only a session leader without a terminal can take one, and setsid makes
    // the child that leader.
    if (::setsid() < 0 || ::ioctl(fd_, TIOCSCTTY, 0) != 0) err = errno;
    if (err == 0 && (::dup2(fd_, 0) < 0 || ::dup2(fd_, 1) < 0 || ::dup2(fd_, 2) < 0)) err = errno;
    // If fd_ is itself 0, 1 or 2 it now serves as a standard stream and must stay open.
    if (err == 0 && fd_ > 2) ::close(fd_);
    // Descriptors are marked close-on-exec rather than closed, so the report pipe still works if
    // execve fails.
    if (err == 0) {
      // Nothing of ours but the report pipe may leak into the shell.
      if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
        // Used when close_range fails, as on kernels that lack it; report[1] already carries the
        // flag from pipe2.
        for (int fd = 3; fd < 1024; ++fd)
          if (fd != report[1]) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
    if (err == 0 && cwd && ::chdir(cwd) != 0) {
      err = errno;
      failure.step = StartFailure::Directory;
    }
    if (err == 0) {
      ::execve(exe, argv.data(), envp.data());
      // Reached only when execve failed, as success does not return.
      err = errno;
      failure.step = StartFailure::Exec;
    }
    failure.error = err;
    [[maybe_unused]] auto w = ::write(report[1], &failure, sizeof failure);
    ::_exit(127);
  }

  ::close(report[1]);
  // Our copy of the write end had to be closed first, or the read below would never see end of
  // file. It blocks until the child has executed the program or reported a failure.
  StartFailure failure{};
  ssize_t n;
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    // No Child object will own this process, so it is reaped here.
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    switch (failure.step) {
      case StartFailure::Terminal:
        return std::unexpected(PtyError{"failed to set up the terminal", failure.error});
      case StartFailure::Directory:
        return std::unexpected(
            PtyError{fmt::format("working directory {}", *command.get_cwd()), failure.error});
      // The message stays empty, as when the program is not found, so text() gives only the
      // system's reason.
      case StartFailure::Exec:
        break;
    }
    return std::unexpected(PtyError{{}, failure.error});
  }
  return std::make_unique<Child>(pid);
}

// The size is set as the pty is created, so the program sees it from its first query. Each
// descriptor then passes to the object that closes it.
std::expected<PtyPair, PtyError> open_pty(const PtySize& size) {
  int master = -1;
  int slave = -1;
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    return std::unexpected(os_error("failed to open a pty"));
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  return PtyPair{std::make_unique<MasterPty>(master), std::make_unique<SlavePty>(slave)};
}

}  // namespace korvik::pty
