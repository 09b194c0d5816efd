// The terminal: two screens, modes, palette, title and the handlers of every
// control sequence the parser produces. It is the parser's handler, so each
// action is a direct call.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vt/color.h"
#include "platform/vt/parser.h"
#include "platform/vt/screen.h"
#include "platform/vt/style.h"

namespace korvik::vt {

namespace lone_sgr_head {
// "38;5;" as a little-endian word.
inline constexpr uint64_t kFg5 = 0x3b353b3833;
// "38;5;", "48;5;", "38;2;" and "48;2;" differ from the first only in the
// low bits of the first and fourth bytes ('3' ^ '4' == '5' ^ '2' == 7): one of
// them when those bytes differ by 0 or 7 and no other byte does (adding 1
// takes 0 and 7 to 1 and 8, and every other value below 8 to one with bit
// 1 or 2 set). x is the first eight bytes' difference from "38;5;" (the
// last three are not looked at).
constexpr bool is_lone_color(uint64_t x) {
  return ((x & 0xfff8fffff8u) | ((x + 0x01000001) & 0x06000006)) == 0;
}
// Which reader takes the sequence, without a branch (which form comes next is
// random in coloured output): below 4 for any but a lone colour, else 4 + 1
// for the background + 2 for a direct colour.
constexpr size_t form(uint64_t x) {
  const uint64_t v = x & 0x01000001;
  return static_cast<size_t>(is_lone_color(x)) << 2 | ((v | v >> 23) & 3);
}
}  // namespace lone_sgr_head

// DEC private and ANSI modes the terminal keeps, by index.
enum class Mode : uint8_t {
  CursorKeys,
  Origin,
  Autowrap,
  ReverseVideo,
  Insert,
  Lnm,
  CursorVisible,
  CursorBlink,
  Mouse9,
  Mouse1000,
  Mouse1002,
  Mouse1003,
  Focus,
  Mouse1005,
  Mouse1006,
  Mouse1015,
  Mouse1016,
  AltScroll,
  BracketedPaste,
  SyncOutput,
  LeftRightMargins,
  Keypad,
  AltScreen47,
  AltScreen1047,
  AltScreen1049,
  SaveCursor1048,
  ReverseWrap,
  Grapheme,
  Column132,
  AllowColumns,
  MoreFix,
  NoClearColumns,
  ReverseWrapExtended,
  // Kept and reported only: smooth scroll, the printer's form feed and
  // extent, rxvt's font-shift keys, national charsets.
  SmoothScroll,
  PrintFormFeed,
  PrintExtent,
  FontShift,
  Nrcs,
  BackarrowKey,  // DECBKM: Backspace sends BS rather than DEL
  Count,
};

struct ModeInfo {
  uint16_t number;
  bool ansi;
  Mode mode;
  bool initial;
};
// Every mode the terminal knows, with its number and initial value.
const std::vector<ModeInfo>& mode_table();

enum class MouseTracking : uint8_t { None = 0, X10 = 1, Normal = 2, Button = 3, Any = 4 };
enum class MouseFormat : uint8_t { X10 = 0, Utf8 = 1, Sgr = 2, Urxvt = 3, SgrPixels = 4 };

// Which protection was asked for last: DECSCA's keeps only the selective
// erases off protected cells, ISO's (SPA, EPA) every erase.
enum class Protection : uint8_t { Off, Dec, Iso };

// Cursor styles as the C surface numbers them.
enum class CursorStyle : uint8_t { Bar = 0, Block = 1, Underline = 2, HollowBlock = 3 };

// The palette and default colours, as set by the embedder and by OSC 4/10-12/104-112.
struct TerminalColors {
  Palette palette = default_palette();
  Palette palette_default = default_palette();
  Rgb default_fg{0xff, 0xff, 0xff}, default_bg{0, 0, 0};
  std::optional<Rgb> default_cursor;
  // OSC 10/11/12 overrides of the defaults above.
  std::optional<Rgb> fg_override, bg_override, cursor_override;
  // OSC 5's special colours (bold, underline, blink, reverse, italic), kept
  // and answered though not drawn; the default foreground until set.
  std::array<std::optional<Rgb>, 5> special;
};

// DECSCUSR's choice.
struct CursorShape {
  CursorStyle style = CursorStyle::Block;
  bool blink = true;
};

// Cell size in pixels, for pixel reports and image placement; 0 until known.
struct CellSize {
  uint32_t w = 0, h = 0;
};

// Where the terminal's window is and how big the screen is, in device
// pixels, for the window reports; zeros when the embedder does not say.
struct WindowGeometry {
  int32_t x = 0, y = 0;  // the window
  uint32_t width = 0, height = 0;
  int32_t text_x = 0, text_y = 0;  // the text area
  uint32_t screen_width = 0, screen_height = 0;
};

// Kitty image storage limits.
struct KittyLimits {
  uint64_t bytes = 320ull * 1024 * 1024;
  uint64_t images = 4096;
  uint64_t placements = 16384;
};

// Change counters the render state compares.
struct ChangeCounters {
  uint64_t palette = 1;
  uint64_t screen = 1;
};

class KittyHandler;
struct SgrMemo;
struct SgrMemoFree {
  void operator()(SgrMemo* m) const;
};

class Terminal {
 public:
  Terminal(uint16_t cols, uint16_t rows, uint64_t max_scrollback);
  ~Terminal();

