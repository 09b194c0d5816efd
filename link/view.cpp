/*
 * Streams one terminal at a time to a phone. ViewHandle queues commands, and the actor's run loop
 * works in turns: without a view it waits for a command, otherwise it sends the next part, repeats
 * a snapshot on request, reads older history or waits for a new snapshot, in that order. Snapshots
 * become parts through view::capture, and parts leave through the same frames_ channel as replies.
 * view_ is used by the actor's task alone and needs no lock, while the pending_ counter is shared
 * with the handle.
 */
#include "link/view.h"

#include <deque>
#include <optional>
#include <stdexcept>

#include <boost/system/system_error.hpp>

#include "link/capture.h"
#include "link/codec.h"
#include "link/session.h"
#include "model/logger.h"
#include "platform/async/select.h"

// g++ 12 inlines the frame allocation of a coroutine called from one place and then takes
// Asio's aligned frame new and its delete for a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvik::link {

namespace {

constexpr std::string_view kLogTarget = "link-host korvik_link::view";

// A broken invariant inside one turn: ends the open view, not the actor.
struct ViewBroken : std::logic_error {
  using std::logic_error::logic_error;
};

struct OpenView {
  std::string terminal_id;
  std::unique_ptr<ViewSource> source;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  CaptureState capture;
  std::deque<codec::Json> parts;
  std::optional<std::string> front;  // the first part, encoded
  bool last_frame_was_snapshot = false;
  // True once a part of the current frame has been sent and more are waiting. Such a frame must be
  // finished, not dropped.
  bool mid_frame = false;

  OpenView() = default;
  OpenView(const OpenView&) = delete;
  OpenView& operator=(const OpenView&) = delete;
  ~OpenView() {
    if (source) source->close();
  }
};

struct Ready {};
// Completes at once, so a select that includes it doesn't have to wait for a command or a snapshot
// while history is still to be read.
async::Task<Ready> ready_now() { co_return Ready{}; }

class Actor {
 public:
  Actor(std::shared_ptr<SurfaceProvider> provider, std::uint64_t session_id, ViewFrameSender frames,
        async::mpsc::Receiver<ViewCommand> commands,
        std::shared_ptr<std::atomic<std::uint64_t>> pending)
      : provider_(std::move(provider)),
        session_id_(session_id),
        frames_(std::move(frames)),
        commands_(std::move(commands)),
        pending_(std::move(pending)) {}

  async::Task<void> run() {
    for (;;) {
      bool go_on = true;
      // co_await isn't allowed inside a catch handler, so the handler just notes the failure and
      // the ended frame is sent afterwards.
      bool failed = false;
      try {
        go_on = co_await turn();
      } catch (const boost::system::system_error&) {
        throw;  // an abort unwinds the task
      } catch (const std::exception&) {
        failed = true;
      }
      if (!failed && !go_on) co_return;
      if (failed) {
        log::error(kLogTarget, "a terminal view failed and was ended");
        // Moving view_ out leaves the actor without a view, ready for the next Open. The source
        // closes when v goes, after the ended frame was sent.
        if (auto v = std::move(view_)) co_await send_ended(v->terminal_id, code::kFailed);
      }
    }
  }

