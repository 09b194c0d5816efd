// Control functions: C0/C1 controls, ESC sequences and CSI sequences, with
// the reports they answer through the reply callback.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "platform/vt/terminal.h"
#include "platform/vt/unicode.h"

namespace korvik::vt {

namespace {

// DA1's answer: a VT500-level terminal with selective erase, ANSI colour and
// rectangular editing.
constexpr const char* kPrimaryAttributes = "\x1b[?65;6;22;28c";

// DECRQM's answers for ANSI modes the terminal never acts on: 3 permanently
// set, 4 permanently reset. Program output never locks the keyboard (KAM) or
// turns on local echo (SRM reset).
constexpr std::pair<uint16_t, uint8_t> kFixedAnsiModes[] = {
    {1, 4},  {2, 4},  {5, 4},  {7, 4},  {10, 4}, {11, 4}, {12, 3},
    {13, 4}, {14, 4}, {15, 4}, {16, 4}, {17, 4}, {18, 4}, {19, 4},
};

}  // namespace

void Terminal::execute_control(uint8_t c) {
  text_ = kNotText;
  Screen& s = screen();
  Cursor& cur = s.cursor;
  switch (c) {
    case 0x08:
      cursor_left(1);
      break;
    case 0x09:
      tab_forward(1);
      break;
    case 0x0a:
    case 0x0b:
    case 0x0c:
      newline();
      break;
    case 0x0d:
      carriage_return();
      break;
    case 0x0e:
      cur.cs.gl = 1;
      break;
    case 0x0f:
      cur.cs.gl = 0;
      break;
    case 0x84:
      index();
      break;
    case 0x85:
      index();
      carriage_return();
      break;
    case 0x88:
      if (cur.x < tabstops.size()) tabstops[cur.x] = true;
      break;
    case 0x8d:
      reverse_index();
      break;
    case 0x8e:
      cur.cs.single_shift = 2;
      break;
    case 0x8f:
      cur.cs.single_shift = 3;
      break;
    case 0x96:
      start_protected();
      break;
    case 0x97:
      cur.protect = false;
      break;
    case 0x9a:
      reply(kPrimaryAttributes);
      break;
    default:
      break;
  }
}

void Terminal::esc_dispatch(const Sequence& s) {
  text_ = kNotText;
  Screen& sc = screen();
  Cursor& c = sc.cursor;
  if (s.inter_count == 0) {
    switch (s.final) {
      case '7':
        save_cursor();
        break;
      case '8':
        restore_cursor();
        break;
      case 'c':
        full_reset();
        break;
      case 'D':
        index();
        break;
      case 'E':
        index();
        carriage_return();
        break;
      case 'H':
        if (c.x < tabstops.size()) tabstops[c.x] = true;
        break;
      case 'M':
        reverse_index();
        break;
      case '=':
        modes_[static_cast<size_t>(Mode::Keypad)] = true;
        break;
      case '>':
        modes_[static_cast<size_t>(Mode::Keypad)] = false;
        break;
      case 'N':
        c.cs.single_shift = 2;
        break;
      case 'O':
        c.cs.single_shift = 3;
        break;
      case 'n':
        c.cs.gl = 2;
        break;
      case 'o':
        c.cs.gl = 3;
        break;
      case 'Z':
        reply(kPrimaryAttributes);
        break;
      case '6':
        back_index();
        break;
      case '9':
        forward_index();
        break;
      case 'V':
        start_protected();
        break;
      case 'W':
        c.protect = false;
        break;
      default:
        break;
    }
    return;
  }
  if (s.inter_count != 1) return;
  char i = s.inter[0];
  // S7C1T, S8C1T; a VT100 has only 7-bit controls.
  if (i == ' ' && (s.final == 'F' || s.final == 'G')) {
    c1_8bit_ = s.final == 'G' && level_ > 1;
    return;
  }
  if (i == '#' && s.final == '8') {
    screen_alignment();
    return;
  }
  int g = i == '(' ? 0 : i == ')' ? 1 : i == '*' ? 2 : i == '+' ? 3 : -1;
  if (g >= 0) {
    switch (s.final) {
      case '0':
        c.cs.g[g] = Charsets::DecSpecial;
        break;
      case 'A':
        c.cs.g[g] = Charsets::Uk;
        break;
      case 'B':
        c.cs.g[g] = Charsets::Ascii;
        break;
      default:
        break;
    }
  }
}

namespace {

// A CSI sequence's name as an index: no leader or '<' '=' '>' '?'; no
// intermediate or one of 0x20-0x2f; a final byte of 0x40-0x7f.
constexpr size_t kCsiLeaders = 5, kCsiInters = 17, kCsiFinals = 64;
constexpr size_t csi_key(char leader, char inter, char final) {
  const size_t l = leader == 0 ? 0 : static_cast<size_t>(leader - 0x3b);
  const size_t i = inter == 0 ? 0 : static_cast<size_t>(inter - 0x1f);
  return (l * kCsiInters + i) * kCsiFinals + static_cast<size_t>(final - 0x40);
}

}  // namespace

// Every CSI sequence but SGR, one function each, named for what it does.
// They are found by the sequence's name: its leader, intermediate and final
// byte (csi_key).
struct CsiFunctions {
  using Fn = void (*)(Terminal&, const Sequence&);

