// The software renderer: cairo for shapes, SVGs and images; glyph masks and plain
// rectangles are blended straight into the frame, which is what a terminal grid is
// made of and where speed matters.
#include <cairo.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>

#include "platform/ui/pixel_blend.h"
#include "platform/ui/renderer.h"
#include "platform/ui/svg.h"
#include "platform/ui/text_system.h"

namespace korvik::ui {
namespace {

// A rectangle of whole device pixels, half open: x1 and y1 lie just past the last column and row,
// so the width is x1 - x0 and loops run up to but not including x1.
struct IRect {
  int x0, y0, x1, y1;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  // Two rectangles that don't meet give an inverted result rather than zeros: columns 0 to 10 and
  // 20 to 30 become x0 = 20, x1 = 10. empty() accepts that, so test it before using the width,
  // height or area.
  IRect intersect(const IRect& o) const {
    return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  }
};

// Rounds outwards, so a pixel that is only partly touched is included. At scale 1.5, an extent
// from 10.2 to 20.2 becomes 15.3 to 30.3 and then pixels 15 to 31.
IRect to_device(const Bounds& b, float scale) {
  return {static_cast<int>(std::floor(b.left() * scale)),
          static_cast<int>(std::floor(b.top() * scale)),
          static_cast<int>(std::ceil(b.right() * scale)),
          static_cast<int>(std::ceil(b.bottom() * scale))};
}

// Adds the outline to the current path without painting it, so callers can fill it, clip to it or
// combine two of them. cairo_arc joins each corner to the previous one with a straight line, which
// draws the sides.
void rounded_rect(cairo_t* cr, Bounds b, Corners r) {
  const double x = b.left(), y = b.top(), w = b.size.width, h = b.size.height;
  // A radius is held to half the shorter side, or opposite corners would cross: in a 100 by 20
  // box, a radius of 16 becomes 10.
  auto lim = [&](float v) { return std::min<double>(v, std::min(w, h) / 2); };
  const double tl = lim(r.top_left), tr = lim(r.top_right), br = lim(r.bottom_right),
               bl = lim(r.bottom_left);
  // Without a new sub-path, cairo would draw a line from the end of an earlier outline to this
  // first arc, which matters when a border adds two outlines.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - tr, y + tr, tr, -M_PI / 2, 0);
  cairo_arc(cr, x + w - br, y + h - br, br, 0, M_PI / 2);
  cairo_arc(cr, x + bl, y + h - bl, bl, M_PI / 2, M_PI);
  cairo_arc(cr, x + tl, y + tl, tl, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// The colour goes in with its alpha kept separate, since cairo premultiplies it itself;
// premultiplied() is for the pixels written directly.
void set_source(cairo_t* cr, Hsla c, float opacity) {
  Rgba r = c.to_rgba();
  cairo_set_source_rgba(cr, r.r, r.g, r.b, r.a * opacity);
}

// Each damaged region is repainted on its own: draw() picks the first primitive that matters,
// collects the opaque rectangles that hide others, then sends the visible primitives through the
// draw() overloads. Those either write the target's pixels directly or go through a cairo context
// opened on demand over the same memory, so the two must hand over with flush and mark-dirty
// calls. The target, scale, region and paint index are members set during draw(), so one instance
// can serve only one draw() at a time.
class CairoRenderer final : public Renderer {
 public:
  explicit CairoRenderer(std::shared_ptr<TextSystem> ts) : text_(std::move(ts)) {}
  // The body runs before the members are destroyed, so the images held by image_surfaces_ still
  // exist while the surfaces that wrap their pixels are released.
  ~CairoRenderer() override {
    for (auto& [k, s] : glyph_surfaces_) cairo_surface_destroy(s);
    for (auto& [k, s] : svg_surfaces_) cairo_surface_destroy(s);
    for (auto& [k, s] : image_surfaces_) cairo_surface_destroy(s.surface);
  }

  // Damage arrives in unscaled units and is multiplied by the scale here, while the returned
  // rectangles are in device pixels. No damage value means the whole target; a list that is empty
  // or lies outside the target draws nothing and returns an empty list.
  std::vector<Bounds> draw(const Scene& scene, Image& target, float scale, Hsla clear_color,
                           const std::optional<std::vector<Bounds>>& damage) override {
    target_ = &target;
    scale_ = scale;
    const IRect full{0, 0, target.width(), target.height()};
    std::vector<IRect> regions;
    if (damage) {
      for (const auto& d : *damage) {
        IRect r = to_device(d, scale).intersect(full);
        if (!r.empty()) regions.push_back(r);
      }
    } else {
      regions.push_back(full);
    }
    std::vector<Bounds> touched;
    if (regions.empty()) return touched;
    const auto& prims = scene.primitives();
    // Regions may overlap: each starts again from a clear or a covering rectangle, so translucent
    // primitives don't build up on the pixels they share.
    for (const IRect& region : regions) {
      region_ = region;
      // Nothing under a rectangle that fills the whole region opaque shows (a pane's
      // background): drawing starts there, without clearing the region first.
      std::size_t start = prims.size();
      while (start > 0 && !covers(prims[start - 1], region)) --start;
      // The search leaves start one past the last covering primitive. If that is index 2, start is
      // 3 here and steps back to 2, so the covering rectangle itself gets painted; 0 means there
      // was none and the region must be cleared.
      const bool clear = start == 0;
      if (!clear) --start;
      // Must come before the clear and the loop, as both consult opaque_ for this region.
      find_opaque(prims, start);
      // Replacing instead of blending lets a translucent clear colour overwrite the previous frame
      // rather than mix with it.
      if (clear) fill_visible(region, clear_color.to_rgba(), start, true);
      for (std::size_t i = start; i < prims.size(); ++i) {
        const Primitive& p = prims[i];
        IRect pr = to_device(p.bounds(), scale).intersect(region);
        // The search starts at i + 1 because only primitives painted later can hide this one;
        // starting at i would let an opaque rectangle hide itself.
        if (pr.empty() || hidden(reach(p, pr), i + 1)) continue;
        drawing_ = i;
        draw_primitive(p);
      }
      touched.push_back(
          {{static_cast<float>(region.x0), static_cast<float>(region.y0)},
           {static_cast<float>(region.x1 - region.x0), static_cast<float>(region.y1 - region.y0)}});
    }
    // The surface points into the target's memory, which belongs to the caller, so it must not
    // outlive this call. The context goes first, then pending drawing is flushed before the
    // surface is released.
    if (cr_) {
      cairo_destroy(cr_);
      cairo_surface_flush(surface_);
      cairo_surface_destroy(surface_);
      cr_ = nullptr;
      surface_ = nullptr;
    }
    return touched;
  }

 private:
  // Being cut to region_ as well, the result keeps every drawing path that uses it inside the area
  // being repainted.
  IRect clip_of(const Primitive& p) const {
    return p.clip ? to_device(*p.clip, scale_).intersect(region_) : region_;
  }

  // Packs a colour as cairo's ARGB32 pixels hold it, with the channels already multiplied by
  // alpha. White at alpha 0.5 gives a = 128 and channels of 128, so 0x80808080. Scaling by the
  // rounded alpha keeps a channel from exceeding it.
  static uint32_t premultiplied(Rgba c) {
    const uint32_t a = static_cast<uint32_t>(std::clamp(c.a, 0.f, 1.f) * 255 + 0.5f);
    auto ch = [&](float v) {
      return static_cast<uint32_t>(std::clamp(v, 0.f, 1.f) * static_cast<float>(a) + 0.5f);
    };
    return (a << 24) | (ch(c.r) << 16) | (ch(c.g) << 8) | ch(c.b);
  }

  // A rectangle without corners or borders, as its pixels are filled.
  static bool has_border(const QuadPrim& q) {
    return q.border_widths.top > 0 || q.border_widths.right > 0 || q.border_widths.bottom > 0 ||
           q.border_widths.left > 0;
  }
  static bool plain(const QuadPrim& q) { return !q.radii.any() && !has_border(q); }
  // Rounds each edge to the nearest pixel instead of outwards, so two rectangles that share an
  // edge meet without a gap or overlap: an edge at 10.3 and scale 1.5 lands on 15 for both.
  IRect quad_rect(const QuadPrim& q) const {
    return {static_cast<int>(std::lround(q.bounds.left() * scale_)),
            static_cast<int>(std::lround(q.bounds.top() * scale_)),
            static_cast<int>(std::lround(q.bounds.right() * scale_)),
            static_cast<int>(std::lround(q.bounds.bottom() * scale_))};
  }
  Rgba quad_color(const QuadPrim& q, const Primitive& p) const {
    Rgba c = q.background.to_rgba();
    c.a *= p.opacity;
    return c;
  }

  // Whether the rectangle replaces the pixels under it with one opaque colour.
  bool opaque(const QuadPrim& q, const Primitive& p) const {
    // Tests the alpha after rounding to a byte, the same value fill_rect uses, so both agree on
    // what is opaque. An alpha of 0.999 rounds to 255 and counts; 0.99 gives 252 and does not.
    return plain(q) && q.background.a > 0 && (premultiplied(quad_color(q, p)) >> 24) == 255;
  }

  // Whether the primitive replaces every pixel of the region with one opaque colour.
  bool covers(const Primitive& p, const IRect& region) const {
    const auto* q = std::get_if<QuadPrim>(&p.kind);
    if (!q || !opaque(*q, p)) return false;
    // The clip counts too: a large background cut down by its clip covers only what remains.
    const IRect r = quad_rect(*q).intersect(clip_of(p));
    return r.x0 <= region.x0 && r.y0 <= region.y0 && r.x1 >= region.x1 && r.y1 >= region.y1;
  }

  // The opaque plain rectangles of the region from `start` on, largest first: what lies
  // under them in paint order does not show. Nested backgrounds that nearly match (a pane
  // inside the area behind it, one pixel of divider apart) then fill their pixels once
  // instead of once each.
  void find_opaque(const std::vector<Primitive>& prims, std::size_t start) {
    opaque_.clear();
    // For a region of 1600 by 800 pixels this is 80,000, so a 400 by 200 rectangle just qualifies.
    const long long least =
        static_cast<long long>(region_.x1 - region_.x0) * (region_.y1 - region_.y0) / kOpaqueShare;
    for (std::size_t i = start; i < prims.size(); ++i) {
      const auto* q = std::get_if<QuadPrim>(&prims[i].kind);
      if (!q || !opaque(*q, prims[i])) continue;
      const IRect r = quad_rect(*q).intersect(clip_of(prims[i]));
      if (r.empty() || area(r) < least) continue;
      // The paint index is stored because sorting by area loses the paint order, which hidden()
      // and fill_visible() need.
      opaque_.push_back({r, i});
    }
    // Only the largest are kept, so a tree of many boxes costs a bounded search a primitive.
    std::stable_sort(opaque_.begin(), opaque_.end(),
                     [](const Opaque& a, const Opaque& b) { return area(a.rect) > area(b.rect); });
    if (opaque_.size() > kMaxOpaque) opaque_.resize(kMaxOpaque);
  }

  static long long area(const IRect& r) {
    return static_cast<long long>(r.x1 - r.x0) * (r.y1 - r.y0);
  }
  static bool contains(const IRect& outer, const IRect& inner) {
    return outer.x0 <= inner.x0 && outer.y0 <= inner.y0 && outer.x1 >= inner.x1 &&
           outer.y1 >= inner.y1;
  }

  // Where a primitive may put pixels: a rectangle's own, the rest with a margin, since a
  // glyph's ink or a stroke may reach past the bounds they give.
  IRect reach(const Primitive& p, IRect r) const {
    if (std::holds_alternative<QuadPrim>(p.kind)) return r;
    int m = 2;
    if (const auto* g = std::get_if<GlyphRunPrim>(&p.kind))
      m += static_cast<int>(std::ceil(g->size * scale_));
    return IRect{r.x0 - m, r.y0 - m, r.x1 + m, r.y1 + m}.intersect(region_);
  }

  // Whether an opaque rectangle drawn at `from` or later covers all of r.
  bool hidden(const IRect& r, std::size_t from) const {
    for (const Opaque& o : opaque_)
      if (o.index >= from && contains(o.rect, r)) return true;
    return false;
  }

  // Fills what of r no opaque rectangle drawn at `from` or later covers.
  void fill_visible(IRect r, Rgba c, std::size_t from, bool replace = false) {
    r = r.intersect(region_);
    if (r.empty()) return;
    pieces_.assign(1, r);
    for (const Opaque& o : opaque_) {
      if (o.index < from) continue;
      scratch_.clear();
      // The results go to a second vector because pieces_ is being read; swapping the two keeps
      // their storage for the next call.
      for (const IRect& p : pieces_) subtract(p, o.rect, scratch_);
      pieces_.swap(scratch_);
      if (pieces_.empty()) return;
      if (pieces_.size() > kMaxPieces) break;  // what is left is filled, hidden or not
    }
    for (const IRect& p : pieces_) fill_rect(p, c, replace);
  }

  // r without o, as up to four rectangles: the bands above and below o, then its sides.
  static void subtract(const IRect& r, const IRect& o, std::vector<IRect>& out) {
    const IRect cut = r.intersect(o);
    if (cut.empty()) {
      out.push_back(r);
      return;
    }
    if (r.y0 < cut.y0) out.push_back({r.x0, r.y0, r.x1, cut.y0});
    if (cut.y1 < r.y1) out.push_back({r.x0, cut.y1, r.x1, r.y1});
    if (r.x0 < cut.x0) out.push_back({r.x0, cut.y0, cut.x0, cut.y1});
    if (cut.x1 < r.x1) out.push_back({cut.x1, cut.y0, r.x1, cut.y1});
  }

  // Blends a colour over a device rect (or replaces it).
  void fill_rect(IRect r, Rgba c, bool replace = false) {
    r = r.intersect(region_);
    if (r.empty()) return;
    // Cairo may still hold drawing for this memory. It has to land before the pixels are changed
    // directly, and the mark-dirty call afterwards tells cairo to drop what it knew of them. Both
    // are skipped while no surface is open.
    flush_cairo();
    const uint32_t src = premultiplied(c);
    const uint32_t a = src >> 24;
    for (int y = r.y0; y < r.y1; ++y) {
      auto* row =
          reinterpret_cast<uint32_t*>(target_->data() + static_cast<size_t>(y) * target_->stride());
      // An opaque colour leaves nothing of the old pixel, so the row can be filled without reading
      // it.
      if (replace || a == 255) {
        std::fill(row + r.x0, row + r.x1, src);
      } else {
        for (int x = r.x0; x < r.x1; ++x) row[x] = pixel_blend::over(row[x], src, 255);
      }
    }
    if (surface_) cairo_surface_mark_dirty(surface_);
  }

  // A glyph's coverage cut to its inked rows and columns, with every row padded with
  // zeros to whole eight-pixel blocks, so the common case blends without tails.
  struct PreparedGlyph {
    const GlyphBitmap* bitmap = nullptr;
    int left = 0, top = 0, width = 0, height = 0;  // the ink inside the bitmap
    int blocks = 0;
    std::vector<uint8_t> cov;  // height rows of blocks * 8
  };

  // Computes the trimmed coverage once per bitmap and keeps it. The reference stays valid as the
  // map grows, because unordered_map does not move its elements; recent_glyphs_ relies on that.
  const PreparedGlyph& prepare(const GlyphBitmap* bm) {
    auto [it, fresh] = prepared_.try_emplace(bm);
    PreparedGlyph& p = it->second;
    if (!fresh) return p;
    p.bitmap = bm;
    // Colour bitmaps keep a width of 0 here, as glyphs without ink do, so the caller must check
    // bitmap->color before it treats 0 as nothing to draw.
    if (bm->color || bm->width == 0) return p;
    // The limits start inverted, so a bitmap without any coverage leaves x1 at 0 and is recognised
    // below.
    int x0 = bm->width, x1 = 0, y0 = bm->height, y1 = 0;
    for (int y = 0; y < bm->height; ++y)
      for (int x = 0; x < bm->width; ++x)
        if (bm->pixels[static_cast<size_t>(y * bm->stride + x)]) {
          x0 = std::min(x0, x), x1 = std::max(x1, x + 1);
          y0 = std::min(y0, y), y1 = std::max(y1, y + 1);
        }
    if (x1 <= x0) return p;  // no ink
    p.left = x0, p.top = y0, p.width = x1 - x0, p.height = y1 - y0;
    // Rounds up to whole blocks: ink 10 pixels wide takes 2 blocks, a pitch of 16 with 6 zero
    // bytes at the end.
    p.blocks = (p.width + 7) / 8;
    const int pitch = p.blocks * 8;
    p.cov.assign(static_cast<size_t>(pitch * p.height), 0);
    for (int y = 0; y < p.height; ++y)
      std::memcpy(p.cov.data() + static_cast<size_t>(y * pitch),
                  bm->pixels.data() + static_cast<size_t>((y + y0) * bm->stride + x0),
                  static_cast<size_t>(p.width));
    return p;
  }

  // The text system keeps every bitmap for its lifetime, so a direct-mapped table of
  // recent glyphs saves its lock and map for nearly every glyph of a frame.
  const PreparedGlyph* glyph(FontId font, uint32_t id, float device_size, int sub) {
    const float size = device_size;
    const uint64_t key = (static_cast<uint64_t>(font) << 40) ^
                         (static_cast<uint64_t>(std::bit_cast<uint32_t>(size)) << 8) ^
                         (static_cast<uint64_t>(id) << 2) ^ static_cast<uint64_t>(sub & 3);
    // The multiplication spreads the key, and its top 12 bits choose one of 4096 slots.
    auto& slot = recent_glyphs_[(key * 0x9e3779b97f4a7c15ull) >> (64 - kRecentBits)];
    // Different glyphs can share a slot, so every field is compared; a mismatch simply overwrites
    // the slot. The pointer test keeps an unused slot, whose fields are zero, from matching.
    if (slot.glyph && slot.font == font && slot.id == id && slot.size == size && slot.sub == sub)
      return slot.glyph;
    const GlyphBitmap* bm = text_->rasterize(font, id, device_size, sub);
    // A failed lookup is not remembered, so it goes to the text system again next time.
    if (!bm) return nullptr;
    slot = {font, id, size, sub, &prepare(bm)};
    return slot.glyph;
  }

  void draw_primitive(const Primitive& p) {
    // The overload is chosen by the type held in the variant, so a new kind of primitive needs its
    // own draw() to compile.
    std::visit([&](const auto& prim) { draw(prim, p); }, p.kind);
  }

  // The frame is drawn through cairo only for what needs it (rounded or bordered boxes,
  // shadows, SVGs, images); a frame of text and plain rectangles never sets it up.
  void open_cairo() {
    if (cr_) return;
    // Wraps the whole target without copying it. The context stays open across regions until the
    // frame ends, and clipping confines it to the current one.
    surface_ =
        cairo_image_surface_create_for_data(target_->data(), CAIRO_FORMAT_ARGB32, target_->width(),
                                            target_->height(), target_->stride());
    cr_ = cairo_create(surface_);
  }
  void flush_cairo() {
    if (surface_) cairo_surface_flush(surface_);
  }

  // Must be paired with end_cairo(), which restores the clip, scale and other settings made in
  // between. The clip is set before scaling because it is in device pixels; afterwards callers
  // draw in unscaled coordinates.
  void begin_cairo(const Primitive& p) {
    open_cairo();
    cairo_save(cr_);
    IRect c = clip_of(p);
    cairo_rectangle(cr_, c.x0, c.y0, c.x1 - c.x0, c.y1 - c.y0);
    cairo_clip(cr_);
    cairo_scale(cr_, scale_, scale_);
  }
  void end_cairo() {
    cairo_restore(cr_);
    cairo_surface_flush(surface_);
  }

  void draw(const QuadPrim& q, const Primitive& p) {
    const bool border = has_border(q);
    if (plain(q)) {
      if (q.background.a <= 0) return;
      // drawing_ + 1 leaves the rectangle's own entry in opaque_ out of the search; otherwise an
      // opaque one would cut itself away completely.
      fill_visible(quad_rect(q).intersect(clip_of(p)), quad_color(q, p), drawing_ + 1);
      return;
    }
    begin_cairo(p);
    if (q.background.a > 0) {
      rounded_rect(cr_, q.bounds, q.radii);
      set_source(cr_, q.background, p.opacity);
      cairo_fill(cr_);
    }
    if (border && q.border_color.a > 0) {
      const auto& w = q.border_widths;
      Bounds inner{{q.bounds.left() + w.left, q.bounds.top() + w.top},
                   {std::max(0.f, q.bounds.size.width - w.left - w.right),
                    std::max(0.f, q.bounds.size.height - w.top - w.bottom)}};
      // All inner corners shrink by the widest side: a radius of 8 with widths 1, 1, 3 and 1
      // becomes 5. Where the border is wider than the radius, the inner corner is square.
      const float shrink = std::max({w.top, w.right, w.bottom, w.left});
      Corners ir{std::max(0.f, q.radii.top_left - shrink),
                 std::max(0.f, q.radii.top_right - shrink),
                 std::max(0.f, q.radii.bottom_right - shrink),
                 std::max(0.f, q.radii.bottom_left - shrink)};
      // With the even-odd rule, the area inside both outlines is left out and only the ring
      // between them is painted. cairo_restore in end_cairo() brings the former rule back.
      cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
      rounded_rect(cr_, q.bounds, q.radii);
      rounded_rect(cr_, inner, ir);
      set_source(cr_, q.border_color, p.opacity);
      cairo_fill(cr_);
    }
    end_cairo();
  }

  void draw(const ShadowPrim& s, const Primitive& p) {
    begin_cairo(p);
    // Approximates the blur with stacked translucent outlines instead of a filter. A blur of 8
    // gives 4 steps that grow the box by 8, 6, 4 and 2, then the box itself, each at a fifth of
    // the opacity. A point 3 units outside a straight edge lies under three layers, so the shadow
    // fades outwards.
    const int steps = std::max(1, static_cast<int>(std::ceil(s.blur / 2)));
    for (int i = steps; i >= 1; --i) {
      const float grow = s.blur * static_cast<float>(i) / static_cast<float>(steps);
      Corners r{s.radii.top_left + grow, s.radii.top_right + grow, s.radii.bottom_right + grow,
                s.radii.bottom_left + grow};
      rounded_rect(cr_, s.bounds.inset(-grow), r);
      set_source(cr_, s.color, p.opacity / static_cast<float>(steps + 1));
      cairo_fill(cr_);
    }
    rounded_rect(cr_, s.bounds, s.radii);
    set_source(cr_, s.color, p.opacity / static_cast<float>(steps + 1));
    cairo_fill(cr_);
    end_cairo();
  }

  void draw(const GlyphRunPrim& run, const Primitive& p) {
    Rgba c = run.color.to_rgba();
    c.a *= p.opacity;
    if (c.a <= 0) return;
    const IRect clip = clip_of(p);
    if (clip.empty()) return;
    flush_cairo();
    // The source pixel and its blender are made once, since the whole run has one colour.
    const uint32_t src = premultiplied(c), a = src >> 24;
    const float device_size = run.size * scale_;
    const pixel_blend::MaskBlender blender(src);
    auto* pixels = reinterpret_cast<uint32_t*>(target_->data());
    // Counted in pixels rather than bytes, because rows are stepped through a uint32_t pointer.
    const std::ptrdiff_t stride = target_->stride() / 4;
    for (const auto& g : run.glyphs) {
      const float gx = g.origin.x * scale_, gy = g.origin.y * scale_;
      const float fx = std::floor(gx);
      // Picks one of four horizontal quarter-pixel positions: gx = 10.6 gives fx = 10 and 0.6 * 4
      // = 2.4, so sub is 2. Vertically the pen snaps to whole pixels.
      const int sub = static_cast<int>((gx - fx) * 4) & 3;
      const PreparedGlyph* pg = glyph(run.font, g.id, device_size, sub);
      if (!pg) continue;
      const GlyphBitmap* bm = pg->bitmap;
      const int pen_x = static_cast<int>(fx), pen_y = static_cast<int>(std::lround(gy));
      if (bm->color) {
        // Only the alpha of the text colour applies, as a colour glyph brings its own colours.
        draw_color(*bm, pen_x + bm->left, pen_y + bm->top, clip, a);
        continue;
      }
      if (pg->width == 0) continue;
      const int x0 = pen_x + bm->left + pg->left, y0 = pen_y + bm->top + pg->top;
      const IRect r = IRect{x0, y0, x0 + pg->width, y0 + pg->height}.intersect(clip);
      if (r.empty()) continue;
      const int pitch = pg->blocks * 8;
      // Skips the coverage rows cut off above the clip, so the data stays aligned with the first
      // destination row.
      const uint8_t* cov = pg->cov.data() + static_cast<size_t>((r.y0 - y0) * pitch);
      uint32_t* dst = pixels + r.y0 * stride;
      // mask() works in whole blocks, so the ink must be uncut at both sides and its padding must
      // still fit in the target's row. Ink 10 wide at x0 = 1270 in a 1280 pixel target fits, but
      // its pitch of 16 would reach 1286, so it goes row by row.
      if (r.x0 == x0 && r.x1 == x0 + pg->width && x0 + pitch <= target_->width()) {
        blender.mask(dst + x0, stride, cov, pitch, r.y1 - r.y0, pg->blocks);
        continue;
      }
      for (int y = r.y0; y < r.y1; ++y, dst += stride, cov += pitch)
        blender.row(dst + r.x0, cov + (r.x0 - x0), r.x1 - r.x0, target_->width() - r.x0);
    }
    if (surface_) cairo_surface_mark_dirty(surface_);
  }

  // Expects four bytes per pixel. It neither flushes nor marks the surface itself; the glyph run
  // that calls it does both around its loop.
  void draw_color(const GlyphBitmap& bm, int x0, int y0, IRect clip, uint32_t alpha) {
    const IRect r = IRect{x0, y0, x0 + bm.width, y0 + bm.height}.intersect(clip);
    for (int y = r.y0; y < r.y1; ++y) {
      auto* row =
          reinterpret_cast<uint32_t*>(target_->data() + static_cast<size_t>(y) * target_->stride());
      const uint8_t* px = bm.pixels.data() + static_cast<size_t>(y - y0) * bm.stride;
      for (int x = r.x0; x < r.x1; ++x) {
        uint32_t c;
        // Copying the bytes avoids reading a byte buffer through a uint32_t pointer, which could
        // break alignment and aliasing rules.
        std::memcpy(&c, px + (x - x0) * 4, 4);
        row[x] = pixel_blend::over(row[x], c, alpha);
      }
    }
  }

  void draw(const LinePrim& l, const Primitive& p) {
    if (!l.wavy) {
      Rgba c = l.color.to_rgba();
      c.a *= p.opacity;
      IRect r{static_cast<int>(std::lround(l.bounds.left() * scale_)),
              static_cast<int>(std::floor(l.bounds.top() * scale_)),
              static_cast<int>(std::lround(l.bounds.right() * scale_)),
              static_cast<int>(std::floor(l.bounds.top() * scale_)) +
                  std::max(1, static_cast<int>(std::lround(l.bounds.size.height * scale_)))};
      fill_rect(r.intersect(clip_of(p)), c);
      return;
    }
    begin_cairo(p);
    const float thickness = std::max(0.5f, l.bounds.size.height / 3);
    // Leaves room for the stroke, so the crests stay within the line's height: a height of 6 gives
    // a thickness of 2 and an amplitude of 2.
    const float amp = (l.bounds.size.height - thickness) / 2,
                mid = l.bounds.top() + l.bounds.size.height / 2;
    // The lower limit keeps the step in the loop at 0.5 or more, so a line of zero height still
    // ends.
    const float wave = std::max(2.f, l.bounds.size.height * 1.5f);
    cairo_move_to(cr_, l.bounds.left(), mid);
    // Four points per wave hit the middle, one crest, the middle and the other crest, so the
    // result is a zigzag of straight pieces.
    for (float x = l.bounds.left(); x <= l.bounds.right(); x += wave / 4) {
      const float phase = (x - l.bounds.left()) / wave * 2 * static_cast<float>(M_PI);
      cairo_line_to(cr_, x, mid - amp * std::sin(phase));
    }
    cairo_set_line_width(cr_, thickness);
    set_source(cr_, l.color, p.opacity);
    cairo_stroke(cr_);
    end_cairo();
  }

  void draw(const SvgPrim& s, const Primitive& p) {
    if (!s.svg) return;
    IRect dev = to_device(s.bounds, scale_);
    const int w = dev.x1 - dev.x0, h = dev.y1 - dev.y0;
    if (w <= 0 || h <= 0) return;
    // The key uses device size, so a cached drawing is never rescaled. Because edges round
    // outwards, position matters too: a box 16 wide at scale 1 takes 16 pixels from x = 0 but 17
    // from x = 0.5, which makes two entries.
    auto key = std::make_tuple(s.svg.get(), w, h);
    auto& surf = svg_surfaces_[key];
    if (!surf) {
      surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
      cairo_t* c = cairo_create(surf);
      s.svg->render(c, {{0, 0}, {static_cast<float>(w), static_cast<float>(h)}});
      cairo_destroy(c);
      // Holding the document keeps its address from being reused by another one, which would
      // otherwise find this drawing under the same key.
      svg_keep_.push_back(s.svg);
    }
    open_cairo();
    // begin_cairo() is not used because the surface is already in device pixels and its scaling
    // would enlarge it again.
    cairo_save(cr_);
    IRect c = clip_of(p);
    cairo_rectangle(cr_, c.x0, c.y0, c.x1 - c.x0, c.y1 - c.y0);
    cairo_clip(cr_);
    if (s.own_colors) {
      cairo_set_source_surface(cr_, surf, dev.x0, dev.y0);
      cairo_paint_with_alpha(cr_, p.opacity);
    } else {
      set_source(cr_, s.color, p.opacity);
      // Only the alpha of the cached drawing is used here, so one surface serves every tint.
      cairo_mask_surface(cr_, surf, dev.x0, dev.y0);
    }
    cairo_restore(cr_);
    cairo_surface_flush(surface_);
  }

  void draw(const ImagePrim& im, const Primitive& p) {
    if (!im.image || im.image->width() == 0) return;
    auto& entry = image_surfaces_[im.image.get()];
    if (!entry.surface) {
      // The surface borrows the image's pixels without copying them, so the entry must hold the
      // image for as long as the surface exists. The const_cast is there because cairo takes a
      // mutable pointer; here the surface serves only as a source.
      entry.surface = cairo_image_surface_create_for_data(const_cast<uint8_t*>(im.image->data()),
                                                          CAIRO_FORMAT_ARGB32, im.image->width(),
                                                          im.image->height(), im.image->stride());
      entry.keep = im.image;
    }
    begin_cairo(p);
    rounded_rect(cr_, im.bounds, im.radii);
    // Narrows the clip set by begin_cairo() further, so the image is cut by both the region and
    // its rounded corners.
    cairo_clip(cr_);
    cairo_translate(cr_, im.bounds.left(), im.bounds.top());
    // From here on one unit is one image pixel: an image 200 pixels wide in a box 100 wide is
    // scaled by 0.5. The translation comes first, so it is not scaled as well.
    cairo_scale(cr_, im.bounds.size.width / static_cast<float>(im.image->width()),
                im.bounds.size.height / static_cast<float>(im.image->height()));
    cairo_set_source_surface(cr_, entry.surface, 0, 0);
    cairo_pattern_set_extend(cairo_get_source(cr_),
                             CAIRO_EXTEND_PAD);  // no fading into transparent edges
    cairo_paint_with_alpha(cr_, im.opacity * p.opacity);
    end_cairo();
  }

  struct Opaque {
    IRect rect;         // device pixels, inside the region
    std::size_t index;  // in paint order
  };
  // Opaque rectangles smaller than this share of the region are not looked for: they
  // hide little, and a list of many would cost every primitive a long search.
  static constexpr long long kOpaqueShare = 16;
  static constexpr std::size_t kMaxOpaque = 8, kMaxPieces = 32;

  struct ImageEntry {
    cairo_surface_t* surface = nullptr;
    std::shared_ptr<const Image> keep;
  };
  struct RecentGlyph {
    FontId font = 0;
    uint32_t id = 0;
    float size = 0;
    int sub = 0;
    // Points into prepared_, so entries there must not be erased while a slot may refer to them.
    const PreparedGlyph* glyph = nullptr;
  };
  static constexpr int kRecentBits = 12;

  std::shared_ptr<TextSystem> text_;
  Image* target_ = nullptr;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  float scale_ = 1;
  IRect region_{};
  std::size_t drawing_ = 0;  // the primitive being drawn
  std::vector<Opaque> opaque_;
  // Working storage for fill_visible(), kept as members so that fills reuse the memory.
  std::vector<IRect> pieces_, scratch_;
  std::unordered_map<const GlyphBitmap*, cairo_surface_t*> glyph_surfaces_;
  std::unordered_map<const GlyphBitmap*, PreparedGlyph> prepared_;
  std::map<std::tuple<const SvgDocument*, int, int>, cairo_surface_t*> svg_surfaces_;
  std::vector<std::shared_ptr<const SvgDocument>> svg_keep_;
  std::unordered_map<const Image*, ImageEntry> image_surfaces_;
  std::array<RecentGlyph, std::size_t{1} << kRecentBits> recent_glyphs_{};
};

}  // namespace

// The renderer shares ownership of the text system, which keeps alive the bitmaps its glyph caches
// point to.
std::unique_ptr<Renderer> make_cairo_renderer(std::shared_ptr<TextSystem> text_system) {
  return std::make_unique<CairoRenderer>(std::move(text_system));
}

}  // namespace korvik::ui
