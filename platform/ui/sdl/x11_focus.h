// The keyboard focus where no window manager hands it out. Under a bare X server (a kiosk
// session, a test display) nobody gives a window the focus when it is activated, or
// another one when the focused window closes: the program does that itself. And the
// hints that keep a dialog with the window it belongs to.
#pragma once

struct SDL_Window;

namespace korvik::ui::sdl {

// True when `window` is on an X server that no window manager serves (no EWMH check
// window on the root); false elsewhere, Wayland included.
bool x11_without_window_manager(SDL_Window* window);

// Marks `dialog` (not yet mapped) as a dialog window transient for `owner`, so that a
// window manager keeps it above its owner and moves it with it. Nothing off X11.
void x11_mark_dialog(SDL_Window* dialog, SDL_Window* owner);

}  // namespace korvik::ui::sdl