  // How far relative motion goes: to the margin when the cursor starts
  // inside it, else to the screen's edge.
  static int top_stop(const Terminal& t) { return t.screen().cursor.y >= t.top_ ? t.top_ : 0; }
  static int bottom_stop(const Terminal& t) {
    return t.screen().cursor.y <= t.bottom_ ? t.bottom_ : t.rows() - 1;
  }
  static int left_stop(const Terminal& t) { return t.screen().cursor.x >= t.left_ ? t.left_ : 0; }
  static int right_stop(const Terminal& t) {
    return t.screen().cursor.x <= t.right_ ? t.right_ : t.cols() - 1;
  }
  static const Cursor& cursor(const Terminal& t) { return t.screen().cursor; }

  // CUU
  static void cursor_up(Terminal& t, const Sequence& s) {
    t.move_to(cursor(t).x, std::max(top_stop(t), cursor(t).y - s.param(0, 1)));
  }
  // CUD, VPR
  static void cursor_down(Terminal& t, const Sequence& s) {
    t.move_to(cursor(t).x, std::min(bottom_stop(t), cursor(t).y + s.param(0, 1)));
  }
  // CUF, HPR
  static void cursor_forward(Terminal& t, const Sequence& s) {
    t.move_to(std::min(right_stop(t), cursor(t).x + s.param(0, 1)), cursor(t).y);
  }
  // CUB
  static void cursor_back(Terminal& t, const Sequence& s) { t.cursor_left(s.param(0, 1)); }
  // CNL
  static void cursor_next_line(Terminal& t, const Sequence& s) {
    t.move_to(left_stop(t), std::min(bottom_stop(t), cursor(t).y + s.param(0, 1)));
  }
  // CPL
  static void cursor_previous_line(Terminal& t, const Sequence& s) {
    t.move_to(left_stop(t), std::max(top_stop(t), cursor(t).y - s.param(0, 1)));
  }
  // CHA, HPA
  static void cursor_column(Terminal& t, const Sequence& s) {
    int x = s.param(0, 1) - 1;
    if (t.mode(Mode::Origin)) x = std::min(x + t.left_, static_cast<int>(t.right_));
    t.move_to(x, cursor(t).y);
  }
  // VPA
  static void cursor_row(Terminal& t, const Sequence& s) {
    int y = s.param(0, 1) - 1;
    if (t.mode(Mode::Origin)) y = std::min(y + t.top_, static_cast<int>(t.bottom_));
    t.move_to(cursor(t).x, y);
  }
  // CUP, HVP
  static void cursor_position(Terminal& t, const Sequence& s) {
    t.move_to_origin(s.param(1, 1) - 1, s.param(0, 1) - 1);
  }
  // CHT
  static void tab_forward(Terminal& t, const Sequence& s) { t.tab_forward(s.param(0, 1)); }
  // CBT
  static void tab_back(Terminal& t, const Sequence& s) { t.tab_back(s.param(0, 1)); }
  // TBC
  static void tab_clear(Terminal& t, const Sequence& s) {
    if (s.raw(0) == 0 && cursor(t).x < t.tabstops.size())
      t.tabstops[cursor(t).x] = false;
    else if (s.raw(0) == 3)
      std::fill(t.tabstops.begin(), t.tabstops.end(), false);
  }

