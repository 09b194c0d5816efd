// String controls: OSC (title, working directory, hyperlinks, palette and
// default colours), DCS requests (DECRQSS) and APC (kitty graphics).
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/codec/hex.h"
#include "platform/vt/formatter.h"
#include "platform/vt/kitty_graphics.h"
#include "platform/vt/terminal.h"

namespace korvik::vt {

const Hyperlink* Terminal::hyperlink(uint32_t id) const { return styles_.link(id); }

uint32_t Terminal::intern_hyperlink(std::string_view id, std::string_view uri) {
  // Link storage counts towards the scrollback budget; a small floor keeps
  // links working without scrollback.
  uint64_t limit = std::max<uint64_t>(max_scrollback_, kMinLinkBytes);
  uint32_t l = styles_.intern_link(id, uri, limit);
  // A full table is collected only once enough links were asked for since
  // the last collection that it can free a meaningful share of them.
  if (l == 0 && styles_.links_since_sweep() + refused_links_ >= StyleTable::kMaxLinks / 4) {
    collect_styles();
    refused_links_ = 0;
    l = styles_.intern_link(id, uri, limit);
  }
  if (l == 0) ++refused_links_;
  return l;
}

void Terminal::string_dispatch(StringKind kind, const Sequence& s, std::string_view data) {
  text_ = kNotText;
  switch (kind) {
    case StringKind::Osc:
      osc(data, s.string_bel);
      break;
    case StringKind::Apc:
      if (!data.empty() && data[0] == 'G') kitty_->handle(data.substr(1));
      break;
    case StringKind::Dcs:
      // DECRQSS, from VT200 on
      if (s.intermediate() == '$' && s.final == 'q' && s.private_marker == 0 && level_ >= 2)
        decrqss(data);
      break;
  }
}

// DECRQSS: the settings programs commonly ask back (SGR, margins, cursor style, protection).
void Terminal::decrqss(std::string_view what) {
  std::string value;
  const Screen& sc = screen();
  if (what == "m") {
    Style pen = sc.cursor.pen;
    pen.hyperlink = 0;
    std::string sgr = sgr_sequence(pen);
    value = sgr.substr(2);
  } else if (what == "r") {
    value = fmt::format("{};{}r", top_ + 1, bottom_ + 1);
  } else if (what == "s") {
    value = fmt::format("{};{}s", left_ + 1, right_ + 1);
  } else if (what == " q") {
    int code = cursor_shape.style == CursorStyle::Bar         ? 5
               : cursor_shape.style == CursorStyle::Underline ? 3
                                                              : 1;
    value = fmt::format("{} q", code + (cursor_shape.blink ? 0 : 1));
  } else if (what == "\"q") {
    value = sc.cursor.protect ? "1\"q" : "0\"q";
  } else if (what == "\"p") {
    value = fmt::format("{};{}\"p", 60 + level_, c1_8bit_ ? 0 : 1);
  } else if (what == "*|") {
    value = fmt::format("{}*|", rows());
  }
  reply(value.empty() ? std::string("\x1bP0$r\x1b\\") : fmt::format("\x1bP1$r{}\x1b\\", value));
}

// Every OSC the terminal acts on, one function each, found by its number.
struct OscFunctions {
  using Fn = void (*)(Terminal&, std::string_view rest, bool bel);

  static const char* ending(bool bel) { return bel ? "\x07" : "\x1b\\"; }
  // A whole number of the text, or -1.
  static int number(std::string_view text) {
    int n = -1;
    const char* end = text.data() + text.size();
    if (text.empty() || std::from_chars(text.data(), end, n).ptr != end) return -1;
    return n;
  }
  static void palette_changed(Terminal& t) {
    ++t.generations.palette;
    t.screen().full_dirty = true;
  }

