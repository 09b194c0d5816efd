/*
 * Runs an App without a real display, on a platform whose clock and windows the test controls.
 * Simulated input goes through the window's platform callbacks, and then the app is run until
 * idle, so a test can check the result right after the call. Time stands still until
 * advance_clock() moves it from one timer to the next. TestWindow keeps only a handle and looks
 * the window up on each use, so the TestApp has to outlive it.
 */
#include "platform/ui/test_app.h"

#include <sstream>

#include "platform/ui/text_system.h"

namespace korvik::ui {

void TestPlatform::run(App& app) {
  while (!quit_ && app.tick()) {}
}

// The request is recorded before the refusal is checked, so refused windows show up in requests_
// too.
std::unique_ptr<PlatformWindow> TestPlatform::open_window(const WindowOptions& options) {
  requests_.push_back(options);
  // A refusal counts for one window: it is cleared here, and the next call succeeds again.
  if (refuse_next_) {
    window_error_ = std::move(*refuse_next_);
    refuse_next_.reset();
    return nullptr;
  }
  return std::make_unique<TestPlatformWindow>(options);
}

// Uses a pretend screen of 1920 by 1080. A window of 800 by 600 grows to that and returns to its
// old bounds on the second call. The flag flips before the callback, so a handler that asks
// already sees the new state.
void TestPlatformWindow::toggle_maximize() {
  if (!maximized_) {
    restore_ = bounds_;
    bounds_ = Bounds{{0, 0}, {1920, 1080}};
  } else {
    bounds_ = restore_;
  }
  maximized_ = !maximized_;
  if (callbacks_.resized) callbacks_.resized(bounds_.size, scale_);
}

TestPlatformWindow::TestPlatformWindow(const WindowOptions& options) {
  bounds_ = options.bounds.value_or(Bounds{{0, 0}, {800, 600}});
  restore_ = bounds_;
  title_ = options.title;
  maximized_ = options.maximized;
}

void TestPlatformWindow::resize(Size size, float scale) {
  bounds_.size = size;
  scale_ = scale;
  if (callbacks_.resized) callbacks_.resized(size, scale);
}

void TestPlatformWindow::set_active(bool active) {
  active_ = active;
  if (callbacks_.active_changed) callbacks_.active_changed(active);
}

void TestPlatformWindow::set_appearance(Appearance a) {
  appearance_ = a;
  if (callbacks_.appearance_changed) callbacks_.appearance_changed(a);
}

TestApp::TestApp(Text text) {
  auto platform = std::make_unique<TestPlatform>();
  // Taken before the move below, which leaves the local pointer null.
  platform_ = platform.get();
  app_ =
      std::make_unique<App>(std::move(platform), text == Text::Fixed ? make_fixed_text_system()
                                                                     : make_system_text_system());
}

TestApp::~TestApp() { app_.reset(); }

// Tries the sources of work in order and starts over whenever one made progress, since finished
// work may have queued more for the UI thread. It returns once a round finds nothing left to do.
// The limit of 10000 rounds ends the loop even if a task keeps rescheduling itself.
void TestApp::run_until_idle() {
  for (int guard = 0; guard < 10000; ++guard) {
    bool ran = app_->tick();
    if (ran || app_->has_pending_work()) continue;
    if (app_->background_executor().busy()) {
      app_->background_executor().wait_idle(std::chrono::milliseconds(2000));
      continue;
    }
    // A blocking call that outlasts the wait is left running, as quitting leaves it.
    if (app_->blocking_executor().busy() &&
        app_->blocking_executor().wait_idle(std::chrono::milliseconds(2000)))
      continue;
    // Virtual time stands still here, so frames held back by pacing would never come
    // due: they are drawn once everything else is done.
    if (app_->draw_pending_frames()) continue;
    break;
  }
}

// Steps through the timers instead of jumping, so each callback sees the time it was due. The next
// deadline is read anew every round, which includes timers set by callbacks: a timer that rearms
// itself every 30 ms fires at 30, 60 and 90 when the clock moves by 100, and then the clock goes
// to 100.
void TestApp::advance_clock(Duration by) {
  const Duration target = platform_->now() + by;
  // Lets queued tasks set their timers first, counted from the old time.
  run_until_idle();
  while (auto next = app_->next_timer_deadline()) {
    if (*next > target) break;
    // A deadline already in the past must not turn the clock back.
    platform_->set_now(std::max(platform_->now(), *next));
    run_until_idle();
  }
  platform_->set_now(target);
  run_until_idle();
}

TestWindow TestApp::open_window(Size size, std::function<AnyView(Window&, App&)> build_root) {
  WindowOptions o;
  o.bounds = Bounds{{0, 0}, size};
  auto handle = app_->open_window(o, std::move(build_root));
  run_until_idle();
  return TestWindow(*this, *handle);  // the test platform always opens windows
}

// Splits at dashes; the last part is the key and those before it are modifiers. "ctrl-shift-a"
// gives the key "a" with the text "A", and "ctrl--" gives control with the minus key. Parts that
// name no known modifier are ignored.
Keystroke parse_keystroke(const std::string& text) {
  Keystroke k;
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dash = text.find('-', start);
    // A trailing "-" is the minus key itself.
    if (dash == std::string::npos || dash + 1 == text.size()) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, dash - start));
    start = dash + 1;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto& m = parts[i];
    if (m == "ctrl" || m == "control")
      k.modifiers.control = true;
    else if (m == "alt")
      k.modifiers.alt = true;
    else if (m == "altgr")  // as the platform reports AltGr
      k.modifiers.control = k.modifiers.alt = k.modifiers.alt_gr = true;
    else if (m == "shift")
      k.modifiers.shift = true;
    else if (m == "cmd" || m == "super" || m == "win" || m == "platform")
      k.modifiers.platform = true;
    else if (m == "fn")
      k.modifiers.function = true;
  }
  k.key = parts.back();
  char typed = 0;
  if (k.key == "space")
    typed = ' ';
  else if (k.key.size() == 1)
    typed = k.key[0];
  // Only the text is capitalized; k.key keeps the letter as written, so bindings compare against
  // the lowercase name plus shift.
  if (k.modifiers.shift && typed >= 'a' && typed <= 'z')
    typed = static_cast<char>(typed - 'a' + 'A');
  if (typed) k.key_char.push_back(typed);
  return k;
}