  // ED, EL and their selective forms DECSED, DECSEL
  // (with ISO protection the plain forms leave protected cells alone too,
  // and once a reset has ended all protection the selective ones do not, as
  // in xterm)
  static void erase_in_display(Terminal& t, const Sequence& s) {
    t.erase_display(s.raw(0), t.erase_keeps_protected());
  }
  static void erase_in_line(Terminal& t, const Sequence& s) {
    t.erase_line(s.raw(0), t.erase_keeps_protected());
  }
  static void selective_erase_in_display(Terminal& t, const Sequence& s) {
    t.erase_display(s.raw(0), t.protection_ != Protection::Off);
  }
  static void selective_erase_in_line(Terminal& t, const Sequence& s) {
    t.erase_line(s.raw(0), t.protection_ != Protection::Off);
  }
  // ECH
  static void erase_chars(Terminal& t, const Sequence& s) {
    Screen& sc = t.screen();
    Cursor& c = sc.cursor;
    const int last = std::min<int>(c.x + s.param(0, 1) - 1, sc.cols() - 1);
    t.erase_cells(sc.active(c.y), c.x, static_cast<uint16_t>(last), t.erase_keeps_protected());
    c.pending_wrap = false;
  }
  // ICH, DCH
  static void insert_chars(Terminal& t, const Sequence& s) { t.shift_chars(s.param(0, 1)); }
  static void delete_chars(Terminal& t, const Sequence& s) { t.shift_chars(-s.param(0, 1)); }
  // IL, DL
  static void insert_lines(Terminal& t, const Sequence& s) { t.insert_lines(s.param(0, 1)); }
  static void delete_lines(Terminal& t, const Sequence& s) { t.delete_lines(s.param(0, 1)); }
  // SU, SD (SD with more parameters is the old mouse highlight request, ignored)
  static void scroll_up(Terminal& t, const Sequence& s) { t.scroll_up(s.param(0, 1)); }
  static void scroll_down(Terminal& t, const Sequence& s) {
    if (s.count <= 1) t.scroll_down(s.param(0, 1));
  }
  // REP: only right after a printed character, as in xterm.
  static void repeat_char(Terminal& t, const Sequence& s) {
    if (t.rep_cp_ == 0) return;
    const int w = unicode::width(t.rep_cp_);
    t.print_repeated(t.rep_cp_, w ? w : 1, s.param(0, 1));
  }

  // DECSTBM
  static void set_top_bottom_margins(Terminal& t, const Sequence& s) {
    const int top = s.param(0, 1), bottom = std::min<int>(s.param(1, t.rows()), t.rows());
    if (top < bottom) {
      t.top_ = static_cast<uint16_t>(top - 1);
      t.bottom_ = static_cast<uint16_t>(bottom - 1);
      t.move_to_origin(0, 0);
    }
  }
  // DECSLRM while left/right margins are on, else SCOSC
  static void set_left_right_margins(Terminal& t, const Sequence& s) {
    if (!t.mode(Mode::LeftRightMargins)) {
      t.save_cursor();
      return;
    }
    const int left = s.param(0, 1), right = std::min<int>(s.param(1, t.cols()), t.cols());
    if (left < right) {
      t.left_ = static_cast<uint16_t>(left - 1);
      t.right_ = static_cast<uint16_t>(right - 1);
      t.move_to_origin(0, 0);
    }
  }
  // SCORC
  static void restore_cursor(Terminal& t, const Sequence&) { t.restore_cursor(); }
  // DECSTR
  static void soft_reset(Terminal& t, const Sequence&) { t.soft_reset(); }

