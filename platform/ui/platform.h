// The seam to the desktop: what the app needs of the platform (event loop wake-up,
// clock, clipboard, URLs, windows). The SDL2 backend implements it for real windows;
// the test platform implements it headless with virtual time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/geometry.h"
#include "platform/ui/input.h"

namespace korvik::ui {

class App;
class Image;

enum class Appearance : uint8_t { Light, Dark };

// Areas of a window without decorations that act as its caption.
enum class CaptionArea : uint8_t { Drag, Minimize, Maximize, Close };

struct WindowOptions {
  std::string title;
  std::optional<Bounds> bounds;  // centred at a default size when absent
  std::optional<Size> min_size;
  bool resizable = true;
  bool minimizable = true;
  bool decorations = true;
  std::string app_id;
  std::optional<int> display;
  bool focus = true;
  bool show = true;
  bool maximized = false;  // opens maximised; bounds are then the restore bounds
  // A dialog of the program's first window, which the window manager keeps it above.
  bool dialog = false;
};

// What a window tells the app; set once by the app when it wraps a platform window.
struct PlatformWindowCallbacks {
  // Returns whether a listener took the event; a taken key down must not also type
  // the text the system sends for it.
  std::function<bool(const InputEvent&)> input;
  std::function<void(Size, float scale)> resized;
  std::function<void(bool active)> active_changed;
  std::function<void(Appearance)> appearance_changed;
  // Asks the window's close handlers and closes it unless one says no; returns whether
  // it closed.
  std::function<bool()> close_requested;
  std::function<void()> moved;
  std::function<void()> frame_requested;  // redraw now (expose, display refresh)
  // Answers where the pointer is for the system's hit test of undecorated windows.
  std::function<std::optional<CaptionArea>(Point)> caption_hit_test;
};

// Why the clipboard's text could not be read whole.
struct ClipboardError {
  enum class Kind : uint8_t { TooLarge, Unreadable };
  Kind kind = Kind::Unreadable;
  std::string detail;  // what went wrong, for the log
  std::string text() const;
};
// The clipboard's text; none when it holds no text.
using ClipboardRead = std::expected<std::optional<std::string>, ClipboardError>;
// Reads at most `limit` bytes of the clipboard's text; may run on any thread and blocks
// until the clipboard's owner has answered.
using ClipboardReader = std::function<ClipboardRead(std::size_t limit)>;

class PlatformWindow {
 public:
  virtual ~PlatformWindow() = default;
  virtual void set_callbacks(PlatformWindowCallbacks callbacks) = 0;
  virtual Bounds bounds() const = 0;  // in screen logical pixels
  // The size of the display the window is on, logical pixels; none when unknown.
  virtual std::optional<Size> display_size() const { return std::nullopt; }
  virtual Size content_size() const = 0;
  virtual float scale_factor() const = 0;
  virtual Appearance appearance() const = 0;
  virtual bool is_active() const = 0;
  virtual bool is_maximized() const = 0;
  virtual Bounds restore_bounds() const = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void activate() = 0;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual void close() = 0;
  virtual void set_cursor(CursorStyle style) = 0;
  // Where the text-input caret is, for the system's candidate window.
  virtual void set_ime_area(const Bounds& area) = 0;
  virtual void set_text_input_enabled(bool enabled) = 0;
  // Shows a frame drawn at the window's scale; damage lists the changed device rects.
  virtual void present(const Image& frame, const std::vector<Bounds>& damage) = 0;
  // The window system's own pixels for the next frame, when it holds them in the frame's
  // layout at this device size: drawn into in place, a frame is presented without a
  // copy. `fresh` when they do not hold the frame presented last (a new surface).
  struct FrameTarget {
    Image* image = nullptr;
    bool fresh = false;
  };
  virtual std::optional<FrameTarget> frame_target(int /*width*/, int /*height*/) {
    return std::nullopt;
  }
  // Asks for a frame_requested callback at the next display refresh.
  virtual void request_frame() = 0;
  // The time between two refreshes of the display the window is on; frames are paced
  // to it.
  virtual std::chrono::nanoseconds refresh_interval() const { return kDefaultRefreshInterval; }

  // For displays that do not say their rate.
  static constexpr std::chrono::nanoseconds kDefaultRefreshInterval{1'000'000'000 / 60};
};

class Platform {
 public:
  virtual ~Platform() = default;
  // Monotonic time; virtual in tests.
  virtual std::chrono::nanoseconds now() const = 0;
  // Thread-safe: makes the loop call App::tick soon.
  virtual void wake() = 0;
  // Runs the loop on the calling (main) thread until quit.
  virtual void run(App& app) = 0;
  virtual void quit() = 0;
  // nullptr when the window cannot be opened; window_error() then says why.
  virtual std::unique_ptr<PlatformWindow> open_window(const WindowOptions& options) = 0;
  virtual std::string window_error() const { return "the window could not be opened"; }
  virtual std::optional<std::string> read_clipboard() = 0;
  // A reader for texts of any size off the UI thread; null when the clipboard is read
  // through read_clipboard on the UI thread (always, or for now: the program's own text).
  virtual ClipboardReader clipboard_reader() { return nullptr; }
  virtual void write_clipboard(const std::string& text) = 0;
  // The X11 PRIMARY selection (the text selected last, which the middle button pastes),
  // read and written as the clipboard is; platforms without one hold nothing there.
  virtual std::optional<std::string> read_primary() { return std::nullopt; }
  virtual ClipboardReader primary_reader() { return nullptr; }
  virtual void write_primary(const std::string& /*text*/) {}
  virtual void open_url(const std::string& url) = 0;
  virtual Appearance appearance() const = 0;
  // Whether input from the window system, or a descriptor the loop watches, waits to be
  // read: long work on the UI thread (a flood's feed) gives the loop a turn for it.
  virtual bool input_waiting() { return false; }
  // Whether the loop can wait on descriptors of others; when not, read them on a thread.
  virtual bool can_watch_readable() const { return false; }
  // UI thread only. Calls `ready` on the loop's thread whenever `fd` may be read, until
  // it answers false or the descriptor is unwatched; false when the loop cannot.
  virtual bool watch_readable(int /*fd*/, std::function<bool()> /*ready*/) { return false; }
  virtual void unwatch_readable(int /*fd*/) {}
};

}  // namespace korvik::ui
