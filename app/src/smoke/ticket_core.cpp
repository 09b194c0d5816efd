/*
 * Stands in for the real core in self-tests: a mint call is checked, its wanted path noted under
 * the lock, its number drawn from the atomic counter, and the ticket text written to the one file.
 * A call refused for its method or permission changes neither the list nor the counter.
 */
#include "app/src/smoke/ticket_core.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "platform/codec/utf8.h"

namespace korvik::smoke {
namespace {

// A relay under a reserved example name: nothing ever connects to it.
constexpr std::string_view kRelayUrl = "wss://relay.example.com/v2/relay";
constexpr std::int64_t kExpiresAt = 4'000'000'000;

std::error_code write_text(const std::filesystem::path& path, std::string_view text) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  // Cleared first, so a failure that sets no errno is reported as EIO and not as some older error.
  errno = 0;
  std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "wb"));
  if (!file) return {errno ? errno : EIO, std::generic_category()};
  if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size())
    return {errno ? errno : EIO, std::generic_category()};
  // Released before closing, so the deleter cannot close it twice and the result can be checked:
  // buffered bytes may fail to reach the disk only here.
  std::FILE* raw = file.release();
  if (std::fclose(raw) != 0) return {errno ? errno : EIO, std::generic_category()};
  return {};
}

}  // namespace

CoreErr SmokeTicketCore::io_err(const std::error_code& error) {
  return CoreErr("io", error.message());
}

CoreResult SmokeTicketCore::call(std::string_view method, codec::Json params) {
  if (method != "tickets.mint") return std::unexpected(CoreErr("unknown_method", method));
  auto permission = params.find("permission");
  if (permission == params.end() || !permission->is_string() ||
      permission->get<std::string>() != "connect") {
    return std::unexpected(CoreErr("invalid_params", "permission"));
  }
  {
    // The block ends the lock before the file is written.
    auto write_to = params.find("write_to");
    std::lock_guard guard(lock_);
    asked_.push_back(write_to != params.end() && write_to->is_string()
                         ? write_to->get<std::string>()
                         : std::string());
  }
  // fetch_add returns the old count, so the first ticket is 1; a failed write still uses up its
  // number.
  const std::uint64_t n = mints_.fetch_add(1) + 1;
  if (auto error = write_text(ticket_file_, fmt::format("ticket-{}", n)))
    return std::unexpected(io_err(error));
  return codec::Json{{"path", codec::to_valid_utf8(ticket_file_.string())},
                     {"expires_at_unix", kExpiresAt},
                     {"relay_url", kRelayUrl}};
}

std::vector<std::string> SmokeTicketCore::asked_paths() const {
  // Returns a copy, so the caller can read it while other threads append.
  std::lock_guard guard(lock_);
  return asked_;
}

}  // namespace korvik::smoke
