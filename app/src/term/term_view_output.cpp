// The pane's output road: the output task and exit watcher of a local start, the
// remote event task of a remote pane, and the notices.
#include <algorithm>

#include "app/src/term/term_view.h"
#include "app/src/term/term_view_support.h"
#include "model/i18n/formatting.h"
#include "model/i18n/messages.h"
#include "model/logger.h"

namespace korvik {
namespace {

bool has_line_feed(std::span<const std::uint8_t> bytes) {
  return std::find(bytes.begin(), bytes.end(), std::uint8_t{0x0A}) != bytes.end();
}

// One slice of a batch: fed, title checked, repaint asked for. The mirror clients get
// the batch whole with its last slice, one event per wake as before.
void feed_slice(TermView& v, std::span<const std::uint8_t> slice,
                std::span<const std::uint8_t> mirrored, ui::Context<TermView>& cx) {
  v.feed_output(has_line_feed(slice), slice);
  if (mirrored.empty()) {
    v.mirror_unsent += slice.size();
  } else {
    v.mirror_unsent = 0;
    if (v.mirror_clients.broadcast_output(mirrored)) v.apply_size();
  }
  v.refresh_title_and_cwd(cx);
  v.notify_output(slice.size(), cx);
}

// Resumes the task on a later turn of the loop once output waits or the reader is gone,
// so that a window frame can come between two batches.
// It holds a plain pointer: g++ 12 may destroy a co_await operand's temporary twice, and
// the task's frame keeps the channel alive anyway.
struct OutputWake {
  ChunkChannel* channel;
  bool await_ready() const { return false; }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> h) {
    auto wake = h.promise().waker();
    if (!channel->arm_waker(wake)) wake();
  }
  void await_resume() {}
};

ui::Task<void> output_task(ui::WeakEntity<TermView> view, std::shared_ptr<ChunkChannel> channel,
                           ui::App& app) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    co_await OutputWake{channel.get()};
    auto batch = channel->take_batch(TermView::kMaxBatchBytes);
    if (batch.bytes.empty()) {
      if (batch.closed) co_return;
      continue;
    }
    // In slices, with a turn of the loop whenever the budget is spent: a flood's
    // megabyte would otherwise hold the keys and every other pane of the window.
    const std::span<const std::uint8_t> all(batch.bytes);
    auto since = Clock::now();
    for (std::size_t at = 0; at < all.size();) {
      const auto slice = all.subspan(at, std::min(TermView::kFeedSlice, all.size() - at));
      at += slice.size();
      const auto mirrored = at == all.size() ? all : std::span<const std::uint8_t>();
      const bool alive = view.update(
          app, [&](TermView& v, ui::Context<TermView>& cx) { feed_slice(v, slice, mirrored, cx); });
      if (!alive) co_return;
      // Keys and other panes' output that came meanwhile go first, after one slice.
      if (at < all.size() &&
          (Clock::now() - since >= TermView::kFeedBudget || app.work_waiting())) {
        co_await app.timer(std::chrono::milliseconds(0));
        since = Clock::now();
      }
    }
  }
}

ui::Task<void> exit_watcher(ui::WeakEntity<TermView> view, ui::App& app) {
  for (;;) {
    co_await app.timer(TermView::kExitCheckInterval);
    bool exited = false;
    const bool alive = view.update(app, [&](TermView& v, ui::Context<TermView>& cx) {
      auto* local = std::get_if<LocalPaneSession>(&v.session);
      if (!local || !local->pty->has_exited()) return;
      exited = true;
      cx.emit(TermViewEvent{TermViewEvent::Kind::ShellExited});
    });
    if (!alive || exited) co_return;
  }
}

const std::vector<std::uint8_t>* event_bytes(const RemotePaneEvent& event) {
  if (auto* r = std::get_if<RemotePaneEvent::Replay>(&event.value)) return &r->bytes;
  if (auto* o = std::get_if<RemotePaneEvent::Output>(&event.value)) return &o->bytes;
  return nullptr;
}

std::size_t byte_count(const RemotePaneEvent& event) {
  const auto* bytes = event_bytes(event);
  return bytes ? bytes->size() : 0;
}

