/*
 * Keeps a second terminal in step with one pane and turns it into snapshots for a remote view,
 * using two detached threads and a handle joined by channels. The tap puts pane events into an
 * unbounded queue, where they mix with the handle's input, size and history commands; the mirror
 * thread takes them one at a time, so it alone touches the terminal. Snapshots return through a
 * one-slot channel, while shared counters tell the mirror when that slot is free and the tap how
 * much output is still unfed. A size wanted by the phone is requested from the pane, and the
 * terminal follows once the pane's resize event or replay arrives.
 */
#include "app/src/link_host/mirror.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "ghostty-vt/mouse_encoder.h"
#include "ghostty-vt/terminal_session.h"
#include "ghostty-vt/terminal_settings.h"
#include "link/input_keys.h"
#include "model/logger.h"
#include "model/theme/terminal_colors.h"
#include "model/theme/theme_store.h"
#include "platform/async/blocking_pool.h"
#include "platform/async/channel_mpsc.h"

namespace korvik::link_host {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLog = "link-host";
constexpr auto kPacing = 90ms;           // between snapshots while the phone is not typing
constexpr auto kTypingWindow = 250ms;    // after the phone's last input: no pacing
constexpr auto kFreeWait = 1ms;          // dirty, the view's slot free
constexpr auto kFullWait = 20ms;         // dirty, the view still holds a snapshot
constexpr auto kTapPoll = 20ms;          // how soon the tap notices the mirror's end
constexpr std::uint32_t kCellWidth = 8;  // the mirror's notional cell, in pixels
constexpr std::uint32_t kCellHeight = 16;
// Upper bound on the key presses or wheel events one scroll input may cause: a scroll of -500
// lines sends 100.
constexpr std::int64_t kMaxScroll = 100;

// ---- the command channel: unbounded, two senders (handle and tap), one receiver

struct Command {
  // The size the phone wants. It leads to a request to the pane and does not resize the mirror's
  // terminal; a MirrorEvent::Resize inside PaneEvent does that.
  struct Resize {
    std::uint16_t cols = 0, rows = 0;
  };
  struct PaneEvent {
    MirrorEvent event;
  };
  // The pane's channel has closed. The mirror still shows what it has fed before it stops, unlike
  // on Close, which stops it at once.
  struct End {};
  struct Input {
    std::vector<link::InputUnit> items;
  };
  struct History {
    std::uint32_t start = 0;
    std::uint16_t count = 0;
    async::mpsc::Sender<std::vector<link::ViewRow>> reply;
  };
  struct Close {};
  std::variant<Resize, PaneEvent, End, Input, History, Close> value;
};

using CommandSender = async::mpsc::UnboundedSender<Command>;
// Shared by the mirror thread, which receives, and the tap, which sheds queued output and
// closes it when the mirror must stop at once.
using CommandQueue = async::mpsc::Receiver<Command>;

// The pane's output still queued goes; returns its bytes.
std::uint64_t drop_output(const CommandQueue& queue) {
  std::uint64_t bytes = 0;
  // Resizes, replays, input and history requests stay queued in their order. The bytes taken here
  // were counted in the backlog and will not be fed, so the caller has to subtract the returned
  // sum.
  for (const Command& command : queue.take_queued_if([](const Command& c) {
         auto* event = std::get_if<Command::PaneEvent>(&c.value);
         return event && std::holds_alternative<MirrorEvent::Output>(event->event.value);
       }))
    bytes += std::get<MirrorEvent::Output>(std::get<Command::PaneEvent>(command.value).event.value)
                 .bytes.size();
  return bytes;
}

// Everything queued is dropped and the mirror stops at its next receive; sends fail.
void abandon(const CommandQueue& queue) {
  // Closing comes before emptying: a command sent between the two steps would otherwise stay in
  // the queue with nobody to take it.
  queue.close();
  (void)queue.take_queued_if([](const Command&) { return true; });
}

// What the threads and the handle share besides the channels.
struct Shared {
  // The tap adds before it queues an output and the mirror subtracts after feeding it, so the
  // count cannot drop below zero and includes the output being fed right now.
  std::atomic<std::uint64_t> backlog{0};  // output bytes forwarded, not fed yet
  std::atomic<bool> mirror_ended{false};
  // Also set when the tap thread could not be started. The mirror checks it at the top of each
  // turn, before it would make another snapshot.
  std::atomic<bool> given_up{false};    // past the cap with nobody to ask for a replay
  std::atomic<std::uint64_t> taken{0};  // snapshots the view took
};

// ---- the sink: the pane's input, but never its size

class MirrorSink final : public SessionIo {
 public:
  explicit MirrorSink(std::shared_ptr<SessionIo> pane) : pane_(std::move(pane)) {}
  void write(std::span<const std::uint8_t> bytes) override {
    // Without a pane the bytes are dropped, and has_exited then reports false.
    if (pane_) pane_->write(bytes);
  }
  // Reports success without touching the pane, so the session can resize the mirror's own terminal
  // while the pane keeps its size. A new pane size is asked for with SetMirrorSize instead.
  std::expected<void, ghostty::SessionError> resize(std::uint16_t, std::uint16_t, std::uint32_t,
                                                    std::uint32_t) override {
    return {};
  }
  bool has_exited() override { return pane_ && pane_->has_exited(); }

