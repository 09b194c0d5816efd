// Console attachment for the console modes. A Linux process started from a terminal,
// or with redirected output, already has its standard handles; one started without
// them has nowhere to write, which is also what Windows gives a process without a
// parent console. So attaching only checks.
#pragma once

namespace korvik::os {

// Whether standard output is an open descriptor.
bool has_usable_stdout();
// Stands in for attaching to the parent's console and reopening "CONOUT$": nothing to
// do on Linux.
void attach_parent_console();
// Makes a write to a closed pipe fail (EPIPE, which the printing code ignores) instead
// of ending the process. Child processes start with the default again.
void ignore_broken_pipe();

}  // namespace korvik::os
