// Which glyphs a set of OpenType layout lookups (GSUB or GPOS) can ever look at.
//
// A glyph that no lookup of a shaping plan references (in any coverage, class, rule or
// ligature component, nested lookups included) and that no lookup skips can neither
// start a lookup nor sit inside the context of one. Shaping a run therefore gives the
// same glyphs as shaping the pieces between such glyphs on their own, with those glyphs
// at their nominal glyph and advance. The text system uses this to shape only the short
// pieces that need it. Font tables are read with every offset checked and the work
// bounded; anything unknown or unreadable answers "every glyph may be referenced".
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvik::ui::font_layout {

struct LookupScan {
  // Some lookup can match a glyph it does not list (a class-0 rule, a pair value for
  // class 0, a flag that skips base glyphs), or the table could not be read whole.
  bool any_glyph = false;
  std::vector<bool> referenced;  // by glyph id
};

// One shaping plan's tables and the lookups it applies (each table's own indices).
struct PlanTables {
  std::span<const std::uint8_t> gsub, gpos;  // empty when the face has none
  std::span<const unsigned> gsub_lookups, gpos_lookups;
};

// The glyphs the plan's lookups reference (nested lookups included) when shaping text
// whose nominal glyphs are among `start_glyphs`: a subtable that needs a glyph such a
// buffer can never hold (neither a start glyph nor any substitution's output) cannot
// match, so what it references does not count.
LookupScan scan_plan(const PlanTables& tables, std::span<const unsigned> start_glyphs,
                     unsigned glyph_count);

}  // namespace korvik::ui::font_layout
