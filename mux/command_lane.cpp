/*
 * Looks a command up in the control table, then in the bulk table, and falls back to Interactive.
 * Two commands need a second envelope field to decide.
 */
#include "mux/command_lane.h"

#include <array>

#include "mux/envelope.h"

namespace korvik::mux_client {

namespace {

using mux::Lane;

constexpr std::array<std::string_view, 12> control_commands{
    "ids",           "ping",          "identify",        "wait-for",
    "subscribe",     "list-agents",   "list-clients",    "process-info",
    "export-layout", "pane-neighbor", "list-workspaces", "resolve-terminal"};

constexpr std::array<std::string_view, 4> bulk_commands{"vt-state", "read-screen", "attach-surface",
                                                        "read-scrollback"};

// An absent field matches nothing.
bool is(const std::optional<mux::EnvelopeText>& text, std::string_view value) {
  return text && text->view() == value;
}

}  // namespace

Lane command_lane(std::string_view line) {
  auto envelope = mux_wire::parse_mux_envelope(line);
  if (!envelope || !envelope->cmd) return Lane::Control;
  const auto cmd = envelope->cmd->view();
  for (auto c : control_commands)
    if (cmd == c) return Lane::Control;
  for (auto c : bulk_commands)
    if (cmd == c) return Lane::Bulk;
  // A copy without a mode stays Interactive, while a paste-image without an op goes Bulk. Each
  // test names the one value that departs from its command's usual lane.
  if (cmd == "copy") return is(envelope->mode, "scrollback") ? Lane::Bulk : Lane::Interactive;
  if (cmd == "paste-image") return is(envelope->op, "commit") ? Lane::Interactive : Lane::Bulk;
  return Lane::Interactive;
}

}  // namespace korvik::mux_client
