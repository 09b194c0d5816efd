/*
 * Drives a request for access to a Mac through a state machine that does no I/O itself: each step
 * takes an event and the current time and returns effects. The flow functions turn those effects
 * into jobs and a wake time, run_job makes the blocking core call, and apply feeds the result back
 * in, which may yield the next job. Every job carries the flow's generation, so results from an
 * earlier attempt are dropped. On approval, apply also stores the link to the Mac.
 */
#include "remote/pairing_flow.h"

#include <fmt/format.h>

#include <algorithm>

#include "model/core_api/typed_client.h"

namespace korvik::remote {

namespace {
// Joins several lambdas into one visitor, so std::visit picks the one matching the alternative
// held. An alternative that no lambda accepts fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// The delay before the first poll only; later poll times come from poll_again.
constexpr std::uint64_t kPollMs = 2'000;
}  // namespace

bool AccessRequest::active() const {
  return std::holds_alternative<access::Requesting>(state_) ||
         std::holds_alternative<access::Waiting>(state_);
}

AccessView AccessRequest::view() const {
  return std::visit(
      [](const auto& s) -> AccessView {
        using S = std::decay_t<decltype(s)>;
        // Waiting is the one state that is rewritten: its next poll time and in-flight flag stay
        // private to the state machine.
        if constexpr (std::is_same_v<S, access::Waiting>)
          return AccessWaiting{s.pairing_id, s.code, s.started_at};
        else
          return s;
      },
      state_);
}

// Called after a poll that settled nothing. It either stores and announces the next poll time or,
// when poll_again offers none before the deadline, expires the request.
std::vector<access::Effect> AccessRequest::reschedule(access::Waiting& waiting, std::uint64_t now) {
  auto again =
      access_request::poll_again(static_cast<std::int64_t>(now),
                                 static_cast<std::int64_t>(waiting.started_at + kAccessDeadlineMs));
  if (again.kind == access_request::PollAgain::Kind::PollAt) {
    waiting.next_poll_at = static_cast<std::uint64_t>(again.at_ms);
    return {access::WakeAt{waiting.next_poll_at}};
  }
  // The waiting reference points into state_, so this assignment ends its life; it must not be
  // read afterwards.
  state_ = access::Expired{};
  return {access::Stop{}};
}

std::vector<access::Effect> AccessRequest::step(const access::Event& event, std::uint64_t now) {
  using namespace access;
  return std::visit(
      Overloaded{
          [&](const Start& e) -> std::vector<Effect> {
            // A second start while one is running has no effect, but any finished state, such as
            // Denied or Failed, can be started from again.
            if (active()) return {};
            state_ = Requesting{};
            return {Request{e.machine_id}};
          },
          [&](const Requested& e) -> std::vector<Effect> {
            if (!std::holds_alternative<Requesting>(state_)) return {};
            if (!e.result) {
              state_ = Failed{e.result.error()};
              return {Stop{}};
            }
            // The deadline counts from the arrival of this reply, not from the start. A reply at
            // 10000 gives started_at 10000 and a first poll at 12000.
            state_ = Waiting{e.result->pairing_id, e.result->code, now, now + kPollMs, false};
            return {WakeAt{now + kPollMs}};
          },
          [&](const Tick&) -> std::vector<Effect> {
            auto* w = std::get_if<Waiting>(&state_);
            if (w == nullptr) return {};
            // Checked before polling, so a tick exactly on the deadline expires the request, even
            // with a poll in flight. That poll's late reply then finds no Waiting state and is
            // ignored.
            if (now >= w->started_at + kAccessDeadlineMs) {
              state_ = Expired{};
              return {Stop{}};
            }
            // The in-flight flag keeps to one poll at a time, however often ticks arrive; the
            // matching Polled event clears it.
            if (now >= w->next_poll_at && !w->poll_in_flight) {
              w->poll_in_flight = true;
              return {Poll{w->pairing_id}};
            }
            return {};
          },
          [&](const Polled& e) -> std::vector<Effect> {
            auto* w = std::get_if<Waiting>(&state_);
            if (w == nullptr || !w->poll_in_flight || e.pairing_id != w->pairing_id) return {};
            w->poll_in_flight = false;
            // A failed poll counts as still pending, so a passing error does not end the request;
            // only the deadline limits the retries.
            if (!e.result) return reschedule(*w, now);
            const PairPoll& p = *e.result;
            switch (p.status) {
              case PairStatus::Pending:
                return reschedule(*w, now);
              case PairStatus::Approved:
                // All four details are needed to build the stored link, so an approval lacking one
                // ends as Failed.
                if (p.invite_path && p.relay_route && p.relay_slot && p.daemon_fingerprint)
                  state_ = Approved{*p.invite_path, *p.relay_route, *p.relay_slot,
                                    *p.daemon_fingerprint};
                else
                  state_ = Failed{CoreErr("bad_response", "approved without invite details")};
                return {Stop{}};
              case PairStatus::Denied:
                state_ = Denied{};
                return {Stop{}};
              case PairStatus::Expired:
                state_ = Expired{};
                return {Stop{}};
            }
            return {};
          },
          [&](const Cancel&) -> std::vector<Effect> {
            if (!active()) return {};
            state_ = Idle{};
            return {Stop{}};
          },
      },
      event);
}

namespace pairing_service {

// Builds a file name of at most 64 characters from a machine id. The id "mac-1" gives
// "invite-mac-1.uri", while "Mac 1" also slugs to "mac-1" and so gets a hash suffix that tells the
// two apart.
std::string invite_file_name(std::string_view machine_id) {
  std::string slug;
  for (char c : machine_id) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 'A' && b <= 'Z')
      slug.push_back(static_cast<char>(b - 'A' + 'a'));
    else if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_')
      slug.push_back(c);
    else if (b < 0x80 || b >= 0xC0)  // one "-" per character: continuation bytes add none
      slug.push_back('-');
  }
  // Only an id that the slug left unchanged may go without a hash. The longest such name is 7 + 53
  // + 4 = 64 characters.
  if (slug == machine_id && machine_id.size() < 54) return fmt::format("invite-{}.uri", slug);
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Hashes the original bytes, not the slug, because different ids can share a slug or its first
  // 44 characters.
  for (char c : machine_id) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  // Cutting to 44 leaves room for the hash: 7 + 44 + 1 + 8 + 4 = 64. The slug is pure ASCII here,
  // so no character is split.
  if (slug.size() > 44) slug.resize(44);
  return fmt::format("invite-{}-{:08x}.uri", slug, static_cast<std::uint32_t>(hash >> 32));
}

