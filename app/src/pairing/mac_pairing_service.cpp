/*
 * Drives one pairing flow from a queue of messages. `run` takes one message at a time, updates the
 * shared `PairingFlow`, starts the jobs that result and answers with a snapshot. `job_task` and
 * `tick_after` do their waiting elsewhere and post `JobDone` or `Tick` back into the same queue,
 * so changes to the flow happen in message order. Times are milliseconds since `run` started, not
 * wall-clock time.
 */
#include "app/src/pairing/mac_pairing_service.h"

#include <chrono>

#include "model/logger.h"

namespace korvik::mac_pairing_service {

namespace {

constexpr std::string_view kLogTarget = "korvik_desktop::pairing_service";

// Joins several lambdas into one visitor. `std::visit` needs a match for each alternative, so a
// new job type fails to compile until it is handled here.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

std::uint64_t millis_since(ui::Duration start, ui::Duration now) {
  // Clamped to zero, because a negative difference would turn into a huge unsigned number.
  // Fractions are cut off: 1500.9 ms gives 1500.
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// Answers a job with the error in the result type that belongs to it, keeping its generation and
// pairing id, so the flow handles it like an answer from a real call.
remote::JobResult without_core(const remote::PairingJob& job) {
  const CoreErr error("not_configured", "config.set has not been called");
  return std::visit(
      Overloaded{
          [&](const remote::RequestJob& j) -> remote::JobResult {
            return remote::RequestedResult{std::unexpected(error), j.generation};
          },
          [&](const remote::PollJob& j) -> remote::JobResult {
            return remote::PolledResult{j.pairing_id, std::unexpected(error), j.generation};
          },
      },
      job);
}

}  // namespace

MacPairingSnapshot snapshot_of(const remote::PairingFlow& flow, std::uint64_t generation) {
  MacPairingSnapshot s;
  s.links = flow.links;
  s.target = flow.target;
  s.fingerprint = flow.fingerprint;
  s.save_error = flow.save_error;
  s.access = flow.request.view();
  // Holds at most one entry: the code exists only in the waiting state, and it needs a target to
  // be filed under.
  if (const auto* waiting = std::get_if<remote::AccessWaiting>(&s.access); waiting && flow.target)
    s.pending_codes.emplace(flow.target->machine_id, waiting->code);
  // This is the panel's number, passed in by `run`, so that the panel can compare it with what it
  // issued.
  s.generation = generation;
  return s;
}

void job_task(ui::App& app, remote::PairingJob job, std::shared_ptr<CoreApi> core,
              Requests::Sender requests) {
  app.blocking_executor().submit(
      [job = std::move(job), core = std::move(core), requests = std::move(requests)]() mutable {
        // Without a core the job still produces a result, so the flow isn't left waiting for an
        // answer.
        remote::JobResult result =
            core ? remote::pairing_service::run_job(*core, job) : without_core(job);
        // Drops this job's reference to the core before the result is posted, rather than whenever
        // the closure is destroyed.
        core.reset();
        // A closed channel: the service is gone and the result with it.
        requests.send(mac_pairing_message::JobDone{std::move(result)});
      });
}

void tick_after(ui::App& app, std::uint64_t delay_ms, std::uint64_t at, Requests::Sender requests) {
  // Never cancelled: a tick for an older wake time does nothing.
  app.set_timeout(
         std::chrono::milliseconds(delay_ms),
         [requests, at](ui::App&) mutable { requests.send(mac_pairing_message::Tick{at}); })
      .detach();
}

ui::Task<void> run(ui::App& app, Requests::Receiver requests, std::shared_ptr<CoreApi> core,
                   Requests::Sender self, Snapshots::Sender snapshots,
                   remote::LinksLocation links_path) {
  const ui::Duration started = app.now();
  // Shared with the store jobs, which change it only while this task waits for them.
  auto flow = std::make_shared<remote::PairingFlow>();
  flow->links_path = std::move(links_path);
  std::uint64_t panel_generation = 0;
  // The wake time a timer was last set for. Messages that leave `wake_at` unchanged therefore
  // don't start a second timer for it.
  std::optional<std::uint64_t> armed;

  for (;;) {
    std::optional<MacPairingMessage> message = co_await requests.recv();
    if (!message) co_return;
    std::uint64_t now = millis_since(started, app.now());
    std::vector<remote::PairingJob> jobs;

    if (std::holds_alternative<mac_pairing_message::Refresh>(*message)) {
      // Named, not a temporary of the co_await: g++ 12 releases such temporaries twice.
      auto load =
          app.blocking([flow] { return remote::links_store::load_locked(flow->links_path); });
      auto loaded = co_await load;
      // A failed read keeps the links already in the flow and is only logged; the snapshot below
      // is still sent.
      if (loaded)
        flow->links = std::move(*loaded);
      else
        log::warn(kLogTarget, "korvik: could not read the remote links: {}", loaded.error().text());
    } else if (auto* request = std::get_if<mac_pairing_message::RequestAccess>(&*message)) {
      panel_generation = request->generation;
      // The running request is cancelled before the new one starts, and the jobs from both steps
      // are submitted in that order.
      jobs = remote::pairing_service::cancel(*flow, now);
      auto started_jobs =
          remote::pairing_service::start(*flow, request->machine_id, request->machine_name, now);
      jobs.insert(jobs.end(), std::make_move_iterator(started_jobs.begin()),
                  std::make_move_iterator(started_jobs.end()));
    } else if (auto* cancel = std::get_if<mac_pairing_message::Cancel>(&*message)) {
      panel_generation = cancel->generation;
      jobs = remote::pairing_service::cancel(*flow, now);
    } else if (auto* tick = std::get_if<mac_pairing_message::Tick>(&*message)) {
      // The timer may fire slightly before this clock reaches its target. With a target of 5000
      // and a clock at 4999, `now` becomes 5000 and the check passes. Otherwise the tick would be
      // ignored, and `armed` would keep a new timer from being set for 5000.
      now = std::max(now, tick->at);
      if (flow->wake_at && now >= *flow->wake_at) {
        // Cleared before the step, so that a wake time set while handling the tick survives. A
        // tick for 5000 that arrives after `wake_at` moved to 8000 doesn't get here.
        flow->wake_at.reset();
        jobs = remote::pairing_service::effects_to_jobs(
            *flow, flow->request.step(remote::access::Tick{}, now));
      }
    } else {
      auto& done = std::get<mac_pairing_message::JobDone>(*message);
      // An approval writes "links.json": off the UI thread.
      auto apply = app.blocking([flow, result = std::move(done.result), now]() mutable {
        return remote::pairing_service::apply(*flow, std::move(result), now);
      });
      jobs = co_await apply;
    }

    for (auto& job : jobs) job_task(app, std::move(job), core, self);
    if (flow->wake_at && flow->wake_at != armed) {
      armed = flow->wake_at;
      const std::uint64_t at = *flow->wake_at;
      // The comparison avoids unsigned wrap-around: at 3000 a wake time of 5000 gives 2000 ms,
      // while one of 2500 is already past and gives 0.
      tick_after(app, at > now ? at - now : 0, at, self);
    }
    // Sent after ignored ticks too. A failed send means the receiver is gone, and the task ends.
    if (!snapshots.send(snapshot_of(*flow, panel_generation))) co_return;
  }
}

}  // namespace korvik::mac_pairing_service