 private:
  std::shared_ptr<SessionIo> pane_;
};

// A palette colour travels as its index and not as RGB, so the receiver resolves it with the
// palette sent in the snapshot. Kinds other than 1 and 2 become the default colour.
link::CellColor color_of(const ghostty::ColorSpec& spec) {
  switch (spec.kind) {
    case 1:
      return link::color::Palette{spec.bytes[0]};
    case 2:
      return link::Rgb{spec.bytes[0], spec.bytes[1], spec.bytes[2]};
    default:
      return link::color::Default{};
  }
}

link::Rgb rgb(const GhosttyColorRgb& c) { return {c.r, c.g, c.b}; }

// Sizes are raised to at least 2 columns and 1 row, so 0x0 becomes 2x1. Mirror::pane_size applies
// the same minimum, which keeps its comparison with the applied size valid.
ghostty::SessionResult<ghostty::TerminalSession> mirror_session(std::shared_ptr<SessionIo> sink,
                                                                MirrorSize size,
                                                                std::uint64_t scrollback) {
  return ghostty::TerminalSession::create(std::move(sink), std::max<std::uint16_t>(size.cols, 2),
                                          std::max<std::uint16_t>(size.rows, 1), false, scrollback,
                                          theme::active_terminal_colors());
}

// ---- the "link-mirror" thread

struct Context {
  std::string terminal_id;
  LinkRequestSender requests;
  std::uint64_t owner = 0;
  std::uint64_t client_id = 0;
  // Starts as the size at attachment and changes with each Resize command from the handle.
  MirrorSize wanted;
  // The wish already sent to the pane, kept so that the same request is not repeated for every
  // input. A pane resize or a replay clears it, after which an unmet wish may be sent again.
  std::optional<MirrorSize> last_requested;
};

class Mirror {
 public:
  Mirror(ghostty::TerminalSession session, std::uint64_t scrollback, Context context,
         async::mpsc::Sender<link::ViewSnapshot> snapshots, std::shared_ptr<Shared> shared,
         std::shared_ptr<const CommandQueue> commands, MirrorOptions options)
      : session_(std::move(session)),
        scrollback_(scrollback),
        context_(std::move(context)),
        snapshots_(std::move(snapshots)),
        shared_(std::move(shared)),
        commands_(std::move(commands)),
        options_(std::move(options)) {
    theme_generation_ = theme::change_count();
    // The replay has been fed by now, so the history it produced belongs to the first epoch and
    // does not count as a change.
    last_history_generation_ = session_->terminal().history_generation();
  }

  void run();

 private:
  // Equal counts mean that the one slot is empty; made 3 and taken 2 means one snapshot is still
  // waiting. The view counts after receiving, so a late count only delays the next snapshot.
  bool view_slot_free() const { return made_ == shared_->taken.load(); }
  void snapshot();
  // False when the loop must end now.
  bool handle(Command& command, Clock::time_point now);
  void pane_size(std::uint16_t cols, std::uint16_t rows);
  // False when no terminal could be made for the replay.
  bool start_over(MirrorEvent::Replay& replay);
  void size_check();
  void input(const link::InputUnit& item);
  // The session's io is the MirrorSink, which passes the bytes on to the pane. Typed text and keys
  // first bring the mirror's viewport back to the live screen.
  void write_to_pane(const std::vector<std::uint8_t>& bytes) {
    session_->terminal().scroll_to_bottom();
    session_->io()->write(bytes);
  }
  void scroll(std::int32_t lines);

