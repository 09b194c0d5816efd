/*
 * Maps a shell kind to fixed commands and the text each must produce. Where the typed command
 * already contains that text, two rows are required, the command and its output; where the shell
 * has to compute it, one row is enough.
 */
#include "model/diagnose/shell_probes.h"

namespace korvik::diagnose {

std::optional<std::vector<ShellProbe>> shell_probes(std::optional<shell::ShellKind> kind) {
  using shell::ShellKind;
  if (!kind) return std::nullopt;
  switch (*kind) {
    case ShellKind::Pwsh:
    case ShellKind::WindowsPowershell:
      return std::vector<ShellProbe>{
          {"echo",
           "if (Get-Module PSReadLine) { Set-PSReadLineOption -HistorySaveStyle SaveNothing }; "
           "Write-Output ('korvik-ok-' + (6*7))",
           "korvik-ok-42", 1, std::nullopt},
          {"unicode", "Write-Output 'ti\u1EBFng Vi\u1EC7t'", "ti\u1EBFng Vi\u1EC7t", 2,
           std::nullopt},
          {"resize", "Write-Output ('cols-' + $Host.UI.RawUI.WindowSize.Width)", "cols-120", 1,
           120},
      };
    case ShellKind::Cmd:
      // cmd expands variables before it runs a line, so "call" is needed to expand the name again
      // after "set /a" has stored 42.
      return std::vector<ShellProbe>{
          {"echo", "set /a KORVIK_PROBE_7f3a=6*7 >nul & call echo korvik-ok-%KORVIK_PROBE_7f3a%",
           "korvik-ok-42", 1, std::nullopt},
          {"unicode", "echo ti\u1EBFng Vi\u1EC7t", "ti\u1EBFng Vi\u1EC7t", 2, std::nullopt},
      };
    case ShellKind::GitBash:
    case ShellKind::Wsl:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace korvik::diagnose
