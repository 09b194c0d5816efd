// The input and output interface of one pane's session. A TerminalSession writes the
// encoded keys and replies through it and tells it the grid size; its owner (a local
// pseudo terminal, a remote pane or a phone mirror's sink) carries the bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace korvik {
namespace ghostty {

// A session failure: a fixed text and, when there is one, its cause after ": ".
struct SessionError {
  std::string message;
  std::string cause;
  std::string text() const { return cause.empty() ? message : message + ": " + cause; }
};

}  // namespace ghostty

class SessionIo {
 public:
  virtual ~SessionIo() = default;
  // Hands input bytes to the session. Never blocks on a peer that stopped reading.
  virtual void write(std::span<const std::uint8_t> bytes) = 0;
  // The terminal's own answers to the program (cursor reports and the like). An owner
  // that queues input keeps these apart, capped, so the program cannot flood its own
  // input with them or hold the user's keys behind them.
  virtual void write_reply(std::span<const std::uint8_t> bytes) { write(bytes); }
  // The pane's grid size and its cell size in pixels.
  virtual std::expected<void, ghostty::SessionError> resize(std::uint16_t cols, std::uint16_t rows,
                                                            std::uint32_t cell_width,
                                                            std::uint32_t cell_height) = 0;
  virtual bool has_exited() = 0;
};

}  // namespace korvik
