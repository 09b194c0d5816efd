#include "platform/ui/font_layout_scan.h"

#include <algorithm>
#include <bit>
#include <cstddef>

namespace korvik::ui::font_layout {
namespace {

// Flags that make a lookup step over glyphs it does not list: base glyphs and
// ligatures. Marks are never taken as unreferenced glyphs, so their flags do not matter.
constexpr std::uint16_t kIgnoreBaseGlyphs = 0x2, kIgnoreLigatures = 0x4;

// Reads big-endian fields at offsets from the table's start; any read past the end
// marks the scan failed. Offsets inside a font point anywhere, shared and in cycles, so
// every step spends from a budget instead of trusting the structure.
class Scanner {
 public:
  // `present`: the glyphs a buffer can hold, prefix-counted; subtables and rules that
  // need a glyph outside it can never match and are left out. Empty: every glyph.
  Scanner(std::span<const std::uint8_t> table, bool gsub, unsigned glyph_count,
          std::span<const unsigned> present, bool outputs)
      : t_(table),
        gsub_(gsub),
        outputs_(outputs),
        glyphs_(glyph_count),
        present_(present),
        marks_(std::size_t{glyph_count} + 1, 0) {}

  bool failed() const { return failed_; }
  bool wildcard() const { return wildcard_; }

  std::uint16_t u16(std::size_t at) {
    if (!spend() || at + 2 > t_.size()) return fail(), 0;
    return static_cast<std::uint16_t>(t_[at] << 8 | t_[at + 1]);
  }
  std::uint32_t u32(std::size_t at) {
    return static_cast<std::uint32_t>(u16(at)) << 16 | u16(at + 2);
  }

  void scan(std::span<const unsigned> roots) {
    const std::size_t lookup_list = u16(8);
    const unsigned lookup_count = u16(lookup_list);
    if (failed_) return;
    std::vector<bool> seen(lookup_count, false);
    std::vector<unsigned> work;
    auto push = [&](unsigned index) {
      if (index >= lookup_count) return fail();
      if (!seen[index]) seen[index] = true, work.push_back(index);
    };
    for (unsigned r : roots) push(r);
    while (!work.empty() && !failed_) {
      const unsigned index = work.back();
      work.pop_back();
      const std::size_t lookup = lookup_list + u16(lookup_list + 2 + 2 * std::size_t{index});
      const unsigned type = u16(lookup);
      const std::uint16_t flags = u16(lookup + 2);
      const unsigned subtables = u16(lookup + 4);
      bool live = false;
      for (unsigned s = 0; s < subtables && !failed_; ++s)
        live = subtable(lookup + u16(lookup + 6 + 2 * std::size_t{s}), type, push) || live;
      if (live && !outputs_ && (flags & (kIgnoreBaseGlyphs | kIgnoreLigatures))) wildcard_ = true;
    }
  }

  // Marks are kept as a difference array so a range costs one step whatever its length.
  void finish(std::vector<bool>& out) {
    if (out.size() < glyphs_) out.resize(glyphs_, false);
    int depth = 0;
    for (unsigned g = 0; g < glyphs_; ++g) {
      depth += marks_[g];
      if (depth > 0) out[g] = true;
    }
  }

 private:
  void fail() { failed_ = true; }
  bool spend() {
    if (budget_ == 0) return false;
    --budget_;
    return true;
  }
  bool present(unsigned first, unsigned last) const {
    if (present_.empty()) return true;
    if (first >= glyphs_ || last < first) return false;
    last = std::min(last, glyphs_ - 1);
    return present_[last + 1] > present_[first];
  }
  void mark(unsigned first, unsigned last) {
    if (first >= glyphs_ || last < first) return;
    last = std::min(last, glyphs_ - 1);
    ++marks_[first];
    --marks_[last + 1];
  }

  // Calls `range(first, last)` for each glyph or range of a coverage table.
  template <class Range>
  void each_covered(std::size_t at, Range&& range) {
    const unsigned format = u16(at), count = u16(at + 2);
    if (format != 1 && format != 2) return fail();
    for (unsigned i = 0; i < count && !failed_; ++i) {
      if (format == 1) {
        const unsigned g = u16(at + 4 + 2 * std::size_t{i});
        range(g, g);
      } else {
        const std::size_t r = at + 4 + 6 * std::size_t{i};
        range(u16(r), u16(r + 2));
      }
    }
  }