 private:
  // One turn; false means stop.
  async::Task<bool> turn() {
    if (!view_) {
      auto c = co_await commands_.recv();
      if (!c) co_return false;
      co_await handle(std::move(*c));
      co_return true;
    }
    OpenView& v = *view_;
    if (!v.parts.empty()) {
      // The encoded text stays in front until it is sent, so a command that interrupts the wait
      // doesn't cause a second encoding. The emptied part keeps its place in parts until
      // pop_front.
      if (!v.front) {
        // The part is encoded once and only its text is kept; the tree goes with it.
        if (auto bytes = HostFrame{ViewFrame{std::move(v.parts.front())}}.encode()) {
          v.front = std::move(*bytes);
        } else {
          log::warn(kLogTarget, "a view frame did not encode; view ended");
          // A copy is needed because the reset destroys v along with its id.
          auto id = v.terminal_id;
          view_.reset();
          co_await send_ended(id, code::kFailed);
          co_return true;
        }
      }
      auto r = co_await async::select(commands_.recv(), frames_.send(*v.front));
      if (r.index() == 0) {
        // The part is still in front after the command, so the next turn offers it again unless
        // the command closed the view or dropped the frame.
        auto& c = std::get<0>(r);
        if (!c) co_return false;
        co_await handle(std::move(*c));
        co_return true;
      }
      if (!std::get<1>(r)) co_return false;  // the session is ending
      v.parts.pop_front();
      v.front.reset();
      v.mid_frame = !v.parts.empty();
      co_return true;
    }
    // Reached with no parts waiting, so the repeated snapshot can't cut into a half-sent frame.
    // Before the first snapshot there is nothing to repeat, and the request waits for one to
    // arrive.
    if (v.capture.wants_snapshot && v.capture.last) {
      ViewSnapshot again = *v.capture.last;
      co_await capture_step(std::move(again));
      co_return true;
    }
    const Backfill& b = v.capture.backfill;
    // Both limits must be above zero here, or the subtraction below would wrap around or k would
    // be 0.
    if (b.active && b.remaining > 0 && b.sent < capture_limits::kHistoryPerSnapshot) {
      auto r = co_await async::select(commands_.recv(), v.source->next_snapshot(), ready_now());
      if (r.index() == 0) {
        const bool go_on = co_await on_command(std::move(std::get<0>(r)));
        co_return go_on;
      }
      if (r.index() == 1) {
        co_await on_snapshot(std::move(std::get<1>(r)));
        co_return true;
      }
      // Reads backwards from the newest row not yet sent. With 300 rows remaining and k at 100,
      // the read starts at row 200 and covers 200 to 299. As k is at most remaining, the start
      // can't fall below 0.
      const std::uint32_t k = std::min({b.remaining, capture_limits::kHistoryPerSnapshot - b.sent,
                                        capture_limits::kHistoryFrame});
      auto rows = co_await v.source->read_history(b.remaining - k, static_cast<std::uint16_t>(k));
      if (!view_) throw ViewBroken("view vanished during a history read");
      if (auto parts = view::history_frame(v.capture, v.terminal_id, rows)) {
        set_parts(v, std::move(*parts));
        v.last_frame_was_snapshot = false;
      }
      co_return true;
    }
    auto r = co_await async::select(commands_.recv(), v.source->next_snapshot());
    if (r.index() == 0) {
      const bool go_on = co_await on_command(std::move(std::get<0>(r)));
      co_return go_on;
    }
    co_await on_snapshot(std::move(std::get<1>(r)));
    co_return true;
  }

  async::Task<bool> on_command(std::optional<ViewCommand> c) {
    if (!c) co_return false;
    co_await handle(std::move(*c));
    co_return true;
  }

  async::Task<void> on_snapshot(std::optional<ViewSnapshot> s) {
    if (!s) {
      auto id = view_->terminal_id;
      view_.reset();
      co_await send_ended(id, code::kGone);
      co_return;
    }
    co_await capture_step(std::move(*s));
  }

