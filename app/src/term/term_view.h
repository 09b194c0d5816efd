// TermView: the UI entity of one terminal pane. It owns what the pane shows (a local
// shell, a remote pane of a Mac, or nothing), the tasks that bring the shell's output
// in, the keyboard, mouse, clipboard and IME input that goes back, the phone-mirror
// clients of a local pane, and the per-frame state the grid element records (row
// texts, geometry, cell metrics, the window title it set).
//
// Where the operations live: the entity, starts and sizes in term_view.cpp; output,
// exit and remote events in term_view_output.cpp; mirror clients in
// term_view_mirror.cpp; keys in term_view_input.cpp; copy and paste in
// term_view_paste.cpp; mouse, selection and wheel in term_view_mouse.cpp; IME in
// term_view_ime.cpp; the render in term_view_render.cpp; the grid in terminal_grid.*.
//
// Every output road writes through the pane's SessionIo; a local pane's is its
// LocalPty, whose writer thread takes the bytes in order, so no write blocks the UI.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/src/remote/remote_pane.h"
#include "app/src/remote/remote_tabs.h"
#include "app/src/term/mirror_clients.h"
#include "ghostty-vt/paste.h"
#include "ghostty-vt/terminal_session.h"
#include "model/keymap/keymap.h"
#include "model/shell/chunk_channel.h"
#include "model/shell/local_pty.h"
#include "model/shell/shell_state.h"
#include "model/text_edit/grid_selection.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"
#include "platform/ui/focus.h"
#include "platform/ui/input.h"
#include "platform/ui/input_handler.h"
#include "platform/ui/task.h"
#include "platform/ui/text_system.h"
#include "platform/ui/window.h"

namespace korvik {

namespace terminal_grid {
struct GridSync;
struct GridCache;
class TerminalGrid;
}  // namespace terminal_grid

using text_edit::GridPoint;
using text_edit::GridRange;
using text_edit::GridSelection;
using text_edit::SelectionMode;

// Every start attempt failed: one line per attempt, "{display name}: {error}".
struct StartFailed {
  std::vector<std::string> lines;
  friend bool operator==(const StartFailed&, const StartFailed&) = default;
};
// Why a local pane has no running shell: a launch problem of the shell service (no
// shell, the chosen program or the "KORVIK_SHELL" program not found), or failed starts.
using HeldReason = std::variant<shell::ResolveError, StartFailed>;

// The launch service's answer: commands to start, or the problem that holds the pane.
using ShellLaunch = shells::LaunchPlan;

// The UI loop's side of a pane's shared pty reader: it watches the pty while it holds the
// reading, and when the pane's session goes it stops and leaves the rest to the thread.
class PtyLoopReading {
 public:
  explicit PtyLoopReading(ui::App& app) : app_(&app) {}
  PtyLoopReading(const PtyLoopReading&) = delete;
  PtyLoopReading& operator=(const PtyLoopReading&) = delete;
  ~PtyLoopReading();
  // Starts the shared reader on a loop that can watch descriptors; null when the loop
  // cannot (`reader` and `sink` are then left as they were) or the thread cannot start.
  static std::shared_ptr<PtyLoopReading> start(ui::App& app,
                                               std::unique_ptr<pty::PtyReader>& reader,
                                               local_pty::ChunkSink& sink,
                                               std::weak_ptr<ChunkChannel> channel,
                                               std::shared_ptr<TypingHoldOff> hold_off);

