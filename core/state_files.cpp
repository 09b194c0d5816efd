/*
 * Reads, replaces and removes the small files of the state folder. Read, write and remove first
 * pass their name through resolve, which refuses whatever breaks the naming rule, so they work
 * only on paths directly in the folder or in "tickets". Writes build a complete temporary sibling
 * and then put it in place in one step, while reads take the whole file up to a cap. Buffers used
 * for reading are wiped because the files can hold secrets.
 */
#include "core/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/crypto/bytes.h"
#include "platform/crypto/random.h"
#include "platform/crypto/secure_bytes.h"

namespace korvik {

namespace fs = std::filesystem;

// Covers the capacity, not the size, because bytes of earlier, longer content can remain beyond
// the current end. The wipe must come before clear, which only sets the length to zero.
void wipe_text(std::string& text) {
  if (text.capacity() != 0)
    crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.capacity()));
  text.clear();
}

std::string hex_lower(std::span<const std::uint8_t> bytes) { return crypto::to_hex(bytes); }

namespace state_files {

namespace {

// Reads errno, so it has to be called before another system call can overwrite the value.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor over and leaves -1 behind, so the destructor does not close it a second
  // time.
  int release() { return std::exchange(fd, -1); }
};

// Creates one folder 0700; an existing folder is fine, and one of this user's that was
// opened to others is closed again.
std::error_code make_private_dir(const fs::path& path) {
  // Trying mkdir first and sorting out EEXIST afterwards avoids a gap between testing for the
  // folder and creating it.
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return last_error();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  // The mask selects the group and other bits: 0755 & 077 is 055, so the folder is set to 0700,
  // while 0700 gives 0 and is left as it is. A folder owned by another user is accepted unchanged.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
    return last_error();
  return {};
}

}  // namespace

CoreErr io_error(std::string_view action, const fs::path& path, std::error_code error) {
  return CoreErr::with_message("io",
                               fmt::format("{} {}: {}", action, path.string(), error.message()));
}

