// One terminal joined to a pane's input and output: the Terminal with its RenderState,
// its KeyEncoder and the pane's SessionIo. Panes, remote panes, the phone mirror, the
// shell probe and the self-tests all work through it. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ghostty-vt/key_encoder.h"
#include "ghostty-vt/render_state.h"
#include "ghostty-vt/session_io.h"
#include "ghostty-vt/terminal.h"
#include "ghostty-vt/terminal_colors.h"

namespace korvik::ghostty {

template <class T>
using SessionResult = std::expected<T, SessionError>;

class TerminalSession {
 public:
  // With `replies`, the engine's answers to the program go back through `io`. The
  // terminal starts with `colors` as its default colours and palette.
  static SessionResult<TerminalSession> create(std::shared_ptr<SessionIo> io, std::uint16_t cols,
                                               std::uint16_t rows, bool replies,
                                               std::uint64_t scrollback_bytes,
                                               const TerminalColors& colors);
  // Replies on and the process's scrollback limit.
  static SessionResult<TerminalSession> create_with_replies(std::shared_ptr<SessionIo> io,
                                                            std::uint16_t cols, std::uint16_t rows,
                                                            const TerminalColors& colors);

  void apply_colors(const TerminalColors& colors);

  // The key's bytes in the terminal's current keyboard modes; none when it sends none.
  std::optional<std::vector<std::uint8_t>> encode_key(const KeySpec& key);
  std::optional<std::vector<std::uint8_t>> encode_key(std::string_view spec);
  // True when the key produced bytes (which were written to the pane).
  bool send_key(std::string_view spec);
  void paste(std::string_view text);

  SessionResult<void> resize(std::uint16_t cols, std::uint16_t rows, std::uint32_t cell_width,
                             std::uint32_t cell_height);
  // The terminal's live size.
  std::pair<std::uint16_t, std::uint16_t> size() const;
  // The last size applied through resize (or given at creation).
  std::pair<std::uint16_t, std::uint16_t> applied_size() const { return size_; }

  SessionResult<std::vector<std::string>> render_row_texts();
  SessionResult<ScreenSnapshot> render_screen();

  Terminal& terminal() { return terminal_; }
  const Terminal& terminal() const { return terminal_; }
  RenderState& render_state() { return render_; }
  const std::shared_ptr<SessionIo>& io() const { return io_; }

 private:
  TerminalSession(Terminal terminal, RenderState render, KeyEncoder keys,
                  std::shared_ptr<SessionIo> io, std::pair<std::uint16_t, std::uint16_t> size)
      : terminal_(std::move(terminal)),
        render_(std::move(render)),
        keys_(std::move(keys)),
        io_(std::move(io)),
        size_(size) {}

  Terminal terminal_;
  RenderState render_;
  KeyEncoder keys_;
  std::shared_ptr<SessionIo> io_;
  std::pair<std::uint16_t, std::uint16_t> size_;
};

}  // namespace korvik::ghostty
