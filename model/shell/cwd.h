// A pane's working directory and git branch: the OSC 7 "file://" URL a shell reports
// becomes a local path, the path becomes the short text shown for the pane ("~" for
// home), and the branch comes from the repository's HEAD file, read at most once every
// 2 seconds per directory through BranchCache.
//
// OSC 7 comes from any program's output, so only URLs naming this machine are taken
// (empty host, "localhost" or the host name), and the git lookup never walks into a
// network file system.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvik::cwd {

// The POSIX path of a local "file://" URL, or nullopt for anything else.
std::optional<std::string> osc7_url_to_path(std::string_view url);
// The same, with the machine's host name given (for tests).
std::optional<std::string> osc7_url_to_path(std::string_view url, std::string_view local_host);

struct DisplayPath {
  std::string text;
  bool is_path = false;
  bool operator==(const DisplayPath&) const = default;
};

// The explicit text (a title) wins; otherwise the path with the home folder as "~".
std::optional<DisplayPath> display_path(const std::optional<std::string>& path,
                                        const std::optional<std::string>& explicit_text,
                                        const std::optional<std::string>& home);

// The checked-out branch of the repository holding `directory`, the first 7 digits of a
// detached HEAD, or nullopt. Reads files: call it off the UI thread.
std::optional<std::string> git_branch(const std::string& directory);

class BranchCache {
 public:
  using Clock = std::chrono::steady_clock;

  struct Lookup {
    std::optional<std::string> branch;  // the last stored branch, shown at once
    bool start_read = false;            // the caller shall read the branch now
  };

  Lookup lookup(const std::string& directory, Clock::time_point now);
  void store(const std::string& directory, std::optional<std::string> branch,
             Clock::time_point now);

 private:
  struct Entry {
    std::optional<std::string> branch;
    std::optional<Clock::time_point> read_at;
    bool pending = false;
  };
  std::map<std::string, Entry> entries_;
};

}  // namespace korvik::cwd
