// The Mac pairing service: the background side of the pairing panel. It takes the
// panel's requests on a channel, runs each core call as its own job on the blocking-call
// executor, arms timers for the polls, applies every result to its `PairingFlow` (which
// alone it owns) and sends the panel a snapshot after every message.
//
// The service itself is a task of the UI thread that only awaits its channel, so while it
// waits it holds no thread of any pool; the links store is read and written on the
// blocking-call executor, the calls to the core block only their own job's thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "model/core_api/core_api.h"
#include "platform/ui/app.h"
#include "platform/ui/task.h"
#include "remote/links_store.h"
#include "remote/pairing_flow.h"

namespace korvik {

namespace mac_pairing_message {
struct Refresh {};
struct RequestAccess {
  std::string machine_id;
  std::string machine_name;
  std::uint64_t generation = 0;
};
struct Cancel {
  std::uint64_t generation = 0;
};
struct Tick {
  std::uint64_t at = 0;
};
struct JobDone {
  remote::JobResult result;
};
}  // namespace mac_pairing_message

using MacPairingMessage =
    std::variant<mac_pairing_message::Refresh, mac_pairing_message::RequestAccess,
                 mac_pairing_message::Cancel, mac_pairing_message::Tick,
                 mac_pairing_message::JobDone>;

// What the panel shows, with the generation of the last panel request the service took.
struct MacPairingSnapshot {
  remote::Links links;
  std::optional<remote::PairingTarget> target;
  std::optional<std::string> fingerprint;
  std::optional<std::string> save_error;
  remote::AccessView access = remote::access::Idle{};
  // The target's code while the request waits for the other machine.
  std::map<std::string, std::string, std::less<>> pending_codes;
  std::uint64_t generation = 0;
};

namespace mac_pairing_service {

using Requests = ui::Channel<MacPairingMessage>;
using Snapshots = ui::Channel<MacPairingSnapshot>;

MacPairingSnapshot snapshot_of(const remote::PairingFlow& flow, std::uint64_t generation);

// Ends when the panel drops the snapshot receiver or every request sender is gone.
// `links_path` is where "links.json" is (or why there is none).
ui::Task<void> run(ui::App& app, Requests::Receiver requests, std::shared_ptr<CoreApi> core,
                   Requests::Sender self, Snapshots::Sender snapshots,
                   remote::LinksLocation links_path);

// One core call on the blocking-call executor; its result comes back as `JobDone`.
void job_task(ui::App& app, remote::PairingJob job, std::shared_ptr<CoreApi> core,
              Requests::Sender requests);
// `Tick {at}` after `delay` on the app's timer.
void tick_after(ui::App& app, std::uint64_t delay_ms, std::uint64_t at, Requests::Sender requests);

}  // namespace mac_pairing_service

}  // namespace korvik