// Request and Poll become jobs for the caller to run, while WakeAt and Stop only change
// flow.wake_at. The generation and target are read here, so they must be set beforehand.
std::vector<PairingJob> effects_to_jobs(PairingFlow& flow,
                                        const std::vector<access::Effect>& effects) {
  std::vector<PairingJob> jobs;
  for (const auto& effect : effects) {
    std::visit(Overloaded{
                   [&](const access::Request& r) {
                     jobs.push_back(RequestJob{r.machine_id, flow.generation});
                   },
                   [&](const access::Poll& p) {
                     jobs.push_back(PollJob{
                         p.pairing_id, invite_file_name(flow.target ? flow.target->machine_id : ""),
                         flow.generation});
                   },
                   [&](const access::WakeAt& w) { flow.wake_at = w.at; },
                   [&](const access::Stop&) { flow.wake_at.reset(); },
               },
               effect);
  }
  return jobs;
}

std::vector<PairingJob> start(PairingFlow& flow, std::string_view machine_id,
                              std::string_view machine_name, std::uint64_t now) {
  auto effects = flow.request.step(access::Start{std::string(machine_id)}, now);
  if (effects.empty()) return {};
  // Raised before the jobs are made so that they carry the new number, and only once the step has
  // accepted the start; a refused start leaves the running attempt untouched.
  ++flow.generation;
  flow.target = PairingTarget{std::string(machine_id), std::string(machine_name)};
  flow.save_error.reset();
  flow.fingerprint.reset();
  flow.wake_at.reset();
  return effects_to_jobs(flow, effects);
}

std::vector<PairingJob> cancel(PairingFlow& flow, std::uint64_t now) {
  auto effects = flow.request.step(access::Cancel{}, now);
  if (effects.empty()) return {};
  // Disowns jobs still running. If a start made generation 5, this makes 6 and the next start 7,
  // so the late reply of 5 cannot pass for the answer to 7.
  ++flow.generation;
  flow.target.reset();
  flow.fingerprint.reset();
  flow.wake_at.reset();
  return effects_to_jobs(flow, effects);
}

