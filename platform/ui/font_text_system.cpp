// The system text system: fontconfig finds and matches fonts, FreeType rasterises and
// gives metrics, HarfBuzz shapes. Shaped lines and glyph bitmaps are cached, and the
// characters a face's lookups never touch are placed without HarfBuzz.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/codec/utf8.h"
#include "platform/ui/font_layout_scan.h"
#include "platform/ui/text_system.h"

namespace korvik::ui {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct FtLibrary {
  FT_Library lib = nullptr;
  FtLibrary() { FT_Init_FreeType(&lib); }
  ~FtLibrary() { FT_Done_FreeType(lib); }
};

// The characters that may be placed without HarfBuzz: printable Latin-1 and the box and
// block characters terminals draw with (direct_face sorts out the ones a face may turn
// into marks).
constexpr char32_t kBoxFirst = 0x2500, kBoxEnd = 0x25A0;
constexpr std::size_t kDirectCount = 0x100 + (kBoxEnd - kBoxFirst);
std::optional<std::size_t> direct_index(char32_t c) {
  if (c < 0x100) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xAD) return std::nullopt;
    return c;
  }
  if (c >= kBoxFirst && c < kBoxEnd) return 0x100 + (c - kBoxFirst);
  return std::nullopt;
}

// A character that belongs to the cluster of the one before it: a combining mark, a
// joiner or a variation selector. Nothing below U+0300 is one.
bool extends_cluster(char32_t c) {
  if (c < 0x300) return false;
  if (c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF)) return true;
  switch (hb_unicode_general_category(hb_unicode_funcs_get_default(), c)) {
    case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK:
      return true;
    default:
      return false;
  }
}

// How one character of a run is shaped under one plan (script).
enum class Direct : uint8_t {
  Whole,   // a run holding it goes to HarfBuzz whole
  Inert,   // no lookup can look at it: its nominal glyph and advance
  Shaped,  // shaped with the characters next to it, up to the nearest inert ones
};

struct DirectChar {
  uint32_t glyph = 0;
  int32_t advance = 0;
  bool has = false;  // the face maps the character
  bool latin = false;
  bool usable = false;  // has a glyph, is Latin or common, is no mark
};

struct DirectPlan {
  bool built = false;
  std::array<Direct, kDirectCount> kind{};
};

struct DirectFace {
  bool built = false;
  bool usable = false;  // no tables outside GSUB and GPOS that shaping would apply
  std::array<DirectChar, kDirectCount> chars{};
  DirectPlan common, latin;
};

// A face's advance not looked up yet, and one of a character the face has no glyph for.
constexpr int32_t kAdvanceUnknown = std::numeric_limits<int32_t>::min();
constexpr int32_t kAdvanceMissing = kAdvanceUnknown + 1;

constexpr std::array<int32_t, 0x80> unknown_advances() {
  std::array<int32_t, 0x80> a{};
  a.fill(kAdvanceUnknown);
  return a;
}

struct Face {
  FT_Face ft = nullptr;
  hb_font_t* hb = nullptr;
  std::string family;
  uint16_t weight = 400;
  FontStyle style = FontStyle::Normal;
  std::shared_ptr<std::vector<uint8_t>> data;  // fonts from memory
  std::string path;
  int index = 0;
  float upem = 1000;
  DirectFace direct;
  // ASCII advances in font units as looked up (the terminal asks for one every frame).
  std::array<int32_t, 0x80> ascii_advances = unknown_advances();
  ~Face() {
    if (hb) hb_font_destroy(hb);
    if (ft) FT_Done_Face(ft);
  }
};

uint16_t ft_weight(FT_Face f) {
  if (f->style_flags & FT_STYLE_FLAG_BOLD) return 700;
  return 400;
}

class SystemTextSystem final : public TextSystem {
 public:
  explicit SystemTextSystem(bool direct_glyphs) : direct_glyphs_(direct_glyphs) { FcInit(); }
  ~SystemTextSystem() override {
    faces_.clear();
    if (shape_buffer_) hb_buffer_destroy(shape_buffer_);
  }

