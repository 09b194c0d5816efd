// Whether a listener of the mouse event being dispatched asked for the keyboard focus. A
// press bubbles from the innermost element outwards, and the innermost one that takes
// the focus keeps it. UI thread only.
#pragma once

namespace korvik::ui::press_focus {

void begin_dispatch();
void note_request();
bool requested();

}  // namespace korvik::ui::press_focus
