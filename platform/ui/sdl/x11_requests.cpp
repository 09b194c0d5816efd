#include "platform/ui/sdl/x11_requests.h"

// Apart from the rest of the backend: this header defines min and max as macros.
#include <X11/Xlibint.h>

namespace korvik::ui::sdl {

bool x11_requests_unsent(void* display) {
  auto* d = static_cast<Display*>(display);
  return d->bufptr != d->buffer;
}

}  // namespace korvik::ui::sdl