std::vector<PairingJob> apply(PairingFlow& flow, JobResult result, std::uint64_t now) {
  std::uint64_t generation = std::visit([](const auto& r) { return r.generation; }, result);
  if (generation != flow.generation) return {};
  std::vector<access::Effect> effects;
  if (auto* r = std::get_if<RequestedResult>(&result)) {
    // Must come before the step, which leaves Requesting and is handed the moved result.
    if (r->result && std::holds_alternative<access::Requesting>(flow.request.state()))
      flow.fingerprint = r->result->fingerprint;
    effects = flow.request.step(access::Requested{std::move(r->result)}, now);
  } else {
    auto& p = std::get<PolledResult>(result);
    effects = flow.request.step(access::Polled{std::move(p.pairing_id), std::move(p.result)}, now);
  }
  auto jobs = effects_to_jobs(flow, effects);

  const auto* approved = std::get_if<access::Approved>(&flow.request.state());
  // True once per generation, so the link is written a single time however many results follow.
  if (approved != nullptr && flow.target && flow.saved_generation != flow.generation) {
    flow.saved_generation = flow.generation;  // a failed save is not repeated
    RemoteLink link{flow.target->machine_id,
                    flow.target->machine_name,
                    approved->relay_route,
                    approved->relay_slot,
                    approved->daemon_fingerprint,
                    approved->invite_path,
                    false};
    // save_link, when set, replaces the default store. If saving fails, the request stays
    // Approved, flow.links keeps its old list and the error text goes to save_error.
    auto saved = flow.save_link ? flow.save_link(flow.links_path, link)
                                : links_store::replace_locked(flow.links_path, link);
    if (saved)
      flow.links = std::move(*saved);
    else
      flow.save_error = saved.error().text();
  }
  return jobs;
}

// Touches no flow state: all it needs is in the job, and the job's generation is copied into the
// result for apply to check.
JobResult run_job(CoreApi& core, const PairingJob& job) {
  const CoreErr panicked("internal", "korvik-core call panicked");
  return std::visit(
      Overloaded{
          [&](const RequestJob& j) -> JobResult {
            auto result = guarded_call(
                [&]() -> std::expected<PairRequested, CoreErr> {
                  return core_api::pair_request(core, j.machine_id);
                },
                [&]() -> std::expected<PairRequested, CoreErr> {
                  return std::unexpected(panicked);
                });
            return RequestedResult{std::move(result), j.generation};
          },
          [&](const PollJob& j) -> JobResult {
            auto result = guarded_call(
                [&]() -> std::expected<PairPoll, CoreErr> {
                  return core_api::pair_poll(core, j.pairing_id, j.invite_file_name);
                },
                [&]() -> std::expected<PairPoll, CoreErr> { return std::unexpected(panicked); });
            return PolledResult{j.pairing_id, std::move(result), j.generation};
          },
      },
      job);
}

AccessView run_flow(PairingFlow& flow, CoreApi& core, std::string_view machine_id,
                    std::string_view machine_name, std::uint64_t& clock, std::uint64_t& slept) {
  auto jobs = start(flow, machine_id, machine_name, clock);
  for (int pass = 0; pass < 10'000; ++pass) {
    while (!jobs.empty()) {
      PairingJob job = std::move(jobs.back());
      jobs.pop_back();
      auto more = apply(flow, run_job(core, job), clock);
      jobs.insert(jobs.end(), std::make_move_iterator(more.begin()),
                  std::make_move_iterator(more.end()));
    }
    if (!flow.request.active() || !flow.wake_at) break;
    if (clock < *flow.wake_at) {
      slept += *flow.wake_at - clock;
      if (clock < *flow.wake_at) continue;
    }
    // Cleared before the tick so that a tick without effects leaves no wake time and ends the
    // loop; a pending poll sets a new one through WakeAt.
    flow.wake_at.reset();
    jobs = effects_to_jobs(flow, flow.request.step(access::Tick{}, clock));
  }
  return flow.request.view();
}

}  // namespace pairing_service

}  // namespace korvik::remote
