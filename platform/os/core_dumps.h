// This process's own core dumps: off, since a core holds the panes' text (whatever was
// typed into a shell, tokens included) and the program writes crash reports of its own.
// The programs it starts in panes get the user's core-file limit back.
#pragma once

namespace korvik::os {

// Sets the core-file limit to 0 and marks the process not dumpable; false when the
// kernel refused either (the other is still applied).
bool disable_core_dumps();
// In a child between fork and exec: puts back the core-file limit that was in force
// before disable_core_dumps. Async-signal-safe; nothing when it never ran.
void restore_core_limit_in_child();

}  // namespace korvik::os