  // SM, RM, DECSET, DECRST
  static void set_modes(Terminal& t, const Sequence& s, bool ansi, bool on) {
    for (size_t i = 0; i < s.count; ++i) t.set_mode(s.params[i], ansi, on);
  }
  static void set_ansi_modes(Terminal& t, const Sequence& s) { set_modes(t, s, true, true); }
  static void reset_ansi_modes(Terminal& t, const Sequence& s) { set_modes(t, s, true, false); }
  static void set_dec_modes(Terminal& t, const Sequence& s) { set_modes(t, s, false, true); }
  static void reset_dec_modes(Terminal& t, const Sequence& s) { set_modes(t, s, false, false); }
  // XTSAVE, XTRESTORE
  static void save_dec_modes(Terminal& t, const Sequence& s) {
    for (size_t i = 0; i < s.count; ++i) {
      bool v = false;
      if (t.mode_known(s.params[i], false, &v)) t.saved_modes_[s.params[i]] = v;
    }
  }
  static void restore_dec_modes(Terminal& t, const Sequence& s) {
    for (size_t i = 0; i < s.count; ++i) {
      auto it = t.saved_modes_.find(s.params[i]);
      if (it != t.saved_modes_.end()) t.set_mode(s.params[i], false, it->second);
    }
  }
  // DECRQM, ANSI (a VT300's) and DEC
  static void request_mode(Terminal& t, const Sequence& s) {
    const uint16_t n = s.raw(0);
    const bool ansi = s.private_marker != '?';
    if (ansi && t.level_ < 3) return;
    bool v = false;
    int state = t.mode_known(n, ansi, &v) ? (v ? 1 : 2) : 0;
    if (!ansi && n == 1048) state = 2;
    if (ansi)
      for (auto [number, fixed] : kFixedAnsiModes)
        if (number == n) state = fixed;
    t.reply(fmt::format("\x1b[{}{};{}$y", ansi ? "" : "?", n, state));
  }
  // DECSCL: a soft reset into the level, with 7-bit (1) or 8-bit (0, 2)
  // controls from VT200 on.
  static void set_conformance_level(Terminal& t, const Sequence& s) {
    const uint16_t level = s.raw(0);
    if (level < 61 || level > 65) return;
    t.soft_reset();
    t.level_ = static_cast<uint8_t>(level - 60);
    const uint16_t controls = s.raw(1);
    if (t.level_ == 1)
      t.c1_8bit_ = false;
    else if (controls <= 2)
      t.c1_8bit_ = controls != 1;
  }
  // XTMODKEYS
  static void set_modify_keys(Terminal& t, const Sequence& s) {
    if (s.raw(0) == 4) t.modify_other_keys_ = static_cast<uint8_t>(std::min<uint16_t>(s.raw(1), 2));
  }

