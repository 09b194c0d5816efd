/*
 * Obtains the relay credential from a fixed value, a file, a command or a callback, and checks the
 * settings of the relay transport. load() picks the source; what a file, command or callback
 * yields then goes through credential_from_bytes, which trims and checks it. A command runs as a
 * child process whose output is read through a pipe under a timeout, with CredentialChild ending
 * it on every early exit. Working buffers that held secret text are wiped, and source errors carry
 * a general message instead of the content.
 */
#include "mux/relay/relay_config.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/async.h"
#include "platform/codec/utf8.h"
#include "platform/crypto/secure_bytes.h"

extern char** environ;

namespace korvik::mux {

namespace {

using namespace std::chrono_literals;

// Wipes every byte the string ever held room for.
void wipe_all(std::string& s) {
  // Growing to the capacity does not reallocate, so the wipe reaches bytes left behind by earlier,
  // longer contents of the same buffer.
  s.resize(s.capacity());
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  s.clear();
  s.shrink_to_fit();
}

TransportError source_failure(std::string_view detail) {
  return TransportProviderFailure{"relay credential source " + std::string(detail)};
}

TransportError invalid(std::string text) { return TransportConfiguration{std::move(text)}; }

// Unicode white space as UTF-8 at `at`: its length, or 0.
std::size_t space_at(std::string_view s, std::size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  if ((c >= 0x09 && c <= 0x0d) || c == 0x20) return 1;
  // Reads 0 past the end, so a sequence cut short matches nothing.
  auto next = [&](std::size_t k) {
    return at + k < s.size() ? static_cast<unsigned char>(s[at + k]) : 0u;
  };
  // U+0085 and U+00A0.
  if (c == 0xc2 && (next(1) == 0x85 || next(1) == 0xa0)) return 2;
  if (c == 0xe1 && next(1) == 0x9a && next(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && next(1) == 0x80) {
    const auto d = next(2);
    // U+2000 to U+200A, U+2028, U+2029 and U+202F.
    if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
  }
  if (c == 0xe2 && next(1) == 0x81 && next(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && next(1) == 0x80 && next(2) == 0x80) return 3;  // U+3000
  return 0;
}

bool ends_with_space(std::string_view s, std::size_t& len) {
  // Tries the last one, two and three bytes, and the match must reach the end exactly. For "a"
  // followed by U+3000 (e3 80 80), k = 1 and k = 2 start on 0x80 and fail, and k = 3 matches.
  for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k)
    if (space_at(s, s.size() - k) == k) {
      len = k;
      return true;
    }
  return false;
}

// A buffer that wipes all it held when it goes.
struct WipedBuffer {
  std::string text;
  WipedBuffer() = default;
  // Not copyable, so the text does not end up in a second buffer by accident.
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { wipe_all(text); }
};

async::Task<std::expected<SecretText, TransportError>> start_credential_command(
    RelayCredentialSource::Command command) {
  if (command.timeout <= Duration::zero())
    co_return std::unexpected(source_failure("command timeout is invalid"));
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile; the duplicate made on
  // descriptor 1 below does not inherit the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    co_return std::unexpected(source_failure("command could not be started"));
  // Only the three standard descriptors reach the command: the program's sockets, pty
  // masters and files are none of its business, whether or not they are close-on-exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Actions run in the order they were added. This one has to follow the dup2, or the pipe would
  // be closed before it became standard output.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A group of its own, so that dropping it ends what the command started too.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 means a new group whose id is the child's pid, which is what lets ~CredentialChild
  // signal the group as -pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> argv_text{command.program};
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must stay alive and unchanged until the spawn
  // returns.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Returns the error number itself instead of setting errno, hence the comparison with 0 below.
  const int spawned =
      ::posix_spawnp(&pid, command.program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    co_return std::unexpected(source_failure("command could not be started"));
  }
  // Owns the pid and the read end from here on. The parent's write end is closed already; left
  // open, it would keep the read from ever seeing the end of the output.
  mux_relay::CredentialChild child(pid, pipe_fds[0]);
  // `child` lives in this frame, not in the timed task, so after a timeout its destructor still
  // kills and reaps the command.
  auto r = co_await async::timeout(command.timeout, mux_relay::run_credential_command(child));
  if (!r) co_return std::unexpected(source_failure("command timed out"));
  co_return std::move(*r);
}

}  // namespace

std::shared_ptr<const RelayCredentialSource> RelayCredentialSource::fixed(SecretText credential) {
  auto s = std::make_shared<RelayCredentialSource>();
  s->kind_ = std::move(credential);
  return s;
}

std::shared_ptr<const RelayCredentialSource> RelayCredentialSource::file(
    std::filesystem::path path) {
  auto s = std::make_shared<RelayCredentialSource>();
  s->kind_ = std::move(path);
  return s;
}

std::shared_ptr<const RelayCredentialSource> RelayCredentialSource::command(Command command) {
  auto s = std::make_shared<RelayCredentialSource>();
  s->kind_ = std::move(command);
  return s;
}

std::shared_ptr<const RelayCredentialSource> RelayCredentialSource::callback(Callback callback) {
  auto s = std::make_shared<RelayCredentialSource>();
  s->kind_ = std::move(callback);
  return s;
}

async::Task<std::expected<SecretText, TransportError>> RelayCredentialSource::load() const {
  // Replaces the detailed parse error with a general one for the source.
  auto checked = [](std::string text) -> std::expected<SecretText, TransportError> {
    auto c = mux_relay::credential_from_bytes(std::move(text));
    if (!c) return std::unexpected(source_failure("returned invalid data"));
    return std::move(*c);
  };
  // Returned as stored, without passing through `checked`.
  if (auto* fixed = std::get_if<SecretText>(&kind_)) co_return *fixed;
  if (auto* path = std::get_if<std::filesystem::path>(&kind_)) {
    // Named, not a temporary in the co_await: g++ 12 destroys that one twice.
    auto job = [name = *path] { return mux_relay::read_owner_only_secret_file(name); };
    // File reads block, so they run away from the executor's thread.
    auto read = co_await async::spawn_blocking(std::move(job));
    if (!read) co_return std::unexpected(source_failure("file could not be read"));
    auto result = checked(std::move(*read));
    co_return result;
  }
  if (auto* command = std::get_if<Command>(&kind_)) {
    // Checked below like file contents, which also trims the newline commands tend to print:
    // "abc\n" becomes "abc".
    auto text = co_await start_credential_command(*command);
    if (!text) co_return std::unexpected(std::move(text.error()));
    // Named, not temporaries in the co_return: g++ 12 destroys those twice.
    std::string copy(text->view());
    auto result = checked(std::move(copy));
    co_return result;
  }
  // The other three kinds have returned by now; std::get would throw if anything but a callback
  // were left.
  auto& callback = std::get<Callback>(kind_);
  auto got = co_await callback();
  if (!got) co_return std::unexpected(source_failure("callback failed"));
  std::string copy(got->view());
  auto result = checked(std::move(copy));
  co_return result;
}

std::expected<RelayTransportConfig, TransportError> RelayTransportConfig::make(
    std::string slot, Duration control_timeout, std::size_t frame_limit,
    std::shared_ptr<const RelayCredentialSource> credentials) {
  // Must come before the slot is moved into the result.
  if (auto ok = mux_relay::validate_slot(slot); !ok) return std::unexpected(ok.error());
  if (frame_limit == 0 || control_timeout <= Duration::zero())
    return std::unexpected(invalid("relay frame limit and control timeout must be positive"));
  return RelayTransportConfig{std::move(slot), control_timeout, frame_limit,
                              std::move(credentials)};
}

}  // namespace korvik::mux

namespace korvik::mux_relay {

using mux::TransportError;
using namespace std::chrono_literals;

std::expected<void, TransportError> validate_slot(std::string_view slot) {
  bool ok = !slot.empty() && slot.size() <= 256;
  // Stepping byte by byte is fine for UTF-8: no continuation byte (0x80 to 0xbf) can start a match
  // in space_at.
  for (std::size_t i = 0; ok && i < slot.size(); ++i) ok = mux::space_at(slot, i) == 0;
  if (!ok) return std::unexpected(mux::invalid("relay slot is invalid"));
  return {};
}

std::expected<mux::SecretText, TransportError> credential_from_bytes(std::string bytes) {
  std::string_view text = bytes;
  // Measured before trimming, so surrounding white space counts towards the limit.
  const bool short_enough = text.size() <= mux::MAX_RELAY_CREDENTIAL;
  while (!text.empty() && mux::space_at(text, 0)) text.remove_prefix(mux::space_at(text, 0));
  std::size_t tail = 0;
  while (!text.empty() && mux::ends_with_space(text, tail)) text.remove_suffix(tail);
  bool ok = short_enough && !text.empty();
  // White space inside the text fails here, so "a b" is refused although " ab " is accepted as
  // "ab".
  for (char c : text) ok = ok && c >= 0x21 && c <= 0x7e;
  std::optional<mux::SecretText> out;
  if (ok) out = mux::SecretText(std::string(text));
  // `text` is a view into `bytes`, so the copy above has to be made first. The wipe runs whether
  // or not the credential was accepted.
  mux::wipe_all(bytes);
  if (!out)
    return std::unexpected(mux::invalid("relay credential must be 1-4096 visible ASCII bytes"));
  return std::move(*out);
}

std::expected<mux::SecretText, TransportError> authorization_value(
    const mux::SecretText& credential) {
  std::string value = "Bearer ";
  value += credential.view();
  bool safe = true;
  // Refuses control characters except tab; a carriage return or line feed would end the header
  // line early.
  for (unsigned char c : value) safe = safe && !((c < 0x20 && c != 0x09) || c == 0x7f);
  if (!safe) {
    mux::wipe_all(value);
    return std::unexpected(mux::invalid("relay credential is not header-safe"));
  }
  return mux::SecretText(std::move(value));
}

CredentialChild::~CredentialChild() {
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  // A reaped pid may already belong to another process, and a pid of 0 would turn the kill into a
  // signal to this program's own group.
  if (pid_ <= 0 || reaped_) return;
  (void)::kill(-pid_, SIGKILL);
  // Waiting after the kill leaves no zombie behind; SIGKILL cannot be caught, so the child does
  // not get to delay it.
  int status = 0;
  (void)::waitpid(pid_, &status, 0);
}

// Leaves -1 behind, so the destructor does not close a descriptor that now has another owner.
int CredentialChild::take_stdout() { return std::exchange(stdout_fd_, -1); }

async::Task<std::expected<mux::SecretText, TransportError>> run_credential_command(
    CredentialChild& child) {
  boost::asio::posix::stream_descriptor out(async::current_runtime().executor(),
                                            child.take_stdout());
  mux::WipedBuffer buffer;
  buffer.text.reserve(256);
  mux::WipedBuffer chunk;
  chunk.text.resize(1024);
  for (;;) {
    boost::system::error_code ec;
    auto n =
        co_await out.async_read_some(boost::asio::buffer(chunk.text.data(), chunk.text.size()),
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Keeps at most one byte over the limit, enough to detect excess. With 4000 bytes held and
    // 1024 read, 97 are appended, and the resulting 4097 fail the next check. The room is never
    // below 1, since the loop goes on only with 4096 or fewer.
    buffer.text.append(chunk.text.data(), std::min<std::size_t>(n, mux::MAX_RELAY_CREDENTIAL + 1 -
                                                                       buffer.text.size()));
    if (buffer.text.size() > mux::MAX_RELAY_CREDENTIAL)
      co_return std::unexpected(mux::source_failure("was too large"));
    // Tested after the append, so bytes delivered along with an error code are not lost.
    if (ec == boost::asio::error::eof) break;
    if (ec) co_return std::unexpected(mux::source_failure("could not be read"));
  }
  if (!codec::is_valid_utf8(buffer.text))
    co_return std::unexpected(mux::source_failure("was not UTF-8"));
  int status = 0;
  // The end of the output does not mean the process has exited. Polling with WNOHANG and a short
  // sleep leaves the executor free, and the caller's timeout bounds the loop.
  for (;;) {
    const pid_t done = ::waitpid(child.pid(), &status, WNOHANG);
    if (done == child.pid()) break;
    if (done < 0) co_return std::unexpected(mux::source_failure("command could not be completed"));
    co_await async::sleep(2ms);
  }
  // Set as soon as waitpid has collected the child and before the status check can return, so that
  // the destructor does not signal a pid no longer ours.
  child.set_reaped();
  // Output is discarded when the command was killed by a signal or exited with a nonzero code,
  // however well formed it is.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    co_return std::unexpected(mux::source_failure("command was unsuccessful"));
  mux::SecretText text{std::string(buffer.text)};
  co_return text;
}

std::expected<std::string, std::error_code> read_owner_only_secret_file(
    const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open from
  // hanging on a FIFO without a writer, which the regular-file test below then rejects.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Examines the opened file and not the path, so the checks hold for the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  // Group and other must have no permission bits at all: mode 0600 passes, while 0640 leaves 040
  // under the mask and fails.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size > static_cast<off_t>(mux::MAX_RELAY_CREDENTIAL + 1))
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  // One byte more than a credential may have. A file that is too long then yields 4097 bytes,
  // which credential_from_bytes refuses, instead of being cut to a length that looks valid.
  std::string out(mux::MAX_RELAY_CREDENTIAL + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const auto n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      mux::wipe_all(out);
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // End of file; a read may return less than asked for, so the loop goes on until here or until
    // the buffer is full.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace korvik::mux_relay
