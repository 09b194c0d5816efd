// The entry of korvik-desktop: decides from the command line alone whether this run is
// a crash-report viewer, a console mode (version, self-tests, diagnostics) or the
// interactive start, and sets up what must exist before any window does.
#pragma once

#include <string>
#include <vector>

namespace korvik::app {

// Runs the program and returns its exit code.
int program_main(int argc, char** argv);
// The arguments without the program name, as program_main collected them.
const std::vector<std::string>& process_arguments();

}  // namespace korvik::app
