// Control functions: C0/C1 controls, ESC sequences and CSI sequences, with
// the reports they answer through the reply callback.
#include <fmt/format.h>

#include <algorithm>

#include "platform/vt/terminal.h"
#include "platform/vt/unicode.h"

namespace korvik::vt {

void Terminal::execute_control(uint8_t c) {
  prev_ends_alone_ = false;
  Screen& s = screen();
  Cursor& cur = s.cursor;
  switch (c) {
    case 0x08:
      // As in xterm, a pending wrap is dropped and the cursor still moves left.
      cur.pending_wrap = false;
      if (cur.x > (cur.x >= left_ ? left_ : 0)) {
        --cur.x;
      } else if (mode(Mode::ReverseWrap) && mode(Mode::Autowrap) && cur.y > 0 &&
                 s.active(cur.y - 1).wrapped) {
        --cur.y;
        cur.x = right_;
      }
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
    case 0x9a:
      reply("\x1b[?62;22c");
      break;
    default:
      break;
  }
}

void Terminal::esc_dispatch(const Sequence& s) {
  prev_ends_alone_ = false;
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
        reply("\x1b[?62;22c");
        break;
      default:
        break;
    }
    return;
  }
  if (s.inter_count != 1) return;
  char i = s.inter[0];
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

// CPR (and DECXCPR with `dec`), relative to the margins in origin mode.
void Terminal::report_cursor(bool dec) {
  const Cursor& c = screen().cursor;
  int y = c.y + 1, x = c.x + 1;
  if (mode(Mode::Origin)) {
    y -= top_;
    x -= left_;
  }
  reply(fmt::format("\x1b[{}{};{}R", dec ? "?" : "", y, x));
}

void Terminal::decrqm(const Sequence& s) {
  uint16_t n = s.raw(0);
  bool ansi = s.private_marker != '?';
  bool v = false;
  int state = mode_known(n, ansi, &v) ? (v ? 1 : 2) : 0;
  if (!ansi && n == 1048) state = 2;
  reply(fmt::format("\x1b[{}{};{}$y", ansi ? "" : "?", n, state));
}

void Terminal::kitty_keyboard(const Sequence& s) {
  Screen& sc = screen();
  switch (s.private_marker) {
    case '?':
      reply(fmt::format("\x1b[?{}u", kitty_keyboard_flags()));
      break;
    case '>': {
      uint8_t flags = static_cast<uint8_t>(s.raw(0) & 0x1f);
      if (sc.kitty_depth == 8) {
        std::copy(sc.kitty_flags + 1, sc.kitty_flags + 8, sc.kitty_flags);
        --sc.kitty_depth;
      }
      sc.kitty_flags[sc.kitty_depth++] = flags;
      break;
    }
    case '<': {
      uint16_t n = s.param(0, 1);
      sc.kitty_depth = n >= sc.kitty_depth ? 0 : static_cast<uint8_t>(sc.kitty_depth - n);
      break;
    }
    case '=': {
      uint8_t flags = static_cast<uint8_t>(s.raw(0) & 0x1f);
      uint16_t how = s.param(1, 1);
      if (sc.kitty_depth == 0) sc.kitty_flags[sc.kitty_depth++] = 0;
      uint8_t& top = sc.kitty_flags[sc.kitty_depth - 1];
      if (how == 1)
        top = flags;
      else if (how == 2)
        top |= flags;
      else if (how == 3)
        top &= static_cast<uint8_t>(~flags);
      break;
    }
    default:
      break;
  }
}

