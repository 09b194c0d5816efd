// SGR: the pen's colours and attributes, with 256-colour, direct-colour and
// colon sub-parameter forms.
#include <algorithm>
#include <bit>

#include "platform/vt/terminal.h"

namespace korvik::vt {

namespace {

uint8_t clamp8(uint16_t v) { return static_cast<uint8_t>(std::min<uint16_t>(v, 255)); }

// The colour of 38, 48 or 58 at j, whose own sub-parameters end at `end`:
// the index after the colour's parameters, with *out set when they name one.
// Without sub-parameters a malformed colour swallows the rest of the sequence.
size_t ext_color(const Sequence& s, size_t j, size_t end, Color* out) {
  const uint16_t* v = s.params;
  const size_t n = s.count;
  if (end > j + 1) {
    // Colon form: 38:5:n or 38:2:[cs]:r:g:b
    const size_t m = end - j - 1;
    if (v[j + 1] == 5 && m >= 2) {
      *out = Color::palette(clamp8(v[j + 2]));
    } else if (v[j + 1] == 2 && m >= 4) {
      const size_t o = m >= 5 ? j + 3 : j + 2;
      *out = Color::direct({clamp8(v[o]), clamp8(v[o + 1]), clamp8(v[o + 2])});
    }
    return end;
  }
  if (j + 2 < n && v[j + 1] == 5) {
    *out = Color::palette(clamp8(v[j + 2]));
    return j + 3;
  }
  if (j + 4 < n && v[j + 1] == 2) {
    *out = Color::direct({clamp8(v[j + 2]), clamp8(v[j + 3]), clamp8(v[j + 4])});
    return j + 5;
  }
  return n;
}

void reset_pen(Style& pen) {
  const uint32_t link = pen.hyperlink;
  pen = Style{};
  pen.hyperlink = link;
}

// Every parameter in turn (out of line: the short forms in sgr() skip its setup).
[[gnu::noinline]] void apply_params(Style& pen, const Sequence& s) {
  const uint16_t* v = s.params;
  const size_t n = s.count;
  // Bit k: params[k] is a sub-parameter of the one before (bits stop below count).
  const uint64_t subs = s.colon_mask;
  for (size_t i = 0; i < n;) {
    const uint16_t p = v[i];
    // Past this parameter's sub-parameters, which only 4, 38, 48 and 58 read.
    size_t next = i + 1;
    if (subs != 0) next = std::min(n, i + 1 + std::countr_one(subs >> (i + 1)));
    switch (p) {
      case 0:
        reset_pen(pen);
        break;
      case 1:
        pen.flags |= kBold;
        break;
      case 2:
        pen.flags |= kFaint;
        break;
      case 3:
        pen.flags |= kItalic;
        break;
      case 4:
        pen.underline = next > i + 1 ? static_cast<uint8_t>(v[i + 1] <= 5 ? v[i + 1] : 1) : 1;
        break;
      case 5:
      case 6:
        pen.flags |= kBlink;
        break;
      case 7:
        pen.flags |= kInverse;
        break;
      case 8:
        pen.flags |= kInvisible;
        break;
      case 9:
        pen.flags |= kStrike;
        break;
      case 21:
        pen.underline = 2;
        break;
      case 22:
        pen.flags &= static_cast<uint16_t>(~(kBold | kFaint));
        break;
      case 23:
        pen.flags &= static_cast<uint16_t>(~kItalic);
        break;
      case 24:
        pen.underline = 0;
        break;
      case 25:
        pen.flags &= static_cast<uint16_t>(~kBlink);
        break;
      case 27:
        pen.flags &= static_cast<uint16_t>(~kInverse);
        break;
      case 28:
        pen.flags &= static_cast<uint16_t>(~kInvisible);
        break;
      case 29:
        pen.flags &= static_cast<uint16_t>(~kStrike);
        break;
      case 30:
      case 31:
      case 32:
      case 33:
      case 34:
      case 35:
      case 36:
      case 37:
        pen.fg = Color::palette(static_cast<uint8_t>(p - 30));
        break;
      case 38:
        next = ext_color(s, i, next, &pen.fg);
        break;
      case 39:
        pen.fg = Color{};
        break;
      case 40:
      case 41:
      case 42:
      case 43:
      case 44:
      case 45:
      case 46:
      case 47:
        pen.bg = Color::palette(static_cast<uint8_t>(p - 40));
        break;
      case 48:
        next = ext_color(s, i, next, &pen.bg);
        break;
      case 49:
        pen.bg = Color{};
        break;
      case 53:
        pen.flags |= kOverline;
        break;
      case 55:
        pen.flags &= static_cast<uint16_t>(~kOverline);
        break;
      case 58:
        next = ext_color(s, i, next, &pen.ul);
        break;
      case 59:
        pen.ul = Color{};
        break;
      default:
        if (p >= 90 && p <= 97)
          pen.fg = Color::palette(static_cast<uint8_t>(p - 90 + 8));
        else if (p >= 100 && p <= 107)
          pen.bg = Color::palette(static_cast<uint8_t>(p - 100 + 8));
        break;
    }
    i = next;
  }
}

}  // namespace

void Terminal::sgr(const Sequence& s) {
  Style& pen = screen().cursor.pen;
  pen_dirty_ = true;
  const uint16_t* v = s.params;
  const size_t n = s.count;
  if (n == 0 || (n == 1 && v[0] == 0)) {
    reset_pen(pen);
    return;
  }
  // One 256-colour or direct colour, the commonest sequences from colouring
  // programs, without the loop.
  if (s.colon_mask == 0 && (v[0] == 38 || v[0] == 48)) {
    Color& col = v[0] == 38 ? pen.fg : pen.bg;
    if (n == 3 && v[1] == 5) {
      col = Color::palette(clamp8(v[2]));
      return;
    }
    if (n == 5 && v[1] == 2) {
      col = Color::direct({clamp8(v[2]), clamp8(v[3]), clamp8(v[4])});
      return;
    }
  }
  apply_params(pen, s);
}

}  // namespace korvik::vt
