// Asking a Mac of the account for access, without I/O: `AccessRequest` is the state
// machine of one request (fed events with the time, it answers effects), `PairingFlow`
// the service state around it, which turns effects into core jobs, drops results of
// earlier generations and, on approval, records the Mac in "links.json".
//
// The first poll comes 2 s after the server acknowledged the request, later polls 2 s
// after the previous answer whatever it was, and the request gives up 300 s after it
// was acknowledged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/core_api/core_api.h"
#include "model/core_api/records.h"
#include "remote/links_store.h"

namespace korvik::remote {

inline constexpr std::uint64_t kAccessDeadlineMs = 300'000;

namespace access {
struct Idle {};
struct Requesting {};
struct Waiting {
  std::string pairing_id;
  std::string code;
  std::uint64_t started_at = 0;
  std::uint64_t next_poll_at = 0;
  bool poll_in_flight = false;
};
struct Approved {
  std::string invite_path;
  std::string relay_route;
  std::string relay_slot;
  std::string daemon_fingerprint;
  bool operator==(const Approved&) const = default;
};
struct Denied {};
struct Expired {};
struct Failed {
  CoreErr error;
};

// Events, each delivered with the time.
struct Start {
  std::string machine_id;
};
struct Requested {
  std::expected<PairRequested, CoreErr> result;
};
struct Tick {};
struct Polled {
  std::string pairing_id;
  std::expected<PairPoll, CoreErr> result;
};
struct Cancel {};
using Event = std::variant<Start, Requested, Tick, Polled, Cancel>;

// Effects: send "pair.request", send "pair.poll", tick me at, stop the timer.
struct Request {
  std::string machine_id;
  bool operator==(const Request&) const = default;
};
struct Poll {
  std::string pairing_id;
  bool operator==(const Poll&) const = default;
};
struct WakeAt {
  std::uint64_t at = 0;
  bool operator==(const WakeAt&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
using Effect = std::variant<Request, Poll, WakeAt, Stop>;
}  // namespace access

// What the panel sees: the states, Waiting without its timer.
struct AccessWaiting {
  std::string pairing_id;
  std::string code;
  std::uint64_t started_at = 0;
  bool operator==(const AccessWaiting&) const = default;
};
using AccessView = std::variant<access::Idle, access::Requesting, AccessWaiting, access::Approved,
                                access::Denied, access::Expired, access::Failed>;

class AccessRequest {
 public:
  using State = std::variant<access::Idle, access::Requesting, access::Waiting, access::Approved,
                             access::Denied, access::Expired, access::Failed>;

  // Zero or one effect.
  std::vector<access::Effect> step(const access::Event& event, std::uint64_t now);

  const State& state() const { return state_; }
  bool active() const;
  AccessView view() const;

 private:
  std::vector<access::Effect> reschedule(access::Waiting& waiting, std::uint64_t now);

  State state_ = access::Idle{};
};

// Work for the core, tagged with the flow's generation when it was made.
struct RequestJob {
  std::string machine_id;
  std::uint64_t generation = 0;
};
struct PollJob {
  std::string pairing_id;
  std::string invite_file_name;
  std::uint64_t generation = 0;
};
using PairingJob = std::variant<RequestJob, PollJob>;

struct RequestedResult {
  std::expected<PairRequested, CoreErr> result;
  std::uint64_t generation = 0;
};
struct PolledResult {
  std::string pairing_id;
  std::expected<PairPoll, CoreErr> result;
  std::uint64_t generation = 0;
};
using JobResult = std::variant<RequestedResult, PolledResult>;

struct PairingTarget {
  std::string machine_id;
  std::string machine_name;
  bool operator==(const PairingTarget&) const = default;
};

// Where an approval is recorded: load, upsert and save under the store's lock. Tests
// give their own.
using LinksSaver =
    std::function<std::expected<Links, IoError>(const LinksLocation&, const RemoteLink&)>;

struct PairingFlow {
  std::optional<std::uint64_t> wake_at;
  std::optional<std::uint64_t> saved_generation;
  Links links;
  LinksLocation links_path = LinksLocation::unavailable("no links folder");
  std::optional<PairingTarget> target;
  std::optional<std::string> save_error;
  std::optional<std::string> fingerprint;
  AccessRequest request;
  std::uint64_t generation = 0;
  LinksSaver save_link;  // none: the links store's
};

namespace pairing_service {

// The invitation file name for a machine: "invite-{slug}.uri", or with a hash of the
// id when the slug is not the id itself or is too long.
std::string invite_file_name(std::string_view machine_id);

std::vector<PairingJob> effects_to_jobs(PairingFlow& flow,
                                        const std::vector<access::Effect>& effects);
std::vector<PairingJob> start(PairingFlow& flow, std::string_view machine_id,
                              std::string_view machine_name, std::uint64_t now);
std::vector<PairingJob> cancel(PairingFlow& flow, std::uint64_t now);
std::vector<PairingJob> apply(PairingFlow& flow, JobResult result, std::uint64_t now);

// Runs `call` with the thread's caught-panic depth raised; any exception it throws
// comes back as `on_panic`'s value.
template <typename F, typename OnPanic>
auto guarded_call(F&& call, OnPanic&& on_panic) -> decltype(call());

// Runs the job's core call on this thread; a throwing call is "internal".
JobResult run_job(CoreApi& core, const PairingJob& job);

// One whole flow on this thread: `clock` is read for the time, the time the flow would
// sleep is added to `slept` (the same counter: no waiting at all).
AccessView run_flow(PairingFlow& flow, CoreApi& core, std::string_view machine_id,
                    std::string_view machine_name, std::uint64_t& clock, std::uint64_t& slept);

}  // namespace pairing_service

}  // namespace korvik::remote

#include "platform/os/panic.h"

template <typename F, typename OnPanic>
auto korvik::remote::pairing_service::guarded_call(F&& call, OnPanic&& on_panic)
    -> decltype(call()) {
  os::CaughtPanicScope scope;
  try {
    return call();
  } catch (...) {
    return on_panic();
  }
}
