#include "platform/ui/sdl/x11_focus.h"

#include <SDL2/SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace korvik::ui::sdl {

bool x11_without_window_manager(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
    return false;
  Display* d = info.info.x11.display;
  // A window manager names its check window on the root (EWMH), as SDL itself looks.
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
  if (check == None) return true;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int got = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type,
                                     &format, &count, &after, &data);
  const bool named = got == Success && type == XA_WINDOW && format == 32 && count == 1;
  if (data) XFree(data);
  return !named;
}

}  // namespace korvik::ui::sdl
