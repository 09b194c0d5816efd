// Reads the X clipboard's text whole on an X connection of its own, so it runs on any
// thread. A selection above the owner's request size (about 1 MB on most servers)
// comes in INCR pieces, which SDL's own read does not follow: it answers nothing.
//
// The owner is another program, so the read is bounded: at most `limit` bytes, and an
// owner that sends nothing for `quiet`, or is not done within 30 s, is given up on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/ui/platform.h"

struct SDL_Window;

namespace korvik::ui::sdl {

// The X selections a terminal reads: CLIPBOARD (copy and paste) and PRIMARY (the text
// selected last, pasted with the middle button).
enum class XSelection : uint8_t { Clipboard, Primary };

// The text of the selection: none when no program holds one, or when its owner has no
// text form of it.
ClipboardRead read_x11_clipboard(std::size_t limit,
                                 std::chrono::milliseconds quiet = std::chrono::seconds(2),
                                 XSelection selection = XSelection::Clipboard);

// Whether this program's SDL holds the selection; `window` is any of its windows.
bool sdl_owns_x11_clipboard(SDL_Window* window, XSelection selection = XSelection::Clipboard);

}  // namespace korvik::ui::sdl
