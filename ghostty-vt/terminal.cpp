/*
 * Owns one engine terminal and turns the engine's C calls, with their result codes and sized
 * structs, into optionals and VtResults. Creation limits the image options, then registers a reply
 * callback whose heap address must outlive the engine handle, and this sets the order of teardown.
 * Most getters go through one typed read that yields nothing on failure, which they replace with a
 * neutral value. A pin on the oldest history row is kept beside the handle, replaced on resize and
 * freed before the terminal. Text leaves through the engine's formatter, which is asked for its
 * length first and its bytes second.
 */
#include "ghostty-vt/terminal.h"

#include <algorithm>
#include <atomic>

#include "ghostty-vt/png_decoder.h"
#include "ghostty-vt/utf8.h"

namespace korvik::ghostty {

namespace {

// Starts at 1, so the 0 a Terminal holds before create numbers it never equals a handed-out id.
// The counter is atomic because separate terminals may be created on different threads.
std::atomic<std::uint64_t> next_terminal_id{1};

// The engine calls this with the boxed callbacks as user data. An empty or null reply is still
// passed on, as an empty span, so on_reply must accept zero bytes.
void reply_trampoline(void* userdata, const std::uint8_t* data, std::size_t len) {
  const auto* callbacks = static_cast<const TerminalCallbacks*>(userdata);
  if (!callbacks || !callbacks->on_reply) return;
  if (len == 0 || !data)
    callbacks->on_reply({});
  else
    callbacks->on_reply(std::span(data, len));
}

// T must be exactly the type the engine stores for this data id, since the engine writes through
// an untyped pointer and the compiler cannot catch a mismatch.
template <class T>
std::optional<T> get_value(KvtTerminal t, int data) {
  T value{};
  if (!t || kvt_terminal_get(t, data, &value) != 0) return std::nullopt;
  return value;
}

// Unset and empty text both come back as none, so callers cannot tell a title that was cleared
// from one never set.
std::optional<std::string> get_text(KvtTerminal t, int data) {
  auto s = get_value<KvtString>(t, data);
  if (!s || s->len == 0 || !s->ptr) return std::nullopt;
  return utf8::decode_lossy(std::span(s->ptr, s->len));
}

}  // namespace

// The steps that need no engine terminal run first, so their failure leaves nothing to free. Zero
// columns or rows are raised to 1.
VtResult<Terminal> Terminal::create(std::uint16_t cols, std::uint16_t rows,
                                    std::uint64_t max_scrollback, TerminalCallbacks callbacks) {
  if (const int rc = kitty::install_png_decoder(); rc != 0)
    return std::unexpected(VtError::from_code(rc));
  auto mouse = MouseEncoder::create();
  if (!mouse) return std::unexpected(mouse.error());

  Terminal t;
  t.mouse_.emplace(std::move(*mouse));
  GhosttyTerminalOptions options{std::max<std::uint16_t>(cols, 1), std::max<std::uint16_t>(rows, 1),
                                 max_scrollback};
  KvtTerminal raw = nullptr;
  if (auto r = check(kvt_terminal_new(nullptr, &options, &raw)); !r)
    return std::unexpected(r.error());
  // Ownership passes to t at once, so each early return below frees the engine terminal through
  // the destructor.
  t.raw_.reset(raw);

  const std::uint64_t image_limit = 10'000'000, limit26 = 4'096, limit27 = 16'384;
  const bool off = false;
  const std::pair<int, const void*> options_to_set[] = {
      {KVT_OPT_KITTY_LIMIT, &image_limit},      {KVT_OPT_KITTY_MAX_IMAGES, &limit26},
      {KVT_OPT_KITTY_MAX_PLACEMENTS, &limit27}, {KVT_OPT_KITTY_FILE_PRIMARY, &off},
      {KVT_OPT_KITTY_TEMP_DIR, &off},           {KVT_OPT_KITTY_FILE_ALT, &off},
  };
  // A refused option fails the whole creation, so no terminal is returned with some of these
  // limits missing.
  for (const auto& [option, value] : options_to_set)
    if (auto r = check(kvt_terminal_set(raw, option, value)); !r) return std::unexpected(r.error());

  t.id_ = next_terminal_id.fetch_add(1);
  // Boxed before its address is registered: t is moved into the result, and a callback stored
  // inline would leave the engine pointing at the old object.
  t.callbacks_ = std::make_unique<TerminalCallbacks>(std::move(callbacks));
  kvt_terminal_set(raw, KVT_OPT_USERDATA, t.callbacks_.get());
  kvt_terminal_set(raw, KVT_OPT_WRITE_FN, reinterpret_cast<const void*>(&reply_trampoline));
  t.mouse_modes_ = t.mouse_modes();
  t.mouse_fingerprint_ = t.mouse_->fingerprint(raw);
  return t;
}

// The pin is a bare pointer, so it is exchanged for null; otherwise both destructors would free
// it. The id moves along unchanged, so the terminal keeps its identity.
Terminal::Terminal(Terminal&& o) noexcept
    : raw_(std::move(o.raw_)),
      id_(o.id_),
      history_generation_(o.history_generation_),
      scrollback_top_(std::exchange(o.scrollback_top_, nullptr)),
      mouse_generation_(o.mouse_generation_),
      callbacks_(std::move(o.callbacks_)),
      mouse_(std::move(o.mouse_)),
      mouse_fingerprint_(o.mouse_fingerprint_),
      mouse_modes_(o.mouse_modes_),
      mouse_format_(o.mouse_format_),
      c1_pending_(o.c1_pending_),
      pending_(std::move(o.pending_)),
      scanner_(o.scanner_),
      altered_(std::move(o.altered_)),
      tracker_(std::move(o.tracker_)),
      kitty_cache_(std::move(o.kitty_cache_)) {}

// The pin goes first because it refers to the terminal. The engine is then freed explicitly:
// callbacks_ is declared after raw_, so implicit destruction would release the box while the
// engine still held its address.
Terminal::~Terminal() {
  drop_scrollback_top();
  if (raw_) {
    kvt_terminal_set(raw_.get(), KVT_OPT_WRITE_FN, nullptr);
    raw_.reset();
  }
}

std::uint16_t Terminal::cols() const {
  return get_value<std::uint16_t>(raw(), KVT_DATA_COLS).value_or(0);
}
std::uint16_t Terminal::rows() const {
  return get_value<std::uint16_t>(raw(), KVT_DATA_ROWS).value_or(0);
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> Terminal::cursor_position() const {
  auto x = get_value<std::uint16_t>(raw(), KVT_DATA_CURSOR_X);
  auto y = get_value<std::uint16_t>(raw(), KVT_DATA_CURSOR_Y);
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

bool Terminal::is_alternate_screen() const {
  return get_value<std::uint32_t>(raw(), KVT_DATA_ACTIVE_SCREEN).value_or(0) == 1;
}

// A bar with no total or no visible length is reported as none, so callers never receive a zero
// extent.
std::optional<GhosttyTerminalScrollbar> Terminal::scrollbar() const {
  auto sb = get_value<GhosttyTerminalScrollbar>(raw(), KVT_DATA_SCROLLBAR);
  if (!sb || sb->total == 0 || sb->len == 0) return std::nullopt;
  return sb;
}

bool Terminal::mouse_tracking() const {
  return get_value<bool>(raw(), KVT_DATA_MOUSE_TRACKING).value_or(false);
}
std::optional<std::string> Terminal::title() const { return get_text(raw(), KVT_DATA_TITLE); }
std::optional<std::string> Terminal::pwd() const { return get_text(raw(), KVT_DATA_PWD); }

// Clamps rather than truncates: 4294967296 rows give 4294967295, where a plain cast would give 0.
std::uint32_t Terminal::scrollback_rows() const {
  const std::uint64_t n = get_value<std::uint64_t>(raw(), KVT_DATA_SCROLLBACK_ROWS).value_or(0);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFFull));
}

VtResult<Palette> Terminal::palette() const { return read_palette(KVT_DATA_PALETTE); }

// data_id must name a value of 256 colours, because the engine fills the whole array.
VtResult<Palette> Terminal::read_palette(int data_id) const {
  Palette p{};
  if (!raw()) return std::unexpected(VtError::invalid_value());
  if (auto r = check(kvt_terminal_get(raw(), data_id, p.data())); !r)
    return std::unexpected(r.error());
  return p;
}

// Bit 15 marks an ANSI mode: private mode 2004 is passed as 2004, while ANSI mode 4 becomes
// 0x8004. A failed query reads as off.
bool Terminal::mode(std::uint16_t number, bool ansi) const {
  bool on = false;
  if (!raw()) return false;
  const auto id = static_cast<std::uint16_t>((number & 0x7FFF) | (ansi ? 0x8000 : 0));
  return kvt_terminal_mode_get(raw(), id, &on) == 0 && on;
}

// The table order must match MouseModeBit, since the index becomes the bit. With modes 1000 and
// 1006 on, bits 1 and 5 are set and the result is 34.
std::uint8_t Terminal::mouse_modes() const {
  static constexpr std::uint16_t kModes[] = {9, 1000, 1002, 1003, 1005, 1006, 1015, 1016};
  std::uint8_t bits = 0;
  for (std::size_t i = 0; i < std::size(kModes); ++i)
    if (mode(kModes[i])) bits |= static_cast<std::uint8_t>(1u << i);
  return bits;
}

void Terminal::scroll_to_bottom() {
  if (raw()) kvt_terminal_scroll_viewport(raw(), {KVT_SCROLL_BOTTOM, 0});
}

void Terminal::scroll_by(std::int64_t delta) {
  if (raw()) kvt_terminal_scroll_viewport(raw(), {KVT_SCROLL_DELTA, delta});
}

void Terminal::drop_scrollback_top() {
  if (scrollback_top_) kvt_pin_free(std::exchange(scrollback_top_, nullptr));
}

// Does nothing while a pin exists, so a caller that wants a new position must drop the old one
// first. Without history there is no row to pin.
void Terminal::place_scrollback_top() {
  if (scrollback_top_ || scrollback_rows() == 0) return;
  KvtPin pin = nullptr;
  if (kvt_terminal_pin_new(raw(), GhosttyPoint{KVT_POINT_HISTORY, {0, 0}}, &pin) == 0)
    scrollback_top_ = pin;
}

// The pin is resolved to a grid reference and that to screen coordinates; a lost row or a failure
// at either step gives none.
std::optional<std::uint32_t> Terminal::scrollback_top_row() const {
  if (!scrollback_top_ || !kvt_pin_valid(scrollback_top_)) return std::nullopt;
  GhosttyGridRef ref{};
  ref.size = sizeof ref;
  if (kvt_pin_ref(scrollback_top_, &ref) != 0) return std::nullopt;
  GhosttyPoint pt{};
  if (kvt_terminal_point_from_ref(raw(), &ref, KVT_POINT_SCREEN, &pt) != 0) return std::nullopt;
  return pt.value.y;
}

// When the engine refuses the size, the old pin stays. After a success it is replaced, so it marks
// the oldest history row of the new layout.
VtResult<void> Terminal::resize(std::uint16_t cols, std::uint16_t rows, std::uint32_t cell_width,
                                std::uint32_t cell_height) {
  if (!raw()) return std::unexpected(VtError::invalid_value());
  if (auto r =
          check(kvt_terminal_resize(raw(), std::max<std::uint16_t>(cols, 1),
                                    std::max<std::uint16_t>(rows, 1), cell_width, cell_height));
      !r)
    return r;
  drop_scrollback_top();
  place_scrollback_top();
  return {};
}

void Terminal::set_window_geometry(const KvtWindowGeometry& geometry) {
  if (raw()) kvt_terminal_set(raw(), KVT_OPT_WINDOW_GEOMETRY, &geometry);
}

// An absent colour leaves the engine's present default untouched.
void Terminal::set_default_colors(std::optional<GhosttyColorRgb> fg,
                                  std::optional<GhosttyColorRgb> bg,
                                  std::optional<GhosttyColorRgb> cursor) {
  if (!raw()) return;
  if (fg) kvt_terminal_set(raw(), KVT_OPT_DEFAULT_FG, &*fg);
  if (bg) kvt_terminal_set(raw(), KVT_OPT_DEFAULT_BG, &*bg);
  if (cursor) kvt_terminal_set(raw(), KVT_OPT_DEFAULT_CURSOR, &*cursor);
}

// Starts from the engine's built-in palette, so an absent entry returns to its default instead of
// keeping an earlier override.
void Terminal::set_palette(const std::array<std::optional<GhosttyColorRgb>, 256>& colors) {
  if (!raw()) return;
  Palette p{};
  kvt_default_palette(p.data());
  for (std::size_t i = 0; i < p.size(); ++i)
    if (colors[i]) p[i] = *colors[i];
  kvt_terminal_set(raw(), KVT_OPT_PALETTE, p.data());
}

// Both points are viewport cells, so the result depends on the current scroll position. The
// selection is a local that the options point to; it must live until format returns.
std::optional<std::string> Terminal::selection_text(std::uint16_t start_col,
                                                    std::uint16_t start_row, std::uint16_t end_col,
                                                    std::uint16_t end_row) const {
  if (!raw()) return std::nullopt;
  GhosttySelection sel{};
  sel.size = sizeof sel;
  sel.start.size = sizeof sel.start;
  sel.end.size = sizeof sel.end;
  if (kvt_terminal_grid_ref(raw(), {KVT_POINT_VIEWPORT, {start_col, start_row}}, &sel.start) != 0)
    return std::nullopt;
  if (kvt_terminal_grid_ref(raw(), {KVT_POINT_VIEWPORT, {end_col, end_row}}, &sel.end) != 0)
    return std::nullopt;
  sel.rectangle = false;
  GhosttyFormatterTerminalOptions opts{};
  opts.size = sizeof opts;
  opts.emit = KVT_FORMAT_PLAIN;
  opts.unwrap = true;
  opts.trim = true;
  opts.extra.size = sizeof opts.extra;
  opts.extra.screen.size = 0;
  opts.selection = &sel;
  auto bytes = format(opts);
  if (!bytes) return std::nullopt;
  return utf8::decode_lossy(*bytes);
}

// No length exceeds the largest 64-bit limit, so the inner optional is always filled here and can
// be dereferenced.
VtResult<std::vector<std::uint8_t>> Terminal::format(
    const GhosttyFormatterTerminalOptions& options) const {
  auto out = format_within(options, ~std::uint64_t{0});
  if (!out) return std::unexpected(out.error());
  return std::move(**out);
}

VtResult<std::optional<std::vector<std::uint8_t>>> Terminal::format_within(
    const GhosttyFormatterTerminalOptions& options, std::uint64_t limit) const {
  if (!raw()) return std::unexpected(VtError::invalid_value());
  KvtFormatter f = nullptr;
  if (auto r = check(kvt_formatter_new(nullptr, raw(), &options, &f)); !r)
    return std::unexpected(r.error());
  Owned<KvtFormatter, kvt_formatter_free> owned(f);
  // The first call passes no buffer and just asks for the length, so -3 is accepted beside 0. With
  // a limit of 100, a need of 100 goes on and 101 returns none.
  std::size_t need = 0;
  const int rc = kvt_formatter_format(f, nullptr, 0, &need);
  if (rc != 0 && rc != -3) return std::unexpected(VtError::from_code(rc));
  if (need > limit) return std::optional<std::vector<std::uint8_t>>{};
  // At least one byte is allocated so the second call gets a real buffer even for empty output;
  // the resize below then cuts it to what was written.
  std::vector<std::uint8_t> out(std::max<std::size_t>(need, 1));
  std::size_t written = 0;
  if (auto r = check(kvt_formatter_format(f, out.data(), out.size(), &written)); !r)
    return std::unexpected(r.error());
  out.resize(std::min(written, out.size()));
  return std::optional{std::move(out)};
}

void Terminal::feed(std::span<const std::uint8_t> bytes) { (void)process_output(bytes); }

}  // namespace korvik::ghostty
