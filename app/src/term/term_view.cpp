/*
 * Runs a terminal pane from start to resize, for a local shell or a remote pane; the `session`
 * variant says which it holds. A local start opens the shell, then gives its reader to the UI loop
 * or, where that is not possible, to a thread; either way the output goes through a ChunkChannel
 * to the pane's output tasks. A start that fails leaves its reason in `held`, and a failed remote
 * open shows an overlay. The terminal's size comes from the mirror clients' wanted size, and the
 * size it really took is published back to them.
 */
#include "app/src/term/term_view.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/src/services/settings_service.h"
#include "app/src/term/local_session.h"
#include "app/src/term/term_view_support.h"
#include "app/src/widgets/fonts.h"
#include "model/i18n/formatting.h"

namespace korvik {
namespace {

// Rounds to whole pixels: 8.5 at scale 1.5 is 12.75 and gives 13. The negated test also sends NaN
// to 0, and large values are capped, because converting an out-of-range double to an integer is
// undefined.
std::uint32_t pixels(float cells, float scale) {
  const double v = std::round(static_cast<double>(cells) * scale);
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

}  // namespace

// Returns a reference to one starter shared by all views, so assigning to it replaces how later
// local starts launch their reader thread.
TermView::ReaderStarter& TermView::reader_starter() {
  static ReaderStarter starter = [](std::unique_ptr<pty::PtyReader> reader,
                                    local_pty::ChunkSink sink,
                                    std::shared_ptr<TypingHoldOff> hold_off) {
    return local_pty::spawn_reader_thread(std::move(reader), std::move(sink), std::move(hold_off));
  };
  return starter;
}

namespace {
struct PanesHoldOff {
  std::shared_ptr<TypingHoldOff> shared = std::make_shared<TypingHoldOff>();
};
}  // namespace

// The first caller creates the app-wide hold-off and later panes get the same one; sharing it is
// what lets typing in one pane affect the reading of others.
std::shared_ptr<TypingHoldOff> TermView::typing_hold_off(ui::App& app) {
  if (!app.has_global<PanesHoldOff>()) app.set_global(PanesHoldOff{});
  return app.global<PanesHoldOff>().shared;
}

std::shared_ptr<PtyLoopReading> PtyLoopReading::start(ui::App& app,
                                                      std::unique_ptr<pty::PtyReader>& reader,
                                                      local_pty::ChunkSink& sink,
                                                      std::weak_ptr<ChunkChannel> channel,
                                                      std::shared_ptr<TypingHoldOff> hold_off) {
  // Reader and sink come in by reference, and this return leaves both untouched, so the caller can
  // still give them to a thread.
  if (!reader || !app.platform().can_watch_readable()) return nullptr;
  auto reading = std::make_shared<PtyLoopReading>(app);
  std::weak_ptr<PtyLoopReading> weak = reading;
  // The watch is requested through the app's poster, so watch() runs as a posted task. Weak
  // handles keep the reader's callbacks from extending the life of the pane's reading or its
  // channel: once those are gone, the posted task does nothing and the queue counts as 0 bytes.
  local_pty::SharedPtyReader::Loop loop{[post = app.poster(), weak] {
                                          post([weak] {
                                            if (auto r = weak.lock()) r->watch();
                                          });
                                        },
                                        [channel] {
                                          auto c = channel.lock();
                                          return c ? c->queued_bytes() : 0;
                                        }};
  auto spawned = local_pty::SharedPtyReader::spawn(std::move(reader), std::move(sink),
                                                   std::move(loop), std::move(hold_off));
  if (!spawned) return nullptr;
  reading->reader_ = std::move(spawned);
  return reading;
}

PtyLoopReading::~PtyLoopReading() {
  if (!reader_) return;
  // The watch callback holds a bare `this`, so the watch has to end before this object does. It
  // also needs the descriptor, hence before the release.
  if (watching_) app_->platform().unwatch_readable(reader_->fd());
  reader_->release();
}

void PtyLoopReading::watch() {
  if (!reader_) return;
  // The callback returns true to stay registered and false to end the watch. It clears watching_
  // in the same step, so the destructor does not unwatch a descriptor that is no longer watched; a
  // later posted watch() can set it again.
  watching_ = app_->platform().watch_readable(
      reader_->fd(), [weak = std::weak_ptr<local_pty::SharedPtyReader>(reader_), this] {
        auto r = weak.lock();
        if (r && r->loop_read()) return true;
        watching_ = false;
        return false;
      });
}

TermView::TermView(ui::Window& window, ui::Context<TermView>& cx) {
  ui::App& app = cx;
  std::optional<std::string> family;
  // Without shared settings the family stays empty and terminal_font has to choose without one.
  if (app.has_global<SharedSettings>()) {
    family = SettingsService::global(app).font_family;
    font_generation_ = SettingsService::entity(app).read(app).font_generation();
  }
  font_ = fonts::terminal_font(family, app.text_system());
  scale_factor_ = window.scale_factor();
  scale_observer_ = window.observe_bounds([weak = cx.weak_entity()](ui::Window& w, ui::App& a) {
    weak.update(a, [&](TermView& view, ui::Context<TermView>& vcx) {
      // Bounds also change on moves and resizes; only a new scale factor matters here, as it
      // changes the pixel sizes given to the terminal.
      if (w.scale_factor() == view.scale_factor_) return;
      view.scale_factor_ = w.scale_factor();
      vcx.notify();
    });
  });
}

ui::Entity<TermView> TermView::create_detached(ui::Window& window, ui::App& app) {
  return app.new_entity<TermView>([&](ui::Context<TermView>& cx) {
    TermView view(window, cx);
    // Marks a pane without a shell as over, so restart_shell asks for it to be closed instead of
    // starting one.
    view.ended = true;
    return view;
  });
}

ui::Entity<TermView> TermView::create_local(std::optional<std::filesystem::path> start_directory,
                                            ui::Window& window, ui::App& app) {
  auto entity = app.new_entity<TermView>([&](ui::Context<TermView>& cx) {
    TermView view(window, cx);
    view.start_directory_ = std::move(start_directory);
    return view;
  });
  // The start needs the entity in place: its tasks hold weak handles on it.
  entity.update(app, [](TermView& view, ui::Context<TermView>& cx) {
    view.start_local_session(shells::launch_command_for_new_terminal(*shells::ShellState::global()),
                             cx);
  });
  return entity;
}

ui::Entity<TermView> TermView::create_remote(RemotePaneOpen opened, RemotePaneEvents events,
                                             ui::Window& window, ui::App& app) {
  auto entity =
      app.new_entity<TermView>([&](ui::Context<TermView>& cx) { return TermView(window, cx); });
  entity.update(app, [&](TermView& view, ui::Context<TermView>& cx) {
    // Stays empty when the open failed with anything but Failed, and that selects the pairing
    // overlay below. A RemotePane that cannot be created always sets a text, so it shows as an
    // error.
    std::optional<std::string> failure;
    bool failed = !opened.has_value();
    if (failed)
      if (auto* f = std::get_if<OpenPaneError::Failed>(&opened.error().value)) failure = f->text;
    std::optional<RemotePane> pane;
    if (!failed) {
      auto made = RemotePane::create(opened->pane);
      if (made) {
        pane.emplace(std::move(*made));
      } else {
        failed = true;
        failure = made.error().text();
      }
    }
    if (failed) {
      // The receiver is dropped here, which closes the channel for its sender.
      if (opened) opened->pane->close_output();
      if (failure)
        view.overlay = StatusOverlay{
            i18n::MessageId::Error, OverlayTone::Problem, {remote_tabs::ellipsize_title(*failure)}};
      else
        view.overlay = StatusOverlay{i18n::MessageId::NeedsPairing, OverlayTone::Problem, {}};
      return;
    }
    auto state = std::make_unique<RemotePaneState>(RemotePaneState{
        std::move(*pane), opened->session->status(), std::nullopt, opened->session});
    view.session = std::move(state);
    view.start_remote_task(std::move(events), opened->pane, cx);
  });
  return entity;
}

void TermView::start_local_session(ShellLaunch launch, ui::Context<TermView>& cx) {
  // Everything tied to the former shell is reset first, and mirror clients are closed so that none
  // of them sees two shells' output as one stream. Each early return below puts its reason in
  // `held` and leaves `session` as it was.
  ended = false;
  held.reset();
  mirror_clients.close_all();
  mirror_unsent = 0;  // a batch of the session before never ends
  cx.notify();
  if (!launch) {
    held = HeldReason(launch.error());
    return;
  }
  // Names the wanted shell while the start can still fail; it is overwritten below with the one
  // that really started.
  shell_name_ = launch->command.display_name;
  std::optional<std::string> directory;
  if (start_directory_) directory = start_directory_->string();
  // The pane's input holds off the other panes' floods, and theirs its own.
  auto hold_off = typing_hold_off(cx);
  // The shell starts at a fixed size, since close_all has just forgotten the grid's. Once a new
  // one is known, apply_size can correct it.
  auto opened = workspace::open_local_session(launch->command, launch->fallback, kStartCols,
                                              kStartRows, {}, directory, hold_off);
  if (!opened) {
    StartFailed failed;
    for (const auto& attempt : opened.error())
      failed.lines.push_back(fmt::format("{}: {}", attempt.display_name, attempt.error));
    held = HeldReason(std::move(failed));
    return;
  }
  // The loop reading gets the channel only as a weak handle; the strong one stays here until the
  // output tasks take it at the end.
  auto [sink, channel] = ChunkChannel::make();
  auto loop_reading = PtyLoopReading::start(cx, opened->reader, sink, channel, hold_off);
  // A loop that cannot watch the pty leaves the reader to a thread of its own.
  if (!loop_reading && (!opened->reader ||
                        !reader_starter()(std::move(opened->reader), std::move(sink), hold_off))) {
    // Dropping the start ends the shell again; the pane holds it as a failed start.
    held = HeldReason(StartFailed{
        {fmt::format("{}: failed to spawn the PTY reader thread", opened->shell_name)}});
    return;
  }
  // A shell replaced before the launch takes precedence in the notice over one that failed during
  // it. If zsh was not replaced but failed and bash started as the fallback, the notice names zsh
  // as requested and bash as running.
  std::optional<std::string> requested = launch->replaced;
  if (!requested && !opened->failed_before.empty())
    requested = opened->failed_before.front().display_name;
  if (requested)
    set_notice(i18n::shell_fallback_text(term_view::english(cx), *requested, opened->shell_name),
               cx);
  shell_name_ = opened->shell_name;
  // Assigning here ends the pane's hold on the former session, so pointers got earlier from
  // terminal_session() must not be used after a restart.
  session =
      LocalPaneSession{std::move(opened->session), std::move(opened->pty), std::move(loop_reading)};
  last_title_.reset();
  last_directory_.reset();
  start_output_tasks(std::move(channel), cx);
}

void TermView::restart_shell(ui::Context<TermView>& cx) {
  if (ended) {
    cx.emit(TermViewEvent{TermViewEvent::Kind::CloseEndedPane});
    return;
  }
  // The launch command is asked for again at each restart, not kept from the last start.
  start_local_session(shells::launch_command_for_new_terminal(*shells::ShellState::global()), cx);
}

void TermView::start_command_prompt(ui::Context<TermView>& cx) {
  // Command Prompt does not exist here: the user's login shell stands in for it.
  auto state = shells::ShellState::global();
  const auto& env = state->environment_snapshot();
  shells::LaunchCommands commands{PtyCommand::from_entry(shell::ShellEntry::login(env)),
                                  std::nullopt, std::nullopt};
  // There is no early exit, so the last detected Cmd entry wins; without one the login shell
  // stays. No fallback is set, so one failure ends the start.
  for (const auto& entry : state->summary().detected)
    if (entry.kind == shell::ShellKind::Cmd) commands.command = PtyCommand::from_entry(entry);
  start_local_session(std::move(commands), cx);
}

void TermView::apply_size() {
  // A size change may drop a client that owned the override; then the wanted size
  // changed and is applied again. Each round removes a client, so this ends.
  for (;;) {
    // Suppose the wanted size is a phone's 40x20, the grid has 100x30 and the phone is gone. The
    // first round resizes to 40x20, finds the receiver gone while publishing and drops the
    // override; the second applies 100x30.
    const auto wanted = mirror_clients.wanted_size();
    if (!wanted) return;
    auto* local = std::get_if<LocalPaneSession>(&session);
    if (!local) return;
    // Keeps the terminal at 2 columns by 1 row or more, so a wanted 1x0 becomes 2x1.
    const auto cols = std::max<std::uint16_t>(wanted->cols, 2);
    const auto rows = std::max<std::uint16_t>(wanted->rows, 1);
    // A failure keeps the stored size, so a later call tries again.
    (void)local->terminal->resize(cols, rows, pixels(cell_width_, scale_factor_),
                                  pixels(cell_height_, scale_factor_));
    // Reads back what the terminal holds, not what was asked for, so after a failed resize the
    // clients are not told a size it never took.
    const auto [stored_cols, stored_rows] = local->terminal->applied_size();
    if (!mirror_clients.set_view_size(stored_cols, stored_rows)) return;
  }
}

// Stores the frame's rows and geometry whether or not the pane has focus. Returns true when the
// window title has to change; setting it is left to the caller.
bool TermView::record_grid_frame(std::vector<std::u32string> texts, GridGeometry geometry,
                                 bool focused, const std::string& title,
                                 const std::string& current_window_title) {
  row_texts_ = std::move(texts);
  grid_geometry_ = std::move(geometry);
  // Compared with the window's title, not only with what this view set last: after
  // another pane had the window, focusing this one back must set its title again.
  if (!focused || title == current_window_title) return false;
  window_title_ = title;
  return true;
}

// The generation is stored with the font, so the two must come from the same settings state. No
// repaint is requested here.
void TermView::set_font(ui::Font new_font, std::uint64_t generation) {
  font_ = std::move(new_font);
  font_generation_ = generation;
}

// The pointer is borrowed from `session` and is null when the pane holds neither kind.
ghostty::TerminalSession* TermView::terminal_session() {
  if (auto* local = std::get_if<LocalPaneSession>(&session)) return local->terminal.get();
  if (auto* remote = std::get_if<std::unique_ptr<RemotePaneState>>(&session))
    return &(*remote)->pane.session();
  return nullptr;
}

bool TermView::is_remote() const {
  return std::holds_alternative<std::unique_ptr<RemotePaneState>>(session);
}

bool TermView::remote_disconnected() const {
  auto* remote = std::get_if<std::unique_ptr<RemotePaneState>>(&session);
  if (!remote) return false;
  const auto& shared = (*remote)->pane.shared();
  // Either sign is enough: the shared state was closed, or it has no sink. A local pane never
  // counts as disconnected.
  return shared->closed() || !shared->has_sink();
}

}  // namespace korvik
