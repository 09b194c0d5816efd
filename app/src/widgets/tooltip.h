// The tooltip view: a small bordered box with one text. A new Tooltip is made for
// every showing, so its colours follow the theme at that moment.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/app.h"
#include "platform/ui/element.h"

namespace korvik {

class Tooltip {
 public:
  explicit Tooltip(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  ui::AnyElement render(ui::Window& window, ui::Context<Tooltip>& cx);
  const std::string& text() const { return *text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

namespace tooltip {
// The framework's tooltip hook for a text: each call makes a new Tooltip sharing it.
ui::TooltipFn text(std::string text);
// Gives element the tooltip and returns it.
ui::Div& attach(ui::Div& element, std::string text);
}  // namespace tooltip

}  // namespace korvik
