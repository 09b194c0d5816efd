// The shells section: what is installed and what a new tab starts (answered first, on a
// channel of its own), then that shell checked on a pseudo terminal.
#include <fmt/format.h>

#include "app/src/diagnose/probes.h"
#include "app/src/diagnose/shell_probe.h"

namespace korvik::diagnose {

// Builds one "name: program" line for each detected shell, then joins the saved choice and the
// launch decision into one sentence, such as "automatic; new tabs start bash (/bin/bash)".
ShellListing shell_listing(const shells::ShellSummary& status, const shells::LaunchPlan& plan) {
  ShellListing listing;
  for (const auto& entry : status.detected) {
    listing.found.push_back(fmt::format("{}: {}", shell::display_name(entry), entry.program));
  }
  std::string choice;
  switch (status.choice.kind) {
    case shell::ShellChoice::Kind::Auto:
      choice = "automatic";
      break;
    case shell::ShellChoice::Kind::Known:
      choice = std::string(shell::kind_display_name(status.choice.shell));
      break;
    case shell::ShellChoice::Kind::Custom:
      choice = "custom command line";
      break;
  }
  // The override is added to the saved choice, not put in its place, so the report shows both.
  if (status.shell_override) choice = fmt::format("{}, overridden by KORVIK_SHELL", choice);

  std::string new_tab;
  // The plan holds either a command or an error, so the error kind may be read only in this branch
  // and the command only in the ones after it.
  if (!plan) {
    switch (plan.error().kind) {
      case shell::ResolveError::Kind::NoShell:
        new_tab = "no shell (none found)";
        break;
      case shell::ResolveError::Kind::Choice:
        new_tab = "no shell (the custom command line cannot start)";
        break;
      case shell::ResolveError::Kind::Override:
        new_tab = "no shell (KORVIK_SHELL cannot start)";
        break;
    }
  } else if (plan->replaced) {
    new_tab = fmt::format("{} ({}) instead of {}", plan->command.display_name,
                          plan->command.program, *plan->replaced);
  } else {
    new_tab = fmt::format("{} ({})", plan->command.display_name, plan->command.program);
  }
  listing.chosen = fmt::format("{}; new tabs start {}", choice, new_tab);
  return listing;
}

// The fallback is tried only when the first check failed. That check is the "start" step of
// run_shell_probe, so a shell that starts but fails a later step does not bring the fallback in.
// The failed start stays in the list ahead of the fallback's checks.
std::vector<ProbeCheck> shell_checks(const shells::LaunchPlan& plan) {
  // No time is given, because nothing was run that could be measured.
  if (!plan) return {{std::nullopt, "new tab", "no shell starts (see chosen)", false}};
  auto checks = local_pty::run_shell_probe(plan->command);
  if (!checks.empty() && !checks.front().passed && plan->fallback) {
    auto more = local_pty::run_shell_probe(*plan->fallback);
    checks.insert(checks.end(), more.begin(), more.end());
  }
  return checks;
}

std::vector<ProbeCheck> probe_shells(
    async::mpsc::UnboundedSender<ProbeResult<ShellListing>> listing) {
  auto state = shells::ShellState::global();
  auto status = shells::status_report(*state);
  // The listing and the checks use this same plan, so the shell named as chosen is the one
  // checked. The listing is sent before the checks because they can take many seconds; its send
  // result is ignored, as the receiver may already have given up.
  auto plan = shells::launch_command_for_new_terminal(*state);
  (void)listing.send(shell_listing(status, plan));
  return shell_checks(plan);
}

}  // namespace korvik::diagnose