// Lets the session's pump go on once the view is gone, however it ends.
struct OutputClose {
  std::shared_ptr<RemotePaneShared> pane;
  ~OutputClose() {
    if (pane) pane->close_output();
  }
};

// At most 1 MiB of output a wake, as for a local pane; each batch's bytes go back to
// the pane's budget once fed, so the pump holds back while 8 MiB wait here.
ui::Task<void> remote_event_task(ui::WeakEntity<TermView> view, RemotePaneEvents events,
                                 std::shared_ptr<RemotePaneShared> pane, ui::App& app) {
  OutputClose closing{pane};
  for (;;) {
    auto first = co_await events.recv();
    if (!first) co_return;
    std::vector<RemotePaneEvent> waiting;
    std::size_t bytes = byte_count(*first);
    waiting.push_back(std::move(*first));
    while (bytes < TermView::kMaxBatchBytes) {
      auto more = events.try_recv();
      if (!more) break;
      bytes += byte_count(*more);
      waiting.push_back(std::move(*more));
    }
    const bool alive = view.update(app, [&](TermView& v, ui::Context<TermView>& cx) {
      v.apply_remote_events(std::move(waiting), cx);
    });
    pane->output_fed(bytes);
    if (!alive) co_return;
    // A later turn of the loop, so a frame can come between two batches.
    co_await app.timer(std::chrono::milliseconds(0));
  }
}

}  // namespace

void TermView::start_output_tasks(std::shared_ptr<ChunkChannel> channel,
                                  ui::Context<TermView>& cx) {
  output_channel = channel;
  ui::App& app = cx;
  output_task_ = cx.spawn([channel, &app](ui::WeakEntity<TermView> weak, ui::App&) {
    return output_task(std::move(weak), channel, app);
  });
  exit_watcher_ = cx.spawn([&app](ui::WeakEntity<TermView> weak, ui::App&) {
    return exit_watcher(std::move(weak), app);
  });
}

void TermView::start_remote_task(RemotePaneEvents events, std::shared_ptr<RemotePaneShared> pane,
                                 ui::Context<TermView>& cx) {
  ui::App& app = cx;
  auto shared = std::make_shared<RemotePaneEvents>(std::move(events));
  remote_task_ = cx.spawn([shared, pane, &app](ui::WeakEntity<TermView> weak, ui::App&) {
    return remote_event_task(std::move(weak), std::move(*shared), pane, app);
  });
}

void TermView::run_output_batch(std::span<const std::uint8_t> batch, ui::Context<TermView>& cx) {
  feed_slice(*this, batch, batch, cx);
}

void TermView::notify_output(std::size_t bytes, ui::Context<TermView>& cx) {
  // Output changes what the grid draws, never the pane's listeners.
  cx.notify_output(output_pace.note(bytes, cx.app().now()));
}

void TermView::feed_output(bool line_feed_seen, std::span<const std::uint8_t> chunk) {
  auto* terminal = terminal_session();
  if (!terminal) return;
  const bool follow = selection_.has_value() || drag_mode_ != SelectionMode::None;
  std::optional<GhosttyTerminalScrollbar> before;
  if (follow) before = terminal->terminal().scrollbar();
  terminal->terminal().feed(chunk);
  if (follow) follow_viewport_shift(before, terminal->terminal().scrollbar(), line_feed_seen);
}

void TermView::refresh_title_and_cwd(ui::Context<TermView>& cx) {
  auto* local = std::get_if<LocalPaneSession>(&session);
  if (!local) return;
  auto title = local->terminal->terminal().title();
  auto directory = local->terminal->terminal().pwd();
  if (title == last_title_ && directory == last_directory_) return;
  last_title_ = std::move(title);
  last_directory_ = std::move(directory);
  cx.emit(TermViewEvent{TermViewEvent::Kind::TitleOrCwdChanged});
}