void Terminal::csi_other(const Sequence& s) {
  Screen& sc = screen();
  Cursor& c = sc.cursor;
  char inter = s.intermediate();
  if (s.inter_count > 1) return;
  if (s.private_marker == 0 && inter == 0) {
    switch (s.final) {
      case 'A': {
        int limit = c.y >= top_ ? top_ : 0;
        move_to(c.x, std::max(limit, c.y - s.param(0, 1)));
        return;
      }
      case 'B':
      case 'e': {
        int limit = c.y <= bottom_ ? bottom_ : sc.rows() - 1;
        move_to(c.x, std::min(limit, c.y + s.param(0, 1)));
        return;
      }
      case 'C':
      case 'a': {
        int limit = c.x <= right_ ? right_ : sc.cols() - 1;
        move_to(std::min(limit, c.x + s.param(0, 1)), c.y);
        return;
      }
      case 'D': {
        int limit = c.x >= left_ ? left_ : 0;
        move_to(std::max(limit, c.x - s.param(0, 1)), c.y);
        return;
      }
      case 'E': {
        int limit = c.y <= bottom_ ? bottom_ : sc.rows() - 1;
        move_to(c.x >= left_ ? left_ : 0, std::min(limit, c.y + s.param(0, 1)));
        return;
      }
      case 'F': {
        int limit = c.y >= top_ ? top_ : 0;
        move_to(c.x >= left_ ? left_ : 0, std::max(limit, c.y - s.param(0, 1)));
        return;
      }
      case 'G':
      case '`': {
        int x = s.param(0, 1) - 1;
        if (mode(Mode::Origin)) x = std::min(x + left_, static_cast<int>(right_));
        move_to(x, c.y);
        return;
      }
      case 'd': {
        int y = s.param(0, 1) - 1;
        if (mode(Mode::Origin)) y = std::min(y + top_, static_cast<int>(bottom_));
        move_to(c.x, y);
        return;
      }
      case 'H':
      case 'f':
        move_to_origin(s.param(1, 1) - 1, s.param(0, 1) - 1);
        return;
      case 'I':
        tab_forward(s.param(0, 1));
        return;
      case 'Z':
        tab_back(s.param(0, 1));
        return;
      case 'J':
        erase_display(s.raw(0), false);
        return;
      case 'K':
        erase_line(s.raw(0), false);
        return;
      case '@':
        shift_chars(s.param(0, 1));
        return;
      case 'P':
        shift_chars(-s.param(0, 1));
        return;
      case 'L':
        insert_lines(s.param(0, 1));
        return;
      case 'M':
        delete_lines(s.param(0, 1));
        return;
      case 'S':
        scroll_up(s.param(0, 1));
        return;
      case 'T':
        if (s.count <= 1) scroll_down(s.param(0, 1));
        return;
      case 'X': {
        uint16_t n = s.param(0, 1);
        Row& row = sc.active(c.y);
        erase_cells(row, c.x, static_cast<uint16_t>(std::min<int>(c.x + n - 1, sc.cols() - 1)),
                    false);
        c.pending_wrap = false;
        return;
      }
      case 'b': {
        if (last_cp_ == 0) return;
        int w = unicode::width(last_cp_);
        print_repeated(last_cp_, w ? w : 1, s.param(0, 1));
        return;
      }
      case 'c':
        if (s.raw(0) == 0) reply("\x1b[?62;22c");
        return;
      case 'g':
        if (s.raw(0) == 0 && c.x < tabstops.size())
          tabstops[c.x] = false;
        else if (s.raw(0) == 3)
          std::fill(tabstops.begin(), tabstops.end(), false);
        return;
      case 'h':
      case 'l':
        for (size_t i = 0; i < s.count; ++i) set_mode(s.params[i], true, s.final == 'h');
        return;
      case 'n':
        if (s.raw(0) == 5) {
          reply("\x1b[0n");
        } else if (s.raw(0) == 6) {
          report_cursor(false);
        }
        return;
      case 'r': {
        int t = s.param(0, 1), b = s.param(1, sc.rows());
        b = std::min(b, static_cast<int>(sc.rows()));
        if (t < b) {
          top_ = static_cast<uint16_t>(t - 1);
          bottom_ = static_cast<uint16_t>(b - 1);
          move_to_origin(0, 0);
        }
        return;
      }
      case 's':
        if (mode(Mode::LeftRightMargins)) {
          int l = s.param(0, 1), r = s.param(1, sc.cols());
          r = std::min(r, static_cast<int>(sc.cols()));
          if (l < r) {
            left_ = static_cast<uint16_t>(l - 1);
            right_ = static_cast<uint16_t>(r - 1);
            move_to_origin(0, 0);
          }
        } else {
          save_cursor();
        }
        return;
      case 'u':
        restore_cursor();
        return;
      case 't':
        switch (s.raw(0)) {
          case 14:
            reply(fmt::format("\x1b[4;{};{}t", rows() * cell_size.h, cols() * cell_size.w));
            break;
          case 16:
            reply(fmt::format("\x1b[6;{};{}t", cell_size.h, cell_size.w));
            break;
          case 18:
            reply(fmt::format("\x1b[8;{};{}t", rows(), cols()));
            break;
          default:
            break;
        }
        return;
      default:
        return;
    }
  }
  if (s.private_marker == '?' && inter == 0) {
    switch (s.final) {
      case 'h':
      case 'l':
        for (size_t i = 0; i < s.count; ++i) set_mode(s.params[i], false, s.final == 'h');
        return;
      case 'J':
        erase_display(s.raw(0), true);
        return;
      case 'K':
        erase_line(s.raw(0), true);
        return;
      case 's':  // XTSAVE
        for (size_t i = 0; i < s.count; ++i) {
          bool v = false;
          if (mode_known(s.params[i], false, &v)) saved_modes_[s.params[i]] = v;
        }
        return;
      case 'r':  // XTRESTORE
        for (size_t i = 0; i < s.count; ++i) {
          auto it = saved_modes_.find(s.params[i]);
          if (it != saved_modes_.end()) set_mode(s.params[i], false, it->second);
        }
        return;
      case 'n':
        if (s.raw(0) == 6) report_cursor(true);
        return;
      case 'u':
        kitty_keyboard(s);
        return;
      default:
        return;
    }
  }
  if ((s.private_marker == '>' || s.private_marker == '<' || s.private_marker == '=') &&
      inter == 0 && s.final == 'u') {
    kitty_keyboard(s);
    return;
  }
  if (s.private_marker == '>' && inter == 0) {
    if (s.final == 'c' && s.raw(0) == 0) reply("\x1b[>1;10;0c");
    if (s.final == 'q' && s.raw(0) == 0) reply("\x1bP>|Korvik\x1b\\");
    if (s.final == 'm') {
      if (s.raw(0) == 4) modify_other_keys_ = static_cast<uint8_t>(std::min<uint16_t>(s.raw(1), 2));
    }
    return;
  }
  if (inter == '$' && s.final == 'p') {
    decrqm(s);
    return;
  }
  if (inter == '!' && s.final == 'p') {
    soft_reset();
    return;
  }
  if (inter == ' ' && s.final == 'q') {
    switch (s.raw(0)) {
      case 0:
      case 1:
        cursor_shape.style = CursorStyle::Block;
        cursor_shape.blink = true;
        break;
      case 2:
        cursor_shape.style = CursorStyle::Block;
        cursor_shape.blink = false;
        break;
      case 3:
        cursor_shape.style = CursorStyle::Underline;
        cursor_shape.blink = true;
        break;
      case 4:
        cursor_shape.style = CursorStyle::Underline;
        cursor_shape.blink = false;
        break;
      case 5:
        cursor_shape.style = CursorStyle::Bar;
        cursor_shape.blink = true;
        break;
      case 6:
        cursor_shape.style = CursorStyle::Bar;
        cursor_shape.blink = false;
        break;
      default:
        break;
    }
    return;
  }
  if (inter == '"' && s.final == 'q') {
    c.protect = s.raw(0) == 1;
    return;
  }
  if (s.private_marker == '?' && inter == '$' && s.final == 'p') {
    decrqm(s);
    return;
  }
}

}  // namespace korvik::vt
