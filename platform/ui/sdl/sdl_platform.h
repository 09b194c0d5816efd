// The desktop platform on SDL2 (X11 or Wayland): windows with their options, the event
// loop that sleeps until an event, a posted task or the next timer is due (on X11 in
// poll on the X connection and an eventfd that other threads wake, elsewhere in
// SDL_WaitEventTimeout woken by a pushed user event), key, mouse, wheel and text-input
// events, the system clipboard, opening URLs and the desktop's light or dark mode.
//
//   auto platform = sdl::SdlPlatform::create();      // fails without a display
//   App app(std::move(*platform));
//   app.open_window(options, build_root);
//   app.run();
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "platform/os/monitors.h"
#include "platform/ui/image.h"
#include "platform/ui/platform.h"

struct SDL_Window;
struct SDL_Surface;
union SDL_Event;

namespace korvik::ui::sdl {

class DesktopAppearance;
class SdlWindow;

class SdlPlatform final : public Platform {
 public:
  // Starts SDL's video; the error names why there is no display. `app_id` is the
  // desktop's name for all of this program's windows (the X11 class, the Wayland app id).
  static std::expected<std::unique_ptr<SdlPlatform>, std::string> create(
      const std::string& app_id = {});
  ~SdlPlatform() override;

  std::chrono::nanoseconds now() const override;
  void wake() override;
  void run(App& app) override;
  void quit() override { quit_ = true; }
  // nullptr when SDL cannot open it; window_error() has SDL's reason.
  std::unique_ptr<PlatformWindow> open_window(const WindowOptions& options) override;
  std::string window_error() const override { return window_error_; }
  std::optional<std::string> read_clipboard() override;
  // On X11 the selection is read on a connection of its own, INCR pieces included.
  ClipboardReader clipboard_reader() override;
  void write_clipboard(const std::string& text) override;
  std::optional<std::string> read_primary() override;
  ClipboardReader primary_reader() override;
  void write_primary(const std::string& text) override;
  // Hands the URL to xdg-open as one argument (no shell). The caller has checked it.
  void open_url(const std::string& url) override;
  Appearance appearance() const override;
  bool input_waiting() override;
  bool can_watch_readable() const override { return own_wait_.load(); }
  bool watch_readable(int fd, std::function<bool()> ready) override;
  void unwatch_readable(int fd) override;

  // One turn of the loop: waits up to max_wait_ms (or until the next timer, whichever is
  // sooner; 0 polls) for events, handles them and ticks the app. Returns false once quit.
  bool pump(App& app, int max_wait_ms = -1);
  // Hands the displays (usable bounds, DPI 96 x scale) to os::set_monitors; run at
  // start and on every display change.
  static void publish_monitors();
  // The displays of the started video subsystem, primary first.
  static std::vector<os::MonitorRecord> display_records();
  // Whether the current video driver is one that shows windows.
  static bool driver_shows_windows();

 private:
  SdlPlatform();
  void handle_event(App& app, const SDL_Event& event);
  // A key down (with the text it types) or up.
  void key_event(const SDL_Event& event, const std::string& typed);
  SdlWindow* focused_window(uint32_t sdl_id) const;
  static bool dispatch(SdlWindow* w, const InputEvent& event);
  static int typed_text_filter(void* self, SDL_Event* event);
  SdlWindow* window_for(uint32_t sdl_id) const;
  void forget(SdlWindow* w);
  // What a wait's poll found about the watched descriptors, so that the watchers after it
  // need not poll them again.
  struct WatchedPoll {
    bool polled = false;
    std::vector<int> readable;
  };
  // SDL_WaitEventTimeout's answer (timeout -1 waits without end), by our own wait on X11.
  bool wait_event(SDL_Event& e, int timeout_ms, WatchedPoll& watched);
  // Whether the X server sent something not read yet, or a watched descriptor may be read.
  bool readable_now();
  // What a poll has just found on the X connection: nothing to read, or something.
  enum class Socket { Quiet, Readable };
  // The next event: SDL's queue first; on X11 a pump only when one is due.
  bool next_event(SDL_Event& e, Socket socket);
  // The X connection of a window's display, for waiting on it (once, with the first one).
  void watch_x11_connection(SDL_Window* window);
  void clear_wake();
  // Calls the watchers of the descriptors that may be read now (as the wait just found
  // them, when it polled).
  void run_watchers(const WatchedPoll& watched);