  // Whether the coverage holds a present glyph (or could not be read); marks its glyphs
  // when `marking`.
  bool coverage(std::size_t at, bool marking = true) {
    bool meets = false;
    each_covered(at, [&](unsigned first, unsigned last) {
      meets = meets || present(first, last);
      if (marking && !outputs_) mark(first, last);
    });
    return meets || failed_;
  }

  // A single substitution by delta: the covered glyphs moved by it, modulo 65536.
  void shifted_coverage(std::size_t at, unsigned delta) {
    each_covered(at, [&](unsigned first, unsigned last) {
      if (last < first) return;
      const unsigned a = (first + delta) & 0xFFFF, b = (last + delta) & 0xFFFF;
      if (a <= b) {
        mark(a, b);
      } else {
        mark(a, 0xFFFF);
        mark(0, b);
      }
    });
  }

  void glyph_array(std::size_t at, unsigned count) {
    for (unsigned i = 0; i < count && !failed_; ++i) {
      const unsigned g = u16(at + 2 * std::size_t{i});
      mark(g, g);
    }
  }

  // Glyphs of every class but 0; a rule that names class 0 matches any unlisted glyph,
  // which the rules check separately.
  void class_def(std::size_t at) {
    const unsigned format = u16(at);
    if (format == 1) {
      const unsigned start = u16(at + 2), count = u16(at + 4);
      for (unsigned i = 0; i < count && !failed_; ++i)
        if (u16(at + 6 + 2 * std::size_t{i}) != 0) mark(start + i, start + i);
    } else if (format == 2) {
      const unsigned count = u16(at + 2);
      for (unsigned i = 0; i < count && !failed_; ++i) {
        const std::size_t r = at + 4 + 6 * std::size_t{i};
        if (u16(r + 4) != 0) mark(u16(r), u16(r + 2));
      }
    } else {
      fail();
    }
  }

  template <class Push>
  void nested(std::size_t records, unsigned count, Push& push) {
    for (unsigned i = 0; i < count && !failed_; ++i) push(u16(records + 4 * std::size_t{i} + 2));
  }

  // A sequence of glyph ids (format 1 rules) or class values (format 2 rules).
  std::size_t sequence(std::size_t at, unsigned count, bool classes) {
    for (unsigned i = 0; i < count && !failed_; ++i) {
      const unsigned v = u16(at + 2 * std::size_t{i});
      if (classes) {
        if (v == 0) wildcard_ = true;
      } else if (!outputs_) {
        mark(v, v);
      }
    }
    return at + 2 * std::size_t{count};
  }

  // Context and chained context subtables, whose three formats are alike in both tables.
  // Returns whether the subtable can match at all.
  template <class Push>
  bool context(std::size_t at, bool chained, Push& push) {
    const unsigned format = u16(at);
    if (format == 3) {
      // Every position needs a glyph of its coverage: one without a present glyph makes
      // the subtable unable to match.
      std::vector<std::size_t> covs;
      std::size_t records;
      unsigned lookups;
      auto add = [&](std::size_t list, unsigned count) {
        for (unsigned i = 0; i < count && !failed_; ++i) covs.push_back(at + u16(list + 2 * i));
      };
      if (chained) {
        const unsigned back = u16(at + 2);
        add(at + 4, back);
        const std::size_t p = at + 4 + 2 * std::size_t{back};
        const unsigned input = u16(p);
        add(p + 2, input);
        const std::size_t q = p + 2 + 2 * std::size_t{input};
        const unsigned ahead = u16(q);
        add(q + 2, ahead);
        const std::size_t r = q + 2 + 2 * std::size_t{ahead};
        lookups = u16(r);
        records = r + 2;
      } else {
        const unsigned input = u16(at + 2);
        lookups = u16(at + 4);
        add(at + 6, input);
        records = at + 6 + 2 * std::size_t{input};
      }
      for (std::size_t c : covs)
        if (!coverage(c, false)) return false;
      for (std::size_t c : covs) coverage(c);
      nested(records, lookups, push);
      return true;
    }
    if (format != 1 && format != 2) return fail(), true;
    const bool classes = format == 2;
    if (!coverage(at + u16(at + 2))) return false;
    std::size_t p = at + 4;
    if (classes) {
      const unsigned defs = chained ? 3 : 1;
      for (unsigned i = 0; i < defs && !failed_; ++i)
        if (const unsigned off = u16(p + 2 * i); off != 0 && !outputs_) class_def(at + off);
      p += 2 * std::size_t{defs};
    }
    const unsigned sets = u16(p);
    for (unsigned s = 0; s < sets && !failed_; ++s) {
      const unsigned set_off = u16(p + 2 + 2 * std::size_t{s});
      if (set_off == 0) continue;
      const std::size_t set = at + set_off;
      const unsigned rules = u16(set);
      for (unsigned r = 0; r < rules && !failed_; ++r) {
        std::size_t q = set + u16(set + 2 + 2 * std::size_t{r});
        if (chained) {
          const unsigned back = u16(q);
          q = sequence(q + 2, back, classes);
        }
        const unsigned input = u16(q);
        unsigned lookups = 0;
        if (chained) {
          q = sequence(q + 2, input > 0 ? input - 1 : 0, classes);
          const unsigned ahead = u16(q);
          q = sequence(q + 2, ahead, classes);
          lookups = u16(q);
          q += 2;
        } else {
          lookups = u16(q + 2);
          q = sequence(q + 4, input > 0 ? input - 1 : 0, classes);
        }
        nested(q, lookups, push);
      }
    }
    return true;
  }

