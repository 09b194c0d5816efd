// SGR: the pen's colours and attributes, with 256-colour, direct-colour and
// colon sub-parameter forms.
#include <algorithm>
#include <optional>

#include "platform/vt/terminal.h"

namespace korvik::vt {

void Terminal::sgr(const Sequence& s) {
  Style& pen = screen().cursor.pen;
  pen_dirty_ = true;
  if (s.count == 0) {
    uint32_t link = pen.hyperlink;
    pen = Style{};
    pen.hyperlink = link;
    return;
  }
  size_t i = 0;
  auto sub_end = [&](size_t j) {
    size_t k = j + 1;
    while (k < s.count && s.is_sub(k)) ++k;
    return k;
  };
  auto ext_color = [&](size_t j, size_t& next) -> std::optional<Color> {
    size_t end = sub_end(j);
    if (end > j + 1) {
      // Colon form: 38:5:n or 38:2:[cs]:r:g:b
      next = end;
      size_t n = end - j - 1;
      if (s.params[j + 1] == 5 && n >= 2)
        return Color::palette(static_cast<uint8_t>(std::min<uint16_t>(s.params[j + 2], 255)));
      if (s.params[j + 1] == 2 && n >= 4) {
        size_t o = n >= 5 ? j + 3 : j + 2;
        auto clamp8 = [](uint16_t v) { return static_cast<uint8_t>(std::min<uint16_t>(v, 255)); };
        return Color::direct(
            {clamp8(s.params[o]), clamp8(s.params[o + 1]), clamp8(s.params[o + 2])});
      }
      return std::nullopt;
    }
    if (j + 1 < s.count && s.params[j + 1] == 5 && j + 2 < s.count) {
      next = j + 3;
      return Color::palette(static_cast<uint8_t>(std::min<uint16_t>(s.params[j + 2], 255)));
    }
    if (j + 1 < s.count && s.params[j + 1] == 2 && j + 4 < s.count) {
      next = j + 5;
      auto clamp8 = [](uint16_t v) { return static_cast<uint8_t>(std::min<uint16_t>(v, 255)); };
      return Color::direct(
          {clamp8(s.params[j + 2]), clamp8(s.params[j + 3]), clamp8(s.params[j + 4])});
    }
    next = s.count;
    return std::nullopt;
  };
  while (i < s.count) {
    uint16_t p = s.params[i];
    size_t next = sub_end(i);
    switch (p) {
      case 0: {
        uint32_t link = pen.hyperlink;
        pen = Style{};
        pen.hyperlink = link;
        break;
      }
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
        if (next > i + 1)
          pen.underline = static_cast<uint8_t>(s.params[i + 1] <= 5 ? s.params[i + 1] : 1);
        else
          pen.underline = 1;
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
      case 38:
      case 48:
      case 58: {
        auto col = ext_color(i, next);
        if (col) (p == 38 ? pen.fg : p == 48 ? pen.bg : pen.ul) = *col;
        break;
      }
      case 39:
        pen.fg = Color{};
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
      case 59:
        pen.ul = Color{};
        break;
      default:
        if (p >= 30 && p <= 37)
          pen.fg = Color::palette(static_cast<uint8_t>(p - 30));
        else if (p >= 40 && p <= 47)
          pen.bg = Color::palette(static_cast<uint8_t>(p - 40));
        else if (p >= 90 && p <= 97)
          pen.fg = Color::palette(static_cast<uint8_t>(p - 90 + 8));
        else if (p >= 100 && p <= 107)
          pen.bg = Color::palette(static_cast<uint8_t>(p - 100 + 8));
        break;
    }
    i = std::max(next, i + 1);
  }
}

}  // namespace korvik::vt