 private:
  void watch();
  ui::App* app_;
  std::shared_ptr<local_pty::SharedPtyReader> reader_;
  bool watching_ = false;
};

struct LocalPaneSession {
  std::unique_ptr<ghostty::TerminalSession> terminal;
  std::shared_ptr<LocalPty> pty;  // shared with the exit check and the mirror clients
  std::shared_ptr<PtyLoopReading> loop_reading;  // null when a thread alone reads
};

struct RemotePaneState {
  RemotePane pane;
  SessionStatus status;  // the copy taken at opening, replaced on status updates
  std::optional<std::string> last_title;
  std::shared_ptr<RemoteSession> session;
};

// None, Local or Remote, in that order.
using PaneSession =
    std::variant<std::monostate, LocalPaneSession, std::unique_ptr<RemotePaneState>>;

// What a view tells the entity that subscribed to it.
struct TermViewEvent {
  enum class Kind : std::uint8_t {
    Command,
    ShellExited,
    Retargeted,
    RemoteStatusChanged,
    CloseEndedPane,
    TitleOrCwdChanged,
  };
  Kind kind = Kind::Command;
  AppCommand command = AppCommand::Copy;  // Command
  std::string target;                     // Retargeted: names the remote terminal
};

// The last painted frame's grid, for the mouse, copy and IME handlers.
struct GridGeometry {
  float origin_x = 0;
  float origin_y = 0;
  float cell_width = 0;
  float cell_height = 0;
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  std::optional<GridPoint> cursor;
  friend bool operator==(const GridGeometry&, const GridGeometry&) = default;
};

// The most a paste takes from the clipboard: a local pane writes a paste of any size,
// but another program's clipboard is not read without bound.
inline constexpr std::size_t kClipboardReadLimit = 64 * 1024 * 1024;

// The pane's receiving end of its remote session's events.
using RemotePaneEvents = ui::Channel<RemotePaneEvent>::Receiver;

// A key's route, kept while the key is dispatched: the root view routes each key once,
// when the key enters its tree, and the pane view and the root's own listener reuse it.
struct RoutedKey {
  std::string key;
  ui::Modifiers modifiers;
  bool repeat = false;
  KeyRoute route;

  static RoutedKey of(const ui::KeyDownEvent& event, KeyRoute route) {
    return {event.keystroke.key, event.keystroke.modifiers, event.is_repeat, std::move(route)};
  }
  bool is_for(const ui::KeyDownEvent& event) const {
    return key == event.keystroke.key && modifiers == event.keystroke.modifiers &&
           repeat == event.is_repeat;
  }
};

class TermView {
 public:
  static constexpr float kDefaultCellWidth = 8;
  static constexpr float kDefaultCellHeight = 18;
  static constexpr std::uint16_t kStartCols = 80;
  static constexpr std::uint16_t kStartRows = 24;
  static constexpr std::uint64_t kReplayBudget = 262144;
  // The output task joins at most this much per wake, and feeds it in slices of
  // kFeedSlice until kFeedBudget has gone by or other work waits (a key, another pane's
  // output, an echo's frame); the rest waits for a later turn of the loop, so a flood
  // never keeps keys, other panes or the window's frames waiting.
  static constexpr std::size_t kMaxBatchBytes = 1024 * 1024;
  static constexpr std::size_t kFeedSlice = 64 * 1024;
  static constexpr std::chrono::microseconds kFeedBudget{2000};
  static constexpr std::chrono::milliseconds kExitCheckInterval{500};
  static constexpr std::chrono::milliseconds kNoticeDuration{2500};

  // ---- creation (the workspace makes one view per pane)
  static ui::Entity<TermView> create_detached(ui::Window& window, ui::App& app);
  static ui::Entity<TermView> create_local(std::optional<std::filesystem::path> start_directory,
                                           ui::Window& window, ui::App& app);
  static ui::Entity<TermView> create_remote(RemotePaneOpen opened, RemotePaneEvents events,
                                            ui::Window& window, ui::App& app);

  // The defaults: no session, a fresh focus handle, the configured terminal font.
  TermView(ui::Window& window, ui::Context<TermView>& cx);
  TermView(TermView&&) noexcept = default;
  TermView& operator=(TermView&&) noexcept = default;

