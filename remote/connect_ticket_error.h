// Why no connect ticket was read: what a ticket source and the ticket cache fail with.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace korvik::remote {

// Source: the ticket source's own failure, its text as it is.
struct ConnectTicketError {
  enum class Kind : std::uint8_t { Source, Unreadable, TooLarge, NotUtf8, Empty };
  Kind kind = Kind::Source;
  std::string message;  // the full text, the file's path included

  static ConnectTicketError source(std::string message) {
    return {Kind::Source, std::move(message)};
  }
  std::string text() const { return message; }
  bool operator==(const ConnectTicketError&) const = default;
};

}  // namespace korvik::remote
