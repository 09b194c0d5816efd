/*
 * Reports no screen reader on every call, without querying the system.
 */
#include "platform/os/accessibility.h"

namespace korvik::os {

bool screen_reader_running() { return false; }

}  // namespace korvik::os