  // ---- starts and sizes
  void start_local_session(ShellLaunch launch, ui::Context<TermView>& cx);
  // The held panel's retry: an ended pane asks to be closed, a held one starts again.
  void restart_shell(ui::Context<TermView>& cx);
  // The held panel's Command Prompt (the login shell here).
  void start_command_prompt(ui::Context<TermView>& cx);
  // Applies the wanted size (a phone's override, else the grid's) to a local pane.
  void apply_size();

  // ---- output, exit and remote events
  void feed_output(bool line_feed_seen, std::span<const std::uint8_t> chunk);
  // One batch of local output: feed, mirror broadcast, title check, repaint.
  void run_output_batch(std::span<const std::uint8_t> batch, ui::Context<TermView>& cx);
  void refresh_title_and_cwd(ui::Context<TermView>& cx);
  // A repaint after `bytes` of output: paced while the pane floods, prompt otherwise.
  void notify_output(std::size_t bytes, ui::Context<TermView>& cx);
  // The events waiting at one wake: runs of Output merged, applied in order, one repaint.
  void apply_remote_events(std::vector<RemotePaneEvent> events, ui::Context<TermView>& cx);
  void apply_remote_event(RemotePaneEvent event, ui::Context<TermView>& cx);
  // "Disconnected, input paused".
  void show_notice(ui::Context<TermView>& cx);
  void set_notice(std::string text, ui::Context<TermView>& cx);

  // ---- phone mirror clients (local panes only)
  std::optional<MirrorAttachment> attach_mirror_client(std::uint64_t key, std::uint16_t cols,
                                                       std::uint16_t rows);
  void set_mirror_client_size(std::uint64_t key, std::uint64_t id, std::uint16_t cols,
                              std::uint16_t rows);
  void detach_mirror_client(std::uint64_t key, std::uint64_t id);
  // A client that fell behind gets the terminal's state anew, in order with the output.
  void resync_mirror_client(std::uint64_t key, std::uint64_t id);

  // ---- keyboard; stops the key's propagation when it consumes it
  // What the routing of a key reads of the view.
  PaneKeyState key_state() const { return {selection_.has_value(), composition_.has_value()}; }
  // The root view routes each key once, before the view's listener sees it; the listener
  // then acts on this route instead of routing the key again.
  void hand_route(RoutedKey routed) { handed_route_ = std::move(routed); }
  // Routes the key itself unless it was handed its route.
  bool on_key_down(const ui::KeyDownEvent& event, ui::Window& window, ui::Context<TermView>& cx);

  // ---- copy and paste
  // Copies to the clipboard and offers the text as the PRIMARY selection; only offers it
  // when `clipboard` is false.
  void copy_selection(ui::App& app, bool clipboard = true);
  // The Copy command: copies the selection, then drops it.
  void copy_and_clear_selection(ui::Context<TermView>& cx);
  // Reads the clipboard whole (off the UI thread where the platform can) and pastes it;
  // one that cannot be read shows a notice.
  // From the PRIMARY selection when `primary` and it holds text, else the clipboard.
  void paste_from_clipboard(ui::Context<TermView>& cx, bool primary = false);
  void paste_clipboard_text(std::string text, ui::Context<TermView>& cx);
  void paste_text(std::string_view text, ui::Context<TermView>& cx);
  // The paste bar's buttons (and Enter / Escape).
  void confirm_paste(ui::Context<TermView>& cx);
  void cancel_paste(ui::Context<TermView>& cx);

  // ---- mouse, selection and wheel
  void on_mouse_down(const ui::MouseDownEvent& event, ui::Context<TermView>& cx);
  void on_mouse_drag(const ui::MouseMoveEvent& event, ui::Context<TermView>& cx);
  void end_drag(ui::Context<TermView>& cx);
  void on_copy_paste_button(bool middle, ui::Window& window, ui::Context<TermView>& cx);
  void on_scroll(const ui::ScrollWheelEvent& event, ui::Context<TermView>& cx);
  // Selects a range of the grid, as a drag over it would.
  void set_selection(GridSelection selection, ui::Context<TermView>& cx);
  // Keeps the selection on its text after the viewport moved or output was fed.
  void follow_viewport_shift(std::optional<GhosttyTerminalScrollbar> before,
                             std::optional<GhosttyTerminalScrollbar> after, bool line_feed_seen);