  std::optional<ghostty::TerminalSession> session_;  // another one when it starts over
  std::uint64_t scrollback_ = 0;
  Context context_;
  async::mpsc::Sender<link::ViewSnapshot> snapshots_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const CommandQueue> commands_;
  MirrorOptions options_;
  // Made at the first scroll that needs it and dropped when the terminal is replaced.
  std::optional<ghostty::MouseEncoder> mouse_;
  ghostty::ScreenSnapshot screen_;  // the screen read last
  // Sent as history_id. A new value tells the view that history rows read under the old one no
  // longer apply.
  std::uint64_t history_epoch_ = 1;
  std::uint64_t last_history_generation_ = 0;
  std::uint64_t theme_generation_ = 0;
  std::uint32_t last_scrollback_rows_ = 0;
  // Stays set until a snapshot of the main screen, since a resize during the alternate screen also
  // affects the history behind it.
  bool resized_ = false;
  bool ending_ = false;
  std::uint64_t made_ = 0;  // snapshots put into the view's slot
};

// Each turn makes a snapshot or waits for one command. Input alone does not make the screen dirty:
// its effect comes back as pane output, which does.
void Mirror::run() {
  // Dirty from the start, so the replay fed before the loop is shown even if the pane stays
  // silent.
  bool dirty = true;
  std::optional<Clock::time_point> last_input_at;
  std::optional<Clock::time_point> last_snapshot_at;
  for (;;) {
    if (shared_->given_up.load()) return;
    Clock::time_point now = Clock::now();
    // With input at 0 ms, a change at 100 ms may be shown at once even if the last snapshot is 20
    // ms old; at 300 ms the window is over and the 90 ms spacing applies again.
    bool paced = !(last_input_at && now - *last_input_at < kTypingWindow);
    if (dirty) {
      const bool allowed = !paced || !last_snapshot_at || now - *last_snapshot_at >= kPacing;
      // While ending, a full slot no longer holds back the last attempt, since the view may never
      // take the older snapshot. Pacing still applies.
      if (allowed && (view_slot_free() || ending_)) {
        snapshot();
        last_snapshot_at = Clock::now();
        dirty = false;
        if (ending_) return;
        continue;
      }
    }
    // Ending with nothing new to show. If the screen is still dirty the loop goes on until pacing
    // allows the last snapshot.
    if (ending_ && !dirty) return;
    std::optional<Clock::time_point> deadline;
    if (dirty) {
      Clock::duration remaining{0};
      if (paced && last_snapshot_at && now - *last_snapshot_at < kPacing)
        remaining = kPacing - (now - *last_snapshot_at);
      // The longer wait wins. With the last snapshot 30 ms old and the slot free, max(1, 60) gives
      // 60 ms; with it 85 ms old and the slot full, max(20, 5) gives 20 ms. The minimum keeps the
      // loop from spinning.
      const Clock::duration base = view_slot_free() ? Clock::duration(kFreeWait) : kFullWait;
      deadline = now + std::max(base, remaining);
    }
    // Starts as closed because the untimed receive returns just nothing at the channel's end; both
    // ways of receiving then share the checks below.
    std::expected<Command, async::RecvError> command = std::unexpected(async::RecvError::closed);
    if (deadline) {
      command = commands_->blocking_recv_until(*deadline);
    } else if (auto next = commands_->blocking_recv()) {
      command = std::move(*next);
    }
    if (!command && command.error() == async::RecvError::empty) continue;  // the deadline
    if (!command) return;
    if (options_.before_command) options_.before_command();
    // Read again because the receive may have blocked for long. With the old time the typing
    // window could be over before the input is even handled.
    now = Clock::now();
    if (std::holds_alternative<Command::Input>(command->value)) last_input_at = now;
    if (std::holds_alternative<Command::PaneEvent>(command->value)) dirty = true;
    if (!handle(*command, now)) return;
  }
}

// False ends the loop: on Close, and when a replay could not get a terminal. End only sets a flag,
// so that run can still make the last snapshot.
bool Mirror::handle(Command& command, Clock::time_point) {
  return std::visit(
      [&]<typename C>(C& c) -> bool {
        if constexpr (std::is_same_v<C, Command::PaneEvent>) {
          if (auto* out = std::get_if<MirrorEvent::Output>(&c.event.value)) {
            session_->terminal().feed(out->bytes);
            // Subtracted after the feed, so output being processed still counts towards the cap.
            shared_->backlog.fetch_sub(out->bytes.size());
          } else if (auto* replay = std::get_if<MirrorEvent::Replay>(&c.event.value)) {
            return start_over(*replay);
          } else {
            const auto& size = std::get<MirrorEvent::Resize>(c.event.value);
            pane_size(size.cols, size.rows);
          }
        } else if constexpr (std::is_same_v<C, Command::End>) {
          ending_ = true;
        } else if constexpr (std::is_same_v<C, Command::Close>) {
          return false;
        } else if constexpr (std::is_same_v<C, Command::Resize>) {
          context_.wanted = {c.cols, c.rows};
          size_check();
        } else if constexpr (std::is_same_v<C, Command::Input>) {
          for (const link::InputUnit& item : c.items) input(item);
          // Input claims the phone's size again. If the phone wants 40x20 and the pane went to
          // 120x40, pane_size has cleared the last request but asked for nothing; the next input
          // sends 40x20 again.
          size_check();
        } else if constexpr (std::is_same_v<C, Command::History>) {
          // Converted as they are read: a flood's delta asks for 2,000 rows at a time.
          std::vector<link::ViewRow> rows;
          rows.reserve(c.count);
          auto read = session_->terminal().each_history_row(
              c.start, c.count,
              [&](const auto& cells) { rows.push_back(mirror::view_row(cells)); });
          // A failed read may have delivered some rows already. They are dropped, so the reply
          // does not pass off part of the range as the result.
          if (!read) rows.clear();
          (void)c.reply.try_send(std::move(rows));
        }
        return true;
      },
      command.value);
}

void Mirror::pane_size(std::uint16_t cols, std::uint16_t rows) {
  const std::uint16_t c = std::max<std::uint16_t>(cols, 2);
  const std::uint16_t r = std::max<std::uint16_t>(rows, 1);
  // An unchanged size is skipped, which leaves resized_ alone and spares the view from reading its
  // history again.
  if (session_->applied_size() != std::pair{c, r}) {
    // A failed resize keeps the old size; nothing is reported.
    if (session_->resize(c, r, kCellWidth, kCellHeight)) resized_ = true;
  }
  // Done even when the size did not change, but without a new request here: asking at once would
  // fight over the size with whatever resized the pane.
  context_.last_requested.reset();
}

bool Mirror::start_over(MirrorEvent::Replay& replay) {
  // The old terminal goes first: two full scrollbacks at once would double the mirror's peak.
  std::shared_ptr<SessionIo> sink = session_->io();
  session_.reset();
  auto fresh = mirror_session(std::move(sink), replay.size, scrollback_);
  // session_ is empty at this point. Returning false makes run return before anything can use it.
  if (!fresh) {
    log::warn(kLog, "the mirror could not start over: {}", fresh.error().text());
    return false;
  }
  fresh->terminal().feed(replay.bytes);
  session_.emplace(std::move(*fresh));
  // The view's history is another one now, and every row is read anew.
  resized_ = true;
  screen_ = {};
  mouse_.reset();
  context_.last_requested.reset();
  // The replay may come in another size than the phone wants, and the earlier request was just
  // forgotten, so it is made again if needed.
  size_check();
  return true;
}

// Asks the pane for the wanted size unless the terminal has it already or the same wish is
// pending. Nothing is resized here; the answer comes back as a pane event.
void Mirror::size_check() {
  const auto [cols, rows] = session_->applied_size();
  const MirrorSize current{cols, rows};
  if (current == context_.wanted || context_.last_requested == context_.wanted) return;
  context_.last_requested = context_.wanted;
  (void)context_.requests.send(LinkRequest{
      LinkRequest::SetMirrorSize{context_.wanted.cols, context_.wanted.rows, context_.terminal_id,
                                 context_.owner, context_.client_id}});
}

void Mirror::input(const link::InputUnit& item) {
  std::visit(
      [&]<typename U>(const U& u) {
        if constexpr (std::is_same_v<U, link::input::Text>) {
          // Empty text must not reach write_to_pane, which would scroll the viewport for nothing.
          if (u.text.empty()) return;
          write_to_pane(std::vector<std::uint8_t>(u.text.begin(), u.text.end()));
        } else if constexpr (std::is_same_v<U, link::input::Key>) {
          auto spec = link::link_input::key_spec(u.key, u.ctrl, u.alt, u.shift);
          // A key without a spec is ignored.
          if (!spec) return;
          if (auto bytes = session_->encode_key(*spec)) write_to_pane(*bytes);
        } else if constexpr (std::is_same_v<U, link::input::Paste>) {
          session_->paste(u.text);
        } else {
          scroll(u.lines);
        }
      },
      item);
}

// Positive lines scroll up. On the main screen nothing is sent, because the view gets older rows
// through read_history; the alternate screen has no such history, so its program has to do the
// scrolling.
void Mirror::scroll(std::int32_t lines) {
  ghostty::Terminal& term = session_->terminal();
  if (!term.is_alternate_screen() || lines == 0) return;
  // Widened before abs, since the lowest 32-bit value has no positive counterpart in 32 bits:
  // -2147483648 becomes 2147483648 and is then capped at 100.
  const auto n = std::min<std::int64_t>(std::abs(static_cast<std::int64_t>(lines)), kMaxScroll);
  // A program that does not track the mouse gets arrow keys instead, one press per line.
  if (!term.mouse_tracking()) {
    for (std::int64_t i = 0; i < n; ++i)
      if (auto bytes = session_->encode_key(lines > 0 ? "up" : "down")) write_to_pane(*bytes);
    return;
  }
  if (!mouse_) {
    auto made = ghostty::MouseEncoder::create();
    if (!made) return;
    mouse_.emplace(std::move(*made));
  }
  const auto [cols, rows] = session_->applied_size();
  ghostty::MouseEventSpec spec;
  // The event is placed in the middle of the cursor's cell: column 10, row 5 gives x = 10.5 * 8 =
  // 84 and y = 5.5 * 16 = 88. Without a position it goes to the middle of the top left cell, 4 and
  // 8.
  if (auto at = term.cursor_position()) {
    spec.x = (static_cast<float>(at->first) + 0.5f) * kCellWidth;
    spec.y = (static_cast<float>(at->second) + 0.5f) * kCellHeight;
  } else {
    spec.x = 4;
    spec.y = 8;
  }
  spec.screen_width = std::uint32_t{cols} * kCellWidth;
  spec.screen_height = std::uint32_t{rows} * kCellHeight;
  spec.cell_width = kCellWidth;
  spec.cell_height = kCellHeight;
  spec.button = lines > 0 ? 3 : 4;  // the engine's buttons 4 and 5: the wheel
  spec.action = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    mouse_->sync_from_terminal(term);
    std::vector<std::uint8_t> bytes;
    // The encoder may produce no bytes for an event, and then nothing is written. Wheel events go
    // straight to the io and leave the viewport where it is.
    if (mouse_->encode(spec, bytes) && !bytes.empty()) session_->io()->write(bytes);
  }
}