  static unsigned value_size(unsigned format) {
    return 2 * static_cast<unsigned>(std::popcount(format & 0xFFu));
  }

  bool pair(std::size_t at) {
    const unsigned format = u16(at);
    if (!coverage(at + u16(at + 2))) return false;
    const unsigned v1 = value_size(u16(at + 4)), v2 = value_size(u16(at + 6));
    if (format == 1) {
      const unsigned sets = u16(at + 8);
      for (unsigned s = 0; s < sets && !failed_; ++s) {
        const std::size_t set = at + u16(at + 10 + 2 * std::size_t{s});
        const unsigned count = u16(set);
        for (unsigned i = 0; i < count && !failed_; ++i) {
          const unsigned g = u16(set + 2 + std::size_t{i} * (2 + v1 + v2));
          mark(g, g);
        }
      }
    } else if (format == 2) {
      class_def(at + u16(at + 8));
      class_def(at + u16(at + 10));
      const unsigned class1 = u16(at + 12), class2 = u16(at + 14);
      // Class 0 of the second glyph is every glyph ClassDef2 does not list: a pair with
      // it moves the first glyph whatever follows, unless its values are all zero.
      const std::size_t record = v1 + v2;
      for (unsigned c = 0; c < class1 && !failed_ && class2 > 0; ++c) {
        const std::size_t r = at + 16 + std::size_t{c} * class2 * record;
        for (unsigned k = 0; k < record / 2 && !failed_; ++k)
          if (u16(r + 2 * std::size_t{k}) != 0) wildcard_ = true;
      }
    } else {
      fail();
    }
    return true;
  }

  // Marks what the subtable references (or, for outputs, the glyphs it writes) and
  // queues the lookups it calls; returns whether it can match at all.
  template <class Push>
  bool subtable(std::size_t at, unsigned type, Push& push) {
    if (gsub_ ? type == 7 : type == 9) {
      if (u16(at) != 1) return fail(), true;
      type = u16(at + 2);
      if (gsub_ ? type == 7 : type == 9) return fail(), true;  // extensions do not nest
      at += u32(at + 4);
    }
    if (failed_) return true;
    if (gsub_ && (type == 5 || type == 6)) return context(at, type == 6, push);
    if (!gsub_ && (type == 7 || type == 8)) return context(at, type == 8, push);
    if (outputs_) {
      if (!gsub_ || !coverage(at + u16(at + 2), false)) return false;
      substitutes(at, type);
      return true;
    }
    if (gsub_) {
      switch (type) {
        case 1:
        case 2:
        case 3:
          return coverage(at + u16(at + 2));
        case 4:
          return ligature(at);
        case 8:
          return reverse_chain(at);
      }
      return fail(), true;
    }
    switch (type) {
      case 1:
      case 3:
        return coverage(at + u16(at + 2));
      case 2:
        return pair(at);
      case 4:
      case 5:
      case 6:
        // Attachments start at the mark; the base side is only looked at from there.
        if (!coverage(at + u16(at + 2))) return false;
        coverage(at + u16(at + 4));
        return true;
    }
    return fail(), true;
  }