  // ---- render and grid
  ui::AnyElement render(ui::Window& window, ui::Context<TermView>& cx);
  // Stores the frame's row texts and geometry; for the focused view also the window
  // title when it differs from the window's current one. True when the caller is to set
  // the window's title to `title`.
  bool record_grid_frame(std::vector<std::u32string> texts, GridGeometry geometry, bool focused,
                         const std::string& title, const std::string& current_window_title);
  void set_font(ui::Font new_font, std::uint64_t generation);
  // One frame's sync (terminal_grid.cpp): cell metrics stored, theme and size applied to
  // the session, a fresh snapshot taken.
  // With `hold`, a pane of the same size and theme keeps its last snapshot: a frame
  // drawn early for another pane leaves a flooding one as it was.
  // Tells the session where the window and this pane's text are and the display's
  // size, for the programs that ask (terminal_grid.cpp).
  void report_window_geometry(const ui::Window& window, ui::Point text_origin);
  terminal_grid::GridSync sync_and_snapshot(float cell_width, float cell_height, float scale,
                                            ui::Window& window, std::uint16_t columns,
                                            std::uint16_t rows, std::uint32_t px_width,
                                            std::uint32_t px_height, bool hold = false);

  // ---- IME (term_view_ime.cpp); offsets count UTF-16 code units
  ui::Utf16Selection selected_text_range() const;
  std::optional<ui::Utf16Range> marked_text_range() const;
  std::string text_for_range(ui::Utf16Range range, ui::Utf16Range* used) const;
  void replace_text_in_range(std::string_view text, ui::Context<TermView>& cx);
  void replace_and_mark_text_in_range(std::string_view text,
                                      std::optional<ui::Utf16Range> new_selected,
                                      ui::Context<TermView>& cx);
  void unmark_text(ui::Context<TermView>& cx);
  std::optional<ui::Bounds> bounds_for_range(ui::Utf16Range range) const;
  std::optional<std::size_t> character_index_for_point(ui::Point point) const;
  bool set_marked_text(std::string_view text, std::optional<ui::Utf16Range> new_selected);
  // 0 nothing to write, 1 written, 2 refused by a disconnected remote pane.
  int commit_text(std::string_view text);
  // The handler the grid registers for the focused pane.
  static std::shared_ptr<ui::InputHandler> input_handler(ui::WeakEntity<TermView> view,
                                                         ui::App& app);

  // ---- queries
  // The pane's terminal: the local one, the remote pane's, or none.
  ghostty::TerminalSession* terminal_session();
  bool is_local() const { return std::holds_alternative<LocalPaneSession>(session); }
  bool is_remote() const;
  bool has_session() const { return !std::holds_alternative<std::monostate>(session); }
  // Closed, or no input sink attached.
  bool remote_disconnected() const;
  const ui::FocusHandle& focus() const { return focus_handle_; }
  const std::optional<GridSelection>& selection() const { return selection_; }
  SelectionMode drag_mode() const { return drag_mode_; }
  // The IME's marked text; none while nothing is being composed.
  const std::optional<std::string>& composition() const { return composition_; }
  // The last painted frame's row texts and grid.
  const std::vector<std::u32string>& row_texts() const { return row_texts_; }
  const std::optional<GridGeometry>& grid_geometry() const { return grid_geometry_; }
  // The cell size of the last frame (the defaults before the first).
  float cell_width() const { return cell_width_; }
  float cell_height() const { return cell_height_; }
  // The folder a local pane was asked to start in.
  const std::optional<std::filesystem::path>& start_directory() const { return start_directory_; }
  // The display name of the shell this pane started ("bash"), or of the one it tried
  // first when none started; empty before the first start.
  const std::string& shell_name() const { return shell_name_; }
  // The title and the folder (OSC 7) the pane's program last set.
  const std::optional<std::string>& last_title() const { return last_title_; }
  const std::optional<std::string>& last_directory() const { return last_directory_; }
  // Counts the notices shown; a notice's timer ends only the notice it was set for.
  std::uint64_t notice_generation() const { return notice_generation_; }