  // front must go with the old parts, or the next turn would send the old frame's text in place of
  // the new first part.
  static void set_parts(OpenView& v, std::vector<codec::Json> parts) {
    v.parts.assign(std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
    v.front.reset();
    v.mid_frame = false;
  }

  async::Task<void> capture_step(ViewSnapshot snapshot) {
    OpenView& v = *view_;
    if (!view::size_acceptable(snapshot)) {
      log::error(kLogTarget, "a terminal view failed and was ended");
      auto id = v.terminal_id;
      view_.reset();
      co_await send_ended(id, code::kFailed);
      co_return;
    }
    std::vector<ViewRow> history;
    // A full snapshot brings along the newest history rows: of 1000 rows with n at 200, the read
    // starts at 800. The alternate screen gets none. Otherwise just the rows not yet seen are
    // read.
    if (view::needs_snapshot(v.capture, snapshot)) {
      if (!snapshot.alternate_screen && snapshot.history_rows > 0) {
        const std::uint32_t n = std::min(snapshot.history_rows, capture_limits::kSnapshotHistory);
        history = co_await v.source->read_history(snapshot.history_rows - n,
                                                  static_cast<std::uint16_t>(n));
      }
    } else if (auto unseen = view::unseen_history(v.capture, snapshot)) {
      history = co_await v.source->read_history(unseen->first, unseen->second);
    }
    if (!view_) throw ViewBroken("view vanished during a history read");
    auto parts = view::capture(v.capture, v.terminal_id, std::move(snapshot), history);
    // view::capture returns parts without saying which kind of frame they form, so the kind is
    // read from the first part's head. No parts means nothing to send, and counts as no snapshot.
    const bool snap = !parts.empty() && parts.front().contains("head") &&
                      parts.front()["head"].value("kind", "") == "snapshot";
    set_parts(v, std::move(parts));
    v.last_frame_was_snapshot = snap;
  }

  async::Task<void> send_frame(const HostFrame& frame) {
    auto bytes = frame.encode();
    if (!bytes) co_return;
    (void)co_await frames_.send(std::move(*bytes));
  }

  async::Task<void> send_ended(std::string terminal_id, std::string_view reason) {
    // Built before the await: g++ 12 mishandles braced temporaries inside co_await.
    const HostFrame frame{ViewEndedFrame{std::move(terminal_id), std::string(reason)}};
    co_await send_frame(frame);
  }

  async::Task<void> send_open_result(std::string call_id, int outcome) {
    const HostFrame frame = session::result_frame("terminal.view.open.result", std::move(call_id),
                                                  outcome, std::nullopt);
    co_await send_frame(frame);
  }

  bool is_open(const std::string& terminal_id) const {
    return view_ && view_->terminal_id == terminal_id;
  }

  async::Task<void> handle(ViewCommand command) {
    // Gives the slot back before any early return below, so a command for a view that isn't open
    // frees it too.
    if (std::holds_alternative<view_command::Input>(command) ||
        std::holds_alternative<view_command::Resize>(command))
      pending_->fetch_sub(1);
    if (auto* open = std::get_if<view_command::Open>(&command)) {
      // Another terminal gets Busy and the open view goes on. The same terminal is reopened: the
      // old source is closed before the provider is asked for a new one.
      if (view_ && view_->terminal_id != open->terminal_id) {
        co_await send_open_result(open->call_id, static_cast<int>(Outcome::Busy));
        co_return;
      }
      view_.reset();
      auto result = co_await provider_->open_terminal_view(session_id_, open->terminal_id,
                                                           open->cols, open->rows);
      if (auto* outcome = std::get_if<int>(&result)) {
        co_await send_open_result(open->call_id, *outcome);
        co_return;
      }
      auto source = std::move(std::get<0>(result));
      if (!source) {
        co_await send_open_result(open->call_id, static_cast<int>(Outcome::Failed));
        co_return;
      }
      auto v = std::make_unique<OpenView>();
      v->terminal_id = open->terminal_id;
      v->source = std::move(source);
      v->cols = open->cols;
      v->rows = open->rows;
      // The source is ours from here: a failed send below still closes it.
      auto pending_view = std::move(v);
      co_await send_open_result(open->call_id, static_cast<int>(Outcome::Ok));
      // view_ is set after the reply was sent, so the Ok goes out before the first frame of the
      // view.
      view_ = std::move(pending_view);
    } else if (auto* input = std::get_if<view_command::Input>(&command)) {
      if (!is_open(input->terminal_id)) {
        co_await send_ended(input->terminal_id, code::kNotOpen);
        co_return;
      }
      const auto& last = view_->capture.last;
      // Scroll units are kept just for the alternate screen, and are dropped as well while no
      // snapshot has arrived. If no unit is left, the terminal is neither resized nor written to.
      if (!last || !last->alternate_screen)
        std::erase_if(input->units,
                      [](const InputUnit& u) { return std::holds_alternative<input::Scroll>(u); });
      if (!input->units.empty()) {
        // Applies this view's size again before the input, so that the input meets a terminal of
        // the size the phone asked for.
        view_->source->resize(view_->cols, view_->rows);
        view_->source->send_input(std::move(input->units));
      }
    } else if (auto* resize = std::get_if<view_command::Resize>(&command)) {
      if (!is_open(resize->terminal_id)) {
        co_await send_ended(resize->terminal_id, code::kNotOpen);
        co_return;
      }
      view_->cols = resize->cols;
      view_->rows = resize->rows;
      view_->source->resize(resize->cols, resize->rows);
    } else if (auto* resync = std::get_if<view_command::Resync>(&command)) {
      if (!is_open(resync->terminal_id)) {
        co_await send_ended(resync->terminal_id, code::kNotOpen);
        co_return;
      }
      OpenView& v = *view_;
      // Part of the frame is already out, so its remaining parts still follow and the snapshot
      // comes after them. Backfill stops, as it belongs to the snapshot being replaced.
      if (v.mid_frame) {
        v.capture.wants_snapshot = true;
        v.capture.backfill.active = false;
      } else if (!v.last_frame_was_snapshot) {
        v.capture.wants_snapshot = true;
        v.capture.backfill.active = false;
        // None of this frame's parts was sent, so it is dropped and the revision steps back by
        // one, as from 8 to 7; zero stays zero.
        if (!v.parts.empty()) {
          if (v.capture.revision > 0) --v.capture.revision;
          v.parts.clear();
          v.front.reset();
        }
      }
    } else if (auto* close = std::get_if<view_command::Close>(&command)) {
      if (is_open(close->terminal_id)) view_.reset();
    }
  }

  std::shared_ptr<SurfaceProvider> provider_;
  std::uint64_t session_id_;
  ViewFrameSender frames_;
  async::mpsc::Receiver<ViewCommand> commands_;
  std::shared_ptr<std::atomic<std::uint64_t>> pending_;
  std::unique_ptr<OpenView> view_;
};

}  // namespace

void ViewHandle::send(ViewCommand command) const {
  // Covers a default-made handle too, whose pending_ is null and must not be reached.
  if (!commands_) return;
  const bool counted = std::holds_alternative<view_command::Input>(command) ||
                       std::holds_alternative<view_command::Resize>(command);
  // fetch_add returns the count before this command: at 63 it is taken as the 64th, at 64 the
  // addition is undone and the command dropped. Reserving the slot before sending keeps parallel
  // callers within the limit.
  if (counted && pending_->fetch_add(1) >= kMaxPendingInput) {
    pending_->fetch_sub(1);
    return;
  }
  if (!commands_.send(std::move(command)) && counted) pending_->fetch_sub(1);
}

namespace view {

ViewHandle spawn(std::shared_ptr<SurfaceProvider> provider, std::uint64_t session_id,
                 ViewFrameSender frames) {
  auto [tx, rx] = async::mpsc::unbounded_channel<ViewCommand>();
  // One counter for both sides: the handle adds when it queues Input or Resize, and the actor
  // subtracts when it takes them.
  auto pending = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto actor = std::make_shared<Actor>(std::move(provider), session_id, std::move(frames),
                                       std::move(rx), pending);
  auto task = async::spawn([actor]() -> async::Task<void> { co_await actor->run(); });
  return ViewHandle(std::move(tx), std::move(pending), std::move(task));
}

}  // namespace view
}  // namespace korvik::link
