/*
 * Parses SVG bytes into a shared document through librsvg and draws it into a cairo context. The
 * document owns the handle from a successful parse until its destructor; a failed parse returns an
 * error text instead.
 */
#include "platform/ui/svg.h"

#include <librsvg/rsvg.h>

namespace korvik::ui {

SvgDocument::~SvgDocument() {
  if (handle_) g_object_unref(static_cast<RsvgHandle*>(handle_));
}

std::expected<std::shared_ptr<SvgDocument>, std::string> SvgDocument::parse(
    std::span<const uint8_t> bytes) {
  GError* err = nullptr;
  RsvgHandle* h = rsvg_handle_new_from_data(bytes.data(), bytes.size(), &err);
  if (!h) {
    std::string msg = err ? err->message : "invalid svg";
    if (err) g_error_free(err);
    return std::unexpected("svg: " + msg);
  }
  std::shared_ptr<SvgDocument> doc(new SvgDocument());
  doc->handle_ = h;
  gdouble w = 0, hh = 0;
  // Without a size that converts to pixels, such as one given in percentages, the document counts
  // as 16 by 16.
  if (!rsvg_handle_get_intrinsic_size_in_pixels(h, &w, &hh)) w = hh = 16;
  doc->size_ = {static_cast<float>(w), static_cast<float>(hh)};
  return doc;
}

void SvgDocument::render(cairo_t* cr, Bounds rect) const {
  RsvgRectangle viewport{rect.origin.x, rect.origin.y, rect.size.width, rect.size.height};
  rsvg_handle_render_document(static_cast<RsvgHandle*>(handle_), cr, &viewport, nullptr);
}

}  // namespace korvik::ui
