// String controls: OSC (title, working directory, hyperlinks, palette and
// default colours), DCS requests (DECRQSS) and APC (kitty graphics).
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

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
  prev_ends_alone_ = false;
  switch (kind) {
    case StringKind::Osc:
      osc(data, s.string_bel);
      break;
    case StringKind::Apc:
      if (!data.empty() && data[0] == 'G') kitty_->handle(data.substr(1));
      break;
    case StringKind::Dcs:
      if (s.intermediate() == '$' && s.final == 'q' && s.private_marker == 0) decrqss(data);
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
  }
  reply(value.empty() ? std::string("\x1bP0$r\x1b\\") : fmt::format("\x1bP1$r{}\x1b\\", value));
}

void Terminal::osc_color(int which, std::string_view rest, bool bel) {
  // "10;spec;spec..." sets or queries 10, 11, 12 in turn.
  const char* end = bel ? "\x07" : "\x1b\\";
  while (which <= 12) {
    size_t semi = rest.find(';');
    std::string_view spec = rest.substr(0, semi);
    if (spec == "?") {
      Rgb c = which == 10 ? fg() : which == 11 ? bg() : cursor_color().value_or(fg());
      reply(fmt::format("\x1b]{};{}{}", which, format_color(c), end));
    } else if (auto c = parse_color(spec)) {
      (which == 10   ? colors.fg_override
       : which == 11 ? colors.bg_override
                     : colors.cursor_override) = *c;
      screen().full_dirty = true;
      ++generations.palette;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
    ++which;
  }
}

void Terminal::osc(std::string_view data, bool bel) {
  size_t semi = data.find(';');
  std::string_view num = data.substr(0, semi);
  std::string_view rest =
      semi == std::string_view::npos ? std::string_view{} : data.substr(semi + 1);
  int n = -1;
  if (std::from_chars(num.data(), num.data() + num.size(), n).ptr != num.data() + num.size() ||
      num.empty())
    return;
  const char* end = bel ? "\x07" : "\x1b\\";
  switch (n) {
    case 0:
    case 2:
      title_.assign(rest.substr(0, 4096));
      break;
    case 7:
      // Kept as the program sent it: the shell layer decides which URLs name this
      // machine, so the host must survive.
      pwd_.assign(rest.substr(0, 4096));
      break;
    case 8: {
      size_t s2 = rest.find(';');
      if (s2 == std::string_view::npos) return;
      std::string_view params = rest.substr(0, s2), uri = rest.substr(s2 + 1);
      std::string_view id;
      while (!params.empty()) {
        size_t colon = params.find(':');
        std::string_view kv = params.substr(0, colon);
        if (kv.starts_with("id=")) id = kv.substr(3);
        if (colon == std::string_view::npos) break;
        params.remove_prefix(colon + 1);
      }
      Style& pen = screen().cursor.pen;
      pen.hyperlink = uri.empty() ? 0 : intern_hyperlink(id.substr(0, 256), uri.substr(0, 8192));
      pen_dirty_ = true;
      break;
    }
    case 4: {
      while (!rest.empty()) {
        size_t a = rest.find(';');
        if (a == std::string_view::npos) return;
        std::string_view idx = rest.substr(0, a);
        rest.remove_prefix(a + 1);
        size_t b = rest.find(';');
        std::string_view spec = rest.substr(0, b);
        rest = b == std::string_view::npos ? std::string_view{} : rest.substr(b + 1);
        int i = -1;
        if (std::from_chars(idx.data(), idx.data() + idx.size(), i).ptr != idx.data() + idx.size())
          continue;
        if (i < 0 || i > 255) continue;
        if (spec == "?") {
          reply(fmt::format("\x1b]4;{};{}{}", i, format_color(colors.palette[i]), end));
        } else if (auto c = parse_color(spec)) {
          colors.palette[i] = *c;
          ++generations.palette;
          screen().full_dirty = true;
        }
      }
      break;
    }
    case 10:
    case 11:
    case 12:
      osc_color(n, rest, bel);
      break;
    case 104:
      if (rest.empty()) {
        colors.palette = colors.palette_default;
      } else {
        while (!rest.empty()) {
          size_t a = rest.find(';');
          std::string_view idx = rest.substr(0, a);
          int i = -1;
          if (std::from_chars(idx.data(), idx.data() + idx.size(), i).ptr ==
                  idx.data() + idx.size() &&
              i >= 0 && i < 256)
            colors.palette[i] = colors.palette_default[i];
          if (a == std::string_view::npos) break;
          rest.remove_prefix(a + 1);
        }
      }
      ++generations.palette;
      screen().full_dirty = true;
      break;
    case 110:
      colors.fg_override.reset();
      ++generations.palette;
      screen().full_dirty = true;
      break;
    case 111:
      colors.bg_override.reset();
      ++generations.palette;
      screen().full_dirty = true;
      break;
    case 112:
      colors.cursor_override.reset();
      ++generations.palette;
      screen().full_dirty = true;
      break;
    default:
      break;  // OSC 52 (clipboard) and others are refused
  }
}

}  // namespace korvik::vt
