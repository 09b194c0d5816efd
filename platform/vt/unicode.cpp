#include "platform/vt/unicode.h"

#include <cstring>

#include <unicode/uchar.h>
#include <unicode/ucpmap.h>
#include <unicode/uset.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace korvik::vt::unicode {
namespace {

constexpr uint32_t kTableSize = 0x40000;

int compute_width(uint32_t cp) {
  auto c = static_cast<UChar32>(cp);
  if (cp == 0) return 0;
  if (cp >= 0x1160 && cp <= 0x11ff) return 0;  // Hangul medial vowels and finals join
  if (cp == 0x200b) return 0;
  int gc = u_charType(c);
  if (gc == U_NON_SPACING_MARK || gc == U_ENCLOSING_MARK || gc == U_FORMAT_CHAR) return 0;
  if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return 0;
  if (u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION)) return 2;
  int ea = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  if (ea == U_EA_WIDE || ea == U_EA_FULLWIDTH) return 2;
  return 1;
}

int gcb(uint32_t cp) {
  return u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_GRAPHEME_CLUSTER_BREAK);
}

enum : uint8_t { kJoinsPrev = 4, kPrepend = 8 };

// Calls `f(start, end)` for each range [start, end) below kTableSize of the code points
// that have a binary property.
template <typename F>
void each_range(UProperty property, F f) {
  UErrorCode error = U_ZERO_ERROR;
  const USet* set = u_getBinaryPropertySet(property, &error);
  if (U_FAILURE(error)) return;
  for (int32_t i = 0; i < uset_getItemCount(set); ++i) {
    UChar32 start = 0, end = 0;
    error = U_ZERO_ERROR;
    if (uset_getItem(set, i, &start, &end, nullptr, 0, &error) != 0 || U_FAILURE(error)) continue;
    if (static_cast<uint32_t>(start) < kTableSize)
      f(static_cast<uint32_t>(start),
        std::min<uint32_t>(static_cast<uint32_t>(end) + 1, kTableSize));
  }
}

// The same for the ranges of one value of an enumerated property: `f(start, end, value)`.
template <typename F>
void each_value_range(UProperty property, F f) {
  UErrorCode error = U_ZERO_ERROR;
  const UCPMap* map = u_getIntPropertyMap(property, &error);
  if (U_FAILURE(error)) return;
  for (UChar32 start = 0; static_cast<uint32_t>(start) < kTableSize;) {
    uint32_t value = 0;
    const UChar32 end =
        ucpmap_getRange(map, start, UCPMAP_RANGE_NORMAL, 0, nullptr, nullptr, &value);
    if (end < start) break;
    f(static_cast<uint32_t>(start), std::min<uint32_t>(static_cast<uint32_t>(end) + 1, kTableSize),
      static_cast<int>(value));
    start = end + 1;
  }
}

// Four bits per code point below kTableSize: the width, whether it can attach
// to what precedes it (extend, ZWJ, spacing mark, Hangul V/T), and Prepend.
// Built from ICU's property ranges, a few thousand of them, rather than by asking
// for every code point's properties: that took a start-up some 15-20 ms.
struct PropTable {
  std::unique_ptr<uint8_t[]> bits{new uint8_t[kTableSize / 2]()};
  PropTable() {
    // compute_width's rules, the later ones first so that the earlier ones win.
    std::vector<uint8_t> v(kTableSize, 1);
    auto fill = [&](uint32_t a, uint32_t b, uint8_t w) { std::fill(&v[a], &v[0] + b, w); };
    each_value_range(UCHAR_EAST_ASIAN_WIDTH, [&](uint32_t a, uint32_t b, int ea) {
      if (ea == U_EA_WIDE || ea == U_EA_FULLWIDTH) fill(a, b, 2);
    });
    each_range(UCHAR_EMOJI_PRESENTATION, [&](uint32_t a, uint32_t b) { fill(a, b, 2); });
    each_range(UCHAR_DEFAULT_IGNORABLE_CODE_POINT, [&](uint32_t a, uint32_t b) { fill(a, b, 0); });
    each_value_range(UCHAR_GENERAL_CATEGORY, [&](uint32_t a, uint32_t b, int gc) {
      if (gc == U_NON_SPACING_MARK || gc == U_ENCLOSING_MARK || gc == U_FORMAT_CHAR) fill(a, b, 0);
    });
    fill(0x1160, 0x1200, 0);
    v[0x200b] = 0;
    v[0] = 0;
    each_value_range(UCHAR_GRAPHEME_CLUSTER_BREAK, [&](uint32_t a, uint32_t b, int gcb) {
      uint8_t flag = 0;
      if (gcb == U_GCB_EXTEND || gcb == U_GCB_ZWJ || gcb == U_GCB_SPACING_MARK || gcb == U_GCB_V ||
          gcb == U_GCB_T)
        flag = kJoinsPrev;
      if (gcb == U_GCB_PREPEND) flag = kPrepend;
      if (flag)
        for (uint32_t cp = a; cp < b; ++cp) v[cp] |= flag;
    });
    for (uint32_t cp = 0; cp < kTableSize; ++cp)
      bits[cp >> 1] |= static_cast<uint8_t>(v[cp] << ((cp & 1) * 4));
  }
  uint8_t get(uint32_t cp) const { return bits[cp >> 1] >> ((cp & 1) * 4) & 15; }
};