  // DA1, DA2, XTVERSION
  static void primary_attributes(Terminal& t, const Sequence& s) {
    if (s.raw(0) == 0) t.reply(kPrimaryAttributes);
  }
  static void secondary_attributes(Terminal& t, const Sequence& s) {
    if (s.raw(0) == 0) t.reply("\x1b[>1;10;0c");
  }
  static void report_version(Terminal& t, const Sequence& s) {
    if (s.raw(0) == 0) t.reply("\x1bP>|Korvik\x1b\\");
  }
  // CPR and DECXCPR, relative to the margins in origin mode. DECXCPR names
  // the page (always the first) from VT300 on.
  static void report_cursor(Terminal& t, bool dec) {
    int y = cursor(t).y + 1, x = cursor(t).x + 1;
    if (t.mode(Mode::Origin)) {
      y -= t.top_;
      x -= t.left_;
    }
    const char* page = dec && t.level_ >= 3 ? ";1" : "";
    t.reply(fmt::format("\x1b[{}{};{}{}R", dec ? "?" : "", y, x, page));
  }
  // DSR: status and CPR
  static void device_status(Terminal& t, const Sequence& s) {
    if (s.raw(0) == 5)
      t.reply("\x1b[0n");
    else if (s.raw(0) == 6)
      report_cursor(t, false);
  }
  // DSR with '?': DECXCPR and the DEC status reports, each from the level
  // that has it: no printer, unlocked keys, a North American LK201 keyboard
  // that is ready, no locator, a zero macro space and memory checksum, no
  // communication errors, a single session.
  struct DecStatus {
    uint16_t request;
    uint8_t level;
    const char* answer;
  };
  static constexpr DecStatus kDecStatus[] = {
      {15, 2, "\x1b[?13n"},   {25, 2, "\x1b[?20n"},   {53, 3, "\x1b[?50n"}, {55, 3, "\x1b[?50n"},
      {56, 3, "\x1b[?57;0n"}, {62, 4, "\x1b[0000*{"}, {75, 4, "\x1b[?70n"}, {85, 4, "\x1b[?83n"},
  };
  static void dec_device_status(Terminal& t, const Sequence& s) {
    const uint16_t n = s.raw(0);
    const uint8_t level = t.level_;
    if (n == 6) {
      report_cursor(t, true);
    } else if (n == 26 && level >= 2) {
      t.reply(level == 2 ? "\x1b[?27;1n" : level == 3 ? "\x1b[?27;1;0n" : "\x1b[?27;1;0;0n");
    } else if (n == 63 && level >= 4) {
      // DECCKSR names the request's id, a number.
      t.reply(fmt::format("\x1bP{}!~0000\x1b\\", s.raw(1)));
    } else {
      for (const DecStatus& d : kDecStatus)
        if (d.request == n && level >= d.level) t.reply(d.answer);
    }
  }
  // XTWINOPS: the reports and the title stack. A pane is not a window:
  // requests to move, resize or iconify it are ignored.
  static void window_report(Terminal& t, const Sequence& s) {
    switch (s.raw(0)) {
      // The icon label and title are answered empty: a title set by output
      // and reported back would type into the shell.
      case 20:
        t.reply("\x1b]L\x1b\\");
        break;
      case 21:
        t.reply("\x1b]l\x1b\\");
        break;
      // Push and pop: 0 both, 1 the icon label (which the terminal does not
      // keep), 2 the title. As in xterm, a push always saves the title and a
      // pop always takes the entry, restoring the title for 0 and 2.
      case 22:
        if (t.title_stack_.size() == Terminal::kTitleStack)
          t.title_stack_.erase(t.title_stack_.begin());
        t.title_stack_.push_back(t.title_);
        break;
      case 23:
        if (!t.title_stack_.empty()) {
          if (s.raw(1) == 0 || s.raw(1) == 2) t.title_ = std::move(t.title_stack_.back());
          t.title_stack_.pop_back();
        }
        break;
      case 11:  // never iconified
        t.reply("\x1b[1t");
        break;
      case 13:
        if (s.raw(1) == 2)
          t.reply(fmt::format("\x1b[3;{};{}t", t.window.text_x, t.window.text_y));
        else
          t.reply(fmt::format("\x1b[3;{};{}t", t.window.x, t.window.y));
        break;
      case 14:
        if (s.raw(1) == 2 && t.window.width != 0)
          t.reply(fmt::format("\x1b[4;{};{}t", t.window.height, t.window.width));
        else
          t.reply(fmt::format("\x1b[4;{};{}t", t.rows() * t.cell_size.h, t.cols() * t.cell_size.w));
        break;
      case 15:
        t.reply(fmt::format("\x1b[5;{};{}t", t.window.screen_height, t.window.screen_width));
        break;
      case 16:
        t.reply(fmt::format("\x1b[6;{};{}t", t.cell_size.h, t.cell_size.w));
        break;
      case 18:
        t.reply(fmt::format("\x1b[8;{};{}t", t.rows(), t.cols()));
        break;
      case 19: {
        const CellSize c = t.cell_size;
        t.reply(fmt::format("\x1b[9;{};{}t", c.h ? t.window.screen_height / c.h : 0,
                            c.w ? t.window.screen_width / c.w : 0));
        break;
      }
      default:
        break;
    }
  }

