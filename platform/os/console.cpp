/*
 * Queries standard output's descriptor flags, which fails only for a closed descriptor, and sets
 * the process-wide SIGPIPE disposition.
 */
#include "platform/os/console.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace korvik::os {

bool has_usable_stdout() { return ::fcntl(STDOUT_FILENO, F_GETFD) != -1; }

void attach_parent_console() {}

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace korvik::os