void Mirror::snapshot() {
  // Theme changes are noticed here and not by the loop, so new colours arrive with the next
  // snapshot that something else causes.
  if (const std::uint64_t generation = theme::change_count(); generation != theme_generation_) {
    session_->apply_colors(theme::active_terminal_colors());
    theme_generation_ = generation;
  }
  ghostty::Terminal& term = session_->terminal();
  const bool alternate = term.is_alternate_screen();
  std::uint32_t scrollback = 0;
  // On the alternate screen the view is told 0 history rows, while the epoch and the remembered
  // counts stay as they were for the return to the main screen.
  if (!alternate) {
    scrollback = term.scrollback_rows();
    const std::uint64_t g = term.history_generation();
    // Growth alone keeps the epoch: from 500 to 520 rows in the same generation, the view can keep
    // its 500. A drop from 500 to 20, a new generation or a resize starts a new one.
    if (resized_ || g != last_history_generation_ || scrollback < last_scrollback_rows_)
      ++history_epoch_;
    last_scrollback_rows_ = scrollback;
    last_history_generation_ = g;
    resized_ = false;
  }
  auto view = mirror::screen_view(*session_, screen_);
  // When the engine fails, no snapshot is sent and made_ stays the same. An epoch raised above is
  // kept in the member and goes out with the next successful snapshot.
  if (!view) return;
  link::ViewSnapshot& out = *view;
  out.history_id = history_epoch_;
  out.history_rows = scrollback;
  out.alternate_screen = alternate;
  // Full only while ending (the view has not taken the last one); closed once it left.
  if (snapshots_.try_send(std::move(*view))) ++made_;
}

