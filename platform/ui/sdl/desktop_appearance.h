// The desktop's light or dark preference: the desktop portal's colour-scheme setting
// over D-Bus when a session bus answers (and its changes), else GTK_THEME ending in
// ":dark", else light.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/platform.h"

namespace korvik::ui::sdl {

// The fallback rule alone: GTK_THEME's value (absent: unset).
Appearance appearance_from_gtk_theme(const std::optional<std::string>& gtk_theme);
// The portal's "color-scheme" value: 1 prefers dark, 2 light, 0 no preference.
std::optional<Appearance> appearance_from_color_scheme(uint32_t value);

class DesktopAppearance {
 public:
  // changed runs on a thread of the watcher's own; it must only hand the news on.
  explicit DesktopAppearance(std::function<void()> changed);
  ~DesktopAppearance();
  DesktopAppearance(const DesktopAppearance&) = delete;
  DesktopAppearance& operator=(const DesktopAppearance&) = delete;
  Appearance current() const;
  // Whether the portal answered (changes are then followed).
  bool from_portal() const;

 private:
  struct Watcher;
  std::unique_ptr<Watcher> watcher_;
};

}  // namespace korvik::ui::sdl
