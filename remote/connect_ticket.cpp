/*
 * Reads a ticket from the file a source names and keeps it for reuse. A read answers from the
 * cache while the ticket is young; otherwise it asks the source for a path, reads and removes that
 * file, and stores the ticket or the error. The cache's lock is held throughout, so a second
 * caller waits and then finds the first one's fresh ticket. The credential source runs this
 * blocking read on the pool and turns a failure into an empty answer.
 */
#include "remote/connect_ticket.h"

#include <span>
#include <system_error>

#include <fmt/format.h>

#include "model/file_store.h"
#include "model/text/utf8_text.h"
#include "platform/async/runtime.h"
#include "platform/crypto/secure_bytes.h"
#include "remote/utf8_error.h"

namespace korvik::remote {

namespace {

// Resizing to the capacity never reallocates, so the overwrite reaches the whole buffer the text
// lived in.
void wipe(std::string& text) {
  // The spare capacity may hold earlier bytes of the same buffer.
  text.resize(text.capacity());
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.clear();
}

std::unexpected<ConnectTicketError> fail(ConnectTicketError::Kind kind, std::string message) {
  return std::unexpected(ConnectTicketError{kind, std::move(message)});
}

// Reads and checks one ticket file; the file is deleted whatever the outcome.
std::expected<std::string, ConnectTicketError> read_ticket_file(const std::string& path) {
  using Kind = ConnectTicketError::Kind;
  auto file = file_store::read_bounded(path, kMaxConnectTicket);
  std::expected<std::string, ConnectTicketError> out = fail(Kind::Unreadable, {});
  switch (file.status) {
    case file_store::FileRead::Status::Read: {
      if (auto bad = utf8_error(file.bytes)) {
        out = fail(Kind::NotUtf8, "connect ticket is not UTF-8: " + bad->text());
        break;
      }
      // A view into file.bytes, so the ticket must be copied out before the wipe below. A file of
      // white space alone counts as Empty.
      std::string_view trimmed = i18n::trim_white_space(file.bytes);
      if (trimmed.empty())
        out = fail(Kind::Empty, "connect ticket file is empty");
      else
        out = std::string(trimmed);
      break;
    }
    case file_store::FileRead::Status::TooLarge:
      out = fail(Kind::TooLarge,
                 fmt::format("connect ticket is larger than {} bytes", kMaxConnectTicket));
      break;
    case file_store::FileRead::Status::Missing:
      out = fail(Kind::Unreadable,
                 fmt::format("could not read the connect ticket {}: {}", path,
                             std::make_error_code(std::errc::no_such_file_or_directory).message()));
      break;
    case file_store::FileRead::Status::NotRegular:
      out = fail(Kind::Unreadable,
                 fmt::format("could not read the connect ticket {}: not a regular file", path));
      break;
    case file_store::FileRead::Status::Failed:
      out = fail(Kind::Unreadable,
                 fmt::format("could not read the connect ticket {}: {}", path, file.error.text()));
      break;
  }
  wipe(file.bytes);
  std::error_code ignored;
  // The error_code form does not throw, so a file that is already missing leaves the outcome as it
  // stands.
  std::filesystem::remove(path, ignored);
  return out;
}

}  // namespace

ConnectTicketCache::~ConnectTicketCache() { drop_ticket(); }

// Takes no lock itself: clear and read call it with lock_ held. The wipe comes first because reset
// only frees the memory.
void ConnectTicketCache::drop_ticket() {
  if (ticket_) wipe(*ticket_);
  ticket_.reset();
}

void ConnectTicketCache::clear() {
  std::lock_guard lock(lock_);
  drop_ticket();
  read_at_ = {};
}

std::optional<ConnectTicketError> ConnectTicketCache::last_error() const {
  std::lock_guard lock(lock_);
  return last_error_;
}

std::expected<std::string, ConnectTicketError> ConnectTicket::read() {
  std::lock_guard lock(cache_->lock_);
  // Taken before the source runs, so its time counts towards the age: a read begun at 100 s that
  // takes 5 s is reused until 130 s, not 135 s.
  auto now = cache_->clock_();
  if (cache_->ticket_) {
    auto age = now < cache_->read_at_
                   ? std::chrono::seconds(0)
                   : std::chrono::duration_cast<std::chrono::seconds>(now - cache_->read_at_);
    if (age < kTicketReuse) return *cache_->ticket_;
  }
  std::expected<std::string, ConnectTicketError> ticket =
      fail(ConnectTicketError::Kind::Source, {});
  if (auto path = source_(); path)
    ticket = read_ticket_file(*path);
  else
    ticket = std::unexpected(std::move(path.error()));
  // The expired ticket goes before the result is looked at, so a failed read leaves nothing to
  // reuse.
  cache_->drop_ticket();
  if (!ticket) {
    cache_->last_error_ = ticket.error();
    return ticket;
  }
  cache_->ticket_ = *ticket;
  cache_->read_at_ = now;
  cache_->last_error_.reset();
  return ticket;
}

std::shared_ptr<const mux::RelayCredentialSource> ConnectTicket::credential_source(
    std::shared_ptr<ConnectTicket> ticket) {
  return mux::RelayCredentialSource::callback(
      [ticket = std::move(ticket)]() -> async::Task<std::optional<mux::SecretText>> {
        // The job holds its own reference, which keeps the ticket alive while the pool runs it.
        auto job = [ticket] { return ticket->read(); };
        std::optional<mux::SecretText> out;
        try {
          auto read = co_await async::spawn_blocking(std::move(job));
          if (read) {
            out = mux::SecretText(*read);
            wipe(*read);
          }
        } catch (...) {
          // A blocking task that failed is a missing credential too.
        }
        co_return out;
      });
}

}  // namespace korvik::remote