// ---- the "link-mirror-tap" thread

void tap_thread(MirrorReceiver pane, CommandSender commands,
                std::shared_ptr<const CommandQueue> queue, std::shared_ptr<Shared> shared,
                std::uint64_t cap, Context context) {
  async::detail::name_thread("link-mirror-tap");
  bool resyncing = false;  // the pane's events are dropped until its replay comes
  for (;;) {
    if (shared->mirror_ended.load()) return;  // the pane drops this client at its next send
    // The wait is limited so that a silent pane cannot keep this thread from seeing mirror_ended.
    auto got = pane.recv_for(kTapPoll);
    if (got.status == MirrorReceiver::Status::Closed) {
      (void)commands.send(Command{Command::End{}});
      return;
    }
    if (got.status == MirrorReceiver::Status::Empty) continue;
    // A replay ends the resync and is forwarded like other events. Replays and resizes are not
    // counted in the backlog.
    const bool replay = std::holds_alternative<MirrorEvent::Replay>(got.event->value);
    if (resyncing && !replay) continue;  // the replay shows what these did
    resyncing = false;
    if (auto* out = std::get_if<MirrorEvent::Output>(&got.event->value)) {
      const std::uint64_t n = out->bytes.size();
      // fetch_add returns the old value, so n is added again for the comparison. With a 16 MiB
      // cap, 15 MiB waiting and 2 MiB arriving give 17 and trigger the resync; exactly 16 would
      // still be queued.
      if (shared->backlog.fetch_add(n) + n > cap) {
        // The mirror fell too far behind (a busy machine starves its thread): what it has
        // not fed goes, and it starts over from a replay of the pane, which the pane's
        // later output continues. Memory stays bounded and the view shows the newest state.
        shared->backlog.fetch_sub(n + drop_output(*queue));
        const bool asked = context.requests.send(LinkRequest{
            LinkRequest::ResyncMirror{context.terminal_id, context.owner, context.client_id}});
        // With no replay to come, the screen could never be right again after the dropped output,
        // so the mirror is stopped instead of showing a screen with a gap.
        if (!asked) {
          shared->given_up.store(true);
          abandon(*queue);
          return;
        }
        resyncing = true;
        continue;
      }
    }
    // Fails once the mirror has closed the queue, and then there is nobody left to forward to.
    if (!commands.send(Command{Command::PaneEvent{std::move(*got.event)}})) return;
  }
}

