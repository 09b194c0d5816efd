// ColorWell: a framed swatch; a click, Space or Enter opens a panel under it with a
// hexadecimal entry and optional preset swatches. A preset or a valid "#RRGGBB"
// submitted with Enter is taken and reported; the owner syncs with set_color.
#pragma once

#include <optional>
#include <vector>

#include "app/src/widgets/text_field.h"
#include "model/theme/terminal_theme.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"

namespace korvik {

struct ColorWellEvent {
  RgbColor color;
};

class ColorWell {
 public:
  ColorWell(std::optional<RgbColor> color, std::vector<RgbColor> presets,
            ui::Context<ColorWell>& cx);
  static ui::Entity<ColorWell> create(ui::App& app, std::optional<RgbColor> color,
                                      std::vector<RgbColor> presets);
  void set_color(std::optional<RgbColor> color, bool disabled, ui::Context<ColorWell>& cx);

  void open(ui::Window& window, ui::Context<ColorWell>& cx);
  void close(ui::Window& window, ui::Context<ColorWell>& cx);
  void on_field_event(TextFieldEvent e, ui::Window& window, ui::Context<ColorWell>& cx);
  void on_field_changed(ui::Context<ColorWell>& cx);
  void on_swatch_click(RgbColor preset, ui::Window& window, ui::Context<ColorWell>& cx);
  ui::AnyElement render(ui::Window& window, ui::Context<ColorWell>& cx);

  std::vector<RgbColor> presets;
  std::vector<ui::Subscription> subscriptions;
  ui::FocusHandle focus_handle;
  RgbColor color;
  std::optional<ui::Entity<TextField>> hex_field;
  bool disabled = false;
  bool is_open = false;
};

}  // namespace korvik
