// Raster images.
#include "platform/ui/element.h"

#include "platform/ui/window.h"

namespace korvik::ui {

// Draws a raster image, either one handed over ready or one the window loads from an asset path
// during paint, and draws nothing if no image comes back.
Img::Img(std::string asset_path) : path_(std::move(asset_path)) {}
Img::Img(std::shared_ptr<const Image> image) : image_(std::move(image)) {}
Img img(std::string asset_path) { return Img(std::move(asset_path)); }
Img img(std::shared_ptr<const Image> image) { return Img(std::move(image)); }
void Img::paint(Bounds bounds, Window& w, App&) {
  auto image = image_ ? image_ : w.load_image(path_);
  if (image) w.paint_image(bounds, image, style_.radii);
}

}  // namespace korvik::ui
