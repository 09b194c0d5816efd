// What Xlib holds for the server, asked without reading the connection: Xlib's own flush
// and queue checks read the socket each time, two system calls a turn of the loop.
#pragma once

namespace korvik::ui::sdl {

// True when requests wait in Xlib's output buffer for a flush.
bool x11_requests_unsent(void* display);

}  // namespace korvik::ui::sdl
