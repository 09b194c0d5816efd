/*
 * Turns a shell's directory into what can be shown: an OSC 7 URL into a path, a path into text
 * shortened with "~", and a directory into its git branch. git_branch() does not run git;
 * find_head() walks up to the repository's HEAD and read_text() loads it under a size cap.
 * BranchCache reads nothing itself: lookup() answers from memory and says when a read is due, and
 * the caller does that read and hands the result to store().
 */
#include "model/shell/cwd.h"

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/codec/hex.h"
#include "platform/codec/percent.h"
#include "platform/codec/utf8.h"

namespace korvik::cwd {
namespace {

namespace fs = std::filesystem;

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: tolower is undefined for negative values other than EOF, which a plain char
  // above 127 can be.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

const std::string& this_host() {
  // Asked once per process; a host name changed later is not noticed.
  static const std::string name = [] {
    char buf[256] = {};
    // The last byte stays zero because a truncated name need not be terminated. On failure the
    // name is empty, which osc7_url_to_path() never matches.
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  }();
  return name;
}

// Remote mounts: the branch lookup must not make the program touch another host.
bool on_network_file_system(const fs::path& dir) {
  struct statfs st {};
  // A failed statfs counts as local; the lookup goes on and finds nothing if the folder cannot be
  // reached.
  if (::statfs(dir.c_str(), &st) != 0) return false;
  switch (static_cast<unsigned long>(st.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case CODA_SUPER_MAGIC:
    case 0x6B414653UL:  // AFS
    // Local FUSE mounts report the same number, so they show no branch either.
    case 0x65735546UL:  // FUSE (sshfs and friends)
      return true;
    default:
      return false;
  }
}

std::string_view trim(std::string_view s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// HEAD and ".git" files are a line or two; anything larger is not a repository's.
constexpr std::size_t kMaxGitFileBytes = 8192;

// The text of a small regular file. The open never blocks (a FIFO planted as HEAD) and
// devices, folders and oversized files are refused without reading them.
std::optional<std::string> read_text(const fs::path& path) {
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC keeps
  // the descriptor out of programs started meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Checked on the open descriptor and not on the path, so the file tested is the file read even
  // if the path is replaced in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kMaxGitFileBytes))
    return std::nullopt;
  // One byte more than the cap tells a file that grew since fstat from one that fits.
  std::string text(kMaxGitFileBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxGitFileBytes) return std::nullopt;
  text.resize(got);
  if (!codec::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Tries each folder upwards: for /a/b it looks at /a/b/.git, /a/.git and /.git. Errors go to ec
// and count as not found instead of throwing.
std::optional<fs::path> find_head(fs::path dir) {
  std::error_code ec;
  while (true) {
    fs::path dot_git = dir / ".git";
    if (fs::is_directory(dot_git, ec)) return dot_git / "HEAD";
    // Worktrees and submodules have a file here that names the real folder in a "gitdir:" line.
    // Without such a line the search goes on in the parent.
    if (fs::is_regular_file(dot_git, ec)) {
      if (auto text = read_text(dot_git)) {
        std::string_view rest = *text;
        while (!rest.empty()) {
          auto nl = rest.find('\n');
          std::string_view line = rest.substr(0, nl);
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          if (line.size() >= 7 && line.starts_with("gitdir:")) {
            fs::path target(std::string(trim(line.substr(7))));
            // A relative target counts from the folder holding the ".git" file, not from this
            // process's working directory: "../main/.git/worktrees/app" in /w/app leads to
            // /w/app/../main/.git/worktrees/app.
            fs::path git_dir = target.is_absolute() ? target : dir / target;
            // The target can lie on another mount than the folder git_branch() checked, so it is
            // tested again.
            if (on_network_file_system(git_dir)) return std::nullopt;
            return git_dir / "HEAD";
          }
          if (nl == std::string_view::npos) break;
          rest.remove_prefix(nl + 1);
        }
      }
    }
    // The parent of "/" is "/" itself; without the comparison the loop would never end there.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

}  // namespace

std::optional<std::string> osc7_url_to_path(std::string_view url) {
  return osc7_url_to_path(url, this_host());
}

std::optional<std::string> osc7_url_to_path(std::string_view url, std::string_view local_host) {
  if (url.size() < 7 || !url.starts_with("file://")) return std::nullopt;
  auto rest = url.substr(7);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto host = rest.substr(0, slash);
  // A URL naming another host, as a shell in a remote session may send, is refused because its
  // path does not belong to this machine.
  if (!host.empty() && !equals_ignoring_ascii_case(host, "localhost") &&
      !(local_host.size() > 0 && equals_ignoring_ascii_case(host, local_host))) {
    return std::nullopt;
  }
  return codec::to_valid_utf8(codec::percent_decode(rest.substr(slash)));
}

std::optional<DisplayPath> display_path(const std::optional<std::string>& path,
                                        const std::optional<std::string>& explicit_text,
                                        const std::optional<std::string>& home) {
  if (explicit_text) return DisplayPath{*explicit_text, false};
  if (!path) return std::nullopt;
  if (!home) return DisplayPath{*path, true};
  std::string_view stripped = *home;
  // Lets a home of "/home/u/" match the path "/home/u". A home of "/" becomes empty and shortens
  // nothing.
  while (!stripped.empty() && (stripped.back() == '/' || stripped.back() == '\\'))
    stripped.remove_suffix(1);
  if (stripped.empty() || !std::string_view(*path).starts_with(stripped))
    return DisplayPath{*path, true};
  std::string_view after = std::string_view(*path).substr(stripped.size());
  if (after.empty()) return DisplayPath{"~", true};
  // The match must end at a separator: with home /home/u, /home/u/src becomes ~/src but /home/u2
  // stays whole.
  if (after.front() == '/' || after.front() == '\\')
    return DisplayPath{"~" + std::string(after), true};
  return DisplayPath{*path, true};
}

std::optional<std::string> git_branch(const std::string& directory) {
  fs::path dir(directory);
  // A relative path would be resolved against this process's own working directory, not the
  // shell's.
  if (!dir.is_absolute() || on_network_file_system(dir)) return std::nullopt;
  auto head_path = find_head(dir);
  if (!head_path) return std::nullopt;
  auto text = read_text(*head_path);
  if (!text) return std::nullopt;
  std::string_view head = trim(*text);
  if (head.starts_with("ref:")) {
    auto ref = trim(head.substr(4));
    // Only the prefix goes, so slashes in a branch name stay: "refs/heads/feature/x" gives
    // "feature/x".
    if (ref.starts_with("refs/heads/")) return std::string(ref.substr(11));
    return std::nullopt;
  }
  // A detached HEAD holds a bare commit id, 40 hex digits for SHA-1 or 64 for SHA-256; its first
  // seven are shown.
  if (head.size() == 40 || head.size() == 64) {
    for (char c : head)
      if (codec::hex_digit_value(c) < 0) return std::nullopt;
    return std::string(head.substr(0, 7));
  }
  return std::nullopt;
}

BranchCache::Lookup BranchCache::lookup(const std::string& directory, Clock::time_point now) {
  auto& entry = entries_[directory];
  bool start = false;
  if (!entry.read_at) {
    start = !entry.pending;
  } else {
    // Counted from the last store(): stored at 0.3 s, the branch is still served at 2.2 s without
    // a new read, and from 2.3 s a read is due.
    start = !entry.pending && now - *entry.read_at >= std::chrono::seconds(2);
  }
  // Stays set until store(), so a caller told to start must call store() even when it found no
  // branch, or this directory is never read again.
  if (start) entry.pending = true;
  return Lookup{entry.branch, start};
}

void BranchCache::store(const std::string& directory, std::optional<std::string> branch,
                        Clock::time_point now) {
  auto& entry = entries_[directory];
  entry.branch = std::move(branch);
  entry.read_at = now;
  entry.pending = false;
}

}  // namespace korvik::cwd
