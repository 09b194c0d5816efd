#include "platform/ui/sdl/display_facts.h"

#include <SDL.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <mutex>

#include "platform/ui/sdl/sdl_platform.h"

namespace korvik::ui::sdl {

std::vector<os::MonitorRecord> query_displays() {
  static std::mutex lock;
  std::lock_guard guard(lock);
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return {};
    if (!SdlPlatform::driver_shows_windows()) {
      SDL_QuitSubSystem(SDL_INIT_VIDEO);
      return {};
    }
  }
  return SdlPlatform::display_records();
}

std::optional<XkbNames> x11_xkb_names() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  std::optional<XkbNames> names;
  Atom property = XInternAtom(display, "_XKB_RULES_NAMES", True);
  if (property != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The property is five short NUL-separated texts; 1024 32-bit units is plenty.
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1024, False, XA_STRING,
                           &type, &format, &count, &after, &data) == Success &&
        data && format == 8) {
      std::vector<std::string> fields;
      std::string field;
      for (unsigned long i = 0; i < count; ++i) {
        if (data[i] == 0) {
          fields.push_back(std::move(field));
          field.clear();
        } else {
          field += static_cast<char>(data[i]);
        }
      }
      if (!field.empty()) fields.push_back(std::move(field));
      // rules, model, layout, variant, options
      if (fields.size() >= 3) {
        names = XkbNames{fields[2], fields.size() >= 4 ? fields[3] : std::string()};
      }
    }
    if (data) XFree(data);
  }
  XCloseDisplay(display);
  return names;
}

}  // namespace korvik::ui::sdl
