// The steps the diagnostics type into a shell to check it: a command, the text the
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
  std::string command;
  std::string expect;
  std::uint64_t min_rows = 1;
  std::optional<std::uint16_t> resize_cols;
};

// The probes of a shell kind; none for Git Bash, WSL and programs without a kind.
std::optional<std::vector<ShellProbe>> shell_probes(std::optional<shell::ShellKind> kind);

}  // namespace korvik::diagnose
