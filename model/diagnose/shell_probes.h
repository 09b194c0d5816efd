// The steps the diagnostics type into a shell to check it: an input, the marker the
// screen must then show on at least `min_rows` rows, and a width to resize to first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/shell/shell_catalogue.h"

namespace korvik::diagnose {

struct ShellProbe {
  std::string name;
  std::string input;
  std::string marker;
  unsigned min_rows = 1;
  std::optional<std::uint16_t> width;
};

// The probes of a shell kind; none for Git Bash, WSL and programs without a kind.
std::optional<std::vector<ShellProbe>> shell_probes(std::optional<shell::ShellKind> kind);

}  // namespace korvik::diagnose