// ---- the handle

class MirrorHandle final : public link::ViewSource {
 public:
  MirrorHandle(CommandSender commands, std::string terminal_id,
               async::mpsc::Receiver<link::ViewSnapshot> snapshots, LinkRequestSender requests,
               std::uint64_t owner, std::uint64_t client_id, std::shared_ptr<Shared> shared)
      : commands_(std::move(commands)),
        terminal_id_(std::move(terminal_id)),
        snapshots_(std::move(snapshots)),
        requests_(std::move(requests)),
        owner_(owner),
        client_id_(client_id),
        shared_(std::move(shared)) {}
  // An owner that just drops the handle still stops the mirror and detaches the client.
  ~MirrorHandle() override { close(); }

  async::Task<std::optional<link::ViewSnapshot>> next_snapshot() override {
    std::optional<link::ViewSnapshot> got = co_await snapshots_.recv();
    // This count reopens the slot for the mirror. Without it view_slot_free would stay false after
    // the first snapshot and no further one would come until the end.
    if (got) shared_->taken.fetch_add(1);
    co_return got;
  }

  async::Task<std::vector<link::ViewRow>> read_history(std::uint32_t start,
                                                       std::uint16_t count) override {
    // Each request has its own one-slot channel, so replies cannot be mixed up and the mirror
    // never waits to deliver one.
    auto reply = async::mpsc::channel<std::vector<link::ViewRow>>(1);
    if (!commands_.send(Command{Command::History{start, count, std::move(reply.first)}}))
      co_return std::vector<link::ViewRow>{};
    // Ends without a value if the mirror stops before answering. The caller gets an empty list
    // then, just as after a failed read.
    std::optional<std::vector<link::ViewRow>> got = co_await reply.second.recv();
    co_return got ? std::move(*got) : std::vector<link::ViewRow>{};
  }

