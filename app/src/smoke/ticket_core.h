// The core that the remote self-tests hand to their sessions: it answers only the
// connect-ticket mint, writing a numbered dummy ticket into one file, and remembers
// where each caller wanted it. No network, no account.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "model/core_api/core_api.h"

namespace korvik::smoke {

class SmokeTicketCore final : public CoreApi {
 public:
  explicit SmokeTicketCore(std::filesystem::path ticket_file)
      : ticket_file_(std::move(ticket_file)) {}

  // Callable from any thread: the count is one atomic add, the paths a locked append and
  // the file is replaced without a lock (the last writer wins).
  CoreResult call(std::string_view method, codec::Json params) override;
  static CoreErr io_err(const std::error_code& error);

  // Mints answered or attempted; the n-th writes "ticket-n".
  std::uint64_t mints() const { return mints_.load(); }
  // The "write_to" of every accepted call, in order ("" when it was not a text).
  std::vector<std::string> asked_paths() const;
  const std::filesystem::path& ticket_file() const { return ticket_file_; }

 private:
  std::filesystem::path ticket_file_;
  std::atomic<std::uint64_t> mints_{0};
  mutable std::mutex lock_;
  std::vector<std::string> asked_;
};

}  // namespace korvik::smoke