  std::vector<std::string> all_font_names() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    FcPattern* pat = FcPatternCreate();
    FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, nullptr);
    if (FcFontSet* set = FcFontList(nullptr, pat, os)) {
      for (int i = 0; i < set->nfont; ++i) {
        FcChar8* fam = nullptr;
        if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &fam) == FcResultMatch)
          names.emplace_back(reinterpret_cast<const char*>(fam));
      }
      FcFontSetDestroy(set);
    }
    FcObjectSetDestroy(os);
    FcPatternDestroy(pat);
    for (FontId id : memory_faces_) names.push_back(faces_[id]->family);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  }

  std::expected<void, TextError> add_fonts(std::vector<std::vector<uint8_t>> fonts) override {
    std::lock_guard lock(mutex_);
    for (auto& bytes : fonts) {
      auto data = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
      FT_Face probe = nullptr;
      if (FT_New_Memory_Face(ft_.lib, data->data(), static_cast<FT_Long>(data->size()), -1,
                             &probe) != 0)
        return std::unexpected(TextError::FontDataInvalid);
      const long count = probe->num_faces;
      FT_Done_Face(probe);
      for (long i = 0; i < count; ++i) {
        auto id = load_face(data, {}, static_cast<int>(i));
        if (!id) return std::unexpected(TextError::FontDataInvalid);
        memory_faces_.push_back(*id);
      }
    }
    resolved_.clear();
    recent_resolved_ = {};
    return {};
  }

  FontId resolve_font(const Font& font) override {
    std::lock_guard lock(mutex_);
    return resolve_locked(font);
  }

  FontMetrics metrics(FontId font, float size) override {
    std::lock_guard lock(mutex_);
    const Face& f = *faces_.at(font);
    const float k = size / f.upem;
    FontMetrics m;
    m.ascent = static_cast<float>(f.ft->ascender) * k;
    m.descent = static_cast<float>(-f.ft->descender) * k;
    m.line_gap = static_cast<float>(f.ft->height - f.ft->ascender + f.ft->descender) * k;
    m.underline_position = static_cast<float>(-f.ft->underline_position) * k;
    m.underline_thickness = std::max(1.f, static_cast<float>(f.ft->underline_thickness) * k);
    return m;
  }

  std::expected<float, TextError> advance(FontId font, float size, char32_t ch) override {
    std::lock_guard lock(mutex_);
    if (font >= faces_.size()) return std::unexpected(TextError::FontNotFound);
    Face& f = *faces_[font];
    int32_t other = kAdvanceUnknown;
    int32_t& units = ch < f.ascii_advances.size() ? f.ascii_advances[ch] : other;
    if (units == kAdvanceUnknown) {
      hb_codepoint_t glyph = 0;
      units = hb_font_get_nominal_glyph(f.hb, ch, &glyph) ? hb_font_get_glyph_h_advance(f.hb, glyph)
                                                          : kAdvanceMissing;
    }
    if (units == kAdvanceMissing) return std::unexpected(TextError::GlyphMissing);
    return static_cast<float>(units) * size / f.upem;
  }

  ShapedLine shape_line(std::string_view text, float size, std::span<const TextRun> runs) override {
    std::lock_guard lock(mutex_);
    ShapedLine line;
    line.text = std::string(text);
    line.font_size = size;
    TextRun whole;
    std::span<const TextRun> rs = runs;
    if (rs.empty()) whole.len = text.size(), rs = {&whole, 1};

    // Split into segments of one run and one face. The face is chosen per cluster: a
    // character with the marks that follow it goes to one face that has them all, so
    // that a mark is shaped over its letter instead of beside it.
    segments_.clear();
    run_ranges_.clear();
    size_t pos = 0;
    FontId first_face = 0;
    bool have_first = false;
    for (const auto& run : rs) {
      const size_t run_start = pos;
      const size_t end = std::min(text.size(), pos + run.len);
      run_ranges_.push_back({pos, end});
      const FontId primary = resolve_locked(run.font);
      if (!have_first) first_face = primary, have_first = true;
      // The fallback faces, resolved once a character needs them.
      bool chain_resolved = false;
      chain_.clear();
      auto resolve_chain = [&] {
        if (chain_resolved) return;
        chain_resolved = true;
        for (const auto& fb : run.font.fallbacks) {
          Font f = run.font;
          f.family = fb;
          f.fallbacks.clear();
          FontId id = resolve_locked(f, true);
          if (id != kNone) chain_.push_back(id);
        }
      };
      size_t cluster = pos;  // where the cluster of the last character starts
      while (pos < end) {
        const size_t at = pos;
        const char32_t c = decode_utf8(text, pos);
        // A cluster longer than a terminal cell holds (outside text may pile up marks)
        // is not searched whole again for every mark: its later marks stand alone.
        if (at > run_start && pos - cluster <= kClusterSearchBytes && extends_cluster(c)) {
          Segment& last = segments_.back();
          if (has_glyph(last.face, c)) {
            last.end = pos;
            continue;
          }
          const std::string_view whole = text.substr(cluster, pos - cluster);
          std::optional<FontId> face;
          resolve_chain();
          if (has_glyphs(primary, whole)) face = primary;
          for (size_t k = 0; k < chain_.size() && !face; ++k)
            if (has_glyphs(chain_[k], whole)) face = chain_[k];
          // The mark's own fallback face when it has the letter too. Every lookup here
          // is memoised per face or per character: outside text with many clusters
          // costs no font search per cluster.
          if (!face)
            if (auto fb = fallback_for(c, run.font); fb && has_glyphs(*fb, whole)) face = fb;
          if (face) {
            if (last.start == cluster)
              last.face = *face;
            else
              last.end = cluster, segments_.push_back({cluster, at, *face});
            if (segments_.size() > 1) {
              Segment& before = segments_[segments_.size() - 2];
              if (before.face == *face && before.end == cluster &&
                  before.start >= run_ranges_.back().first) {
                before.end = segments_.back().end;
                segments_.pop_back();
              }
            }
            segments_.back().end = pos;
            continue;
          }
          // No face has the whole cluster: the mark alone, as any other character.
        } else {
          cluster = at;
        }
        FontId face = primary;
        if (c >= 0x20 && !has_glyph(face, c)) {
          resolve_chain();
          bool found = false;
          for (size_t k = 0; k < chain_.size() && !found; ++k)
            if (has_glyph(chain_[k], c)) face = chain_[k], found = true;
          if (!found)
            if (auto fb = fallback_for(c, run.font)) face = *fb;
        }
        if (!segments_.empty() && segments_.back().end == at && segments_.back().face == face &&
            segments_.back().start >= run_ranges_.back().first)
          segments_.back().end = pos;
        else
          segments_.push_back({at, pos, face});
      }
      pos = end;
    }
    const Face& base = *faces_[have_first ? first_face : resolve_locked(Font{})];
    line.ascent = static_cast<float>(base.ft->ascender) * size / base.upem;
    line.descent = static_cast<float>(-base.ft->descender) * size / base.upem;
    line.underline_position = static_cast<float>(-base.ft->underline_position) * size / base.upem;

    float x = 0;
    for (const auto& seg : segments_) {
      const Face& f = *faces_[seg.face];
      ShapedRun run{seg.face, {}};
      shape_segment(seg.face, text.substr(seg.start, seg.end - seg.start), segment_);
      const float k = size / f.upem;
      run.glyphs.reserve(segment_.glyphs.size());
      for (const auto& g : segment_.glyphs)
        run.glyphs.push_back({g.id, x + static_cast<float>(g.x) * k, static_cast<float>(g.y) * k,
                              seg.start + g.cluster});
      x += static_cast<float>(segment_.advance) * k;
      if (!line.runs.empty() && line.runs.back().font == run.font) {
        auto& dst = line.runs.back().glyphs;
        dst.insert(dst.end(), run.glyphs.begin(), run.glyphs.end());
      } else {
        line.runs.push_back(std::move(run));
      }
    }
    line.width = x;
    line.decorations.reserve(rs.size());
    for (size_t i = 0; i < rs.size(); ++i) {
      auto [s, e] = run_ranges_[i];
      line.decorations.push_back({line.x_for_index(s), line.x_for_index(e), rs[i].color,
                                  rs[i].background, rs[i].underline, rs[i].strikethrough, s, e});
    }
    return line;
  }

  const GlyphBitmap* rasterize(FontId font, uint32_t glyph, float device_size,
                               int subpixel_x) override {
    std::lock_guard lock(mutex_);
    const uint32_t size_key = static_cast<uint32_t>(std::lround(device_size * 16));
    const uint64_t key = (static_cast<uint64_t>(font) << 48) ^
                         (static_cast<uint64_t>(size_key) << 32) ^
                         (static_cast<uint64_t>(subpixel_x & 3) << 30) ^ glyph;
    auto& slot = glyphs_[key];
    if (slot) return slot.get();
    slot = std::make_unique<GlyphBitmap>();
    Face& f = *faces_.at(font);
    FT_Set_Char_Size(f.ft, 0, static_cast<FT_F26Dot6>(size_key * 4), 72, 72);
    FT_Vector delta{static_cast<FT_Pos>((subpixel_x & 3) * 16), 0};
    FT_Set_Transform(f.ft, nullptr, &delta);
    if (FT_Load_Glyph(f.ft, glyph, FT_LOAD_TARGET_LIGHT | FT_LOAD_COLOR) == 0 &&
        FT_Render_Glyph(f.ft->glyph, FT_RENDER_MODE_LIGHT) == 0) {
      const FT_Bitmap& bm = f.ft->glyph->bitmap;
      slot->width = static_cast<int>(bm.width);
      slot->height = static_cast<int>(bm.rows);
      slot->left = f.ft->glyph->bitmap_left;
      slot->top = -f.ft->glyph->bitmap_top;
      if (bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
        slot->stride = slot->width;
        slot->pixels.resize(static_cast<size_t>(slot->width * slot->height));
        for (int y = 0; y < slot->height; ++y)
          std::copy_n(bm.buffer + y * bm.pitch, slot->width, slot->pixels.data() + y * slot->width);
      } else if (bm.pixel_mode == FT_PIXEL_MODE_BGRA) {
        slot->color = true;
        slot->stride = slot->width * 4;
        slot->pixels.resize(static_cast<size_t>(slot->stride * slot->height));
        for (int y = 0; y < slot->height; ++y)
          std::copy_n(bm.buffer + y * bm.pitch, slot->stride,
                      slot->pixels.data() + y * slot->stride);
      } else {
        slot->width = slot->height = 0;
      }
    }
    FT_Set_Transform(f.ft, nullptr, nullptr);
    return slot.get();
  }

  std::string face_family(FontId font) override {
    std::lock_guard lock(mutex_);
    return font < faces_.size() ? faces_[font]->family : std::string();
  }

 private:
  static constexpr FontId kNone = ~FontId{0};
  static constexpr size_t kClusterSearchBytes = 160;
  struct CachedGlyph {
    uint32_t id;
    int32_t x, y;
    uint32_t cluster;
  };
  struct CachedShape {
    std::vector<CachedGlyph> glyphs;
    int32_t advance = 0;
  };

  // A segment's glyphs in font units. Characters no lookup can look at are placed from
  // the face's table; the pieces between them go through HarfBuzz with the script the
  // whole segment gets, so the result is what shaping the whole segment gives.
  void shape_segment(FontId id, std::string_view s, CachedShape& out) {
    out.glyphs.clear();
    out.advance = 0;
    Face& f = *faces_[id];
    const DirectPlan* plan = direct_plan(f, s);
    if (!plan) return append(out, cached_shape(id, s, false), 0);
    const bool latin = plan == &f.direct.latin;
    std::size_t piece = 0;  // the start of the characters waiting to be shaped
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t at = i;
      const std::size_t k = *direct_index(decode_utf8(s, i));
      if (plan->kind[k] != Direct::Inert) continue;
      if (piece < at) append(out, cached_shape(id, s.substr(piece, at - piece), latin), piece);
      const DirectChar& d = f.direct.chars[k];
      out.glyphs.push_back({d.glyph, out.advance, 0, static_cast<uint32_t>(at)});
      out.advance += d.advance;
      piece = i;
    }
    if (piece < s.size()) append(out, cached_shape(id, s.substr(piece), latin), piece);
  }

  static void append(CachedShape& out, const CachedShape& piece, std::size_t offset) {
    for (const auto& g : piece.glyphs)
      out.glyphs.push_back(
          {g.id, out.advance + g.x, g.y, g.cluster + static_cast<uint32_t>(offset)});
    out.advance += piece.advance;
  }

  // HarfBuzz's glyphs for the text, cached by text, face and script. `latin` sets the
  // script a piece of a Latin segment takes; otherwise HarfBuzz guesses it.
  const CachedShape& cached_shape(FontId id, std::string_view text, bool latin) {
    key_.assign(text);
    key_.append(reinterpret_cast<const char*>(&id), sizeof id);
    key_.push_back(latin ? 'L' : '?');
    if (auto hit = shape_cache_.find(key_); hit != shape_cache_.end()) return hit->second;
    if (shape_cache_.size() > 50000) shape_cache_.clear();
    return shape_cache_.emplace(key_, harfbuzz_shape(*faces_[id], text, latin)).first->second;
  }

  CachedShape harfbuzz_shape(const Face& f, std::string_view text, bool latin) {
    // One buffer for every call (under the lock): creating one per line costs more than
    // shaping a short run.
    if (!shape_buffer_) shape_buffer_ = hb_buffer_create();
    hb_buffer_t* buf = shape_buffer_;
    hb_buffer_clear_contents(buf);
    hb_buffer_add_utf8(buf, text.data(), static_cast<int>(text.size()), 0,
                       static_cast<int>(text.size()));
    hb_buffer_set_direction(buf, HB_DIRECTION_LTR);
    if (latin) hb_buffer_set_script(buf, HB_SCRIPT_LATIN);
    hb_buffer_guess_segment_properties(buf);
    hb_shape(f.hb, buf, nullptr, 0);
    unsigned n = 0;
    hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
    hb_glyph_position_t* gp = hb_buffer_get_glyph_positions(buf, &n);
    CachedShape shaped;
    shaped.glyphs.reserve(n);
    int32_t pen = 0;
    for (unsigned i = 0; i < n;) {
      unsigned j = i + 1;
      while (j < n && info[j].cluster == info[i].cluster) ++j;
      // A cluster of one glyph per character whose marks the face gives an advance of
      // their own (it does not class them as marks): each such mark is centred over the
      // cluster's first glyph instead of standing beside it.
      bool one_each = false;
      if (j - i > 1) {
        const std::size_t to = j < n ? info[j].cluster : text.size();
        std::size_t count = 0;
        for (std::size_t k = info[i].cluster; k < to && k < text.size(); ++count)
          decode_utf8(text, k);
        one_each = count == j - i;
      }
      const int32_t base_pen = pen, base_advance = gp[i].x_advance;
      std::size_t at = info[i].cluster;
      for (unsigned k = i; k < j; ++k) {
        const char32_t c = one_each ? decode_utf8(text, at) : 0;
        if (one_each && k > i && gp[k].x_advance != 0 && extends_cluster(c)) {
          shaped.glyphs.push_back({info[k].codepoint,
                                   base_pen + (base_advance - gp[k].x_advance) / 2 + gp[k].x_offset,
                                   -gp[k].y_offset, info[k].cluster});
          continue;
        }
        shaped.glyphs.push_back(
            {info[k].codepoint, pen + gp[k].x_offset, -gp[k].y_offset, info[k].cluster});
        pen += gp[k].x_advance;
      }
      i = j;
    }
    shaped.advance = pen;
    return shaped;
  }

  // The plan for the segment when every character of it may be placed from the table
  // (none needs the segment shaped whole); nullptr otherwise.
  const DirectPlan* direct_plan(Face& f, std::string_view s) {
    DirectFace& d = direct_face(f);
    if (!d.usable || !direct_glyphs_) return nullptr;
    bool latin = false;
    for (std::size_t i = 0; i < s.size();) {
      const auto k = direct_index(decode_utf8(s, i));
      if (!k || !d.chars[*k].usable) return nullptr;
      latin = latin || d.chars[*k].latin;
    }
    // HarfBuzz takes the first character of a script of its own: here Latin or none.
    DirectPlan& plan = latin ? d.latin : d.common;
    if (!plan.built) build_plan(f, plan, latin);
    for (std::size_t i = 0; i < s.size();)
      if (plan.kind[*direct_index(decode_utf8(s, i))] == Direct::Whole) return nullptr;
    return &plan;
  }

  static bool has_table(hb_face_t* face, const char* tag) {
    hb_blob_t* blob = hb_face_reference_table(face, hb_tag_from_string(tag, 4));
    const bool has = hb_blob_get_length(blob) > 0;
    hb_blob_destroy(blob);
    return has;
  }

  DirectFace& direct_face(Face& f) {
    DirectFace& d = f.direct;
    if (d.built) return d;
    d.built = true;
    hb_face_t* face = hb_font_get_face(f.hb);
    // Tables HarfBuzz applies besides GSUB and GPOS, which the scan does not read.
    d.usable = true;
    for (const char* tag : {"morx", "mort", "kerx", "kern", "trak"})
      if (has_table(face, tag)) d.usable = false;
    hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
    for (char32_t c = 0; c < kBoxEnd; ++c) {
      const auto k = direct_index(c);
      if (!k) continue;
      DirectChar& ch = d.chars[*k];
      hb_codepoint_t glyph = 0;
      if (!hb_font_get_nominal_glyph(f.hb, c, &glyph)) continue;
      ch.has = true;
      const hb_script_t script = hb_unicode_script(unicode, c);
      const auto category = hb_unicode_general_category(unicode, c);
      const auto glyph_class = hb_ot_layout_get_glyph_class(face, glyph);
      ch.glyph = glyph;
      ch.advance = hb_font_get_glyph_h_advance(f.hb, glyph);
      ch.latin = script == HB_SCRIPT_LATIN;
      // A precomposed letter is one a face may split into a base and a mark, a spacing
      // accent one it may turn into its mark, and a mark wakes the attachment lookups
      // that look at every base glyph: segments with them are shaped whole. ASCII's
      // two accents are left to the plan's scan, which leaves out the one that does.
      hb_codepoint_t a = 0, b = 0;
      ch.usable = (ch.latin || script == HB_SCRIPT_COMMON) &&
                  !hb_unicode_decompose(unicode, c, &a, &b) &&
                  (c < 0x80 || category != HB_UNICODE_GENERAL_CATEGORY_MODIFIER_SYMBOL) &&
                  category != HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK &&
                  category != HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK &&
                  category != HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK &&
                  (glyph_class == HB_OT_LAYOUT_GLYPH_CLASS_UNCLASSIFIED ||
                   glyph_class == HB_OT_LAYOUT_GLYPH_CLASS_BASE_GLYPH);
    }
    return d;
  }

  // Which characters of a Latin (or script-less) segment no lookup of the face's plan
  // can look at. A character whose presence wakes lookups that look at many others (a
  // grave accent that may become a combining mark, so every base glyph matters) is left
  // out when that frees at least a few others: segments holding it are shaped whole.
  void build_plan(Face& f, DirectPlan& plan, bool latin) {
    plan.built = true;
    plan.kind.fill(Direct::Whole);
    hb_face_t* face = hb_font_get_face(f.hb);
    hb_segment_properties_t props = HB_SEGMENT_PROPERTIES_DEFAULT;
    props.direction = HB_DIRECTION_LTR;
    props.script = latin ? HB_SCRIPT_LATIN : HB_SCRIPT_INVALID;
    props.language = hb_language_get_default();
    hb_shape_plan_t* shape_plan = hb_shape_plan_create_cached(face, &props, nullptr, 0, nullptr);
    auto lookups = [&](hb_tag_t table) {
      hb_set_t* set = hb_set_create();
      hb_ot_shape_plan_collect_lookups(shape_plan, table, set);
      std::vector<unsigned> out;
      for (hb_codepoint_t i = HB_SET_VALUE_INVALID; hb_set_next(set, &i);) out.push_back(i);
      hb_set_destroy(set);
      return out;
    };
    const std::vector<unsigned> gsub_lookups = lookups(HB_OT_TAG_GSUB),
                                gpos_lookups = lookups(HB_OT_TAG_GPOS);
    hb_shape_plan_destroy(shape_plan);
    hb_blob_t* gsub = hb_face_reference_table(face, HB_OT_TAG_GSUB);
    hb_blob_t* gpos = hb_face_reference_table(face, HB_OT_TAG_GPOS);
    auto bytes = [](hb_blob_t* blob) {
      unsigned n = 0;
      const char* data = hb_blob_get_data(blob, &n);
      return std::span(reinterpret_cast<const uint8_t*>(data), n);
    };
    const font_layout::PlanTables tables{bytes(gsub), bytes(gpos), gsub_lookups, gpos_lookups};
    const unsigned glyph_count = hb_face_get_glyph_count(face);
    const auto& chars = f.direct.chars;

    std::array<bool, kDirectCount> taken{};
    for (std::size_t k = 0; k < kDirectCount; ++k)
      taken[k] = chars[k].usable && (latin || !chars[k].latin);
    auto scan = [&] {
      std::vector<unsigned> start;
      for (std::size_t k = 0; k < kDirectCount; ++k)
        if (taken[k]) start.push_back(chars[k].glyph);
      return font_layout::scan_plan(tables, start, glyph_count);
    };
    auto inert = [&](const font_layout::LookupScan& s, std::size_t k) {
      return taken[k] && !s.any_glyph && !s.referenced[chars[k].glyph];
    };
    auto inert_count = [&](const font_layout::LookupScan& s) {
      int n = 0;
      for (std::size_t k = 0; k < kDirectCount; ++k) n += inert(s, k);
      return n;
    };
    font_layout::LookupScan best = scan();
    // Each try is a scan of the tables; segments without letters are too rare to pay
    // for a search.
    for (int round = 0; latin && round < 2; ++round) {
      const int base = inert_count(best);
      int gain = 0;
      std::size_t pick = 0;
      for (std::size_t k = 0; k < kDirectCount; ++k) {
        // Leaving out a letter or digit would send most text whole: not worth a try.
        if (!taken[k] || inert(best, k) || (k < 0x80 && std::isalnum(static_cast<int>(k))))
          continue;
        taken[k] = false;
        if (const int g = inert_count(scan()) - base; g > gain) gain = g, pick = k;
        taken[k] = true;
      }
      if (gain < 8) break;
      taken[pick] = false;
      best = scan();
    }
    hb_blob_destroy(gsub);
    hb_blob_destroy(gpos);
    for (std::size_t k = 0; k < kDirectCount; ++k)
      if (taken[k]) plan.kind[k] = inert(best, k) ? Direct::Inert : Direct::Shaped;
    verify_plan(f, plan, latin);
  }

  // HarfBuzz must agree: each inert character alone, and all of them in a row, shape to
  // their nominal glyphs and advances. A character that does not is shaped; if the row
  // does not, nothing of the plan is trusted.
  void verify_plan(Face& f, DirectPlan& plan, bool latin) {
    const auto& chars = f.direct.chars;
    auto identity = [&](const std::string& text) {
      const CachedShape shaped = harfbuzz_shape(f, text, latin);
      std::size_t i = 0;
      int32_t pen = 0;
      for (const auto& g : shaped.glyphs) {
        if (i >= text.size() || g.cluster != i || g.x != pen || g.y != 0) return false;
        const DirectChar& d = chars[*direct_index(decode_utf8(text, i))];
        if (g.id != d.glyph) return false;
        pen += d.advance;
      }
      return i == text.size() && pen == shaped.advance;
    };
    std::string row;
    for (char32_t c = 0; c < kBoxEnd; ++c) {
      const auto k = direct_index(c);
      if (!k || plan.kind[*k] != Direct::Inert) continue;
      std::string one;
      codec::append_utf8(one, c);
      if (!identity(one)) {
        plan.kind[*k] = Direct::Shaped;
        continue;
      }
      row += one;
    }
    if (!row.empty() && !identity(row)) plan.kind.fill(Direct::Whole);
  }

  std::optional<FontId> load_face(std::shared_ptr<std::vector<uint8_t>> data,
                                  const std::string& path, int index) {
    auto file_key = path + "#" + std::to_string(index);
    if (!data) {
      if (auto it = by_file_.find(file_key); it != by_file_.end()) return it->second;
    }
    auto face = std::make_unique<Face>();
    int err = data ? FT_New_Memory_Face(ft_.lib, data->data(), static_cast<FT_Long>(data->size()),
                                        index, &face->ft)
                   : FT_New_Face(ft_.lib, path.c_str(), index, &face->ft);
    if (err != 0 || !face->ft) return std::nullopt;
    hb_blob_t* blob;
    if (data) {
      blob = hb_blob_create(reinterpret_cast<const char*>(data->data()),
                            static_cast<unsigned>(data->size()), HB_MEMORY_MODE_READONLY, nullptr,
                            nullptr);
    } else {
      blob = hb_blob_create_from_file(path.c_str());
    }
    hb_face_t* hface = hb_face_create(blob, static_cast<unsigned>(index));
    hb_blob_destroy(blob);
    face->upem = static_cast<float>(hb_face_get_upem(hface));
    face->hb = hb_font_create(hface);
    hb_face_destroy(hface);
    hb_ot_font_set_funcs(face->hb);
    hb_font_set_scale(face->hb, static_cast<int>(face->upem), static_cast<int>(face->upem));
    face->family = face->ft->family_name ? face->ft->family_name : "";
    face->weight = ft_weight(face->ft);
    face->style =
        (face->ft->style_flags & FT_STYLE_FLAG_ITALIC) ? FontStyle::Italic : FontStyle::Normal;
    face->data = std::move(data);
    face->path = path;
    face->index = index;
    faces_.push_back(std::move(face));
    FontId id = static_cast<FontId>(faces_.size() - 1);
    if (path.size()) by_file_[file_key] = id;
    return id;
  }

  bool has_glyphs(FontId face, std::string_view text) {
    for (size_t i = 0; i < text.size();)
      if (!has_glyph(face, decode_utf8(text, i))) return false;
    return true;
  }

  bool has_glyph(FontId face, char32_t c) {
    if (const auto k = direct_index(c)) return direct_face(*faces_[face]).chars[*k].has;
    hb_codepoint_t g = 0;
    return hb_font_get_nominal_glyph(faces_[face]->hb, c, &g) != 0;
  }

  // exact: only a face of that family (for fallback chains); else the closest match.
  // Shaping resolves the same few fonts for every run of a frame; the last ones are
  // answered without building the lookup key.
  FontId resolve_locked(const Font& font, bool exact = false) {
    for (const auto& r : recent_resolved_)
      if (r.set && r.exact == exact && r.weight == font.weight && r.style == font.style &&
          r.family == font.family)
        return r.id;
    const FontId id = resolve_keyed(font, exact);
    RecentFont& slot = recent_resolved_[recent_next_++ % recent_resolved_.size()];
    slot = {true, exact, font.weight, font.style, font.family, id};
    return id;
  }

  FontId resolve_keyed(const Font& font, bool exact) {
    const std::string key = lower(font.family) + "|" + std::to_string(font.weight) + "|" +
                            std::to_string(static_cast<int>(font.style)) + (exact ? "|x" : "");
    if (auto it = resolved_.find(key); it != resolved_.end()) return it->second;
    FontId result = kNone;
    // Fonts from memory come first.
    int best = INT32_MAX;
    for (FontId id : memory_faces_) {
      const Face& f = *faces_[id];
      if (lower(f.family) != lower(font.family)) continue;
      int score = std::abs(static_cast<int>(f.weight) - static_cast<int>(font.weight)) +
                  (f.style == font.style ? 0 : 1000);
      if (score < best) best = score, result = id;
    }
    if (result == kNone) result = match_fc(font.family, font.weight, font.style, exact);
    if (result == kNone && !exact) {
      for (const auto& fb : font.fallbacks) {
        result = match_fc(fb, font.weight, font.style, true);
        if (result != kNone) break;
      }
      if (result == kNone) result = match_fc(font.family, font.weight, font.style, false);
      if (result == kNone) result = match_fc("sans-serif", font.weight, font.style, false);
    }
    if (result == kNone && !exact) result = 0;
    resolved_[key] = result;
    return result;
  }

  FontId match_fc(const std::string& family, uint16_t weight, FontStyle style, bool exact) {
    FcPattern* pat = FcPatternCreate();
    if (!family.empty())
      FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pat, FC_WEIGHT, FcWeightFromOpenType(weight));
    FcPatternAddInteger(pat, FC_SLANT,
                        style == FontStyle::Normal ? FC_SLANT_ROMAN : FC_SLANT_ITALIC);
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult res;
    FcPattern* match = FcFontMatch(nullptr, pat, &res);
    FontId out = kNone;
    if (match) {
      FcChar8* file = nullptr;
      FcChar8* fam = nullptr;
      int index = 0;
      FcPatternGetInteger(match, FC_INDEX, 0, &index);
      FcPatternGetString(match, FC_FAMILY, 0, &fam);
      const bool family_ok =
          !exact || (fam && lower(reinterpret_cast<const char*>(fam)) == lower(family));
      if (family_ok && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
        if (auto id = load_face(nullptr, reinterpret_cast<const char*>(file), index)) {
          out = *id;
          if (fam) faces_[out]->family = reinterpret_cast<const char*>(fam);
        }
      }
      FcPatternDestroy(match);
    }
    FcPatternDestroy(pat);
    return out;
  }

  // A system face that has the character, as fontconfig sorts them.
  std::optional<FontId> fallback_for(char32_t c, const Font& font) {
    if (auto it = char_fallback_.find(c); it != char_fallback_.end()) return it->second;
    std::string one;
    codec::append_utf8(one, c);
    return char_fallback_[c] = system_face_with(one, font);
  }

  // The first face, as fontconfig sorts the system's faces for the font's weight, that
  // has every character of the text.
  std::optional<FontId> system_face_with(std::string_view text, const Font& font) {
    std::optional<FontId> out;
    FcPattern* pat = FcPatternCreate();
    FcCharSet* cs = FcCharSetCreate();
    for (size_t i = 0; i < text.size();) FcCharSetAddChar(cs, decode_utf8(text, i));
    FcPatternAddCharSet(pat, FC_CHARSET, cs);
    FcPatternAddInteger(pat, FC_WEIGHT, FcWeightFromOpenType(font.weight));
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult res;
    FcFontSet* set = FcFontSort(nullptr, pat, FcFalse, nullptr, &res);
    if (set) {
      for (int i = 0; i < set->nfont && !out; ++i) {
        FcCharSet* fcs = nullptr;
        if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &fcs) != FcResultMatch ||
            FcCharSetSubtractCount(cs, fcs) != 0)
          continue;
        FcChar8* file = nullptr;
        int index = 0;
        FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &index);
        if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch)
          if (auto id = load_face(nullptr, reinterpret_cast<const char*>(file), index))
            if (has_glyphs(*id, text)) out = id;
      }
      FcFontSetDestroy(set);
    }
    FcCharSetDestroy(cs);
    FcPatternDestroy(pat);
    return out;
  }

  const bool direct_glyphs_;
  std::mutex mutex_;
  FtLibrary ft_;
  std::vector<std::unique_ptr<Face>> faces_;
  std::vector<FontId> memory_faces_;
  std::map<std::string, FontId> by_file_;
  std::unordered_map<std::string, FontId> resolved_;
  struct RecentFont {
    bool set = false, exact = false;
    decltype(Font::weight) weight{};
    FontStyle style{};
    std::string family;
    FontId id = 0;
  };
  std::array<RecentFont, 8> recent_resolved_{};
  hb_buffer_t* shape_buffer_ = nullptr;
  // Scratch of shape_line, kept for its memory.
  struct Segment {
    size_t start, end;
    FontId face;
  };
  std::vector<Segment> segments_;
  std::vector<std::pair<size_t, size_t>> run_ranges_;
  std::vector<FontId> chain_;
  std::string key_;      // the last shape cache key
  CachedShape segment_;  // the last segment's glyphs
  std::size_t recent_next_ = 0;
  std::unordered_map<char32_t, std::optional<FontId>> char_fallback_;
  std::unordered_map<std::string, CachedShape> shape_cache_;
  std::unordered_map<uint64_t, std::unique_ptr<GlyphBitmap>> glyphs_;
};

}  // namespace

std::shared_ptr<TextSystem> make_system_text_system(bool direct_glyphs) {
  return std::make_shared<SystemTextSystem>(direct_glyphs);
}

}  // namespace korvik::ui

#if defined(__SANITIZE_ADDRESS__)
// fontconfig keeps process-wide caches (default languages, the config) that it frees
// only in FcFini, which must not run while any face is alive; libdbus keeps SDL's session
// connection until the process ends, which a run ending through exit() never reaches.
// LeakSanitizer would report both at exit, and every sanitizer run would fail.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
#endif