  void send_input(std::vector<link::InputUnit> units) override {
    if (!closed_) (void)commands_.send(Command{Command::Input{std::move(units)}});
  }
  void resize(std::uint16_t cols, std::uint16_t rows) override {
    if (!closed_) (void)commands_.send(Command{Command::Resize{cols, rows}});
  }
  void close() override {
    // Makes a second call harmless: an explicit close followed by the destructor sends Close and
    // DetachMirror once.
    if (closed_) return;
    closed_ = true;
    (void)commands_.send(Command{Command::Close{}});
    (void)requests_.send(LinkRequest{LinkRequest::DetachMirror{terminal_id_, owner_, client_id_}});
  }

 private:
  CommandSender commands_;
  std::string terminal_id_;
  async::mpsc::Receiver<link::ViewSnapshot> snapshots_;
  LinkRequestSender requests_;
  std::uint64_t owner_ = 0;
  std::uint64_t client_id_ = 0;
  std::shared_ptr<Shared> shared_;
  // Not atomic, so close, send_input and resize must not run at the same time on different
  // threads.
  bool closed_ = false;
};

void down_thread(std::vector<std::uint8_t> replay, MirrorSize size, std::shared_ptr<SessionIo> pane,
                 Context context, async::mpsc::Sender<link::ViewSnapshot> snapshots,
                 std::shared_ptr<Shared> shared, std::shared_ptr<const CommandQueue> commands,
                 MirrorOptions options) {
  async::detail::name_thread("link-mirror");
  {
    const std::uint64_t scrollback =
        options.scrollback_bytes.value_or(terminal_settings::scrollback_bytes());
    auto session = mirror_session(std::make_shared<MirrorSink>(std::move(pane)), size, scrollback);
    if (session) {
      // Fed before the Mirror exists, so its first snapshot already shows the pane's state. The
      // bytes are then released, as this thread may live as long as the view.
      session->terminal().feed(replay);
      replay = {};
      // The Mirror owns the snapshot sender; when it is destroyed at the end of this block, the
      // view's snapshot channel ends.
      Mirror mirror(std::move(*session), scrollback, std::move(context), std::move(snapshots),
                    shared, commands, std::move(options));
      mirror.run();
    }
  }
  // The tap stops at its next wake; what is still queued goes now.
  shared->mirror_ended.store(true);
  abandon(*commands);
}

}  // namespace

std::unique_ptr<link::ViewSource> open_mirror(MirrorAttachment attachment, std::string terminal_id,
                                              LinkRequestSender requests, std::uint64_t owner,
                                              MirrorOptions options) {
  auto shared = std::make_shared<Shared>();
  auto [command_tx, command_rx] = async::mpsc::unbounded_channel<Command>();
  auto commands = std::make_shared<const CommandQueue>(std::move(command_rx));
  auto [snapshot_tx, snapshot_rx] = async::mpsc::channel<link::ViewSnapshot>(1);
  Context context{terminal_id, requests, owner, attachment.client_id, attachment.size, {}};
  // Read now because options is moved into the mirror thread below, before the tap is started. The
  // context is copied for the tap for the same reason.
  const std::uint64_t cap = options.backlog_cap;
  Context tap_context = context;
  auto handle = std::make_unique<MirrorHandle>(command_tx, terminal_id, std::move(snapshot_rx),
                                               requests, owner, attachment.client_id, shared);
  bool started = true;
  // The mirror thread first: without it the tap has nobody to feed and must not start.
  try {
    // Detached, so each thread must own what it uses: its arguments are moved, copied or held by
    // shared_ptr, and neither thread refers to the handle.
    std::thread(down_thread, std::move(attachment.replay), attachment.size,
                std::move(attachment.io), std::move(context), std::move(snapshot_tx), shared,
                commands, std::move(options))
        .detach();
  } catch (const std::system_error&) {
    started = false;
  }
  if (started) {
    try {
      std::thread(tap_thread, std::move(attachment.receiver), std::move(command_tx), commands,
                  shared, cap, std::move(tap_context))
          .detach();
    } catch (const std::system_error&) {
      // The pane channel stays open and undrained: the mirror ends at once and closes it.
      started = false;
      // The mirror thread is already running here. The flag and the closed queue make it stop
      // whether it is between turns or blocked in a receive.
      shared->given_up.store(true);
      abandon(*commands);
    }
  }
  if (!started) log::warn(kLog, "the mirror threads did not start");
  return handle;
}

