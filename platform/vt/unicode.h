// Character widths and grapheme-cluster joins for the screen, from ICU's
// Unicode data. Widths come from a table built once per process so that the
// print path costs one lookup per character.
#pragma once

#include <cstdint>

namespace korvik::vt::unicode {

// 0 for zero-width and combining characters, 2 for East Asian Wide/Fullwidth
// and emoji presentation, else 1.
int width(uint32_t cp);

// True when `cp` continues the grapheme cluster whose last code point is
// `prev` (combining marks, variation selectors, ZWJ sequences, regional
// indicator pairs, Hangul syllable parts). `ri_odd` tells whether the
// cluster so far holds an odd number of regional indicators.
bool joins(uint32_t prev, uint32_t cp, bool ri_odd);

bool is_regional_indicator(uint32_t cp);

// The print path's shortcut around `joins`, from one table lookup: when the
// previous cluster ends in a code point with `ends_alone`, a code point joins
// it exactly when it has `may_join` (false for most CJK and emoji).
struct CharInfo {
  int width;
  bool may_join;
  bool ends_alone;
};
CharInfo char_info(uint32_t cp);

// For characters that can be stored without looking at the cell before
// them (`char_info` gives no `may_join` and a width of 1 or 2): 1 or 2 when
// the character also ends its cluster alone, 3 for a Hangul syllable (wide;
// only a Hangul vowel or final, which has `may_join`, can follow it into its
// cluster); else 0. Two bits per code point, so a run of one script stays in
// a few cache lines.
extern const uint8_t* const plain_widths;
inline int plain_width(uint32_t cp) {
  return cp < 0x40000 ? plain_widths[cp >> 2] >> ((cp & 3) * 2) & 3 : 0;
}

}  // namespace korvik::vt::unicode