  // The glyphs a substitution can write.
  void substitutes(std::size_t at, unsigned type) {
    const unsigned format = u16(at);
    auto arrays = [&](std::size_t list, unsigned count) {  // offsets to counted glyph arrays
      for (unsigned i = 0; i < count && !failed_; ++i) {
        const std::size_t a = at + u16(list + 2 * std::size_t{i});
        glyph_array(a + 2, u16(a));
      }
    };
    switch (type) {
      case 1:
        if (format == 1) return shifted_coverage(at + u16(at + 2), u16(at + 4));
        if (format == 2) return glyph_array(at + 6, u16(at + 4));
        return fail();
      case 2:
      case 3:
        return arrays(at + 6, u16(at + 4));
      case 4: {
        const unsigned sets = u16(at + 4);
        for (unsigned s = 0; s < sets && !failed_; ++s) {
          const std::size_t set = at + u16(at + 6 + 2 * std::size_t{s});
          const unsigned count = u16(set);
          for (unsigned i = 0; i < count && !failed_; ++i)
            glyph_array(set + u16(set + 2 + 2 * std::size_t{i}), 1);
        }
        return;
      }
      case 8: {
        const unsigned back = u16(at + 4);
        const std::size_t p = at + 6 + 2 * std::size_t{back};
        const std::size_t q = p + 2 + 2 * std::size_t{u16(p)};
        return glyph_array(q + 2, u16(q));
      }
    }
    fail();
  }

  bool ligature(std::size_t at) {
    if (!coverage(at + u16(at + 2))) return false;
    const unsigned sets = u16(at + 4);
    for (unsigned s = 0; s < sets && !failed_; ++s) {
      const std::size_t set = at + u16(at + 6 + 2 * std::size_t{s});
      const unsigned count = u16(set);
      for (unsigned i = 0; i < count && !failed_; ++i) {
        const std::size_t lig = set + u16(set + 2 + 2 * std::size_t{i});
        const unsigned components = u16(lig + 2);
        sequence(lig + 4, components > 0 ? components - 1 : 0, false);
      }
    }
    return true;
  }

  bool reverse_chain(std::size_t at) {
    if (u16(at) != 1) return fail(), true;
    if (!coverage(at + u16(at + 2))) return false;
    const unsigned back = u16(at + 4);
    for (unsigned i = 0; i < back && !failed_; ++i) coverage(at + u16(at + 6 + 2 * i));
    const std::size_t p = at + 6 + 2 * std::size_t{back};
    const unsigned ahead = u16(p);
    for (unsigned i = 0; i < ahead && !failed_; ++i) coverage(at + u16(p + 2 + 2 * i));
    return true;
  }

  std::span<const std::uint8_t> t_;
  bool gsub_, outputs_;
  unsigned glyphs_;
  std::span<const unsigned> present_;
  std::vector<int> marks_;
  bool failed_ = false, wildcard_ = false;
  // Far above what real fonts take (a few hundred thousand reads for the largest).
  std::size_t budget_ = std::size_t{1} << 24;
};

}  // namespace

LookupScan scan_plan(const PlanTables& tables, std::span<const unsigned> start_glyphs,
                     unsigned glyph_count) {
  LookupScan scan;
  // Every glyph a buffer of the start glyphs can come to hold: those and what the
  // substitutions that can match write, grown until nothing new turns up.
  std::vector<bool> can_hold(glyph_count, false);
  for (unsigned g : start_glyphs)
    if (g < glyph_count) can_hold[g] = true;
  std::vector<unsigned> present(std::size_t{glyph_count} + 1, 0);
  auto count_present = [&] {
    for (unsigned g = 0; g < glyph_count; ++g) present[g + 1] = present[g] + (can_hold[g] ? 1 : 0);
    return present[glyph_count];
  };
  unsigned held = count_present();
  for (int round = 0;; ++round) {
    Scanner s(tables.gsub, true, glyph_count, present, true);
    if (!tables.gsub_lookups.empty()) s.scan(tables.gsub_lookups);
    s.finish(can_hold);
    if (s.failed()) scan.any_glyph = true;
    const unsigned now = count_present();
    if (now == held || s.failed()) break;
    held = now;
    if (round == 32) {  // a chain this long is not worth following: take every glyph
      std::fill(can_hold.begin(), can_hold.end(), true);
      count_present();
      break;
    }
  }
  for (const bool gsub : {true, false}) {
    const auto& lookups = gsub ? tables.gsub_lookups : tables.gpos_lookups;
    Scanner s(gsub ? tables.gsub : tables.gpos, gsub, glyph_count, present, false);
    if (!lookups.empty()) s.scan(lookups);
    s.finish(scan.referenced);
    if (s.failed() || s.wildcard()) scan.any_glyph = true;
  }
  scan.referenced.resize(glyph_count, false);
  return scan;
}

}  // namespace korvik::ui::font_layout
