/*
 * Serialises a terminal's screen as plain text or as escape sequences, and exposes this through a
 * C interface. A Writer walks the chosen rows, remembering the style, link and protection already
 * sent so that only changes are written, and then appends the requested terminal state. That state
 * goes out in a fixed order, because some sequences move the cursor or reset what others set. The
 * C functions keep a copy of the options and build the whole text anew on each format call.
 */
#include "platform/vt/formatter.h"
#include "platform/codec/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <new>

#include "platform/vt/c_api_internal.h"
#include "platform/vt/terminal.h"

namespace korvik::vt {

namespace {

// base is 38, 48 or 58. With base 38, index 1 gives the short code 31 and index 9 gives 91; 58 has
// no short codes, so it uses the indexed form throughout. A default colour adds nothing, since the
// sequence starts with a reset.
void color_params(std::string& out, const Color& c, int base) {
  if (c.kind == Color::Palette) {
    if (base != 58 && c.index < 8)
      out += fmt::format(";{}", base - 8 + c.index);
    else if (base != 58 && c.index < 16)
      out += fmt::format(";{}", base - 8 + 60 + c.index - 8);
    else
      out += fmt::format(";{};5;{}", base, c.index);
  } else if (c.kind == Color::Direct) {
    out += fmt::format(";{};2;{};{};{}", base, c.rgb.r, c.rgb.g, c.rgb.b);
  }
}

}  // namespace

// The SGR sequence that sets exactly this style (from a reset).
std::string sgr_sequence(const Style& s) {
  // The leading 0 clears whatever was set before, so attributes that are off need no codes of
  // their own.
  std::string p = "0";
  static constexpr std::pair<uint16_t, int> kFlags[] = {
      {kBold, 1},    {kFaint, 2},     {kItalic, 3}, {kBlink, 5},
      {kInverse, 7}, {kInvisible, 8}, {kStrike, 9}, {kOverline, 53}};
  for (auto& [bit, code] : kFlags)
    if (s.flags & bit) p += fmt::format(";{}", code);
  if (s.underline == 1)
    p += ";4";
  else if (s.underline > 1)
    p += fmt::format(";4:{}", s.underline);
  color_params(p, s.fg, 38);
  color_params(p, s.bg, 48);
  color_params(p, s.ul, 58);
  return "\x1b[" + p + "m";
}

namespace {

// The reported working directory as it was sent, with controls and non-ASCII bytes
// escaped so that replaying it cannot end the sequence early.
std::string escape_osc_text(const std::string& s) {
  // ESC, for example, becomes %1B. A percent sign passes through unchanged, so text that is
  // already percent-encoded is not encoded twice.
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Holds references to the terminal and options, so both must outlive it. run() moves the output
// away, so a Writer serves for one run.
class Writer {
 public:
  Writer(const Terminal& t, const FormatOptions& o) : t_(t), o_(o) {}

  std::string run() {
    const Screen& s = t_.screen();
    if (o_.vt && o_.palette) palette();
    // With no rows, last is 0 and the loop's check against total() ends it at once.
    size_t first = 0, last = s.total() ? s.total() - 1 : 0;
    uint16_t x0 = 0, x1 = static_cast<uint16_t>(s.cols() - 1);
    if (o_.selection) {
      first = std::min(o_.selection->start_row, o_.selection->end_row);
      last = std::max(o_.selection->start_row, o_.selection->end_row);
      x0 = o_.selection->start_x;
      x1 = o_.selection->end_x;
      // A selection made backwards has its columns swapped along with its rows: from row 5, column
      // 10 to row 2, column 3 becomes row 2, column 3 to row 5, column 10.
      if (o_.selection->start_row > o_.selection->end_row ||
          (o_.selection->start_row == o_.selection->end_row && x0 > x1))
        std::swap(x0, x1);
    }
    for (size_t r = first; r <= last && r < s.total(); ++r) {
      const Row& row = s.line(r);
      uint16_t from = 0, to = static_cast<uint16_t>(s.cols() - 1);
      if (o_.selection) {
        // A rectangle cuts the same columns from each row; otherwise only the first and last rows
        // are cut and those between are taken whole.
        if (o_.selection->rectangle) {
          from = std::min(x0, x1);
          to = std::max(x0, x1);
        } else {
          if (r == first) from = x0;
          if (r == last) to = x1;
        }
      }
      // The last row is not joined, as nothing follows it, and rectangle rows stay separate
      // because their cut edges are not where the text wrapped.
      bool joined =
          o_.unwrap && row.wrapped && r < last && !(o_.selection && o_.selection->rectangle);
      if (o_.vt)
        vt_row(row, from, to, joined);
      else
        plain_row(row, from, to, joined);
      if (r < last && !joined) out_ += o_.vt ? "\r\n" : "\n";
    }
    // Blank rows at the end leave only newlines behind, which go too.
    if (!o_.vt && o_.trim) {
      while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    }
    if (o_.vt) {
      // Ends the link, style and protection the rows left open, so that they don't leak into the
      // state written next or into later output.
      if (!style_.is_default() || link_ != 0 || prot_) {
        if (link_) out_ += "\x1b]8;;\x1b\\";
        out_ += "\x1b[0m";
        if (prot_) out_ += "\x1b[0\"q";
      }
      extras();
    }
    return std::move(out_);
  }

 private:
  void cell_text(const Row& row, uint16_t x) {
    const Cell& c = row.cells[x];
    codec::append_utf8(out_, c.cp);
    if (c.flags & kCellGrapheme)
      if (auto* e = row.extra(x))
        for (uint32_t cp : *e) codec::append_utf8(out_, cp);
  }

  void plain_row(const Row& row, uint16_t from, uint16_t to, bool joined) {
    size_t start = out_.size();
    // On a row without cells, size() - 1 wraps to 65535 and limits nothing; the size check in the
    // loop is what stops it.
    to = std::min<uint16_t>(to, static_cast<uint16_t>(row.cells.size() - 1));
    for (uint16_t x = from; x <= to && x < row.cells.size(); ++x) {
      const Cell& c = row.cells[x];
      // A spacer is the filler beside a wide character, not text; a space for it would push the
      // rest of the line out.
      if (c.wide == kSpacerTail || c.wide == kSpacerHead) continue;
      if (c.empty())
        out_.push_back(' ');
      else
        cell_text(row, x);
    }
    // Trimming stops at this row's start, so it can't eat the end of an earlier row it continues.
    // A joined row keeps its trailing spaces, which lie in the middle of the rejoined line.
    if (o_.trim && !joined)
      while (out_.size() > start && out_.back() == ' ') out_.pop_back();
  }

  // By the style, not its id: a row's own ids mean nothing in another row.
  void set_style(const Row& row, StyleId id, bool protect) {
    const Style st = t_.style_of(row, id);
    if (st.hyperlink != link_) {
      const Hyperlink* h = t_.hyperlink(st.hyperlink);
      if (h)
        out_ += fmt::format("\x1b]8;{}{};{}\x1b\\", h->id.empty() ? "" : "id=", h->id, h->uri);
      else
        out_ += "\x1b]8;;\x1b\\";
      // A link that can't be looked up is written as a closed link and remembered as 0.
      link_ = h ? st.hyperlink : 0;
    }
    Style plain = st;
    // The link is tracked apart in link_; left in, a change of link alone would send a needless
    // SGR.
    plain.hyperlink = 0;
    if (!(plain == style_)) {
      out_ += sgr_sequence(plain);
      style_ = plain;
    }
    if (protect != prot_) {
      out_ += protect ? "\x1b[1\"q" : "\x1b[0\"q";
      prot_ = protect;
    }
  }

  void vt_row(const Row& row, uint16_t from, uint16_t to, bool joined) {
    size_t n = row.cells.size();
    if (n == 0) return;
    to = std::min<uint16_t>(to, static_cast<uint16_t>(n - 1));
    // Trailing default blanks are left out unless the row must fill up to wrap.
    uint16_t end = to;
    auto blank = [&](const Cell& c) { return c.empty() && c.style == 0 && c.wide == kNarrow; };
    if (!joined)
      while (end > from && blank(row.cells[end])) --end;
    // The loop above stops at from without testing it, so a row that is blank throughout is caught
    // here. Blanks with a style of their own count as content and are kept.
    if (!joined && blank(row.cells[end])) return;
    uint16_t x = from;
    while (x <= end) {
      const Cell& c = row.cells[x];
      if (c.wide == kSpacerTail || c.wide == kSpacerHead) {
        ++x;
        continue;
      }
      if (c.empty()) {
        // A run of blanks: erase with the run's background and step over it,
        // unless the row must fill to wrap (then write spaces).
        uint16_t r = x;
        while (r <= end && row.cells[r].empty() && row.cells[r].style == c.style &&
               row.cells[r].wide == kNarrow)
          ++r;
        uint16_t len = static_cast<uint16_t>(r - x);
        set_style(row, c.style, false);
        if (c.style == 0 || (joined && r > end)) {
          out_.append(len, ' ');
        } else {
          // Erasing does not move the cursor, so a step of the same length follows if more cells
          // come: five styled blanks give ESC[5X and then ESC[5C. At the end of the row the step
          // is not needed.
          out_ += fmt::format("\x1b[{}X", len);
          if (r <= end)
            out_ += fmt::format("\x1b[{}C", len);
          else if (joined)
            out_.append(len, ' ');
        }
        x = r;
        continue;
      }
      set_style(row, c.style, c.flags & kCellProtected);
      cell_text(row, x);
      ++x;
    }
  }

  // Only entries that differ from the terminal's defaults are sent, so a replay matches if the
  // receiver has the same defaults.
  void palette() {
    for (int i = 0; i < 256; ++i)
      if (!(t_.colors.palette[i] == t_.colors.palette_default[i]))
        out_ += fmt::format("\x1b]4;{};{}\x1b\\", i, format_color(t_.colors.palette[i]));
    if (t_.colors.fg_override)
      out_ += fmt::format("\x1b]10;{}\x1b\\", format_color(*t_.colors.fg_override));
    if (t_.colors.bg_override)
      out_ += fmt::format("\x1b]11;{}\x1b\\", format_color(*t_.colors.bg_override));
    if (t_.colors.cursor_override)
      out_ += fmt::format("\x1b]12;{}\x1b\\", format_color(*t_.colors.cursor_override));
  }

  // The order matters: setting tab stops, margins and origin mode moves the cursor, so its
  // position is written after all of them.
  void extras() {
    const Screen& s = t_.screen();
    if (o_.tabstops) {
      // All stops are cleared first, then the cursor goes to each column and sets one. Columns
      // count from 1 in the sequence, hence i + 1.
      out_ += "\x1b[3g";
      for (size_t i = 0; i < t_.tabstops.size(); ++i)
        if (t_.tabstops[i]) out_ += fmt::format("\x1b[{}G\x1bH", i + 1);
    }
    if (o_.modes) {
      // Screen switching is not replayed (the formatted screen is the one
      // shown), and the mouse modes in force go last so they win. DECCOLM is
      // set without its clear, before what it resets (margins, origin mode,
      // cursor) is put back.
      if (t_.mode(Mode::Column132)) out_ += "\x1b[?40;95h\x1b[?3h\x1b[?40;95l";
      for (auto& m : mode_table()) {
        if (m.mode == Mode::AltScreen47 || m.mode == Mode::AltScreen1047 ||
            m.mode == Mode::AltScreen1049 || m.mode == Mode::SaveCursor1048 ||
            m.mode == Mode::Origin || m.mode == Mode::Column132)
          continue;
        bool v = t_.mode(m.mode);
        // Modes at their initial value are skipped, which relies on the receiver being fresh.
        if (v != m.initial)
          out_ += fmt::format("\x1b[{}{}{}", m.ansi ? "" : "?", m.number, v ? 'h' : 'l');
      }
      // Both tables are indexed by the enum's numeric value, so their order must follow the enums.
      // Value 0 writes nothing.
      static constexpr uint16_t kTracking[] = {0, 9, 1000, 1002, 1003};
      static constexpr uint16_t kFormats[] = {0, 1005, 1006, 1015, 1016};
      if (auto tr = static_cast<size_t>(t_.mouse_tracking()))
        out_ += fmt::format("\x1b[?{}h", kTracking[tr]);
      if (auto f = static_cast<size_t>(t_.mouse_format()))
        out_ += fmt::format("\x1b[?{}h", kFormats[f]);
      if (t_.cursor_shape.style != CursorStyle::Block || !t_.cursor_shape.blink) {
        // The codes come in pairs, blinking then steady: a steady bar is 5 + 1 = 6. A blinking
        // block is taken as the default and not sent.
        int code = t_.cursor_shape.style == CursorStyle::Bar         ? 5
                   : t_.cursor_shape.style == CursorStyle::Underline ? 3
                                                                     : 1;
        out_ += fmt::format("\x1b[{} q", code + (t_.cursor_shape.blink ? 0 : 1));
      }
    }
    if (o_.scrolling_region) {
      if (t_.top() != 0 || t_.bottom() != s.rows() - 1)
        out_ += fmt::format("\x1b[{};{}r", t_.top() + 1, t_.bottom() + 1);
      // Without the left-right margin mode, CSI s means save cursor, so the margins are sent only
      // while that mode is on.
      if (t_.mode(Mode::LeftRightMargins) && (t_.left() != 0 || t_.right() != s.cols() - 1))
        out_ += fmt::format("\x1b[{};{}s", t_.left() + 1, t_.right() + 1);
    }
    if (o_.modes && t_.mode(Mode::Origin)) out_ += "\x1b[?6h";
    if (o_.keyboard && t_.modify_other_keys())
      out_ += fmt::format("\x1b[>4;{}m", t_.modify_other_keys());
    // Pushed in index order, so the receiver's stack ends with the same entry on top.
    if (o_.kitty_keyboard)
      for (uint8_t i = 0; i < s.kitty_depth; ++i)
        out_ += fmt::format("\x1b[>{}u", s.kitty_flags[i]);
    if (o_.charsets) {
      // kDesig picks the slot G0 to G3 and kSets the character set, indexed by its enum value:
      // slot 1 holding set 1 gives ESC ) 0.
      static constexpr char kDesig[] = "()*+";
      static constexpr char kSets[] = "B0A";
      for (int g = 0; g < 4; ++g)
        if (s.cursor.cs.g[g] != Charsets::Ascii)
          out_ += fmt::format("\x1b{}{}", kDesig[g], kSets[s.cursor.cs.g[g]]);
      if (s.cursor.cs.gl == 1)
        out_ += "\x0e";
      else if (s.cursor.cs.gl == 2)
        out_ += "\x1bn";
      else if (s.cursor.cs.gl == 3)
        out_ += "\x1bo";
    }
    if (o_.cursor) {
      int x = s.cursor.x, y = s.cursor.y;
      // In origin mode positions count from the margins: with the top margin at 5, row 7 is sent
      // as 2 + 1 = 3.
      if (t_.mode(Mode::Origin)) {
        x -= t_.left();
        y -= t_.top();
      }
      out_ += fmt::format("\x1b[{};{}H", y + 1, x + 1);
    }
    if (o_.style) {
      Style pen = s.cursor.pen;
      pen.hyperlink = 0;
      if (!pen.is_default()) out_ += sgr_sequence(pen);
    }
    if (o_.hyperlink)
      if (const Hyperlink* h = t_.hyperlink(s.cursor.pen.hyperlink))
        out_ += fmt::format("\x1b]8;{}{};{}\x1b\\", h->id.empty() ? "" : "id=", h->id, h->uri);
    // ESC V turns protection on and ESC W turns it off; sending both uses the ISO kind yet leaves
    // the pen unprotected.
    if (o_.protection && t_.protection() == Protection::Iso)
      out_ += s.cursor.protect ? "\x1bV" : "\x1bV\x1bW";
    else if (o_.protection && s.cursor.protect)
      out_ += "\x1b[1\"q";
    if (o_.pwd && !t_.pwd().empty())
      out_ += fmt::format("\x1b]7;{}\x1b\\", escape_osc_text(t_.pwd()));
  }

  const Terminal& t_;
  const FormatOptions& o_;
  std::string out_;
  Style style_;  // without its hyperlink
  // Link now open in the output, 0 for none.
  uint32_t link_ = 0;
  bool prot_ = false;
};

}  // namespace

std::string format_screen(const Terminal& t, const FormatOptions& o) { return Writer(t, o).run(); }

}  // namespace korvik::vt

using namespace korvik::vt;

// Keeps the terminal's handle, not a copy of its contents, so the terminal must outlive the
// formatter and each format call shows its current state. The selection is a copy of its own;
// formatting reads that, not the caller's pointer inside options.
struct KvtFormatterImpl {
  KvtTerminal term;
  GhosttyFormatterTerminalOptions options;
  bool has_selection = false;
  GhosttySelection selection{};
};

extern "C" {

// Only a null allocator is accepted. out is written on success alone.
int kvt_formatter_new(const GhosttyAllocator* alloc, KvtTerminal t,
                      const GhosttyFormatterTerminalOptions* options, KvtFormatter* out) {
  if (alloc || !t || !options || !out) return KVT_INVALID_VALUE;
  auto* f = new (std::nothrow) KvtFormatterImpl{t, capi::read_versioned(options), false, {}};
  if (!f) return KVT_OUT_OF_MEMORY;
  // Nested records count only as far as their own size says.
  auto clip = [](auto& rec, size_t given) {
    // Zeroes what lies past the given size, so fields the caller's record did not have read as
    // false. A size larger than the record clears nothing.
    size_t n = std::min(given, sizeof rec);
    std::memset(reinterpret_cast<char*>(&rec) + n, 0, sizeof rec - n);
  };
  GhosttyFormatterTerminalExtra& ex = f->options.extra;
  size_t screen_off = offsetof(GhosttyFormatterTerminalExtra, screen);
  // Read before clipping, because a size of 0 would make clip erase the size field itself.
  size_t ex_size = static_cast<size_t>(ex.size);
  clip(ex, ex_size);
  if (ex_size <= screen_off)
    std::memset(&ex.screen, 0, sizeof ex.screen);
  else
    clip(ex.screen, static_cast<size_t>(ex.screen.size));
  if (options->selection) {
    f->selection = capi::read_versioned(options->selection);
    f->has_selection = true;
  }
  // Checked once the record exists, so the refusal has to delete it.
  if (f->options.emit != KVT_FORMAT_PLAIN && f->options.emit != KVT_FORMAT_VT) {
    delete f;
    return KVT_INVALID_VALUE;
  }
  *out = f;
  return KVT_SUCCESS;
}

// Meant to be called twice: a null buffer with capacity 0 returns KVT_OUT_OF_SPACE and the size in
// written, then a buffer of that size gets the text. Empty output succeeds even with a null
// buffer.
int kvt_formatter_format(KvtFormatter f, uint8_t* buf, size_t cap, size_t* written) {
  if (!f || !written) return KVT_INVALID_VALUE;
  const Terminal& t = f->term->term;
  const GhosttyFormatterTerminalOptions& in = f->options;
  FormatOptions o;
  o.vt = in.emit == KVT_FORMAT_VT;
  o.unwrap = in.unwrap;
  o.trim = in.trim;
  o.palette = in.extra.palette;
  o.modes = in.extra.modes;
  o.scrolling_region = in.extra.scrolling_region;
  o.tabstops = in.extra.tabstops;
  o.pwd = in.extra.pwd;
  o.keyboard = in.extra.keyboard;
  o.cursor = in.extra.screen.cursor;
  o.style = in.extra.screen.style;
  o.hyperlink = in.extra.screen.hyperlink;
  o.protection = in.extra.screen.protection;
  o.kitty_keyboard = in.extra.screen.kitty_keyboard;
  o.charsets = in.extra.screen.charsets;
  if (f->has_selection) {
    size_t a = 0, b = 0;
    // References are resolved to rows at each call, since rows may have moved since the formatter
    // was made. If either fails, written is left untouched.
    if (!capi::ref_row(t, &f->selection.start, &a) || !capi::ref_row(t, &f->selection.end, &b))
      return KVT_INVALID_VALUE;
    o.selection =
        FormatSelection{a, b, f->selection.start.x, f->selection.end.x, f->selection.rectangle};
  }
  std::string out = format_screen(t, o);
  *written = out.size();
  // Nothing is copied unless all of it fits, so the caller does not get a sequence cut in half.
  if (out.size() > cap || (!buf && !out.empty())) return KVT_OUT_OF_SPACE;
  if (!out.empty()) std::memcpy(buf, out.data(), out.size());
  return KVT_SUCCESS;
}

void kvt_formatter_free(KvtFormatter f) { delete f; }

}  // extern "C"
