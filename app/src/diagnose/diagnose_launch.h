// Starting a diagnostics run in a new process: this executable again with
// "--diagnose", which writes the report and opens it. Nothing waits for it.
#pragma once

#include <expected>

#include "platform/os/io_error.h"

namespace korvik::diagnose {

std::expected<void, os::IoError> launch_diagnose();

}  // namespace korvik::diagnose