  // OSC 0, 2; in hex while title mode 0 is set, where a title that is not
  // whole hex pairs is ignored.
  static void set_title(Terminal& t, std::string_view rest, bool) {
    if (!(t.title_modes_ & 1)) {
      t.title_.assign(rest.substr(0, 4096));
      return;
    }
    rest = rest.substr(0, 8192);
    if (rest.size() % 2 != 0) return;
    std::string title;
    for (size_t i = 0; i < rest.size(); i += 2) {
      const int hi = codec::hex_digit_value(rest[i]), lo = codec::hex_digit_value(rest[i + 1]);
      if (hi < 0 || lo < 0) return;
      title.push_back(static_cast<char>(hi << 4 | lo));
    }
    t.title_ = std::move(title);
  }
  // OSC 7. Kept as the program sent it: the shell layer decides which URLs
  // name this machine, so the host must survive.
  static void set_working_directory(Terminal& t, std::string_view rest, bool) {
    t.pwd_.assign(rest.substr(0, 4096));
  }
  // OSC 8: "params;uri", where params are "key=value" pairs split by ':'.
  static void set_hyperlink(Terminal& t, std::string_view rest, bool) {
    const size_t semi = rest.find(';');
    if (semi == std::string_view::npos) return;
    std::string_view params = rest.substr(0, semi), uri = rest.substr(semi + 1);
    std::string_view id;
    while (!params.empty()) {
      const size_t colon = params.find(':');
      const std::string_view kv = params.substr(0, colon);
      if (kv.starts_with("id=")) id = kv.substr(3);
      if (colon == std::string_view::npos) break;
      params.remove_prefix(colon + 1);
    }
    Style& pen = t.screen().cursor.pen;
    pen.hyperlink = uri.empty() ? 0 : t.intern_hyperlink(id.substr(0, 256), uri.substr(0, 8192));
    t.pen_dirty_ = true;
  }
  // Palette index 256-260 is special colour 0-4, as in xterm.
  static constexpr int kSpecialBase = 256, kColors = 261;
  static Rgb color_at(const Terminal& t, int i) {
    return i < kSpecialBase ? t.colors.palette[i]
                            : t.colors.special[i - kSpecialBase].value_or(t.colors.default_fg);
  }
  // OSC 4 and 5: "index;colour" pairs, each a colour or "?" for a report.
  // OSC 5 numbers the special colours from 0.
  static void set_colors(Terminal& t, std::string_view rest, bool bel, int osc, int base) {
    while (!rest.empty()) {
      const size_t a = rest.find(';');
      if (a == std::string_view::npos) return;
      const int n = number(rest.substr(0, a)), i = n < 0 ? -1 : n + base;
      rest.remove_prefix(a + 1);
      const size_t b = rest.find(';');
      const std::string_view spec = rest.substr(0, b);
      rest = b == std::string_view::npos ? std::string_view{} : rest.substr(b + 1);
      if (i < 0 || i >= kColors) continue;
      if (spec == "?") {
        t.reply(fmt::format("\x1b]{};{};{}{}", osc, n, format_color(color_at(t, i)), ending(bel)));
      } else if (auto c = parse_color(spec)) {
        if (i < kSpecialBase)
          t.colors.palette[i] = *c;
        else
          t.colors.special[i - kSpecialBase] = *c;
        palette_changed(t);
      }
    }
  }
  static void set_palette(Terminal& t, std::string_view rest, bool bel) {
    set_colors(t, rest, bel, 4, 0);
  }
  static void set_special_colors(Terminal& t, std::string_view rest, bool bel) {
    set_colors(t, rest, bel, 5, kSpecialBase);
  }
  // OSC 105: the listed special colours, or all of them, back to the default.
  static void reset_special_colors(Terminal& t, std::string_view rest, bool) {
    if (rest.empty()) t.colors.special = {};
    while (!rest.empty()) {
      const size_t a = rest.find(';');
      if (const int i = number(rest.substr(0, a)); i >= 0 && i < kColors - kSpecialBase)
        t.colors.special[i].reset();
      if (a == std::string_view::npos) break;
      rest.remove_prefix(a + 1);
    }
  }
  // OSC 104: the listed entries, or all of them, back to their defaults.
  static void reset_palette(Terminal& t, std::string_view rest, bool) {
    if (rest.empty()) t.colors.palette = t.colors.palette_default;
    while (!rest.empty()) {
      const size_t a = rest.find(';');
      if (const int i = number(rest.substr(0, a)); i >= 0 && i < kSpecialBase)
        t.colors.palette[i] = t.colors.palette_default[i];
      else if (i >= kSpecialBase && i < kColors)
        t.colors.special[i - kSpecialBase].reset();
      if (a == std::string_view::npos) break;
      rest.remove_prefix(a + 1);
    }
    palette_changed(t);
  }
  // OSC 10, 11, 12: "spec;spec..." sets or queries the colours from the
  // sequence's own on, in turn.
  static void set_dynamic_colors(Terminal& t, int which, std::string_view rest, bool bel) {
    while (which <= 12) {
      const size_t semi = rest.find(';');
      const std::string_view spec = rest.substr(0, semi);
      if (spec == "?") {
        const Rgb c = which == 10   ? t.fg()
                      : which == 11 ? t.bg()
                                    : t.cursor_color().value_or(t.fg());
        t.reply(fmt::format("\x1b]{};{}{}", which, format_color(c), ending(bel)));
      } else if (auto c = parse_color(spec)) {
        dynamic_color(t, which) = *c;
        palette_changed(t);
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
      ++which;
    }
  }
  static std::optional<Rgb>& dynamic_color(Terminal& t, int which) {
    return which == 10   ? t.colors.fg_override
           : which == 11 ? t.colors.bg_override
                         : t.colors.cursor_override;
  }
  static void set_foreground(Terminal& t, std::string_view rest, bool bel) {
    set_dynamic_colors(t, 10, rest, bel);
  }
  static void set_background(Terminal& t, std::string_view rest, bool bel) {
    set_dynamic_colors(t, 11, rest, bel);
  }
  static void set_cursor_color(Terminal& t, std::string_view rest, bool bel) {
    set_dynamic_colors(t, 12, rest, bel);
  }
  // OSC 110, 111, 112
  static void reset_foreground(Terminal& t, std::string_view, bool) {
    t.colors.fg_override.reset();
    palette_changed(t);
  }
  static void reset_background(Terminal& t, std::string_view, bool) {
    t.colors.bg_override.reset();
    palette_changed(t);
  }
  static void reset_cursor_color(Terminal& t, std::string_view, bool) {
    t.colors.cursor_override.reset();
    palette_changed(t);
  }

  // OSC 52 (clipboard) and the others are refused.
  struct Def {
    int number;
    Fn run;
  };
  static constexpr Def kDefs[] = {
      {0, set_title},
      {2, set_title},
      {4, set_palette},
      {5, set_special_colors},
      {7, set_working_directory},
      {105, reset_special_colors},
      {8, set_hyperlink},
      {10, set_foreground},
      {11, set_background},
      {12, set_cursor_color},
      {104, reset_palette},
      {110, reset_foreground},
      {111, reset_background},
      {112, reset_cursor_color},
  };
  static Fn find(int n) {
    for (const Def& d : kDefs)
      if (d.number == n) return d.run;
    return nullptr;
  }
};

void Terminal::osc(std::string_view data, bool bel) {
  const size_t semi = data.find(';');
  const std::string_view rest =
      semi == std::string_view::npos ? std::string_view{} : data.substr(semi + 1);
  if (OscFunctions::Fn run = OscFunctions::find(OscFunctions::number(data.substr(0, semi))))
    run(*this, rest, bel);
}

}  // namespace korvik::vt
