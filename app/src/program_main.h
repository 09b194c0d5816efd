// The entry of korvik-desktop: decides from the command line alone whether this run is
// a crash-report viewer, a console mode (version, self-tests, diagnostics) or the
// interactive start, and sets up what must exist before any window does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "model/core_api/core_api.h"

namespace korvik::app {

// Runs the program and returns its exit code. A given core client replaces the built-in
// one (test programs point it at their own servers).
int program_main(int argc, char** argv, std::shared_ptr<CoreApi> core = nullptr);
// The arguments without the program name, as program_main collected them.
const std::vector<std::string>& process_arguments();

}  // namespace korvik::app
