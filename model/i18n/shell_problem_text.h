#pragma once

// Texts for a shell that cannot start: an unusable custom command line, or no shell at
// all. The shell model converts its own errors into these small values, which keeps
// the catalogue free of the shell code.

#include <string>
#include <string_view>

namespace korvik::i18n {

// Why a command line cannot start.
struct CommandLineProblem {
  enum class Kind {
    Empty,            // nothing but blanks, or an empty program name
    UnclosedQuote,    // a double quote that is never closed
    ProgramNotFound,  // `program` (as typed) is no file and not on the search path
  };
  Kind kind = Kind::Empty;
  std::string program;
};

// Why no shell can be started, by where the failing command line came from.
struct ShellProblem {
  enum class Source {
    NoShell,   // no usable shell was detected
    Choice,    // the stored custom command line
    Override,  // the KORVIK_SHELL environment variable
  };
  Source source = Source::NoShell;
  CommandLineProblem line;  // unused for NoShell
};

std::string program_not_found_text(bool english, const CommandLineProblem& problem);
// NoShell gives `NoShellFound`; an override's text gets the untranslated prefix
// "KORVIK_SHELL: ".
std::string shell_problem_text(bool english, const ShellProblem& problem);

}  // namespace korvik::i18n