  void write(const uint8_t* data, size_t len);
  void write(std::string_view s) { write(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  void resize(uint16_t cols, uint16_t rows, uint32_t cell_w, uint32_t cell_h);
  void full_reset();
  void focus(bool focused);

  Screen& screen() { return *screen_; }
  const Screen& screen() const { return *screen_; }
  Screen& primary() { return *screens_[0]; }
  Screen& alternate() { return *screens_[1]; }
  bool alt_active() const { return active_ == 1; }
  uint16_t cols() const { return screen().cols(); }
  uint16_t rows() const { return screen().rows(); }
  bool parser_ground() const { return parser_.ground(); }

  bool mode(Mode m) const { return modes_[static_cast<size_t>(m)]; }
  // Mode lookup by number; false when unknown.
  bool mode_known(uint16_t number, bool ansi, bool* value) const;
  MouseTracking mouse_tracking() const { return mouse_tracking_; }
  MouseFormat mouse_format() const { return mouse_format_; }
  uint8_t kitty_keyboard_flags() const;
  uint8_t modify_other_keys() const { return modify_other_keys_; }

  Protection protection() const { return protection_; }
  const std::string& title() const { return title_; }
  const std::string& pwd() const { return pwd_; }
  const StyleTable& styles() const { return styles_; }
  const Hyperlink* hyperlink(uint32_t id) const;
  uint32_t current_hyperlink() const { return screen().cursor.pen.hyperlink; }

  TerminalColors colors;
  // Fg, bg and cursor colour with the program's overrides applied.
  Rgb fg() const { return colors.fg_override.value_or(colors.default_fg); }
  Rgb bg() const { return colors.bg_override.value_or(colors.default_bg); }
  std::optional<Rgb> cursor_color() const {
    return colors.cursor_override ? colors.cursor_override : colors.default_cursor;
  }
  void set_palette_entry_default(const Palette& p);

  CursorShape cursor_shape;
  CellSize cell_size;
  WindowGeometry window;
  KittyLimits kitty_limits;
  ChangeCounters generations;

  std::vector<bool> tabstops;
  uint16_t top() const { return top_; }
  uint16_t bottom() const { return bottom_; }
  uint16_t left() const { return left_; }
  uint16_t right() const { return right_; }

  // Reply bytes towards the program.
  std::function<void(const uint8_t*, size_t)> reply_fn;

  // Parser handler interface.
  void print_ascii(const uint8_t* p, size_t n, const uint8_t* end);
  void print(uint32_t cp);
  void print_run(const uint32_t* cps, size_t n);  // from 0x80, and printable ASCII
  const uint8_t* print_utf8(const uint8_t* p, const uint8_t* end);
  // Carriage return and line feed, most of what a program sends besides text,
  // are settled here; every other control goes through the full dispatch.
  void execute(uint8_t c) {
    if (c == '\r') {
      text_ = kNotText;
      carriage_return();
    } else if (c == '\n') {
      text_ = kNotText;
      index();
      if (mode(Mode::Lnm)) carriage_return();
    } else {
      execute_control(c);
    }
  }
  void execute_control(uint8_t c);
  void esc_dispatch(const Sequence& s);
  // SGR, most of what coloured output sends, skips the big dispatch.
  void csi_dispatch(const Sequence& s) {
    text_ = kNotText;
    if (s.final == 'm' && s.private_marker == 0 && s.inter_count == 0)
      sgr(s);
    else
      csi_other(s);
  }
  void string_dispatch(StringKind kind, const Sequence& s, std::string_view data);
  // A sequence starts, or a byte is dropped: REP, if this begins one, may
  // repeat only the character printed right before it.
  void not_text() {
    rep_cp_ = text_ & kAfterChar ? last_cp_ : 0;
    text_ = kNotText;
  }
  // The plain SGR forms read from the bytes after "ESC [": past the 'm', or
  // nullptr (nothing changed) for the state machine to read. In line in the
  // parser: a lone colour and the others each go to a function that has the
  // registers it needs to itself.
  const uint8_t* csi_sgr(const uint8_t* q, const uint8_t* end) {
    if (end - q >= 40) {  // room for the word and vector loads
      uint64_t head;
      std::memcpy(&head, q, sizeof head);
      return kSgrReaders[lone_sgr_head::form(head ^ lone_sgr_head::kFg5)](*this, q, end);
    }
    return other_sgr<false>(*this, q, end);
  }

  // The pen's id for the cells of `row` (the style table may be compacted
  // between calls, and a row's own styles are its alone).
  StyleId pen_id(Row& row) { return pen_dirty_ ? intern_pen(row) : screen().cursor.pen_id; }
  // The style of a cell of `row`.
  Style style_of(const Row& row, StyleId id) const { return row.style(id, styles_); }
  void reply(std::string_view s) {
    if (!reply_fn) return;
    if (c1_8bit_)
      reply_8bit(s);
    else
      reply_fn(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  // The DEC conformance level DECSCL set, 1-5 (VT100 to VT500).
  uint8_t conformance_level() const { return level_; }

 private:
  friend class KittyHandler;
  friend struct CsiFunctions;
  friend struct OscFunctions;
  void set_mode(uint16_t number, bool ansi, bool on);
  void apply_mode(Mode m, bool on);
  void switch_screen(bool alt, bool clear, bool save_cursor);
  void set_columns(bool wide);
  void print_wide_or_narrow(uint32_t cp, int width);
  template <class Source>
  bool print_plain(Source& src);
  void print_repeated(uint32_t cp, int width, uint32_t n);
  void line_feeds(uint32_t n);
  template <bool Known>
  void print_ascii_other(const uint8_t* p, size_t n, const uint8_t* end);
  // csi_sgr's readers by lone_sgr_head::form: the others, and a lone
  // 256-colour or direct colour of either ground.
  using SgrReader = const uint8_t* (*)(Terminal&, const uint8_t*, const uint8_t*);
  static const SgrReader kSgrReaders[8];
  template <bool Bg, bool Direct>
  static const uint8_t* lone_sgr(Terminal& t, const uint8_t* q, const uint8_t* end);
  // Room: 40 bytes readable at q, for the word and vector loads.
  template <bool Room>
  static const uint8_t* other_sgr(Terminal& t, const uint8_t* q, const uint8_t* end);
  void print_ascii_row(Row& row, uint16_t x0, const uint8_t* p, size_t k, const uint8_t* end,
                       StyleId st, uint8_t flags);
  void take_span(Row& row, uint16_t x0, uint16_t x1);
  bool join_grapheme(uint32_t cp, int width);
  void wrap_now();
  void index();
  void reverse_index();
  void newline();
  void carriage_return() {
    Cursor& c = screen().cursor;
    c.x = c.x >= left_ ? left_ : 0;
    c.pending_wrap = false;
  }
  void scroll_up(uint16_t n);
  void scroll_down(uint16_t n);
  void move_to(int x, int y);  // active-area coordinates, clamped
  void cursor_left(uint32_t n);
  void move_to_origin(int x, int y);
  void erase_display(int mode, bool selective);
  void erase_line(int mode, bool selective);
  // Blanks cells x0..x1 (the protected ones left alone when `selective`).
  // xterm leaves written spaces (which its checksum counts) rather than
  // erased cells, but for a stretch that reaches the end of the row;
  // `spaces` writes spaces there too (DECERA, DECSERA).
  void erase_cells(Row& row, uint16_t x0, uint16_t x1, bool selective, bool spaces = false);
  // DECRQCRA's sum of the cells in [top, bottom] x [left, right].
  uint16_t checksum(uint16_t top, uint16_t left, uint16_t bottom, uint16_t right) const;
  // A rectangle from four parameters from `first` on, as xterm reads them
  // (origin mode included), clamped to the screen; false when empty.
  struct Rect {
    uint16_t top, left, bottom, right;
  };
  bool rect_param(const Sequence& s, size_t first, Rect& r) const;
  StyleId style_id_in(Row& row, const Style& st);
  void open_cells(Row& row, uint16_t x0, uint16_t x1, bool selective);
  void fill_rect(const Rect& r, uint32_t cp, bool pen, bool selective);
  void change_attributes(const Rect& r, const Sequence& sq, size_t first, bool reverse);
  void copy_rect(const Rect& src, int top, int left, const Rect& limit);
  void shift_chars(int n);
  void shift_row(Row& row, uint16_t x0, int n);
  void shift_columns(uint16_t x0, int n);
  // DECBI, DECFI
  void back_index();
  void forward_index();
  void insert_lines(uint16_t n);
  void delete_lines(uint16_t n);
  void shift_cols(uint16_t y0, uint16_t y1, uint16_t x0, uint16_t x1, int n);
  void tab_forward(uint16_t n);
  void tab_back(uint16_t n);
  void save_cursor();
  void restore_cursor();
  // SPA: what follows is protected, from every erase.
  void start_protected() {
    protection_ = Protection::Iso;
    screen().cursor.protect = true;
  }
  void soft_reset();
  void screen_alignment();
  void sgr(const Sequence& s);
  void csi_other(const Sequence& s);  // every CSI but SGR, by its name
  void osc(std::string_view data, bool bel);
  void decrqss(std::string_view what);
  void reply_8bit(std::string_view s);
  void reset_margins();
  void collect_styles();
  StyleId intern_pen(Row& row);
  StyleId row_style_id(Row& row, const Style& s);
  StyleId blank_style();  // erase style: the pen's background only
  // The other half of a wide character cut at x becomes `cp`: a written
  // space, as xterm leaves it when a character or a fill lands on one half.
  void fix_wide_at(Row& row, uint16_t x, uint32_t cp = ' ');
  void clear_cell(Row& row, uint16_t x, StyleId style);
  void take_cell(Row& row, uint16_t x);
  void store_over(Row& row, uint16_t x, uint64_t cell, bool wide, uint64_t tail);
  bool in_lr_margins() const { return screen().cursor.x >= left_ && screen().cursor.x <= right_; }
  bool full_width_region() const { return left_ == 0 && right_ == cols() - 1; }
  uint32_t intern_hyperlink(std::string_view id, std::string_view uri);
  Parser parser_;
  std::unique_ptr<Screen> screens_[2];
  uint8_t active_ = 0;
  Screen* screen_ = nullptr;  // screens_[active_], one load fewer on every path
  void set_active(uint8_t i) {
    active_ = i;
    screen_ = screens_[i].get();
  }
  std::array<bool, static_cast<size_t>(Mode::Count)> modes_{};
  MouseTracking mouse_tracking_ = MouseTracking::None;
  MouseFormat mouse_format_ = MouseFormat::X10;
  uint8_t modify_other_keys_ = 0;
  uint16_t top_ = 0, bottom_ = 0, left_ = 0, right_ = 0;
  Protection protection_ = Protection::Off;
  bool rect_extent_ = false;  // DECSACE 2: attribute changes cover a rectangle, not a stream
  // Whether ED, EL and ECH leave protected cells alone.
  bool erase_keeps_protected() const { return protection_ == Protection::Iso; }
  StyleTable styles_;
  size_t refused_links_ = 0;  // since the last collection
  static constexpr uint64_t kMinLinkBytes = 4u << 20;
  std::string title_, pwd_;
  // XTPUSHTITLE's stack, newest last; the oldest goes beyond kTitleStack.
  static constexpr size_t kTitleStack = 10;
  std::vector<std::string> title_stack_;
  // The title modes of CSI > Ps t, a bit each: 1 set in hex, 2 report in
  // hex, 4 set in UTF-8, 8 report in UTF-8.
  uint8_t title_modes_ = 0;
  std::map<uint16_t, bool> saved_modes_;  // XTSAVE, at most one entry per known mode
  uint8_t level_ = 5;
  bool c1_8bit_ = false;  // S8C1T: replies use 8-bit C1 controls
  // The character printed last, and what the sequence being read found
  // right before it (0: something other than a character), for REP.
  uint32_t last_cp_ = 0, rep_cp_ = 0;
  std::unique_ptr<KittyHandler> kitty_;
  uint64_t max_scrollback_;
  // 0: pen_id is the pen's; else it is to be worked out for the row printed
  // on: kPenRow when the pen is known to be kept by rows (an SGR found it
  // fits no id and has no hyperlink), any other value (true) when nothing is
  // known. Every change of the pen sets it to true.
  static constexpr uint8_t kPenRow = 2;
  uint8_t pen_dirty_ = true;
  // What came last, as bits: kAfterChar, a printed character (last_cp_) with
  // nothing after it; kEndsAlone, the cell before the cursor ends in a code
  // point nothing can join unless the table says so (clear whenever that is
  // not known). Anything but text clears both in one store. An enum, not a
  // char type, so the compiler does not take its stores to alias the cursor.
  enum TextBits : uint8_t { kNotText = 0, kEndsAlone = 1, kAfterChar = 2, kCharAlone = 3 };
  TextBits text_ = kNotText;
  bool prev_ends_alone() const { return text_ & kEndsAlone; }
  // What recent plain SGR sequences do to a pen, by their bytes (csi_sgr).
  std::unique_ptr<SgrMemo, SgrMemoFree> sgr_memo_;
};

}  // namespace korvik::vt
