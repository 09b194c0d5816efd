/*
 * Tells whether an X11 window lives on a server without a window manager, and sets the hints that
 * tie a dialog to its owner. Both calls first get the native window from SDL through one helper;
 * where that fails, they answer false or do nothing. No state is kept between calls.
 */
#include "platform/ui/sdl/x11_focus.h"

#include <SDL2/SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace korvik::ui::sdl {

namespace {

bool x11_info(SDL_Window* window, SDL_SysWMinfo& info) {
  // SDL checks this version before it fills the struct, so it has to be set first.
  SDL_VERSION(&info.version);
  return window && SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11;
}

}  // namespace

bool x11_without_window_manager(SDL_Window* window) {
  SDL_SysWMinfo info;
  if (!x11_info(window, info)) return false;
  Display* d = info.info.x11.display;
  // A window manager names its check window on the root (EWMH), as SDL itself looks.
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
  // The lookup above creates nothing, so None means no client has used the name on this server.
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

void x11_mark_dialog(SDL_Window* dialog, SDL_Window* owner) {
  SDL_SysWMinfo mine, theirs;
  if (!x11_info(dialog, mine) || !x11_info(owner, theirs)) return;
  Display* d = mine.info.x11.display;
  XSetTransientForHint(d, mine.info.x11.window, theirs.info.x11.window);
  const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  // For format 32 Xlib reads an array of longs, which matches an Atom even where long has 64 bits.
  XChangeProperty(d, mine.info.x11.window, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(&type), 1);
  XFlush(d);
}

}  // namespace korvik::ui::sdl
