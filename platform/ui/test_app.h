// The headless app for tests: the same app and windows on a test platform with
// virtual time, an in-memory clipboard, simulated input and frames that can be saved
// as PNG files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/app.h"
#include "platform/ui/window.h"

namespace korvik::ui {

class TestPlatformWindow;

class TestPlatform final : public Platform {
 public:
  std::chrono::nanoseconds now() const override { return now_; }
  void wake() override {}
  void run(App& app) override;
  void quit() override { quit_ = true; }
  std::unique_ptr<PlatformWindow> open_window(const WindowOptions& options) override;
  std::string window_error() const override { return window_error_; }
  std::optional<std::string> read_clipboard() override { return clipboard_; }
  void write_clipboard(const std::string& text) override { clipboard_ = text; }
  void open_url(const std::string& url) override { urls_.push_back(url); }
  Appearance appearance() const override { return appearance_; }

  void set_now(std::chrono::nanoseconds t) { now_ = t; }
  const std::vector<std::string>& opened_urls() const { return urls_; }
  bool quit_requested() const { return quit_; }
  void set_appearance(Appearance a) { appearance_ = a; }
  // The next open_window fails with this error text.
  void refuse_next_window(std::string error) { refuse_next_ = std::move(error); }
  // The options of every window opened (or refused), in order.
  const std::vector<WindowOptions>& window_requests() const { return requests_; }

 private:
  std::chrono::nanoseconds now_{0};
  std::optional<std::string> refuse_next_;
  std::string window_error_ = "the window could not be opened";
  std::vector<WindowOptions> requests_;
  std::optional<std::string> clipboard_;
  std::vector<std::string> urls_;
  bool quit_ = false;
  Appearance appearance_ = Appearance::Light;
};

class TestPlatformWindow final : public PlatformWindow {
 public:
  explicit TestPlatformWindow(const WindowOptions& options);
  void set_callbacks(PlatformWindowCallbacks callbacks) override {
    callbacks_ = std::move(callbacks);
  }
  Bounds bounds() const override { return bounds_; }
  Size content_size() const override { return bounds_.size; }
  float scale_factor() const override { return scale_; }
  Appearance appearance() const override { return appearance_; }
  bool is_active() const override { return active_; }
  bool is_maximized() const override { return maximized_; }
  // While maximised, the bounds it had before.
  Bounds restore_bounds() const override { return maximized_ ? restore_ : bounds_; }
  void set_title(const std::string& title) override { title_ = title; }
  void activate() override { set_active(true); }
  void minimize() override { minimized_ = true; }
  void toggle_maximize() override;
  void close() override { closed_ = true; }
  void set_cursor(CursorStyle style) override { cursor_ = style; }
  void set_ime_area(const Bounds& area) override { ime_area_ = area; }
  void set_text_input_enabled(bool enabled) override { text_input_ = enabled; }
  void present(const Image&, const std::vector<Bounds>&) override { ++presented_; }
  void request_frame() override {}

  void resize(Size size, float scale);
  void set_active(bool active);
  void set_appearance(Appearance a);
  PlatformWindowCallbacks& callbacks() { return callbacks_; }
  const std::string& title() const { return title_; }
  CursorStyle cursor() const { return cursor_; }
  bool text_input_enabled() const { return text_input_; }
  int presented() const { return presented_; }
  bool closed() const { return closed_; }
  bool minimized() const { return minimized_; }

 private:
  PlatformWindowCallbacks callbacks_;
  Bounds bounds_;
  Bounds restore_;
  float scale_ = 1;
  Appearance appearance_ = Appearance::Light;
  bool active_ = true, maximized_ = false, minimized_ = false, closed_ = false, text_input_ = false;
  std::string title_;
  CursorStyle cursor_ = CursorStyle::Arrow;
  Bounds ime_area_;
  int presented_ = 0;
};

class TestWindow;

class TestApp {
 public:
  enum class Text { Fixed, System };
  explicit TestApp(Text text = Text::Fixed);
  ~TestApp();
  App& app() { return *app_; }
  TestPlatform& platform() { return *platform_; }
  // Runs posted work, effects, frames and finished background jobs until nothing is left.
  void run_until_idle();
  // Moves virtual time forward, firing due timers in order.
  void advance_clock(Duration by);
  // Opens a window whose root view is built by f(Window&, App&).
  TestWindow open_window(Size size, std::function<AnyView(Window&, App&)> build_root);

 private:
  TestPlatform* platform_;
  std::unique_ptr<App> app_;
};

class TestWindow {
 public:
  TestWindow(TestApp& test, WindowHandle handle);
  Window& window() const;
  TestPlatformWindow& platform_window() const;
  // "a", "enter", "ctrl-shift-t", "shift-tab": key down (and the text it types if no
  // listener took it), then key up.
  void simulate_keystroke(const std::string& keystroke, bool repeat = false);
  void simulate_keystrokes(const std::string& space_separated);
  void simulate_input(const std::string& text);
  void simulate_ime_compose(const std::string& text, int cursor);
  void simulate_mouse_move(Point p, std::optional<MouseButton> pressed = std::nullopt);
  void simulate_mouse_down(Point p, MouseButton button = MouseButton::Left, Modifiers m = {},
                           int click_count = 1);
  void simulate_mouse_up(Point p, MouseButton button = MouseButton::Left, Modifiers m = {},
                         int click_count = 1);
  void simulate_click(Point p, MouseButton button = MouseButton::Left, Modifiers m = {},
                      int click_count = 1);
  void simulate_scroll(Point p, ScrollDelta delta, Modifiers m = {});
  void simulate_resize(Size size, float scale = 1);
  // Where the element with this id (its text, "name" or "name-index") was last drawn.
  std::optional<Bounds> bounds_of(const std::string& id) const;
  Point center_of(const std::string& id) const;
  void click(const std::string& id);
  std::expected<void, std::string> save_png(const std::string& path) const;

 private:
  TestApp* test_;
  WindowHandle handle_;
};

Keystroke parse_keystroke(const std::string& text);

}  // namespace korvik::ui
