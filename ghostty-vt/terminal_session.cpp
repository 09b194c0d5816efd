/*
 * Joins a terminal, its render state and a key encoder to the SessionIo that carries the bytes.
 * Keys and pastes are encoded according to the terminal's current modes, bring the viewport to the
 * bottom and go out through write, while engine answers take the separate write_reply path. A
 * resize reaches the terminal before the io. The render state is a copy that must be updated from
 * the terminal before it is read.
 */
#include "ghostty-vt/terminal_session.h"

#include "ghostty-vt/paste.h"
#include "ghostty-vt/terminal_settings.h"

namespace korvik::ghostty {

namespace {

// Keeps the engine's error as the cause, so text() reads as "VT resize failed: " followed by the
// engine's text.
SessionError vt_failure(std::string message, const VtError& error) {
  return {std::move(message), error.text()};
}

}  // namespace

// The callback holds its own share of io, so replies have a live target for as long as the
// terminal exists. With replies off or io null, on_reply stays empty and the engine's answers are
// dropped.
SessionResult<TerminalSession> TerminalSession::create(std::shared_ptr<SessionIo> io,
                                                       std::uint16_t cols, std::uint16_t rows,
                                                       bool replies, std::uint64_t scrollback_bytes,
                                                       const TerminalColors& colors) {
  TerminalCallbacks callbacks;
  if (replies && io) {
    callbacks.on_reply = [reply_io = io](std::span<const std::uint8_t> bytes) {
      reply_io->write_reply(bytes);
    };
  }
  auto terminal = Terminal::create(cols, rows, scrollback_bytes, std::move(callbacks));
  if (!terminal)
    return std::unexpected(vt_failure("failed to create libghostty-vt terminal", terminal.error()));
  auto render = RenderState::create();
  if (!render) return std::unexpected(vt_failure("failed to create render state", render.error()));
  auto keys = KeyEncoder::create();
  if (!keys) return std::unexpected(vt_failure("failed to create key encoder", keys.error()));
  TerminalSession session(std::move(*terminal), std::move(*render), std::move(*keys), std::move(io),
                          {cols, rows});
  session.apply_colors(colors);
  return session;
}

SessionResult<TerminalSession> TerminalSession::create_with_replies(std::shared_ptr<SessionIo> io,
                                                                    std::uint16_t cols,
                                                                    std::uint16_t rows,
                                                                    const TerminalColors& colors) {
  return create(std::move(io), cols, rows, true, terminal_settings::scrollback_bytes(), colors);
}

// Entries 16 to 255 stay empty, which makes set_palette fill them from the engine's defaults.
void TerminalSession::apply_colors(const TerminalColors& colors) {
  terminal_.set_default_colors(colors.foreground, colors.background, colors.cursor);
  std::array<std::optional<GhosttyColorRgb>, 256> palette{};
  for (std::size_t i = 0; i < colors.palette.size(); ++i) palette[i] = colors.palette[i];
  terminal_.set_palette(palette);
}

// Synced on each call because program output may have changed the keyboard modes since the last
// key. A key that encodes to no bytes gives none, the same as a failure.
std::optional<std::vector<std::uint8_t>> TerminalSession::encode_key(const KeySpec& key) {
  keys_.sync_from_terminal(terminal_);
  std::vector<std::uint8_t> bytes;
  if (!keys_.encode(key, bytes) || bytes.empty()) return std::nullopt;
  return bytes;
}

std::optional<std::vector<std::uint8_t>> TerminalSession::encode_key(std::string_view text) {
  const auto spec = key_spec::parse(text);
  if (!spec) return std::nullopt;
  return encode_key(*spec);
}

// The viewport moves only once the key has encoded, so an unknown key leaves the user's scroll
// position alone. True means encoded: it is returned even without an io.
bool TerminalSession::send_key(std::string_view text) {
  auto bytes = encode_key(text);
  if (!bytes) return false;
  terminal_.scroll_to_bottom();
  if (io_) io_->write(*bytes);
  return true;
}

// Mode 2004 is bracketed paste, read at the moment of pasting since the program can switch it at
// any time.
void TerminalSession::paste(std::string_view text) {
  const auto bytes = paste::payload(text, terminal_.mode(2004));
  if (bytes.empty()) return;
  terminal_.scroll_to_bottom();
  if (io_) io_->write(bytes);
}

// The size is clamped before the comparison, so a request for 1 by 0 becomes 2 by 1 and repeating
// it is a no-op.
SessionResult<void> TerminalSession::resize(std::uint16_t cols, std::uint16_t rows,
                                            std::uint32_t cell_width, std::uint32_t cell_height) {
  cols = std::max<std::uint16_t>(cols, 2);
  rows = std::max<std::uint16_t>(rows, 1);
  if (std::pair{cols, rows} == size_) return {};
  if (auto r = terminal_.resize(cols, rows, cell_width, cell_height); !r)
    return std::unexpected(vt_failure("VT resize failed", r.error()));
  if (io_) {
    if (auto r = io_->resize(cols, rows, cell_width, cell_height); !r)
      return std::unexpected(r.error());
  }
  // Recorded last: if the io fails, the old size remains and the same request is tried again
  // instead of being skipped.
  size_ = {cols, rows};
  return {};
}

// Asks the engine rather than size_, so it gives zeros when the engine cannot answer.
std::pair<std::uint16_t, std::uint16_t> TerminalSession::size() const {
  return {terminal_.cols(), terminal_.rows()};
}

// Without the update, the texts would be those of the previous render.
SessionResult<std::vector<std::string>> TerminalSession::render_row_texts() {
  if (auto r = render_.update(terminal_); !r)
    return std::unexpected(vt_failure("render update failed", r.error()));
  auto texts = render_.row_texts();
  if (!texts) return std::unexpected(SessionError{texts.error().text(), {}});
  return std::move(*texts);
}

SessionResult<ScreenSnapshot> TerminalSession::render_screen() {
  if (auto r = render_.update(terminal_); !r)
    return std::unexpected(vt_failure("render update failed", r.error()));
  auto snap = render_.screen_snapshot();
  if (!snap) return std::unexpected(SessionError{snap.error().text(), {}});
  return std::move(*snap);
}

}  // namespace korvik::ghostty