  uint32_t user_event_ = 0;
  std::atomic<bool> wake_pending_{false};
  // Woken through an eventfd rather than through the X server: SDL's own wake from
  // another thread is a client message sent to the server and back, once per posted task.
  int wake_fd_ = -1;
  void* x11_display_ = nullptr;  // Display*, SDL's own
  std::atomic<bool> own_wait_{false};
  std::atomic<std::thread::id> loop_thread_{};
  static constexpr std::chrono::milliseconds kPumpInterval{100};
  std::chrono::steady_clock::time_point last_pump_{};
  bool pump_due_ = false;
  struct Watcher {
    int fd;
    std::function<bool()> ready;
  };
  std::vector<Watcher> watchers_;
  std::vector<pollfd> wait_fds_, readable_fds_;  // kept for their room
  bool quit_ = false;
  std::vector<SdlWindow*> windows_;
  std::unique_ptr<DesktopAppearance> appearance_;
  // Set after a key down that a listener took: the text SDL sends for it is dropped.
  bool drop_next_text_ = false;
  App* pumping_ = nullptr;  // the app whose loop waits in SDL's pump
  bool in_filter_ = false;  // typed text is being handled inside SDL's pump
  std::vector<SDL_Window*> closed_in_pump_;
  std::string window_error_ = "the window could not be opened";
  bool whole_frames_ = false;  // the compatible display mode's switch, as it was at start

  friend class SdlWindow;
};

class SdlWindow final : public PlatformWindow {
 public:
  SdlWindow(SdlPlatform& platform, SDL_Window* window, const WindowOptions& options);
  ~SdlWindow() override;

  void set_callbacks(PlatformWindowCallbacks callbacks) override {
    callbacks_ = std::move(callbacks);
  }
  Bounds bounds() const override;
  std::optional<Size> display_size() const override;
  Size content_size() const override;
  float scale_factor() const override;
  Appearance appearance() const override { return platform_.appearance(); }
  bool is_active() const override { return active_; }
  bool is_maximized() const override;
  Bounds restore_bounds() const override;
  void set_title(const std::string& title) override;
  void activate() override;
  void minimize() override;
  void toggle_maximize() override;
  void close() override;
  void set_cursor(CursorStyle style) override;
  void set_ime_area(const Bounds& area) override;
  void set_text_input_enabled(bool enabled) override;
  void present(const Image& frame, const std::vector<Bounds>& damage) override;
  std::optional<FrameTarget> frame_target(int width, int height) override;
  void request_frame() override {}
  std::chrono::nanoseconds refresh_interval() const override { return refresh_interval_; }

  uint32_t sdl_id() const { return id_; }
  SDL_Window* sdl_window() const { return window_; }
  // What the window shows now, read back from its surface.
  std::optional<Image> read_presented() const;
  const std::string& app_id() const { return app_id_; }
  // SDL's answer for the system's hit test at a point in window coordinates.
  int hit_test_result(int x, int y) const;
  // The same for SDL's own call on a left press, which it then hands to the window
  // manager (a move or a resize) unless the answer is "normal".
  int hit_test_press(int x, int y);

 private:
  friend class SdlPlatform;
  void remember_restore_bounds();
  void read_refresh_interval();
  void apply_text_input();
  Point to_logical(float x, float y) const;
  // SDL's window surface; keeps the view of its pixels up to date, as SDL makes a new
  // surface after a resize and frees the old one.
  SDL_Surface* window_surface() const;

  SdlPlatform& platform_;
  SDL_Window* window_;
  // The surface's pixels as a frame, when they are in the frame's layout (else empty).
  mutable Image surface_view_;
  mutable SDL_Surface* viewed_surface_ = nullptr;
  mutable bool surface_new_ = true;
  uint32_t id_;
  PlatformWindowCallbacks callbacks_;
  bool active_ = false;
  bool text_input_ = false;
  bool resizable_ = true;
  bool decorated_ = true;
  bool maximized_ = false;
  Bounds restore_bounds_, previous_bounds_;
  std::string app_id_;
  float scale_ = 1;  // the desktop's scale over SDL's window coordinates
  // Whether the pointer is over the window now, as the display server has it.
  bool pointer_inside() const;
  Point last_mouse_;
  std::optional<CaptionArea> pressed_caption_;
  // A press in the drag area goes to the window manager as a move, so SDL counts no
  // clicks there: two such presses close in time and place are a double click.
  struct DragPress {
    Point at;
    uint32_t ms = 0;
  };
  // Whether this press in the drag area ends a double click.
  bool drag_area_pressed(Point at, uint32_t ms);
  std::optional<Point> hit_drag_at_;  // the press SDL just gave to the window manager
  std::optional<DragPress> last_drag_press_;
  std::optional<CursorStyle> cursor_;
  Bounds ime_area_;
  std::chrono::nanoseconds refresh_interval_ = kDefaultRefreshInterval;
};

}  // namespace korvik::ui::sdl
