#include "mux/lane_mux.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "mux/frame.h"
#include "platform/os/panic.h"

namespace korvik::mux {

namespace {

[[noreturn]] void fatal(const char* what,
                        std::source_location where = std::source_location::current()) {
  os::panic(fmt::format("lane mux: {}", what), where);
}

using StopWatch = async::watch::Receiver<std::optional<LaneMuxStop>>;

struct IngressItem {
  std::optional<std::uint64_t> control_ordinal;
  LinkFrame frame;
  async::Semaphore::Permit charge;
  async::Semaphore::Permit place;
  std::size_t link = 0;
  std::uint64_t ordinal = 0;
};

// The sending side of one lane's ingress queue, held by the reader of the
// lane's link. The queue's places are a semaphore, so a place is reserved
// before the commit and the commit never waits.
struct IngressLane {
  std::shared_ptr<async::Semaphore> budget;
  std::shared_ptr<async::Semaphore> places;
  async::mpsc::UnboundedSender<IngressItem> tx;
};

LinkError protocol(std::string text) { return LinkProtocol{std::move(text)}; }

std::int64_t steady_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whether the daemon owes an answer to this encoded frame: it acknowledges
// every sequenced frame and answers every probe.
bool calls_for_answer(const LinkFrame& frame) {
  if (frame.size() < FRAME_HEADER_LEN) return false;
  auto flags = static_cast<std::uint16_t>((frame[6] << 8) | frame[7]);
  return (flags & (FLAG_ACK_ONLY | FLAG_HEARTBEAT_ANSWER | FLAG_SESSION_CLOSE)) == 0;
}

}  // namespace

struct LaneMux::Shared {
  mutable std::mutex mu;
  std::optional<LaneMuxStop> stop;
  std::vector<std::uint64_t> ingress_ordinals;
  std::vector<std::uint64_t> control_ingress_ordinals;
  std::vector<std::uint64_t> control_delivered;
  bool ingress_closed = false;
  async::watch::Sender<std::optional<LaneMuxStop>> watch;
  // Set with the stop, for the polls of the busy paths.
  std::atomic<bool> stopped{false};
  // Raised after every admitted frame and at the stop: the receive side waits
  // on it instead of on the four queues and the watch at once, which would
  // start and cancel five waits for every frame.
  async::Notify ingress_ready;
  // The same for each link's writer: raised after every queued frame and at the stop.
  std::vector<std::unique_ptr<async::Notify>> outbound_ready;
  // Per link, in steady-clock nanoseconds: when its reader last took a frame,
  // and when its writer started the first frame calling for an answer after
  // that (0: none). The writer marks before it writes, so an answer that
  // comes back at once can never be taken for one still owed.
  struct Liveness {
    std::atomic<std::int64_t> received{0};
    std::atomic<std::int64_t> awaiting{0};
  };
  std::vector<std::unique_ptr<Liveness>> liveness;

  // The first stop wins; every caller gets a copy of the record in force.
  LaneMuxStop record_stop(LinkError error, std::optional<std::size_t> reader) {
    std::optional<LaneMuxStop> record;
    {
      std::lock_guard lock(mu);
      if (stop) return *stop;
      record = LaneMuxStop{std::nullopt, std::move(error), control_ingress_ordinals};
      if (reader) record->reader_link = LaneMuxStop::ReaderLink{*reader, ingress_ordinals[*reader]};
      stop = record;
      stopped.store(true);
      watch.send(record);
    }
    ingress_ready.notify_one();
    for (auto& n : outbound_ready) n->notify_one();
    return *record;
  }
};

struct LaneMux::Receive {
  async::Mutex<> lock;  // held for a whole recv and by the close
  std::vector<std::uint64_t> delivered;
  std::vector<std::uint64_t> delivered_control;
  StopWatch stop_rx;
  LaneScheduler<IngressItem> scheduler;
  std::array<std::size_t, 4> lane_link{};
  bool closed = false;