namespace mirror {

namespace {

// Compares just what style_of converts. A style field added there must be added here too, or later
// cells in a run would keep the first cell's value.
bool same_style(const ghostty::SnapshotCell& a, const ghostty::SnapshotCell& b) {
  return a.fg_spec == b.fg_spec && a.bg_spec == b.bg_spec && a.bold == b.bold &&
         a.faint == b.faint && a.italic == b.italic && a.underline == b.underline &&
         a.underline_style == b.underline_style && a.strikethrough == b.strikethrough &&
         a.inverse == b.inverse && a.invisible == b.invisible && a.blink == b.blink;
}

link::CellStyle style_of(const ghostty::SnapshotCell& c) {
  link::CellStyle style;
  style.bold = c.bold;
  style.faint = c.faint;
  style.italic = c.italic;
  style.underline = c.underline || c.underline_style < 5;
  style.strikethrough = c.strikethrough;
  style.inverse = c.inverse;
  style.invisible = c.invisible;
  style.blink = c.blink;
  style.fg = color_of(c.fg_spec);
  style.bg = color_of(c.bg_spec);
  return style;
}

// Into `row`, reusing its cells; neighbours mostly share a style, converted once a run.
void fill_row(const std::vector<ghostty::SnapshotCell>& cells, link::ViewRow& row) {
  row.resize(cells.size());
  const ghostty::SnapshotCell* run = nullptr;
  link::CellStyle style;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const ghostty::SnapshotCell& c = cells[i];
    // Three cells in red, red and blue call style_of twice. The run pointer refers to an element
    // of cells, which does not change during the loop.
    if (!run || !same_style(c, *run)) {
      style = style_of(c);
      run = &c;
    }
    link::ViewCell& cell = row[i];
    cell.text = c.text;
    cell.style = style;
    cell.wide = c.wide == 1;
    cell.spacer = c.wide == 2 || c.wide == 3;
  }
}

}  // namespace

link::ViewRow view_row(const std::vector<ghostty::SnapshotCell>& cells) {
  link::ViewRow row;
  fill_row(cells, row);
  return row;
}

link::ViewSnapshot view_snapshot(const ghostty::ScreenSnapshot& screen) {
  link::ViewSnapshot out;
  out.grid.resize(screen.cells.size());
  for (std::size_t y = 0; y < screen.cells.size(); ++y) fill_row(screen.cells[y], out.grid[y]);
  // A cursor present in the screen is sent as visible; without one, out.cursor stays unset. Styles
  // other than 0 and 2 are shown as a block.
  if (screen.cursor) {
    link::ViewCursor c;
    c.x = screen.cursor->x;
    c.y = screen.cursor->y;
    c.shape = screen.cursor->style == 0   ? link::CursorShape::Bar
              : screen.cursor->style == 2 ? link::CursorShape::Underline
                                          : link::CursorShape::Block;
    c.visible = true;
    c.blink = screen.cursor->blink;
    out.cursor = c;
  }
  if (screen.cursor_color) out.cursor_color = rgb(*screen.cursor_color);
  out.foreground = rgb(screen.foreground);
  out.background = rgb(screen.background);
  out.cols = screen.cols;
  out.rows = screen.rows;
  return out;
}

// The update has to come before the refresh, which reads the state it produced. Because kept is
// changed in place, it must belong to this same session; start_over clears it when the terminal is
// replaced.
std::optional<link::ViewSnapshot> screen_view(ghostty::TerminalSession& session,
                                              ghostty::ScreenSnapshot& kept) {
  ghostty::Terminal& term = session.terminal();
  if (!session.render_state().update(term)) return std::nullopt;
  if (!session.render_state().refresh_snapshot(kept)) return std::nullopt;
  std::optional<link::ViewSnapshot> out(view_snapshot(kept));
  // The render state's palette was read by the update above.
  const auto& palette = session.render_state().palette();
  // The loop runs over the view's palette size, so the engine's palette must have at least as many
  // entries.
  for (std::size_t i = 0; i < out->palette.size(); ++i) out->palette[i] = rgb(palette[i]);
  return out;
}

}  // namespace mirror
}  // namespace korvik::link_host