  // XTSMTITLE, XTRMTITLE: the title modes 0-3.
  static void title_modes(Terminal& t, const Sequence& s, bool on) {
    for (size_t i = 0; i < s.count; ++i)
      if (s.params[i] <= 3) {
        const auto bit = static_cast<uint8_t>(1u << s.params[i]);
        t.title_modes_ = on ? t.title_modes_ | bit : t.title_modes_ & ~bit;
      }
  }
  static void set_title_modes(Terminal& t, const Sequence& s) { title_modes(t, s, true); }
  static void reset_title_modes(Terminal& t, const Sequence& s) { title_modes(t, s, false); }

  // DECRQCRA, from VT400 on. As in xterm, with one or two parameters the
  // rectangle starts at the first (the page is never read); an empty id
  // answers 0.
  static void request_checksum(Terminal& t, const Sequence& s) {
    if (s.count == 0 || t.level_ < 4) return;
    Terminal::Rect r;
    const uint16_t sum =
        t.rect_param(s, s.count > 2 ? 2 : 0, r) ? t.checksum(r.top, r.left, r.bottom, r.right) : 0;
    t.reply(fmt::format("\x1bP{}!~{:04X}\x1b\\", s.raw(0), sum));
  }

  // The VT400 editing functions: columns and rectangles.
  static bool in_margins(const Terminal& t) {
    const Cursor& c = cursor(t);
    return c.y >= t.top_ && c.y <= t.bottom_ && c.x >= t.left_ && c.x <= t.right_;
  }
  // DECIC, DECDC
  static void insert_columns(Terminal& t, const Sequence& s) {
    if (t.level_ >= 4 && in_margins(t)) t.shift_columns(cursor(t).x, s.param(0, 1));
  }
  static void delete_columns(Terminal& t, const Sequence& s) {
    if (t.level_ >= 4 && in_margins(t)) t.shift_columns(cursor(t).x, -s.param(0, 1));
  }
  // DECFRA: a printable character of one cell (not a C0 or C1 control), in
  // the pen.
  static void fill_rectangle(Terminal& t, const Sequence& s) {
    const uint16_t ch = s.raw(0);
    Terminal::Rect r;
    if (t.level_ >= 4 && ((ch >= 32 && ch <= 126) || (ch >= 160 && unicode::width(ch) == 1)) &&
        t.rect_param(s, 1, r))
      t.fill_rect(r, ch, true, false);
  }
  // DECERA, DECSERA: written spaces, as in xterm.
  static void erase_rectangle(Terminal& t, const Sequence& s, bool selective) {
    Terminal::Rect r;
    if (t.level_ >= 4 && t.rect_param(s, 0, r)) t.fill_rect(r, ' ', false, selective);
  }
  static void erase_rectangle(Terminal& t, const Sequence& s) { erase_rectangle(t, s, false); }
  static void selective_erase_rectangle(Terminal& t, const Sequence& s) {
    erase_rectangle(t, s, true);
  }
  // DECCARA, DECRARA
  static void change_attributes(Terminal& t, const Sequence& s, bool reverse) {
    Terminal::Rect r;
    if (t.level_ >= 4 && t.rect_param(s, 0, r)) t.change_attributes(r, s, 4, reverse);
  }
  static void change_attributes(Terminal& t, const Sequence& s) { change_attributes(t, s, false); }
  static void reverse_attributes(Terminal& t, const Sequence& s) { change_attributes(t, s, true); }
  // DECCRA: the pages are not read; the destination counts from the margins
  // in origin mode, as the source does, and is clipped as it would be.
  static void copy_rectangle(Terminal& t, const Sequence& s) {
    Terminal::Rect src;
    if (t.level_ < 4 || !t.rect_param(s, 0, src)) return;
    const bool origin = t.mode(Mode::Origin);
    const int dy = origin ? t.top_ : 0, dx = origin ? t.left_ : 0;
    const Terminal::Rect limit{0, 0, origin ? t.bottom_ : static_cast<uint16_t>(t.rows() - 1),
                               origin ? t.right_ : static_cast<uint16_t>(t.cols() - 1)};
    t.copy_rect(src, s.param(5, 1) - 1 + dy, s.param(6, 1) - 1 + dx, limit);
  }
  // DECSACE
  static void select_attribute_extent(Terminal& t, const Sequence& s) {
    if (s.raw(0) <= 2) t.rect_extent_ = s.raw(0) == 2;
  }