  explicit Receive(LaneScheduler<IngressItem> s) : scheduler(std::move(s)) {}
};

namespace {

async::Task<LaneMuxStop> wait_stopped(StopWatch rx) {
  auto value =
      co_await rx.wait_for([](const std::optional<LaneMuxStop>& v) { return v.has_value(); });
  if (!value || !*value) co_return LaneMuxStop{std::nullopt, LinkClosed{}, {}};
  co_return **value;
}

// Puts an item into its reserved place; never waits.
std::expected<void, LinkError> admit(LinkFrame frame, Lane lane, std::size_t index, IngressLane& in,
                                     LaneMux::Shared& shared, async::Semaphore::Permit charge,
                                     async::Semaphore::Permit place) {
  {
    std::lock_guard lock(shared.mu);
    if (shared.stop) return std::unexpected(shared.stop->error);
    if (in.tx.is_closed()) return std::unexpected(LinkClosed{});
    auto& ordinal = shared.ingress_ordinals[index];
    if (ordinal == UINT64_MAX) fatal("physical ingress ordinal overflowed");
    std::optional<std::uint64_t> control;
    if (lane == Lane::Control) {
      auto& c = shared.control_ingress_ordinals[index];
      if (c == UINT64_MAX) fatal("physical Control ingress ordinal overflowed");
      control = ++c;
    }
    ++ordinal;
    (void)in.tx.send(IngressItem{control, std::move(frame), std::move(charge), std::move(place),
                                 index, ordinal});
  }
  shared.ingress_ready.notify_one();
  return {};
}

std::size_t ingress_charge(const LinkFrame& frame) {
  return std::max(frame.size(), lane_ingress_min_charge);
}

async::Task<std::expected<void, LinkError>> push_ingress(LinkFrame frame, Lane lane,
                                                         std::size_t index, IngressLane& in,
                                                         LaneMux::Shared& shared) {
  if (frame.size() > lane_ingress_bytes)
    co_return std::unexpected(LinkFrameTooLarge{frame.size(), lane_ingress_bytes});
  auto charge = co_await in.budget->acquire(ingress_charge(frame));
  auto place = co_await in.places->acquire(1);
  co_return admit(std::move(frame), lane, index, in, shared, std::move(charge), std::move(place));
}

// push_ingress when the budget and a place are free at once (the reader is
// the only one taking them, so nobody is passed); nullopt hands the frame
// back for the waiting path.
std::optional<std::expected<void, LinkError>> try_push_ingress(LinkFrame& frame, Lane lane,
                                                               std::size_t index, IngressLane& in,
                                                               LaneMux::Shared& shared) {
  if (frame.size() > lane_ingress_bytes) return std::nullopt;
  auto charge = in.budget->try_acquire(ingress_charge(frame));
  if (!charge) return std::nullopt;
  auto place = in.places->try_acquire(1);
  if (!place) return std::nullopt;
  return admit(std::move(frame), lane, index, in, shared, std::move(*charge), std::move(*place));
}

async::Task<void> link_reader(std::shared_ptr<PhysicalLink> link, std::uint8_t lanes,
                              std::array<std::optional<IngressLane>, 4> ingress,
                              std::shared_ptr<LaneMux::Shared> shared, StopWatch stop,
                              std::size_t index) {
  auto fail = [&](LinkError e) { shared->record_stop(std::move(e), index); };
  for (;;) {
    auto got = co_await async::select(wait_stopped(stop), link->recv());
    if (got.index() == 0) co_return;
    auto received = std::get<1>(std::move(got));
    if (!received) co_return fail(received.error());
    if (!*received) co_return fail(LinkClosed{});
    shared->liveness[index]->received.store(steady_now());
    auto frame = MuxFrame::decode_header(**received);
    if (!frame) co_return fail(protocol(frame.error().text()));
    if (!(lanes & lane_bit(frame->lane)))
      co_return fail(protocol(
          fmt::format("lane {} arrived on the wrong physical link", lane_name(frame->lane))));
    auto& in = ingress[lane_number(frame->lane)];
    if (!in) fatal("allowed lanes have ingress queues");
    if (shared->stopped.load()) co_return;
    if (auto quick = try_push_ingress(**received, frame->lane, index, *in, *shared)) {
      if (!*quick) co_return fail(quick->error());
      continue;
    }
    auto pushed = co_await async::select(
        wait_stopped(stop), push_ingress(std::move(**received), frame->lane, index, *in, *shared));
    if (pushed.index() == 0) co_return;
    if (auto& r = std::get<1>(pushed); !r) co_return fail(r.error());
  }
}

async::Task<void> link_writer(
    std::shared_ptr<PhysicalLink> link,
    std::array<std::optional<async::mpsc::Receiver<LaneOutbound>>, 4> queues,
    std::shared_ptr<LaneMux::Shared> shared, StopWatch stop, std::size_t index) {
  LaneScheduler<LaneOutbound> scheduler(std::move(queues));
  auto& ready = *shared->outbound_ready[index];
  std::optional<bool> waited_rotating;  // set while a wait for a frame is under way
  for (;;) {
    if (shared->stopped.load()) co_return;
    auto listener = ready.listen();
    auto item = waited_rotating ? scheduler.try_after_wait(*waited_rotating) : scheduler.try_next();
    if (!item) {
      if (scheduler.ended()) co_return;
      if (!waited_rotating) waited_rotating = scheduler.rotating();
      co_await listener.wait();
      continue;
    }
    waited_rotating.reset();
    if (calls_for_answer(item->frame)) {
      auto& live = *shared->liveness[index];
      auto owed = live.awaiting.load();
      if (owed == 0 || owed <= live.received.load()) live.awaiting.store(steady_now());
    }
    auto sent = co_await async::select(wait_stopped(stop), link->send(std::move(item->frame)));
    if (sent.index() == 0) co_return;
    auto result = std::get<1>(std::move(sent));
    // The stop is in force before the sender hears of the failure, so nothing
    // it sends next can still go out on another link.
    if (!result) shared->record_stop(result.error(), std::nullopt);
    (void)item->done.send(result);
    if (!result) co_return;
  }
}

}  // namespace

std::expected<std::unique_ptr<LaneMux>, LinkError> LaneMux::create(
    std::string label, std::vector<LaneBinding> bindings) {
  if (bindings.empty()) return std::unexpected(protocol("lane mux requires at least one link"));
  std::vector<std::shared_ptr<PhysicalLink>> links;
  std::vector<std::uint8_t> lane_sets;
  std::uint8_t assigned = 0;
  for (auto& b : bindings) {
    std::uint8_t set = 0;
    for (Lane l : b.lanes) set |= lane_bit(l);
    if (set == 0) return std::unexpected(protocol("physical link has no assigned lanes"));
    for (Lane l : all_lanes) {
      if (!(set & lane_bit(l))) continue;
      if (assigned & lane_bit(l))
        return std::unexpected(protocol(fmt::format("lane {} is assigned twice", lane_name(l))));
      assigned |= lane_bit(l);
    }
    auto same = std::find(links.begin(), links.end(), b.link);
    if (same != links.end()) {
      lane_sets[same - links.begin()] |= set;
    } else {
      links.push_back(b.link);
      lane_sets.push_back(set);
    }
  }
  for (Lane l : all_lanes)
    if (!(assigned & lane_bit(l)))
      return std::unexpected(protocol(fmt::format("lane {} has no physical link", lane_name(l))));

  std::unique_ptr<LaneMux> mux(new LaneMux());
  mux->label_ = std::move(label);
  mux->frame_limit_ = UINT64_MAX;
  for (auto& link : links) mux->frame_limit_ = std::min(mux->frame_limit_, link->max_frame_len());

  std::array<std::optional<async::mpsc::Receiver<IngressItem>>, 4> ingress_rx;
  std::array<IngressLane, 4> ingress_tx;
  for (Lane l : all_lanes) {
    auto [tx, rx] = async::mpsc::unbounded_channel<IngressItem>();
    ingress_tx[lane_number(l)] =
        IngressLane{std::make_shared<async::Semaphore>(lane_ingress_bytes),
                    std::make_shared<async::Semaphore>(lane_ingress_items), std::move(tx)};
    ingress_rx[lane_number(l)] = std::move(rx);
  }
  auto shared = std::make_shared<Shared>();
  for (std::size_t i = 0; i < links.size(); ++i) {
    shared->outbound_ready.push_back(std::make_unique<async::Notify>());
    shared->liveness.push_back(std::make_unique<Shared::Liveness>());
  }
  shared->ingress_ordinals.assign(links.size(), 0);
  shared->control_ingress_ordinals.assign(links.size(), 0);
  shared->control_delivered.assign(links.size(), 0);
  auto [watch_tx, watch_rx] = async::watch::channel<std::optional<LaneMuxStop>>(std::nullopt);
  shared->watch = std::move(watch_tx);

  for (std::size_t i = 0; i < links.size(); ++i) {
    std::array<std::optional<async::mpsc::Receiver<LaneOutbound>>, 4> writer_rx;
    std::array<std::optional<IngressLane>, 4> reader_in;
    for (Lane l : all_lanes) {
      if (!(lane_sets[i] & lane_bit(l))) continue;
      mux->lane_link_[lane_number(l)] = i;
      auto [tx, rx] = async::mpsc::channel<LaneOutbound>(lane_outbound_items);
      mux->outbound_[lane_number(l)] = std::move(tx);
      writer_rx[lane_number(l)] = std::move(rx);
      reader_in[lane_number(l)] = ingress_tx[lane_number(l)];
    }
    // The writer on the link's own strand, if it has one: its sends need no hop there.
    auto writer = link_writer(links[i], std::move(writer_rx), shared, watch_rx, i);
    auto strand = links[i]->executor();
    mux->tasks_.push_back(strand ? async::spawn_on(std::move(strand), std::move(writer))
                                 : async::spawn(std::move(writer)));
    mux->tasks_.push_back(async::spawn(
        link_reader(links[i], lane_sets[i], std::move(reader_in), shared, watch_rx, i)));
  }
  // From here the readers hold the only sending ends of the ingress queues.
  for (auto& in : ingress_tx) in.tx = {};

  mux->receive_ = std::make_shared<Receive>(LaneScheduler<IngressItem>(std::move(ingress_rx)));
  mux->receive_->delivered.assign(links.size(), 0);
  mux->receive_->delivered_control.assign(links.size(), 0);
  mux->receive_->stop_rx = watch_rx;
  mux->receive_->lane_link = mux->lane_link_;
  mux->links_ = std::move(links);
  mux->shared_ = std::move(shared);
  return mux;
}

LaneMux::~LaneMux() {
  if (shared_) shared_->record_stop(LinkClosed{}, std::nullopt);
  for (auto& t : tasks_) t.abort();
}

std::optional<LinkError> LaneMux::stop_error() const {
  std::lock_guard lock(shared_->mu);
  if (!shared_->stop) return std::nullopt;
  return shared_->stop->error;
}

std::optional<std::size_t> LaneMux::silent_link(std::chrono::nanoseconds timeout) const {
  auto now = steady_now();
  for (std::size_t i = 0; i < shared_->liveness.size(); ++i) {
    auto& live = *shared_->liveness[i];
    auto owed = live.awaiting.load();
    if (owed != 0 && owed > live.received.load() && now - owed > timeout.count()) return i;
  }
  return std::nullopt;
}

bool LaneMux::ingress_pending() const {
  std::lock_guard lock(shared_->mu);
  if (!shared_->stop || shared_->ingress_closed) return false;
  const auto& want = shared_->stop->control_ordinals;
  const auto& got = shared_->control_delivered;
  for (std::size_t i = 0; i < std::min(want.size(), got.size()); ++i)
    if (got[i] < want[i]) return true;
  return false;
}

async::Task<std::expected<void, LinkError>> LaneMux::send(Lane lane, LinkFrame frame) {
  auto& queue = outbound_[lane_number(lane)];
  auto gone = [this]() -> LinkError { return stop_error().value_or(LinkClosed{}); };
  if (!queue) co_return std::unexpected(gone());
  // Named, not temporaries in the co_await: g++ 12 mishandles both structured
  // bindings and aggregate temporaries there.
  auto done = async::oneshot::channel<std::expected<void, LinkError>>();
  auto done_rx = std::move(done.second);
  LaneOutbound out{std::move(frame), std::move(done.first)};
  auto queued = co_await queue->send(std::move(out));
  if (!queued) co_return std::unexpected(gone());
  shared_->outbound_ready[lane_link_[lane_number(lane)]]->notify_one();
  auto result = co_await done_rx.recv();
  if (!result) co_return std::unexpected(gone());
  co_return std::move(*result);
}

async::Task<std::expected<std::optional<LinkFrame>, LinkError>> LaneMux::recv() {
  auto state = receive_;
  auto shared = shared_;
  auto guard = co_await state->lock.lock();
  auto hand_over = [&](IngressItem item) {
    ++state->delivered[item.link];
    if (item.control_ordinal) {
      state->delivered_control[item.link] = *item.control_ordinal;
      std::lock_guard lock(shared->mu);
      shared->control_delivered[item.link] = *item.control_ordinal;
    }
    return std::optional<LinkFrame>(std::move(item.frame));
  };
  if (state->closed) co_return std::unexpected(stop_error().value_or(LinkClosed{}));

  std::optional<LaneMuxStop> stop;
  {
    std::lock_guard lock(shared->mu);
    stop = shared->stop;
  }
  std::optional<bool> waited_rotating;  // set while a wait for a frame is under way
  while (!stop) {
    auto listener = shared->ingress_ready.listen();
    if (shared->stopped.load()) {
      std::lock_guard lock(shared->mu);
      stop = shared->stop;
      break;
    }
    auto& scheduler = state->scheduler;
    auto item = waited_rotating ? scheduler.try_after_wait(*waited_rotating) : scheduler.try_next();
    if (item) co_return hand_over(std::move(*item));
    if (scheduler.ended()) {
      // The queues also close when the readers end on a stop: that is the
      // stop, not a clean end.
      std::lock_guard lock(shared->mu);
      if (!shared->stop) co_return std::optional<LinkFrame>{};
      stop = shared->stop;
      break;
    }
    if (!waited_rotating) waited_rotating = scheduler.rotating();
    co_await listener.wait();
  }

  const auto& want = stop->control_ordinals;
  bool control_left = false;
  for (std::size_t i = 0; i < std::min(want.size(), state->delivered_control.size()); ++i)
    control_left = control_left || state->delivered_control[i] < want[i];
  std::uint8_t lanes = 0;
  if (control_left) {
    lanes = lane_bit(Lane::Control);
  } else if (stop->reader_link &&
             state->delivered[stop->reader_link->index] < stop->reader_link->ordinal) {
    for (Lane l : all_lanes)
      if (state->lane_link[lane_number(l)] == stop->reader_link->index) lanes |= lane_bit(l);
  }
  if (lanes == 0) co_return std::unexpected(stop->error);
  auto item = co_await state->scheduler.next(lanes);
  if (!item) co_return std::unexpected(stop->error);
  co_return hand_over(std::move(*item));
}

async::Task<std::expected<void, LinkError>> LaneMux::close() {
  shared_->record_stop(LinkClosed{}, std::nullopt);
  {
    auto state = receive_;
    auto guard = co_await state->lock.lock();
    state->closed = true;
    {
      std::lock_guard lock(shared_->mu);
      shared_->ingress_closed = true;
    }
    state->scheduler.close();
  }
  std::expected<void, LinkError> result;
  for (auto& link : links_) {
    auto closed = co_await link->close();
    if (!closed && result) result = std::unexpected(closed.error());
  }
  co_return result;
}

}  // namespace korvik::mux
