#pragma once

// Texts for a shell that cannot start: an unusable custom command line, or no shell at
// all (the start screen of a terminal and the settings' command-line check).

#include <string>

namespace korvik::shell {

struct CommandLineError;
struct ResolveError;

// Empty line, unclosed quote, or a program that was not found; a program typed as a
// relative path gets a hint to give its full path.
std::string program_not_found_text(bool english, const CommandLineError& problem);
// NoShell gives `NoShellFound`; an override's text gets the untranslated prefix
// "KORVIK_SHELL: ".
std::string shell_problem_text(bool english, const ResolveError& problem);

}  // namespace korvik::shell