  // DECSCUSR
  static void set_cursor_style(Terminal& t, const Sequence& s) {
    const uint16_t n = s.raw(0);
    if (n > 6) return;
    // 0 and 1 are a blinking block; then a blinking and a steady form of each style.
    constexpr CursorStyle kStyles[] = {CursorStyle::Block, CursorStyle::Underline,
                                       CursorStyle::Bar};
    const int k = n == 0 ? 0 : n - 1;
    t.cursor_shape.style = kStyles[k / 2];
    t.cursor_shape.blink = k % 2 == 0;
  }
  // DECSCA
  static void set_char_protection(Terminal& t, const Sequence& s) {
    t.protection_ = Protection::Dec;
    if (s.raw(0) <= 2) t.screen().cursor.protect = s.raw(0) == 1;
  }

  // The kitty keyboard flags: query, push, pop, set.
  static void kitty_query(Terminal& t, const Sequence&) {
    t.reply(fmt::format("\x1b[?{}u", t.kitty_keyboard_flags()));
  }
  static void kitty_push(Terminal& t, const Sequence& s) {
    Screen& sc = t.screen();
    const auto flags = static_cast<uint8_t>(s.raw(0) & 0x1f);
    if (sc.kitty_depth == 8) {
      std::copy(sc.kitty_flags + 1, sc.kitty_flags + 8, sc.kitty_flags);
      --sc.kitty_depth;
    }
    sc.kitty_flags[sc.kitty_depth++] = flags;
  }
  static void kitty_pop(Terminal& t, const Sequence& s) {
    Screen& sc = t.screen();
    const uint16_t n = s.param(0, 1);
    sc.kitty_depth = n >= sc.kitty_depth ? 0 : static_cast<uint8_t>(sc.kitty_depth - n);
  }
  static void kitty_set(Terminal& t, const Sequence& s) {
    Screen& sc = t.screen();
    const auto flags = static_cast<uint8_t>(s.raw(0) & 0x1f);
    const uint16_t how = s.param(1, 1);
    if (sc.kitty_depth == 0) sc.kitty_flags[sc.kitty_depth++] = 0;
    uint8_t& top = sc.kitty_flags[sc.kitty_depth - 1];
    if (how == 1)
      top = flags;
    else if (how == 2)
      top |= flags;
    else if (how == 3)
      top &= static_cast<uint8_t>(~flags);
  }