TestWindow::TestWindow(TestApp& test, WindowHandle handle) : test_(&test), handle_(handle) {}

// The window must still be open, as the lookup result is dereferenced unchecked.
Window& TestWindow::window() const { return *test_->app().window(handle_.id); }

TestPlatformWindow& TestWindow::platform_window() const {
  return static_cast<TestPlatformWindow&>(window().platform_window());
}

// Sends key down, text, key up. The text follows only if no handler took the key and no control,
// alt or platform modifier is held, so a shortcut doesn't type its letter as well.
void TestWindow::simulate_keystroke(const std::string& keystroke, bool repeat) {
  Keystroke k = parse_keystroke(keystroke);
  auto& cb = platform_window().callbacks();
  const bool handled = cb.input(KeyDownEvent{k, repeat});
  const auto& m = k.modifiers;
  if (!handled && !k.key_char.empty() && !m.control && !m.alt && !m.platform)
    cb.input(TextInputEvent{k.key_char});
  cb.input(KeyUpEvent{k});
  test_->run_until_idle();
}

// Splits on whitespace, so the space key has to be written as "space".
void TestWindow::simulate_keystrokes(const std::string& space_separated) {
  std::istringstream in(space_separated);
  for (std::string k; in >> k;) simulate_keystroke(k);
}

// Sends the text as one event without key events, so key bindings don't see it.
void TestWindow::simulate_input(const std::string& text) {
  platform_window().callbacks().input(TextInputEvent{text});
  test_->run_until_idle();
}

void TestWindow::simulate_ime_compose(const std::string& text, int cursor) {
  platform_window().callbacks().input(TextEditingEvent{text, cursor});
  test_->run_until_idle();
}

void TestWindow::simulate_mouse_move(Point p, std::optional<MouseButton> pressed) {
  platform_window().callbacks().input(MouseMoveEvent{p, pressed, {}});
  test_->run_until_idle();
}

void TestWindow::simulate_mouse_down(Point p, MouseButton button, Modifiers m, int click_count) {
  platform_window().callbacks().input(MouseDownEvent{button, p, m, click_count, false});
  test_->run_until_idle();
}

void TestWindow::simulate_mouse_up(Point p, MouseButton button, Modifiers m, int click_count) {
  platform_window().callbacks().input(MouseUpEvent{button, p, m, click_count});
  test_->run_until_idle();
}

// Moves the pointer there first, as a real mouse would. Each step runs the app until idle, so the
// press meets whatever the move changed.
void TestWindow::simulate_click(Point p, MouseButton button, Modifiers m, int click_count) {
  simulate_mouse_move(p);
  simulate_mouse_down(p, button, m, click_count);
  simulate_mouse_up(p, button, m, click_count);
}

void TestWindow::simulate_scroll(Point p, ScrollDelta delta, Modifiers m) {
  simulate_mouse_move(p);
  platform_window().callbacks().input(ScrollWheelEvent{p, delta, m});
  test_->run_until_idle();
}

void TestWindow::simulate_resize(Size size, float scale) {
  platform_window().resize(size, scale);
  test_->run_until_idle();
}

std::optional<Bounds> TestWindow::bounds_of(const std::string& id) const {
  return window().element_bounds(id);
}

// An unknown id gives (-1, -1), just outside the window's top left corner. click() passes that on
// without an error, so check bounds_of() where the element may be missing.
Point TestWindow::center_of(const std::string& id) const {
  auto b = bounds_of(id);
  return b ? b->center() : Point{-1, -1};
}

void TestWindow::click(const std::string& id) { simulate_click(center_of(id)); }

std::expected<void, std::string> TestWindow::save_png(const std::string& path) const {
  return window().frame().write_png(path);
}

}  // namespace korvik::ui