  // ---- the session, its states and the output feed (still open to the view's parts)
  PaneSession session;
  std::optional<HeldReason> held;
  bool ended = false;
  std::optional<StatusOverlay> overlay;  // a remote pane whose opening failed
  std::optional<std::string> notice;
  std::optional<PendingPaste> pending_paste;
  MirrorClients mirror_clients;
  // Bytes of the output batch being fed in slices that the terminal took and the mirror
  // clients get only with its last slice.
  std::size_t mirror_unsent = 0;
  ui::OutputPace output_pace;

  // Starts a local pane's "pty-reader" thread; tests replace it to see a failure.
  using ReaderStarter = std::function<bool(std::unique_ptr<pty::PtyReader>, local_pty::ChunkSink,
                                           std::shared_ptr<TypingHoldOff>)>;
  // What the app's local panes share so that typing in one holds off another's flood.
  static std::shared_ptr<TypingHoldOff> typing_hold_off(ui::App& app);
  static ReaderStarter& reader_starter();

  // The output channel of the running local start (the tests watch its fill).
  std::shared_ptr<ChunkChannel> output_channel;

 private:
  // The grid element reads the frame's state and records what it painted.
  friend class terminal_grid::TerminalGrid;

  void start_notice_timer(ui::Context<TermView>& cx);
  void drop_selection_after_input(ui::Context<TermView>& cx);
  void start_output_tasks(std::shared_ptr<ChunkChannel> channel, ui::Context<TermView>& cx);
  void start_remote_task(RemotePaneEvents events, std::shared_ptr<RemotePaneShared> pane,
                         ui::Context<TermView>& cx);
  bool on_routed_key(const ui::KeyDownEvent& event, const KeyRoute& route, ui::Window& window,
                     ui::Context<TermView>& cx);

  // ---- the start, the titles and the notice's timer
  std::optional<std::filesystem::path> start_directory_;
  std::string shell_name_;
  std::optional<std::string> last_title_;
  std::optional<std::string> last_directory_;
  std::uint64_t notice_generation_ = 0;

  // ---- the grid's and the input's state
  ui::Font font_;
  std::uint64_t font_generation_ = 0;
  std::optional<std::string> composition_;  // IME marked text, never empty
  std::optional<ui::Utf16Range> composition_selected_;
  std::string window_title_ = "Korvik";  // the last title this view gave the window
  std::vector<std::u32string> row_texts_;
  std::optional<GridGeometry> grid_geometry_;
  // The last frame's snapshot and rows, so a frame re-reads and re-shapes only rows that
  // changed (terminal_grid.cpp).
  std::shared_ptr<terminal_grid::GridCache> grid_cache_;
  float scale_factor_ = 1;
  float cell_width_ = kDefaultCellWidth;
  float cell_height_ = kDefaultCellHeight;
  std::uint64_t applied_theme_generation_ = UINT64_MAX;
  double wheel_remainder_ = 0;
  std::optional<GridSelection> selection_;
  GridRange drag_anchor_;
  SelectionMode drag_mode_ = SelectionMode::None;
  ui::FocusHandle focus_handle_;
  std::optional<RoutedKey> handed_route_;
  ui::Subscription scale_observer_;
  ui::Task<void> output_task_;
  ui::Task<void> exit_watcher_;
  ui::Task<void> remote_task_;
};

}  // namespace korvik
