/*
 * Writes the diagnostics report and reads back the texts that go into it. write_report renders in
 * memory, fills a temporary file next to the target and renames it into place, returning the first
 * error it meets. The log readers go through read_tail, which bounds the bytes before they are
 * decoded and split, and they return what could be read instead of an error. The remaining
 * routines work on their arguments alone.
 */
#include "model/diagnose/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/codec/utf8.h"
#include "platform/os/folders.h"

namespace korvik::diagnose {
namespace {

using os::IoError;

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes; the view shrinks by what was taken and the rest
    // goes out in the next round.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The last `max_bytes` of a regular file (from the first line start inside them when the
// file is longer); empty for anything else.
std::string read_tail(const std::filesystem::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  std::string out;
  struct stat st {};
  // The open descriptor is checked, not the path, so the file tested is the very one that is read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    auto size = static_cast<std::size_t>(st.st_size);
    // A 5 MiB file with a 2 MiB limit is read from offset 3 MiB.
    off_t offset = size > max_bytes ? static_cast<off_t>(size - max_bytes) : 0;
    out.resize(std::min(size, max_bytes));
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::pread(fd, out.data() + got, out.size() - got, offset + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file became shorter after fstat. The resize below then drops the part of
      // the buffer that was not filled.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    if (offset > 0) {
      // The cut falls inside a line: start at the next whole one.
      std::size_t lf = out.find('\n');
      // Without an LF in the tail no line start is known, and nothing is kept.
      out.erase(0, lf == std::string::npos ? out.size() : lf + 1);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::expected<void, IoError> write_report(const std::filesystem::path& path,
                                          const DiagnosticsReport& report) {
  if (path.has_parent_path()) {
    if (auto made = os::create_private_dirs(path.parent_path()); !made) {
      return std::unexpected(made.error());
    }
  }
  // The temporary file lies in the target's folder because rename works only within one file
  // system.
  std::filesystem::path temp = path;
  temp += ".tmp";
  std::string text = report.render();
  // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, instead of
  // truncating the file it points to.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  auto written = write_all(fd, text);
  // close comes first in the condition so that it runs in either case; its error counts only when
  // writing succeeded, so an earlier error is not replaced.
  if (::close(fd) != 0 && written) written = std::unexpected(IoError::from_errno(errno));
  if (!written) return written;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved before unlink, which may change errno.
    IoError error = IoError::from_errno(errno);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}

std::vector<std::string> read_log_lines(const std::filesystem::path& logs_dir) {
  // The older file goes first, so the newest lines stand at the end, where render takes its
  // excerpt. The size limit applies to each file separately.
  auto lines = read_lines(logs_dir / "korvik.log.1");
  auto current = read_lines(logs_dir / "korvik.log");
  lines.insert(lines.end(), std::make_move_iterator(current.begin()),
               std::make_move_iterator(current.end()));
  return lines;
}

std::vector<std::string> read_lines(const std::filesystem::path& path, std::size_t max_bytes) {
  std::string text = codec::to_valid_utf8(read_tail(path, max_bytes));
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    std::size_t stop = end;
    // The bound keeps an empty first line from reading the character before the text.
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.emplace_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

std::string decode_command_output(std::string_view bytes) {
  bool bom = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
             static_cast<unsigned char>(bytes[1]) == 0xFE;
  // Without the FF FE mark, a zero second byte is the high half of a first character below U+0100,
  // as in 6F 00 for 'o'.
  if (!(bytes.size() >= 2 && (bom || bytes[1] == 0))) return codec::to_valid_utf8(bytes);
  if (bom) bytes.remove_prefix(2);
  std::string out;
  out.reserve(bytes.size());
  // The division drops an odd last byte.
  std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (std::size_t i = 0; i < units; ++i) {
    char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      char16_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i then
        // passes the second unit.
        codec::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                                    (static_cast<char32_t>(low) - 0xDC00));
        ++i;
        continue;
      }
    }
    // Reached by a surrogate without its partner; the unit after it is still decoded on its own.
    if (u >= 0xD800 && u <= 0xDFFF) {
      codec::append_utf8(out, 0xFFFD);
    } else {
      codec::append_utf8(out, u);
    }
  }
  return out;
}

std::string name_stamp(std::string_view file_name) {
  std::size_t first = file_name.find('.');
  if (first == std::string_view::npos) return {};
  std::size_t second = file_name.find('.', first + 1);
  // "report.123.txt" gives "123"; with a single '.', as in "a.b", the rest "b" is taken.
  return std::string(file_name.substr(
      first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
}

}  // namespace korvik::diagnose
