#include "app/src/account/google_button.h"

#include <memory>

#include "app/src/services/embedded_assets.h"
#include "platform/ui/image.h"

namespace korvik::google_button {

namespace {

// Decoded once; none when the asset is missing or broken (the label still shows).
std::shared_ptr<const ui::Image> mark() {
  static const std::shared_ptr<const ui::Image> image = []() -> std::shared_ptr<const ui::Image> {
    auto bytes = icons::embedded_asset("google/google-g.png");
    if (!bytes) return nullptr;
    auto decoded = ui::Image::decode_png(*bytes);
    if (!decoded) return nullptr;
    return std::make_shared<const ui::Image>(std::move(*decoded));
  }();
  return image;
}

}  // namespace

ui::Div google_button(std::string label) {
  // The provider's families are not on Linux; the embedded Roboto Medium comes last so the
  // label never falls to fontconfig's default.
  ui::Font font{.family = "Google Sans",
                .fallbacks = {"Google Sans Medium", "Segoe UI Variable Text", "Roboto"},
                .weight = 500};
  ui::Div b = ui::div();
  b.id("sign-in-google")
      .flex()
      .flex_row()
      .items_center()
      .gap(ui::px(10))
      .flex_grow(0)
      .flex_shrink(0)
      .h(ui::px(40))
      .px(ui::px(12))
      .border_1()
      .border_color(ui::rgb(kOutline))
      .rounded(ui::px(4))
      .bg(ui::rgb(kFace))
      .cursor_pointer();
  ui::Div text = ui::div();
  text.font(std::move(font)).text_size(14).line_height(ui::px(20)).text_color(ui::rgb(kLabel));
  text.child(std::move(label));
  // The mark's box carries the id so its size can be found; the image fills it.
  ui::Div box = ui::div();
  box.id("sign-in-google-mark").w(ui::px(20)).h(ui::px(20)).flex_grow(0).flex_shrink(0);
  if (auto image = mark()) box.child(ui::img(image).size_full());
  b.child(std::move(box));
  b.child(std::move(text));
  return b;
}

}  // namespace korvik::google_button