bool is_ticket_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The stricter rule for the first character rules out ".", ".." and hidden names. Since '/' is
  // not in the allowed set, a name cannot contain a path either.
  if (!lower_or_digit(name[0])) return false;
  for (char c : name)
    if (!lower_or_digit(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

bool is_state_name(std::string_view name) {
  constexpr std::string_view kTickets = "tickets/";
  if (name.starts_with(kTickets)) return is_ticket_name(name.substr(kTickets.size()));
  // "tickets" alone would name the folder itself. "tickets/a.json" passes through the branch
  // above, but "tickets/a/b" does not, because the remainder still contains a slash.
  return name != "tickets" && is_ticket_name(name);
}

std::expected<StateDirHandle, CoreErr> open_dir(const fs::path& state_dir) {
  fs::path tickets = state_dir / "tickets";
  std::error_code ec;
  // Parents above the state folder keep the usual mode; the folder itself is private.
  if (state_dir.has_parent_path()) fs::create_directories(state_dir.parent_path(), ec);
  // The state folder has to come first, as mkdir creates a single level. Each step runs only if
  // the earlier ones left ec clear.
  if (!ec) ec = make_private_dir(state_dir);
  if (!ec) ec = make_private_dir(tickets);
  if (ec) return std::unexpected(io_error("mkdir", tickets, ec));
  return std::make_shared<const StateDir>(StateDir{state_dir});
}

std::expected<fs::path, CoreErr> resolve(const StateDir& dir, std::string_view name) {
  if (!is_state_name(name))
    return std::unexpected(CoreErr("invalid_params", "invalid state file name"));
  constexpr std::string_view kTickets = "tickets/";
  if (name.starts_with(kTickets))
    return dir.root / "tickets" / std::string(name.substr(kTickets.size()));
  return dir.root / std::string(name);
}

std::expected<std::optional<std::string>, CoreErr> read(const StateDir& dir,
                                                        std::string_view name) {
  auto path = resolve(dir, name);
  if (!path) return std::unexpected(path.error());
  // Opened without blocking and read only when regular, as the other state files are: a
  // FIFO or device in the file's place must neither hang nor flood a core call.
  Fd file{::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) {
    // Only a missing file counts as none; a permission problem, for example, is reported as an
    // error, so callers do not mistake it for absence.
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(io_error("read", *path, last_error()));
  }
  struct stat st {};
  // Asked of the open descriptor, not the path, so the type and size belong to the very file that
  // is read below.
  if (::fstat(file.fd, &st) != 0) return std::unexpected(io_error("read", *path, last_error()));
  if (S_ISDIR(st.st_mode))
    return std::unexpected(
        io_error("read", *path, std::make_error_code(std::errc::is_a_directory)));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(
        CoreErr::with_message("io", fmt::format("{}: not a regular file", path->string())));
  auto too_large = [&] {
    return CoreErr::with_message("io", fmt::format("{}: file too large", path->string()));
  };
  if (static_cast<std::uint64_t>(st.st_size) > kReadLimit) return std::unexpected(too_large());
  // Read to the cap plus one byte, so a file that grows meanwhile is still refused.
  std::string bytes;
  // The extra byte leaves room to see the end of the file without growing: a 100-byte file fills
  // 100 of 101 bytes, and the next read returns 0. It also makes an empty file start with 1 byte,
  // so doubling always gets somewhere.
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (true) {
    if (got == bytes.size()) {
      // The buffer grows to at most 1048577 bytes. When even that is full, the file is over the
      // limit and reading on is pointless.
      if (got > kReadLimit) break;
      // The file grew since fstat; the old buffer is wiped before it is released.
      std::string bigger(std::min(bytes.size() * 2, kReadLimit + 1), '\0');
      std::copy_n(bytes.data(), got, bigger.data());
      wipe_text(bytes);
      bytes = std::move(bigger);
    }
    ssize_t n = ::read(file.fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      wipe_text(bytes);
      return std::unexpected(io_error("read", *path, last_error()));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Catches a file that passed the fstat check but grew beyond the cap while it was being read.
  if (got > kReadLimit) {
    wipe_text(bytes);
    return std::unexpected(too_large());
  }
  // A right-sized copy; the big buffer is wiped, not just freed.
  std::string out(bytes.data(), got);
  wipe_text(bytes);
  return std::optional<std::string>(std::move(out));
}

std::expected<Written, CoreErr> write_atomically(const StateDir& dir, std::string_view name,
                                                 std::string_view bytes, bool exclusive) {
  auto target = resolve(dir, name);
  if (!target) return std::unexpected(target.error());
  std::array<std::uint8_t, 16> random{};
  if (!crypto::random_bytes(random))
    return std::unexpected(
        io_error("create temp", *target, std::make_error_code(std::errc::io_error)));
  std::string final_name = target->filename().string();
  if (final_name.empty()) final_name = "x";
  // Placed in the target's own folder because rename and link work only within one file system.
  // The 16 random bytes add 32 hex digits, as in "session.json.tmp." followed by those digits,
  // which keeps concurrent writers apart.
  fs::path temp = target->parent_path() / fmt::format("{}.tmp.{}", final_name, hex_lower(random));

  // Removes the temporary file before reporting. Callers pass last_error() as an argument, so
  // errno is captured before unlink can change it.
  auto fail = [&](std::string_view action, std::error_code ec) {
    ::unlink(temp.c_str());
    return std::unexpected(io_error(action, *target, ec));
  };
  Fd file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  // Does not go through fail: this call created no temporary file, so there is nothing of its own
  // to remove.
  if (file.fd < 0) return std::unexpected(io_error("create temp", *target, last_error()));
  std::size_t done = 0;
  // A write may accept only part of the data, so the loop continues from what was taken. A result
  // of 0 counts as an error, since retrying it could loop forever.
  while (done < bytes.size()) {
    ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", last_error());
    if (n == 0) return fail("write", std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  // The data must be flushed before the target name points to it; otherwise a crash could leave
  // the name on an incomplete file.
  if (::fsync(file.fd) != 0) return fail("fsync", last_error());
  // Released before closing, even if close fails, because a second close could hit a descriptor
  // number that another thread has since been given.
  if (::close(file.release()) != 0) return fail("fsync", last_error());

  Written out{*target, true};
  if (!exclusive) {
    if (::rename(temp.c_str(), target->c_str()) != 0) return fail("rename", last_error());
    return out;  // the temporary name is gone with the rename
  }
  // Unlike rename, link fails with EEXIST when the target is there. That is a normal outcome here:
  // the existing file stays and created tells the caller so.
  if (::link(temp.c_str(), target->c_str()) != 0) {
    if (errno != EEXIST) return fail("link", last_error());
    out.created = false;
  }
  ::unlink(temp.c_str());  // the write succeeded either way
  return out;
}

std::expected<fs::path, CoreErr> write_json(const StateDir& dir, std::string_view name,
                                            std::string_view bytes) {
  auto written = write_atomically(dir, name, bytes, false);
  if (!written) return std::unexpected(written.error());
  return written->path;
}

std::expected<void, CoreErr> remove(const StateDir& dir, std::string_view name) {
  auto path = resolve(dir, name);
  if (!path) return std::unexpected(path.error());
  // A missing file is success, so removing twice gives the same result as removing once.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return std::unexpected(io_error("remove", *path, last_error()));
  return {};
}

}  // namespace state_files
}  // namespace korvik
