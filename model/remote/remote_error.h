// Why a request to a paired Mac, or to one of its attached terminals, failed. One type
// for the remote session, its connection and the panes' terminal sinks: callers tell the
// cases apart by the kind, and show text(), the full text with its causes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace korvik {

struct RemoteError {
  enum class Kind : std::uint8_t {
    Malformed,    // a line or reply of the Mac that does not read
    Refused,      // the Mac answered with an error of its own
    Closed,       // the stream, the connection or the session has ended
    TimedOut,     // the Mac did not answer in time
    BadTerminal,  // a terminal id or grid no request can carry, or a terminal not there
    Local,        // a failure on this PC: a thread, the data folder
  };
  Kind kind = Kind::Local;
  std::string message;

  static RemoteError malformed(std::string m) { return {Kind::Malformed, std::move(m)}; }
  static RemoteError refused(std::string m) { return {Kind::Refused, std::move(m)}; }
  static RemoteError closed(std::string m) { return {Kind::Closed, std::move(m)}; }
  static RemoteError timed_out(std::string m) { return {Kind::TimedOut, std::move(m)}; }
  static RemoteError bad_terminal(std::string m) { return {Kind::BadTerminal, std::move(m)}; }
  static RemoteError local(std::string m) { return {Kind::Local, std::move(m)}; }

  std::string text() const { return message; }
  bool operator==(const RemoteError&) const = default;
};

}  // namespace korvik
