#include "platform/vt/kitty_graphics.h"

#include "platform/vt/terminal.h"

namespace korvik::vt {

void KittyHandler::handle(std::string_view command) { (void)command; }

}  // namespace korvik::vt
