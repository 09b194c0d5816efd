// "links.json" in the data folder's "remote" folder: one link per Mac this PC may open
// terminals on, and the store that loads and saves it.
//
// A damaged file is never overwritten: load moves it aside, logs why and reads as no
// links. Every read-change-write holds the process-wide store lock from load to save
// (load_locked, save_locked, upsert_locked); plain load serves readers, which see the old
// or the new file because a save replaces it in one rename.
//
//   auto links = remote::links_store::load(remote::links_location());
//   if (links && links->find(machine_id)) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/workspace/sidebar.h"
#include "platform/os/io_error.h"

namespace korvik::remote {

using os::IoError;

// One paired Mac.
struct RemoteLink {
  std::string machine_id;  // the key of the list
  std::string machine_name;
  std::string relay_route;
  std::string relay_slot;
  std::string daemon_fingerprint;          // the key a connection must present
  std::optional<std::string> invite_path;  // the first connection enrolls with it
  bool enrolled = false;

  bool operator==(const RemoteLink&) const = default;
};

// The link for logs: the machine name shows only as its length.
std::string debug_text(const RemoteLink& link);

struct Links {
  std::vector<RemoteLink> links;  // in file order

  // The first link whose machine id is byte-for-byte equal.
  const RemoteLink* find(std::string_view machine_id) const;
  // Replaces the first link of that machine id in its place, else appends.
  void upsert(RemoteLink link);

  bool operator==(const Links&) const = default;
};

// Where the store is: the path of "links.json", or why the data folder is unavailable.
struct LinksLocation {
  std::variant<std::filesystem::path, std::string> value;

  static LinksLocation at(std::filesystem::path path) { return {std::move(path)}; }
  static LinksLocation unavailable(std::string reason) { return {std::move(reason)}; }
};

// "links.json" in the data folder's "remote" folder (created), or the reason it has none.
LinksLocation links_location();

// The largest "links.json" read; a bigger file is damaged.
inline constexpr std::size_t kMaxLinksFileSize = 4 * 1024 * 1024;

namespace links {

struct ParseError {
  enum class Category { Syntax, Eof, Data, Io };
  Category category = Category::Syntax;
  std::size_t line = 1;
  std::size_t column = 0;  // bytes read on that line

  // "Syntax error at line 3 column 7".
  std::string text() const;
};

std::expected<Links, ParseError> parse_links(std::string_view text);
// Pretty-printed with two-space indentation and no final line break.
std::string serialize_links(const Links& links);

// Linked when the links have the Mac, else pending with the caller's text for it, else
// unlinked (none).
std::optional<MachineLinkState> machine_link_state(
    const Links& links, std::string_view machine_id,
    const std::map<std::string, std::string, std::less<>>& pending);

}  // namespace links

namespace links_store {

std::expected<Links, IoError> load(const LinksLocation& location);
std::expected<void, IoError> save(const LinksLocation& location, const Links& links);
std::expected<Links, IoError> load_locked(const LinksLocation& location);
std::expected<void, IoError> save_locked(const LinksLocation& location, const Links& links);
// Records an enrollment: the stored link's fields win over `link`'s, enrolled is ORed
// with the flag and the invitation is cleared. Gives the links as saved.
std::expected<Links, IoError> upsert_locked(const LinksLocation& location, const RemoteLink& link,
                                            bool enrolled);
// Records an approval: `link` replaces the stored one of its machine, else is appended.
// Gives the links as saved.
std::expected<Links, IoError> replace_locked(const LinksLocation& location, const RemoteLink& link);

}  // namespace links_store

// One scheduling step of an access request that a poll left undecided: poll again at the
// earlier of now + 2 s and the deadline, or expire once the deadline is reached.
namespace access_request {

struct PollAgain {
  enum class Kind { PollAt, Done };
  Kind kind = Kind::Done;
  std::int64_t at_ms = 0;  // PollAt only

  bool operator==(const PollAgain&) const = default;
};

inline constexpr std::int64_t kPollIntervalMs = 2'000;

PollAgain poll_again(std::int64_t now_ms, std::int64_t deadline_ms);

}  // namespace access_request

}  // namespace korvik::remote
