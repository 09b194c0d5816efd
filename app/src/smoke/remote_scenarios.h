// The two remote scenarios of "--smoke": real remote sessions against the fake Mac of
// remote_fakes.h. The reconnect scenario follows one session through enrollment, a relay
// restart and its reconnect; the split scenario drives the workspace model and the
// remote tabs through an open, a split, the split's end and sign-out. Each gives a
// one-line report or the first failure's text.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/remote/remote_pane.h"
#include "app/src/remote/tab_registry.h"
#include "remote/channel.h"
#include "remote/links_store.h"

namespace korvik::smoke {

// A pane of a scenario: its terminal and the events the session posted to it.
struct TestPane {
  RemotePane pane;
  remote::Receiver<RemotePaneEvent> events;
};

// Polls `done` every 5 ms until `limit`: "remote smoke: timed out waiting for {label}".
std::expected<void, std::string> wait_until(std::string_view label,
                                            const std::function<bool()>& done,
                                            std::chrono::milliseconds limit);
// Applies every waiting event in order; the first apply error instead.
std::expected<std::vector<PaneUpdate>, std::string> drain_pane_updates(TestPane& pane);
// Applies the waiting events pass by pass until one gives an update that `wanted` takes:
// "remote tabs smoke: timed out waiting for {label}".
std::expected<void, std::string> wait_for_update(
    TestPane& pane, std::string_view label, const std::function<bool(const PaneUpdate&)>& wanted,
    std::chrono::milliseconds limit);

// Debug forms for the failure texts.
std::string updates_text(const std::vector<PaneUpdate>& updates);
std::string status_text(const SessionStatus& status);
std::string target_text(const TerminalTarget& target);
std::string links_text(const remote::Links& links);

struct RemoteScenarioOptions {
  // How long each wait of a scenario lasts.
  std::chrono::milliseconds limit{10'000};
  // Called just before the split's pane is opened; tests break the bookkeeping there.
  std::function<void(RemoteTabs&)> before_split_open;
};

std::expected<std::string, std::string> remote_smoke_reconnect(
    const RemoteScenarioOptions& options = {});
std::expected<std::string, std::string> remote_smoke_split(
    const RemoteScenarioOptions& options = {});

}  // namespace korvik::smoke