// Built during static initialisation so that lookups carry no guard.
const PropTable g_table;
inline const PropTable& table() { return g_table; }

bool hangul_lead(uint32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115f) || (cp >= 0xa960 && cp <= 0xa97c);
}

// `plain_width` of every code point below kTableSize, from `char_info`.
struct PlainTable {
  std::unique_ptr<uint8_t[]> bits{new uint8_t[kTableSize / 4]()};
  PlainTable();
};
const PlainTable g_plain;

}  // namespace

int width(uint32_t cp) {
  if (cp < 0x300) return (cp >= 0x20 && cp < 0x7f) || cp >= 0xa0 ? 1 : 0;
  if (cp < kTableSize) return table().get(cp) & 3;
  if (cp >= 0xe0000 && cp <= 0xe0fff) return 0;
  return compute_width(cp);
}

bool is_regional_indicator(uint32_t cp) { return cp >= 0x1f1e6 && cp <= 0x1f1ff; }

CharInfo char_info(uint32_t cp) {
  if (cp < 0x300) return {width(cp), false, true};
  if (cp >= kTableSize) return {width(cp), true, false};
  uint8_t bits = table().get(cp);
  bool ri = is_regional_indicator(cp);
  bool joins_prev = (bits & kJoinsPrev) || ri;
  bool alone = !(bits & (kJoinsPrev | kPrepend)) && !ri && !hangul_lead(cp) &&
               !(cp >= 0xac00 && cp <= 0xd7a3);
  return {bits & 3, joins_prev, alone};
}

namespace {
PlainTable::PlainTable() {
  // Below U+0300 everything is 1 (0b01 four times a byte), so the lookup needs
  // no test of its own there.
  std::memset(bits.get(), 0x55, 0x300 / 4);
  for (uint32_t cp = 0x300; cp < kTableSize; ++cp) {
    CharInfo info = char_info(cp);
    bool syllable = cp >= 0xac00 && cp <= 0xd7a3 && info.width == 2;
    int w = info.may_join ? 0 : info.ends_alone ? info.width : syllable ? 3 : 0;
    bits[cp >> 2] |= static_cast<uint8_t>(w << ((cp & 3) * 2));
  }
}
}  // namespace

const uint8_t* const plain_widths = g_plain.bits.get();

bool joins(uint32_t prev, uint32_t cp, bool ri_odd) {
  if (cp < 0x300) return false;
  // Most characters start a cluster; settle those from the table alone.
  if (cp < kTableSize && prev < kTableSize && prev != 0x200d && !hangul_lead(prev) &&
      !(is_regional_indicator(prev) && is_regional_indicator(cp)) &&
      !(table().get(cp) & kJoinsPrev) && !(table().get(prev) & kPrepend))
    return false;
  int b = gcb(cp);
  if (b == U_GCB_EXTEND || b == U_GCB_ZWJ || b == U_GCB_SPACING_MARK) return true;
  int a = gcb(prev);
  if (a == U_GCB_PREPEND) return true;
  if (a == U_GCB_ZWJ && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_EXTENDED_PICTOGRAPHIC))
    return true;
  if (is_regional_indicator(prev) && is_regional_indicator(cp)) return ri_odd;
  if (a == U_GCB_L && (b == U_GCB_L || b == U_GCB_V || b == U_GCB_LV || b == U_GCB_LVT))
    return true;
  if ((a == U_GCB_LV || a == U_GCB_V) && (b == U_GCB_V || b == U_GCB_T)) return true;
  if ((a == U_GCB_LVT || a == U_GCB_T) && b == U_GCB_T) return true;
  return false;
}

}  // namespace korvik::vt::unicode
