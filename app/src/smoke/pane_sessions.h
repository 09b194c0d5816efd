// Local shells driven by the workspace model without any views: one started shell per
// pane, started and ended as panes come and go. The panes self-test uses it to check
// that splitting, closing and exiting panes start and end the right shells.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/src/diagnose/shell_probe.h"
#include "model/workspace/tabs.h"

namespace korvik {

// Why the shell of a pane did not start; the text is the starter's.
struct PaneStartError {
  enum class Kind : std::uint8_t { ShellFailed };
  Kind kind = Kind::ShellFailed;
  std::string message;

  static PaneStartError shell_failed(std::string m) { return {Kind::ShellFailed, std::move(m)}; }
  std::string text() const { return message; }
  bool operator==(const PaneStartError&) const = default;
};

class PaneSessions {
 public:
  // Starts the shell of one pane; every pane gets a local shell, whatever its source.
  using Starter =
      std::function<std::expected<local_pty::SmokePane, PaneStartError>(PaneId, const PaneSource&)>;

  struct Sync {
    std::vector<PaneId> added;
    std::vector<std::pair<PaneId, local_pty::SmokePane>> removed;
  };

  // With the self-tests' pane starter (the login shell).
  PaneSessions();
  explicit PaneSessions(Starter starter) : start_(std::move(starter)) {}

  std::vector<PaneId> pane_ids() const;
  const local_pty::SmokePane* get(PaneId pane) const;
  // Feeds every waiting output chunk of every session into its terminal, in pane order,
  // without blocking.
  void pump_output();
  // Ends the shells of panes that left the model and starts one for every new pane. On
  // the first start error: that error; the shells started before it stay.
  std::expected<Sync, PaneStartError> sync_local(const Tabs& tabs);

 private:
  std::map<PaneId, local_pty::SmokePane> sessions_;
  Starter start_;
};

}  // namespace korvik
