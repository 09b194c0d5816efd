// The relay credential of one remote client: a connect ticket that the core minted into
// a file. Each file is read once and deleted; the ticket is kept for 30 s so the relay's
// repeated asks within one connect cost no new ticket, and the last read failure is kept
// for the connect error's text. Tickets are wiped from every buffer that held them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mux/relay/relay_config.h"
#include "remote/connect_ticket_error.h"

namespace korvik::remote {

inline constexpr std::size_t kMaxConnectTicket = 4096;
inline constexpr std::chrono::seconds kTicketReuse{30};

class ConnectTicketCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ConnectTicketCache(Clock clock) : clock_(std::move(clock)) {}
  ~ConnectTicketCache();

  // Forgets the ticket (wiped); the last error stays.
  void clear();
  std::optional<ConnectTicketError> last_error() const;

 private:
  friend class ConnectTicket;
  void drop_ticket();

  Clock clock_;
  mutable std::mutex lock_;
  std::optional<std::string> ticket_;
  std::chrono::steady_clock::time_point read_at_{};
  std::optional<ConnectTicketError> last_error_;
};

class ConnectTicket {
 public:
  // Gives the path of a fresh connect ticket file, or why it has none (read passes the
  // error on as it is).
  using Source = std::function<std::expected<std::string, ConnectTicketError>()>;

  explicit ConnectTicket(Source source,
                         ConnectTicketCache::Clock clock = std::chrono::steady_clock::now)
      : source_(std::move(source)),
        cache_(std::make_shared<ConnectTicketCache>(std::move(clock))) {}

  // Blocking: the cached ticket while under 30 s old, else the next file's.
  std::expected<std::string, ConnectTicketError> read();
  const std::shared_ptr<ConnectTicketCache>& cache() const { return cache_; }

  // The relay transport's credential source over this ticket: each ask reads on the
  // runtime's blocking pool; a failure gives no value.
  static std::shared_ptr<const mux::RelayCredentialSource> credential_source(
      std::shared_ptr<ConnectTicket> ticket);

 private:
  Source source_;
  std::shared_ptr<ConnectTicketCache> cache_;
};

}  // namespace korvik::remote