void TermView::apply_remote_events(std::vector<RemotePaneEvent> events, ui::Context<TermView>& cx) {
  std::vector<RemotePaneEvent> merged;
  merged.reserve(events.size());
  for (auto& event : events) {
    auto* output = std::get_if<RemotePaneEvent::Output>(&event.value);
    auto* previous =
        merged.empty() ? nullptr : std::get_if<RemotePaneEvent::Output>(&merged.back().value);
    if (output && previous) {
      previous->bytes.insert(previous->bytes.end(), output->bytes.begin(), output->bytes.end());
      continue;
    }
    merged.push_back(std::move(event));
  }
  std::size_t bytes = 0;
  bool other = false;  // a status, reset or end may change the overlay and the pane's state
  for (auto& event : merged) {
    bytes += byte_count(event);
    other |= !std::holds_alternative<RemotePaneEvent::Output>(event.value);
    apply_remote_event(std::move(event), cx);
  }
  if (!other) return notify_output(bytes, cx);
  output_pace.note(bytes, cx.app().now());
  cx.notify();
}

void TermView::apply_remote_event(RemotePaneEvent event, ui::Context<TermView>& cx) {
  const auto* bytes = event_bytes(event);
  const bool line_feed_seen = bytes && has_line_feed(*bytes);
  auto* terminal = terminal_session();
  const bool follow = terminal && (selection_.has_value() || drag_mode_ != SelectionMode::None);
  std::optional<GhosttyTerminalScrollbar> before;
  if (follow) before = terminal->terminal().scrollbar();

  auto* remote = std::get_if<std::unique_ptr<RemotePaneState>>(&session);
  std::optional<ghostty::SessionResult<PaneUpdate>> update;
  if (remote) {
    RemotePaneState& state = **remote;
    update = state.pane.apply_event(std::move(event));
    state.last_title = state.pane.session().terminal().title();
  }
  // A reset replaces the terminal, so the reading after is taken from the new one.
  if (follow) {
    auto* now = terminal_session();
    follow_viewport_shift(before, now ? now->terminal().scrollbar() : std::nullopt, line_feed_seen);
  }
  if (!update) return;
  if (!*update) {
    log::warn(term_view::kLogTarget, "korvik: remote pane update failed: {}",
              update->error().text());
    return;
  }
  std::visit(
      [&](auto& u) {
        using U = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<U, PaneUpdate::Reset>) {
          selection_.reset();
          drag_mode_ = SelectionMode::None;
        } else if constexpr (std::is_same_v<U, PaneUpdate::Status>) {
          RemotePaneState& state = **remote;
          SessionStatus fresh = state.session->status();
          if (fresh.save_error && fresh.save_error != state.status.save_error)
            set_notice(
                i18n::save_access_failed_detail_text(term_view::english(cx), *fresh.save_error),
                cx);
          state.status = std::move(fresh);
          cx.emit(TermViewEvent{TermViewEvent::Kind::RemoteStatusChanged});
        } else if constexpr (std::is_same_v<U, PaneUpdate::Retargeted>) {
          cx.emit(TermViewEvent{TermViewEvent::Kind::Retargeted, AppCommand::Copy,
                                std::move(u.target)});
        } else if constexpr (std::is_same_v<U, PaneUpdate::Ended>) {
          cx.emit(TermViewEvent{TermViewEvent::Kind::ShellExited});
        }
      },
      update->value().value);
}

void TermView::show_notice(ui::Context<TermView>& cx) {
  set_notice(std::string(i18n::text(term_view::english(cx), i18n::MessageId::InputPaused)), cx);
}

void TermView::set_notice(std::string text, ui::Context<TermView>& cx) {
  notice = std::move(text);
  ++notice_generation_;
  cx.notify();
  start_notice_timer(cx);
}

void TermView::start_notice_timer(ui::Context<TermView>& cx) {
  const std::uint64_t generation = notice_generation_;
  ui::App& app = cx;
  app.set_timeout(kNoticeDuration,
                  [weak = cx.weak_entity(), generation](ui::App& a) {
                    weak.update(a, [&](TermView& view, ui::Context<TermView>& vcx) {
                      if (view.notice_generation_ != generation) return;
                      view.notice.reset();
                      vcx.notify();
                    });
                  })
      .detach();
}

}  // namespace korvik