  struct Def {
    char leader, inter, final;
    Fn run;
  };
  static constexpr Def kDefs[] = {
      {0, 0, 'A', cursor_up},
      {0, 0, 'B', cursor_down},
      {0, 0, 'e', cursor_down},
      {0, 0, 'C', cursor_forward},
      {0, 0, 'a', cursor_forward},
      {0, 0, 'D', cursor_back},
      {0, 0, 'E', cursor_next_line},
      {0, 0, 'F', cursor_previous_line},
      {0, 0, 'G', cursor_column},
      {0, 0, '`', cursor_column},
      {0, 0, 'd', cursor_row},
      {0, 0, 'H', cursor_position},
      {0, 0, 'f', cursor_position},
      {0, 0, 'I', tab_forward},
      {0, 0, 'Z', tab_back},
      {0, 0, 'g', tab_clear},
      {0, 0, 'J', erase_in_display},
      {0, 0, 'K', erase_in_line},
      {'?', 0, 'J', selective_erase_in_display},
      {'?', 0, 'K', selective_erase_in_line},
      {0, 0, 'X', erase_chars},
      {0, 0, '@', insert_chars},
      {0, 0, 'P', delete_chars},
      {0, 0, 'L', insert_lines},
      {0, 0, 'M', delete_lines},
      {0, 0, 'S', scroll_up},
      {0, 0, 'T', scroll_down},
      {0, 0, 'b', repeat_char},
      {0, 0, 'r', set_top_bottom_margins},
      {0, 0, 's', set_left_right_margins},
      {0, 0, 'u', restore_cursor},
      {0, '!', 'p', soft_reset},
      {0, '"', 'p', set_conformance_level},
      {0, 0, 'h', set_ansi_modes},
      {0, 0, 'l', reset_ansi_modes},
      {'?', 0, 'h', set_dec_modes},
      {'?', 0, 'l', reset_dec_modes},
      {'?', 0, 's', save_dec_modes},
      {'?', 0, 'r', restore_dec_modes},
      {0, '$', 'p', request_mode},
      {'?', '$', 'p', request_mode},
      {'>', 0, 'm', set_modify_keys},
      {0, 0, 'c', primary_attributes},
      {'>', 0, 'c', secondary_attributes},
      {'>', 0, 'q', report_version},
      {0, 0, 'n', device_status},
      {'?', 0, 'n', dec_device_status},
      {0, 0, 't', window_report},
      {'>', 0, 't', set_title_modes},
      {'>', 0, 'T', reset_title_modes},
      {0, ' ', 'q', set_cursor_style},
      {0, '"', 'q', set_char_protection},
      {0, '*', 'y', request_checksum},
      {0, '\'', '}', insert_columns},
      {0, '\'', '~', delete_columns},
      {0, '$', 'x', fill_rectangle},
      {0, '$', 'z', erase_rectangle},
      {0, '$', '{', selective_erase_rectangle},
      {0, '$', 'r', change_attributes},
      {0, '$', 't', reverse_attributes},
      {0, '$', 'v', copy_rectangle},
      {0, '*', 'x', select_attribute_extent},
      {'?', 0, 'u', kitty_query},
      {'>', 0, 'u', kitty_push},
      {'<', 0, 'u', kitty_pop},
      {'=', 0, 'u', kitty_set},
  };

  static Fn find(const Sequence& s);
};

namespace {

// The index of each name's entry in CsiFunctions::kDefs, plus one (0: not a
// sequence the terminal acts on). A name given twice does not compile.
constexpr auto kCsiIndex = [] {
  std::array<uint8_t, kCsiLeaders * kCsiInters * kCsiFinals> t{};
  const auto& defs = CsiFunctions::kDefs;
  for (size_t d = 0; d < std::size(defs); ++d) {
    uint8_t& slot = t[csi_key(defs[d].leader, defs[d].inter, defs[d].final)];
    if (slot != 0) throw "a CSI sequence named twice";
    slot = static_cast<uint8_t>(d + 1);
  }
  return t;
}();

}  // namespace

CsiFunctions::Fn CsiFunctions::find(const Sequence& s) {
  uint8_t d;
  if ((s.colon_mask | static_cast<uint8_t>(s.private_marker) | s.inter_count) == 0) {
    // The common form: the final byte alone names it (0x40-0x7f, as the
    // parser dispatches them).
    d = kCsiIndex[static_cast<uint8_t>(s.final - 0x40) % kCsiFinals];
  } else {
    // Only SGR takes sub-parameters: any other sequence with a colon among
    // its kept parameters is ignored whole, as xterm does.
    const char leader = s.private_marker, inter = s.intermediate(), final = s.final;
    if (s.colon_mask != 0 || s.inter_count > 1 ||
        (leader != 0 && (leader < 0x3c || leader > 0x3f)) ||
        (inter != 0 && (inter < 0x20 || inter > 0x2f)) || final < 0x40)
      return nullptr;
    d = kCsiIndex[csi_key(leader, inter, final)];
  }
  return d == 0 ? nullptr : kDefs[d - 1].run;
}

void Terminal::csi_other(const Sequence& s) {
  if (CsiFunctions::Fn run = CsiFunctions::find(s)) run(*this, s);
}

}  // namespace korvik::vt
