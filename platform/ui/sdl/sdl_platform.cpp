#include "platform/ui/sdl/sdl_platform.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/os/monitors.h"
#include "platform/os/thread.h"
#include "platform/ui/app.h"
#include "platform/ui/sdl/desktop_appearance.h"
#include "platform/ui/sdl/sdl_keys.h"
#include "platform/ui/sdl/x11_clipboard.h"
#include "platform/ui/sdl/x11_focus.h"
#include "platform/ui/sdl/x11_requests.h"

extern char** environ;

namespace korvik::ui::sdl {

namespace {
enum UserCode : int32_t { kWake = 0, kAppearance = 1 };
constexpr int kResizeBorder = 6;
constexpr Size kDefaultSize{1024, 700};

// A whole-number desktop scale asked for through GDK_SCALE (X11 reports none of its own).
float env_scale() {
  const char* v = std::getenv("GDK_SCALE");
  if (!v) return 1;
  const int n = std::atoi(v);
  return n >= 1 && n <= 4 ? static_cast<float>(n) : 1.f;
}

std::optional<MouseButton> button_from_sdl(uint8_t b) {
  switch (b) {
    case SDL_BUTTON_LEFT:
      return MouseButton::Left;
    case SDL_BUTTON_MIDDLE:
      return MouseButton::Middle;
    case SDL_BUTTON_RIGHT:
      return MouseButton::Right;
    case SDL_BUTTON_X1:
      return MouseButton::Back;
    case SDL_BUTTON_X2:
      return MouseButton::Forward;
    default:
      return std::nullopt;
  }
}

std::optional<MouseButton> pressed_from_state(uint32_t state) {
  if (state & SDL_BUTTON_LMASK) return MouseButton::Left;
  if (state & SDL_BUTTON_RMASK) return MouseButton::Right;
  if (state & SDL_BUTTON_MMASK) return MouseButton::Middle;
  if (state & SDL_BUTTON_X1MASK) return MouseButton::Back;
  if (state & SDL_BUTTON_X2MASK) return MouseButton::Forward;
  return std::nullopt;
}

SDL_Cursor* system_cursor(CursorStyle style) {
  static std::array<SDL_Cursor*, 9> cursors{};
  const auto i = static_cast<size_t>(style);
  if (i >= cursors.size()) return nullptr;
  if (!cursors[i]) {
    SDL_SystemCursor id = SDL_SYSTEM_CURSOR_ARROW;
    switch (style) {
      case CursorStyle::Arrow:
        id = SDL_SYSTEM_CURSOR_ARROW;
        break;
      case CursorStyle::IBeam:
        id = SDL_SYSTEM_CURSOR_IBEAM;
        break;
      case CursorStyle::PointingHand:
        id = SDL_SYSTEM_CURSOR_HAND;
        break;
      case CursorStyle::ResizeLeftRight:
      case CursorStyle::ResizeColumn:
        id = SDL_SYSTEM_CURSOR_SIZEWE;
        break;
      case CursorStyle::ResizeUpDown:
      case CursorStyle::ResizeRow:
        id = SDL_SYSTEM_CURSOR_SIZENS;
        break;
      case CursorStyle::Crosshair:
        id = SDL_SYSTEM_CURSOR_CROSSHAIR;
        break;
      case CursorStyle::OperationNotAllowed:
        id = SDL_SYSTEM_CURSOR_NO;
        break;
    }
    cursors[i] = SDL_CreateSystemCursor(id);
  }
  return cursors[i];
}

// The compatibility switch (set for the compatible display mode): every frame is
// presented whole instead of by its damaged rectangles. Read once, when the platform
// starts: the program removes it afterwards so that the shells do not inherit it.
bool whole_frames_switch() {
  const char* v = std::getenv("KORVIK_UI_DISABLE_DIRECT_COMPOSITION");
  return v && *v && std::strcmp(v, "0") != 0;
}

os::PixelRect pixel_rect(const SDL_Rect& r) { return {r.x, r.y, r.x + r.w, r.y + r.h}; }

SDL_HitTestResult hit_test(SDL_Window*, const SDL_Point* at, void* data) {
  auto* self = static_cast<SdlWindow*>(data);
  return static_cast<SDL_HitTestResult>(self->hit_test_press(at->x, at->y));
}

// SDL's own double-click measures (its hints, else its defaults), so a double click on
// the drag area is timed as one anywhere else in the window.
uint32_t double_click_ms() {
  const char* v = SDL_GetHint(SDL_HINT_MOUSE_DOUBLE_CLICK_TIME);
  const int ms = v && *v ? std::atoi(v) : 0;
  return ms > 0 ? static_cast<uint32_t>(ms) : 500;
}
float double_click_radius() {
  const char* v = SDL_GetHint(SDL_HINT_MOUSE_DOUBLE_CLICK_RADIUS);
  const int px = v && *v ? std::atoi(v) : 0;
  return px > 0 ? static_cast<float>(px) : 32.f;
}
}  // namespace

// ---- platform

SdlPlatform::SdlPlatform() = default;

std::expected<std::unique_ptr<SdlPlatform>, std::string> SdlPlatform::create(
    const std::string& app_id) {
  // Close requests go through the windows' handlers, not straight to quit.
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  SDL_SetHint(SDL_HINT_IME_SHOW_UI, "1");
  // Frames are drawn in software: the X server's shared-memory window surface beats a
  // texture uploaded through a (software) GL renderer.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  // SDL reads the X11 class and the Wayland app id from the environment once, when its
  // video starts; they are set only for that, so programs started later (the shells)
  // do not take this program's class. A class the user set is theirs and stays.
  std::vector<const char*> ours;
  if (!app_id.empty()) {
    SDL_SetHint(SDL_HINT_APP_NAME, app_id.c_str());
    for (const char* name : {"SDL_VIDEO_X11_WMCLASS", "SDL_VIDEO_WAYLAND_WMCLASS"})
      if (!std::getenv(name) && setenv(name, app_id.c_str(), 0) == 0) ours.push_back(name);
  }
  const int started = SDL_InitSubSystem(SDL_INIT_VIDEO);
  for (const char* name : ours) unsetenv(name);
  if (started != 0) return std::unexpected(std::string(SDL_GetError()));
  // With no display SDL falls back to a driver without a screen, where the program would
  // run on unseen, holding a shell: only a driver that shows windows counts.
  if (!driver_shows_windows()) {
    const char* driver = SDL_GetCurrentVideoDriver();
    const std::string name = driver ? driver : "";
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return std::unexpected("no display: none is set or reachable, and SDL's \"" + name +
                           "\" video driver shows no windows");
  }
  std::unique_ptr<SdlPlatform> p(new SdlPlatform());
  p->whole_frames_ = whole_frames_switch();
  p->user_event_ = SDL_RegisterEvents(1);
  if (p->user_event_ == static_cast<uint32_t>(-1)) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return std::unexpected(std::string("no SDL user event left"));
  }
  p->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  SdlPlatform* raw = p.get();
  p->appearance_ = std::make_unique<DesktopAppearance>([raw] {
    SDL_Event e{};
    e.type = raw->user_event_;
    e.user.code = kAppearance;
    SDL_PushEvent(&e);
    raw->wake();
  });
  SDL_StopTextInput();
  SDL_SetEventFilter(&SdlPlatform::typed_text_filter, raw);
  publish_monitors();
  return p;
}

bool SdlPlatform::driver_shows_windows() {
  const char* driver = SDL_GetCurrentVideoDriver();
  const std::string name = driver ? driver : "";
  constexpr std::array<const char*, 3> kShown = {"x11", "wayland", "KMSDRM"};
  return std::any_of(kShown.begin(), kShown.end(), [&](const char* d) { return name == d; });
}

void SdlPlatform::publish_monitors() {
  auto monitors = display_records();
  if (!monitors.empty()) os::set_monitors(std::move(monitors));
}

std::vector<os::MonitorRecord> SdlPlatform::display_records() {
  const int count = SDL_GetNumVideoDisplays();
  if (count <= 0) return {};
  const float scale = env_scale();
  std::vector<os::MonitorRecord> monitors;
  for (int i = 0; i < count; ++i) {
    SDL_Rect whole{}, usable{};
    if (SDL_GetDisplayBounds(i, &whole) != 0) continue;
    if (SDL_GetDisplayUsableBounds(i, &usable) != 0) usable = whole;
    os::MonitorRecord m;
    const char* name = SDL_GetDisplayName(i);
    m.device_name = name ? name : "";
    m.monitor = pixel_rect(whole);
    m.work_area = pixel_rect(usable);
    m.primary = whole.x == 0 && whole.y == 0;
    m.dpi = static_cast<std::uint32_t>(std::lround(96 * scale));
    monitors.push_back(std::move(m));
  }
  if (monitors.empty()) return monitors;
  if (std::none_of(monitors.begin(), monitors.end(), [](auto& m) { return m.primary; }))
    monitors.front().primary = true;
  // The primary monitor first, as the monitor queries list it.
  std::stable_partition(monitors.begin(), monitors.end(), [](auto& m) { return m.primary; });
  return monitors;
}

SdlPlatform::~SdlPlatform() {
  appearance_.reset();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  // The last user also releases SDL's own connections (D-Bus among them).
  if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
}

std::chrono::nanoseconds SdlPlatform::now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

void SdlPlatform::wake() {
  // Work the loop posts itself outside its wait is seen by the tick that follows (a pty
  // the loop read, whose output task wakes).
  if (std::this_thread::get_id() == loop_thread_.load(std::memory_order_relaxed) && !pumping_)
    return;
  // One wake in flight is enough; the loop clears the flag before it ticks.
  if (wake_pending_.exchange(true)) return;
  if (own_wait_.load()) {
    const std::uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) == sizeof one) return;
  }
  SDL_Event e{};
  e.type = user_event_;
  e.user.code = kWake;
  if (SDL_PushEvent(&e) != 1) wake_pending_ = false;
}

Appearance SdlPlatform::appearance() const {
  return appearance_ ? appearance_->current() : Appearance::Light;
}

std::optional<std::string> SdlPlatform::read_clipboard() {
  if (!SDL_HasClipboardText()) return std::nullopt;
  char* text = SDL_GetClipboardText();
  if (!text) return std::nullopt;
  std::string out(text);
  SDL_free(text);
  return out;
}

namespace {

ClipboardReader x11_reader(SDL_Window* any_window, XSelection selection) {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!driver || std::strcmp(driver, "x11") != 0) return nullptr;
  // SDL answers for its own text only while the UI thread runs, and reads it at once.
  if (any_window && sdl_owns_x11_clipboard(any_window, selection)) return nullptr;
  return [selection](std::size_t limit) {
    return read_x11_clipboard(limit, std::chrono::seconds(2), selection);
  };
}

}  // namespace

ClipboardReader SdlPlatform::clipboard_reader() {
  return x11_reader(windows_.empty() ? nullptr : windows_.front()->window_, XSelection::Clipboard);
}

void SdlPlatform::write_clipboard(const std::string& text) { SDL_SetClipboardText(text.c_str()); }

std::optional<std::string> SdlPlatform::read_primary() {
  if (!SDL_HasPrimarySelectionText()) return std::nullopt;
  char* text = SDL_GetPrimarySelectionText();
  if (!text) return std::nullopt;
  std::string out(text);
  SDL_free(text);
  return out;
}

ClipboardReader SdlPlatform::primary_reader() {
  return x11_reader(windows_.empty() ? nullptr : windows_.front()->window_, XSelection::Primary);
}

void SdlPlatform::write_primary(const std::string& text) {
  SDL_SetPrimarySelectionText(text.c_str());
}

void SdlPlatform::open_url(const std::string& url) {
  // A leading dash would read as an option of xdg-open.
  if (url.empty() || url[0] == '-') return;
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
      0) {
    std::fprintf(stderr, "korvik ui: xdg-open could not be started\n");
    return;
  }
  // Reaped off the UI thread; xdg-open may wait for the browser.
  std::thread([pid] {
    os::prepare_thread("xdg-open-reap");
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
}

SdlWindow* SdlPlatform::window_for(uint32_t sdl_id) const {
  for (SdlWindow* w : windows_)
    if (w->sdl_id() == sdl_id) return w;
  return nullptr;
}

void SdlPlatform::forget(SdlWindow* w) { std::erase(windows_, w); }

std::unique_ptr<PlatformWindow> SdlPlatform::open_window(const WindowOptions& options) {
  const float ds = env_scale();
  uint32_t flags = SDL_WINDOW_ALLOW_HIGHDPI;
  if (options.resizable) flags |= SDL_WINDOW_RESIZABLE;
  if (!options.decorations) flags |= SDL_WINDOW_BORDERLESS;
  // A dialog is marked before it is mapped: window managers read its type then.
  SDL_Window* owner = options.dialog && !windows_.empty() ? windows_.front()->window_ : nullptr;
  if (!options.show || owner) flags |= SDL_WINDOW_HIDDEN;
  if (options.maximized) flags |= SDL_WINDOW_MAXIMIZED;
  const Size size = options.bounds ? options.bounds->size : kDefaultSize;
  const int display = options.display.value_or(0);
  int x = static_cast<int>(SDL_WINDOWPOS_CENTERED_DISPLAY(display)), y = x;
  if (options.bounds) {
    x = static_cast<int>(std::lround(options.bounds->origin.x * ds));
    y = static_cast<int>(std::lround(options.bounds->origin.y * ds));
  }
  SDL_Window* sw =
      SDL_CreateWindow(options.title.c_str(), x, y, std::max(1, static_cast<int>(size.width * ds)),
                       std::max(1, static_cast<int>(size.height * ds)), flags);
  if (!sw) {
    window_error_ = SDL_GetError();
    return nullptr;
  }
  if (owner) {
    x11_mark_dialog(sw, owner);
    if (options.show) SDL_ShowWindow(sw);
  }
  auto w = std::make_unique<SdlWindow>(*this, sw, options);
  windows_.push_back(w.get());
  watch_x11_connection(sw);
  return w;
}

bool SdlPlatform::pump(App& app, int max_wait_ms) {
  loop_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  const bool worked = app.tick();
  if (quit_) return false;
  int timeout = max_wait_ms;
  // A frame held back by pacing wakes the loop like a timer.
  auto deadline = app.next_timer_deadline();
  if (auto frame = app.next_frame_deadline(); frame && (!deadline || *frame < *deadline))
    deadline = frame;
  if (worked || app.has_pending_work()) {
    timeout = 0;
  } else if (deadline) {
    const auto left = *deadline - now();
    const int ms = left.count() <= 0 ? 0 : static_cast<int>((left.count() + 999'999) / 1'000'000);
    timeout = timeout < 0 ? ms : std::min(timeout, ms);
  }
  SDL_Event e;
  App* const outer = std::exchange(pumping_, &app);
  WatchedPoll watched;
  const bool got = wait_event(e, timeout, watched);
  pumping_ = outer;
  // SDL still used them after the text that closed them (and still does in a loop run
  // from inside its pump).
  if (!in_filter_)
    for (SDL_Window* w : std::exchange(closed_in_pump_, {})) SDL_DestroyWindow(w);
  if (got) {
    handle_event(app, e);
    // What SDL's pump left unread waits for the next wait's poll, which finds it at once.
    while (!quit_ && next_event(e, Socket::Quiet)) handle_event(app, e);
  }
  if (quit_) return false;
  run_watchers(watched);
  app.tick();
  return !quit_;
}

bool SdlPlatform::input_waiting() { return own_wait_.load() && readable_now(); }

bool SdlPlatform::readable_now() {
  auto* display = static_cast<Display*>(x11_display_);
  if (XEventsQueued(display, QueuedAlready) > 0) return true;
  // The loop asks this several times a turn: the list keeps its room between calls.
  std::vector<pollfd>& fds = readable_fds_;
  fds.assign(1, {ConnectionNumber(display), POLLIN, 0});
  // A watched pty (an echo the loop reads) waits for the loop's turn as a key does.
  for (const Watcher& w : watchers_) fds.push_back({w.fd, POLLIN, 0});
  if (::poll(fds.data(), fds.size(), 0) <= 0) return false;
  return (fds[0].revents & POLLIN) ||
         std::any_of(fds.begin() + 1, fds.end(), [](const pollfd& f) { return f.revents != 0; });
}

bool SdlPlatform::watch_readable(int fd, std::function<bool()> ready) {
  if (!own_wait_.load() || fd < 0) return false;
  unwatch_readable(fd);
  watchers_.push_back({fd, std::move(ready)});
  return true;
}

void SdlPlatform::unwatch_readable(int fd) {
  std::erase_if(watchers_, [fd](const Watcher& w) { return w.fd == fd; });
}

void SdlPlatform::run_watchers(const WatchedPoll& watched) {
  if (watchers_.empty()) return;
  std::vector<int> readable;
  if (watched.polled) {
    // A descriptor watched since the wait is polled by the next one, which then returns
    // at once.
    readable = watched.readable;
  } else {
    std::vector<pollfd> fds;
    for (const Watcher& w : watchers_) fds.push_back({w.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 0) <= 0) return;
    for (const pollfd& f : fds)
      if (f.revents != 0) readable.push_back(f.fd);
  }
  // A watcher may unwatch itself or others: each is looked up again before its call.
  for (int fd : readable) {
    auto it = std::find_if(watchers_.begin(), watchers_.end(),
                           [&](const Watcher& w) { return w.fd == fd; });
    if (it == watchers_.end()) continue;
    auto ready = it->ready;
    if (!ready()) unwatch_readable(fd);
  }
}

void SdlPlatform::clear_wake() {
  std::uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
  wake_pending_ = false;
}

bool SdlPlatform::next_event(SDL_Event& e, Socket socket) {
  if (!own_wait_.load()) return SDL_PollEvent(&e) != 0;
  if (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) return true;
  // A pump reads the socket twice for each check of an empty queue: it runs when the
  // server sent something, after a signal (SDL turns a pending one into its quit event
  // there) and now and then for the rest of SDL's own upkeep.
  const auto at = std::chrono::steady_clock::now();
  const bool sent = socket == Socket::Readable ||
                    XEventsQueued(static_cast<Display*>(x11_display_), QueuedAlready) > 0;
  if (!pump_due_ && at - last_pump_ < kPumpInterval && !sent) return false;
  pump_due_ = false;
  last_pump_ = at;
  return SDL_PollEvent(&e) != 0;
}

bool SdlPlatform::wait_event(SDL_Event& e, int timeout_ms, WatchedPoll& watched) {
  if (!own_wait_.load())
    return (timeout_ms < 0 ? SDL_WaitEvent(&e) : SDL_WaitEventTimeout(&e, timeout_ms)) != 0;
  auto* display = static_cast<Display*>(x11_display_);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The socket itself is asked by the poll below: a first look takes only what SDL
  // queued or Xlib holds.
  Socket socket = Socket::Quiet;
  for (bool pumped_again = false;;) {
    // Reads what the server sent; what SDL queued or Xlib holds is never waited past.
    if (next_event(e, std::exchange(socket, Socket::Quiet))) return true;
    if (x11_requests_unsent(display)) XFlush(display);
    if (XEventsQueued(display, QueuedAlready) > 0 && !pumped_again) {
      pumped_again = true;
      continue;
    }
    int wait = -1;
    if (timeout_ms >= 0) {
      // Rounded up: a wait that ends before a held-back frame is due draws nothing.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    std::vector<pollfd>& fds = wait_fds_;
    fds.assign({{ConnectionNumber(display), POLLIN, 0}, {wake_fd_, POLLIN, 0}});
    for (const Watcher& w : watchers_) fds.push_back({w.fd, POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), wait);
    watched.polled = ready >= 0;
    watched.readable.clear();
    for (auto f = fds.begin() + 2; f != fds.end(); ++f)
      if (f->revents != 0) watched.readable.push_back(f->fd);
    if (fds[1].revents & POLLIN) clear_wake();
    // What the poll found on the X connection is not asked again.
    socket = (fds[0].revents & POLLIN) ? Socket::Readable : Socket::Quiet;
    // A posted task or a watched descriptor: the pump runs them after this.
    if ((fds[1].revents & POLLIN) || !watched.readable.empty()) return next_event(e, socket);
    if (ready == 0) return next_event(e, Socket::Quiet);
    if (ready < 0) {
      if (errno != EINTR) return false;
      pump_due_ = true;
    }
  }
}

void SdlPlatform::watch_x11_connection(SDL_Window* window) {
  if (own_wait_.load() || wake_fd_ < 0 || !window) return;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  x11_display_ = info.info.x11.display;
  own_wait_ = true;
  // A wake pushed as an SDL event before this stays in SDL's queue and is still seen.
}

void SdlPlatform::run(App& app) {
  quit_ = false;
  while (pump(app)) {}
}

bool SdlPlatform::dispatch(SdlWindow* w, const InputEvent& ev) {
  return w && w->callbacks_.input ? w->callbacks_.input(ev) : false;
}

SdlWindow* SdlPlatform::focused_window(uint32_t sdl_id) const {
  SdlWindow* w = window_for(sdl_id);
  if (!w && SDL_GetKeyboardFocus()) w = window_for(SDL_GetWindowID(SDL_GetKeyboardFocus()));
  return w;
}

void SdlPlatform::key_event(const SDL_Event& e, const std::string& typed) {
  SdlWindow* w = focused_window(e.key.windowID);
  const auto mod = static_cast<uint16_t>(e.key.keysym.mod);
  Keystroke k = keystroke_from_sdl(e.key.keysym.sym, mod, typed);
  if (k.key.empty()) {
    dispatch(w, ModifiersChangedEvent{
                    modifiers_from_sdl(static_cast<uint16_t>(SDL_GetModState()), false)});
    return;
  }
  if (e.type == SDL_KEYUP) {
    dispatch(w, KeyUpEvent{std::move(k)});
    return;
  }
  const bool handled = dispatch(w, KeyDownEvent{std::move(k), e.key.repeat != 0});
  // A key a listener took types nothing.
  drop_next_text_ = handled && !typed.empty();
}

// Typed text is handled as SDL reads it from the X server, inside its pump: the rest of
// the pump (the user time SDL sets on the window for each key press, which wakes the
// server; the events read after it) and a second pump for the text no longer stand
// between the key and the terminal. The event filter runs on the thread that pushes the
// event; only the UI thread's pump pushes text.
int SdlPlatform::typed_text_filter(void* self, SDL_Event* event) {
  auto* p = static_cast<SdlPlatform*>(self);
  if (event->type != SDL_TEXTINPUT || !p->pumping_ || p->in_filter_) return 1;
  // Only when the key down of this text is all that waits, so nothing overtakes anything,
  // and no modifier makes it a likely shortcut.
  SDL_Event queued[2];
  if (SDL_PeepEvents(queued, 2, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) != 1 ||
      queued[0].type != SDL_KEYDOWN || queued[0].key.windowID != event->text.windowID ||
      (queued[0].key.keysym.mod & (KMOD_CTRL | KMOD_ALT | KMOD_GUI)) != 0)
    return 1;
  SDL_Event down;
  if (SDL_PeepEvents(&down, 1, SDL_GETEVENT, SDL_KEYDOWN, SDL_KEYDOWN) != 1) return 1;
  App& app = *p->pumping_;
  p->in_filter_ = true;
  const std::string typed = event->text.text;
  p->key_event(down, typed);
  SDL_Event text = *event;
  if (!std::exchange(p->drop_next_text_, false)) p->handle_event(app, text);
  p->in_filter_ = false;
  return 0;
}

void SdlPlatform::handle_event(App& app, const SDL_Event& e) {
  if (e.type == user_event_) {
    if (e.user.code == kWake) wake_pending_ = false;
    if (e.user.code == kAppearance) {
      const Appearance a = appearance();
      for (SdlWindow* w : std::vector(windows_))
        if (w->callbacks_.appearance_changed) w->callbacks_.appearance_changed(a);
    }
    return;
  }
  switch (e.type) {
    case SDL_QUIT:
      app.quit();
      return;
    case SDL_DISPLAYEVENT:
      publish_monitors();
      return;
    case SDL_WINDOWEVENT: {
      SdlWindow* w = window_for(e.window.windowID);
      if (!w) return;
      auto& cb = w->callbacks_;
      switch (e.window.event) {
        case SDL_WINDOWEVENT_SIZE_CHANGED:
          w->remember_restore_bounds();
          if (cb.resized) cb.resized(w->content_size(), w->scale_factor());
          break;
        case SDL_WINDOWEVENT_MOVED:
          w->remember_restore_bounds();
          if (cb.moved) cb.moved();
          break;
        case SDL_WINDOWEVENT_DISPLAY_CHANGED:  // the scale and rate may differ there
          w->read_refresh_interval();
          if (cb.resized) cb.resized(w->content_size(), w->scale_factor());
          break;
        case SDL_WINDOWEVENT_MAXIMIZED:
          w->maximized_ = true;
          if (w->restore_bounds_ == w->bounds()) w->restore_bounds_ = w->previous_bounds_;
          if (cb.resized) cb.resized(w->content_size(), w->scale_factor());
          break;
        case SDL_WINDOWEVENT_RESTORED:
          w->maximized_ = false;
          if (cb.resized) cb.resized(w->content_size(), w->scale_factor());
          if (!w->pointer_inside()) dispatch(w, MouseExitEvent{w->last_mouse_});
          break;
        case SDL_WINDOWEVENT_EXPOSED:
          if (w->window_surface()) SDL_UpdateWindowSurface(w->window_);
          if (cb.frame_requested) cb.frame_requested();
          break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
          w->active_ = true;
          w->apply_text_input();
          if (cb.active_changed) cb.active_changed(true);
          if (!w->pointer_inside()) dispatch(w, MouseExitEvent{w->last_mouse_});
          break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
          w->active_ = false;
          if (cb.active_changed) cb.active_changed(false);
          if (!w->pointer_inside()) dispatch(w, MouseExitEvent{w->last_mouse_});
          break;
        // A window that went away has lost the pointer, whatever the crossing events
        // said: a window manager that holds the pointer while it minimises sends none
        // that SDL passes on, and the pointer is elsewhere when the window comes back.
        case SDL_WINDOWEVENT_HIDDEN:
        case SDL_WINDOWEVENT_MINIMIZED:
        case SDL_WINDOWEVENT_LEAVE:
          dispatch(w, MouseExitEvent{w->last_mouse_});
          break;
        case SDL_WINDOWEVENT_SHOWN:
          if (!w->pointer_inside()) dispatch(w, MouseExitEvent{w->last_mouse_});
          break;
        case SDL_WINDOWEVENT_CLOSE:
          if (cb.close_requested) cb.close_requested();
          break;
        case SDL_WINDOWEVENT_HIT_TEST:
          // A press SDL handed to the window manager; on the drag area a double click
          // maximises or restores, as the desktop's own title bars do.
          if (auto at = std::exchange(w->hit_drag_at_, std::nullopt))
            if (w->drag_area_pressed(*at, e.window.timestamp)) w->toggle_maximize();
          break;
        default:
          break;
      }
      return;
    }
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      std::string typed;
      if (e.type == SDL_KEYDOWN) {
        // The text this key types, if any, is the next keyboard event in the queue.
        SDL_Event next;
        if (SDL_PeepEvents(&next, 1, SDL_PEEKEVENT, SDL_KEYDOWN, SDL_TEXTINPUT) == 1 &&
            next.type == SDL_TEXTINPUT)
          typed = next.text.text;
      }
      key_event(e, typed);
      return;
    }
    case SDL_TEXTINPUT: {
      if (drop_next_text_) {
        drop_next_text_ = false;
        return;
      }
      dispatch(focused_window(e.text.windowID), TextInputEvent{e.text.text});
      return;
    }
    case SDL_TEXTEDITING:
      dispatch(focused_window(e.edit.windowID), TextEditingEvent{e.edit.text, e.edit.start});
      return;
    case SDL_MOUSEMOTION: {
      SdlWindow* w = window_for(e.motion.windowID);
      if (!w) return;
      w->last_mouse_ = w->to_logical(e.motion.x, e.motion.y);
      dispatch(w,
               MouseMoveEvent{w->last_mouse_, pressed_from_state(e.motion.state),
                              modifiers_from_sdl(static_cast<uint16_t>(SDL_GetModState()), false)});
      return;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      SdlWindow* w = window_for(e.button.windowID);
      auto button = button_from_sdl(e.button.button);
      if (!w || !button) return;
      const Point p = w->to_logical(e.button.x, e.button.y);
      w->last_mouse_ = p;
      const Modifiers m = modifiers_from_sdl(static_cast<uint16_t>(SDL_GetModState()), false);
      const int clicks = std::max<int>(1, e.button.clicks);
      std::optional<CaptionArea> area;
      if (!w->decorated_ && w->callbacks_.caption_hit_test)
        area = w->callbacks_.caption_hit_test(p);
      if (e.type == SDL_MOUSEBUTTONDOWN) {
        w->pressed_caption_ = *button == MouseButton::Left ? area : std::nullopt;
        dispatch(w, MouseDownEvent{*button, p, m, clicks, !w->active_});
        return;
      }
      const bool handled = dispatch(w, MouseUpEvent{*button, p, m, clicks});
      const auto pressed = std::exchange(w->pressed_caption_, std::nullopt);
      // The caption buttons of an undecorated window, unless a view took the click.
      if (handled || *button != MouseButton::Left || !area || pressed != area) return;
      if (*area == CaptionArea::Minimize)
        w->minimize();
      else if (*area == CaptionArea::Maximize)
        w->toggle_maximize();
      else if (*area == CaptionArea::Close && w->callbacks_.close_requested)
        w->callbacks_.close_requested();
      return;
    }
    case SDL_MOUSEWHEEL: {
      SdlWindow* w = window_for(e.wheel.windowID);
      if (!w) return;
      Point d{wheel_lines(e.wheel.preciseX, e.wheel.x), wheel_lines(e.wheel.preciseY, e.wheel.y)};
      if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) d = {-d.x, -d.y};
      const Point p = w->to_logical(e.wheel.mouseX, e.wheel.mouseY);
      dispatch(
          w, ScrollWheelEvent{p, ScrollDelta{ScrollDelta::Unit::Lines, d},
                              modifiers_from_sdl(static_cast<uint16_t>(SDL_GetModState()), false)});
      return;
    }
    default:
      return;
  }
}

// ---- window

SdlWindow::SdlWindow(SdlPlatform& platform, SDL_Window* window, const WindowOptions& options)
    : platform_(platform),
      window_(window),
      id_(window ? SDL_GetWindowID(window) : 0),
      resizable_(options.resizable),
      decorated_(options.decorations),
      app_id_(options.app_id),
      scale_(env_scale()) {
  if (!window_) return;
  SDL_SetWindowData(window_, "korvik", this);
  if (options.min_size)
    SDL_SetWindowMinimumSize(window_,
                             std::max(1, static_cast<int>(options.min_size->width * scale_)),
                             std::max(1, static_cast<int>(options.min_size->height * scale_)));
  if (!options.decorations) SDL_SetWindowHitTest(window_, &hit_test, this);
  restore_bounds_ = previous_bounds_ = bounds();
  read_refresh_interval();
  if (options.show && options.focus) SDL_RaiseWindow(window_);
  active_ = (SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS) != 0;
}

SdlWindow::~SdlWindow() {
  close();
  platform_.forget(this);
}

void SdlWindow::read_refresh_interval() {
  refresh_interval_ = kDefaultRefreshInterval;
  const int display = window_ ? SDL_GetWindowDisplayIndex(window_) : -1;
  SDL_DisplayMode mode{};
  // SDL answers 0 for a rate it does not know; rates outside this range are not real.
  if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate >= 24 &&
      mode.refresh_rate <= 1000)
    refresh_interval_ = std::chrono::nanoseconds(1'000'000'000 / mode.refresh_rate);
}

Point SdlWindow::to_logical(float x, float y) const { return {x / scale_, y / scale_}; }

int SdlWindow::hit_test_result(int x, int y) const {
  if (!window_) return SDL_HITTEST_NORMAL;
  int w = 0, h = 0;
  SDL_GetWindowSize(window_, &w, &h);
  if (resizable_ && !is_maximized()) {
    const bool left = x < kResizeBorder, right = x >= w - kResizeBorder;
    const bool top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
    if (top && left) return SDL_HITTEST_RESIZE_TOPLEFT;
    if (top && right) return SDL_HITTEST_RESIZE_TOPRIGHT;
    if (bottom && left) return SDL_HITTEST_RESIZE_BOTTOMLEFT;
    if (bottom && right) return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
    if (top) return SDL_HITTEST_RESIZE_TOP;
    if (bottom) return SDL_HITTEST_RESIZE_BOTTOM;
    if (left) return SDL_HITTEST_RESIZE_LEFT;
    if (right) return SDL_HITTEST_RESIZE_RIGHT;
  }
  if (callbacks_.caption_hit_test) {
    auto area =
        callbacks_.caption_hit_test(to_logical(static_cast<float>(x), static_cast<float>(y)));
    if (area == CaptionArea::Drag) return SDL_HITTEST_DRAGGABLE;
  }
  return SDL_HITTEST_NORMAL;
}

int SdlWindow::hit_test_press(int x, int y) {
  const int result = hit_test_result(x, y);
  hit_drag_at_ = std::nullopt;
  if (result == SDL_HITTEST_DRAGGABLE)
    hit_drag_at_ = to_logical(static_cast<float>(x), static_cast<float>(y));
  return result;
}

bool SdlWindow::drag_area_pressed(Point at, uint32_t ms) {
  const float r = double_click_radius();
  const bool second = last_drag_press_ && ms - last_drag_press_->ms <= double_click_ms() &&
                      std::abs(at.x - last_drag_press_->at.x) <= r &&
                      std::abs(at.y - last_drag_press_->at.y) <= r;
  // A third press starts a new pair rather than toggling back.
  if (second)
    last_drag_press_.reset();
  else
    last_drag_press_ = DragPress{at, ms};
  return second;
}

bool SdlWindow::pointer_inside() const {
  if (!window_) return false;
  int px = 0, py = 0, x = 0, y = 0, w = 0, h = 0;
  SDL_GetGlobalMouseState(&px, &py);  // asks the server, not SDL's own idea of the focus
  SDL_GetWindowPosition(window_, &x, &y);
  SDL_GetWindowSize(window_, &w, &h);
  return px >= x && px < x + w && py >= y && py < y + h;
}

Bounds SdlWindow::bounds() const {
  if (!window_) return {};
  int x = 0, y = 0, w = 0, h = 0;
  SDL_GetWindowPosition(window_, &x, &y);
  SDL_GetWindowSize(window_, &w, &h);
  return {{x / scale_, y / scale_}, {w / scale_, h / scale_}};
}

std::optional<Size> SdlWindow::display_size() const {
  const int display = window_ ? SDL_GetWindowDisplayIndex(window_) : -1;
  SDL_Rect whole{};
  if (display < 0 || SDL_GetDisplayBounds(display, &whole) != 0) return std::nullopt;
  return Size{whole.w / scale_, whole.h / scale_};
}

Size SdlWindow::content_size() const { return bounds().size; }

float SdlWindow::scale_factor() const {
  if (!window_) return scale_;
  int w = 0, h = 0, pw = 0, ph = 0;
  SDL_GetWindowSize(window_, &w, &h);
  SDL_GetWindowSizeInPixels(window_, &pw, &ph);
  return w > 0 && pw > 0 ? scale_ * static_cast<float>(pw) / static_cast<float>(w) : scale_;
}

bool SdlWindow::is_maximized() const {
  return window_ && (maximized_ || (SDL_GetWindowFlags(window_) & SDL_WINDOW_MAXIMIZED) != 0);
}

Bounds SdlWindow::restore_bounds() const { return is_maximized() ? restore_bounds_ : bounds(); }

void SdlWindow::remember_restore_bounds() {
  if (!window_) return;
  const uint32_t flags = SDL_GetWindowFlags(window_);
  if (maximized_ || (flags & (SDL_WINDOW_MAXIMIZED | SDL_WINDOW_MINIMIZED | SDL_WINDOW_FULLSCREEN)))
    return;
  // The window manager may move and size a window before it says it maximized it;
  // the bounds before that step are kept for that case.
  const Bounds b = bounds();
  if (b == restore_bounds_) return;
  previous_bounds_ = restore_bounds_;
  restore_bounds_ = b;
}

void SdlWindow::set_title(const std::string& title) {
  if (window_) SDL_SetWindowTitle(window_, title.c_str());
}

void SdlWindow::activate() {
  if (!window_) return;
  SDL_RaiseWindow(window_);  // asks the window manager, if one runs
  if (x11_without_window_manager(window_)) SDL_SetWindowInputFocus(window_);
}

void SdlWindow::minimize() {
  if (window_) SDL_MinimizeWindow(window_);
}

void SdlWindow::toggle_maximize() {
  if (!window_) return;
  if (is_maximized())
    SDL_RestoreWindow(window_);
  else
    SDL_MaximizeWindow(window_);
}

void SdlWindow::close() {
  if (!window_) return;
  if (text_input_ && active_) SDL_StopTextInput();
  // The focused window goes: without a window manager the keyboard would go nowhere, so
  // the window opened last of those left takes it.
  if (active_ && x11_without_window_manager(window_))
    for (auto it = platform_.windows_.rbegin(); it != platform_.windows_.rend(); ++it)
      if (*it != this && (*it)->window_ &&
          (SDL_GetWindowFlags((*it)->window_) & SDL_WINDOW_SHOWN) != 0) {
        SDL_SetWindowInputFocus((*it)->window_);
        break;
      }
  // Closed by typed text handled inside SDL's pump: destroyed once the pump is done.
  if (platform_.in_filter_)
    platform_.closed_in_pump_.push_back(window_);
  else
    SDL_DestroyWindow(window_);
  window_ = nullptr;
  surface_view_ = Image();
  viewed_surface_ = nullptr;
}

void SdlWindow::set_cursor(CursorStyle style) {
  if (cursor_ == style) return;
  cursor_ = style;
  if (SDL_Cursor* c = system_cursor(style)) SDL_SetCursor(c);
}

void SdlWindow::set_ime_area(const Bounds& area) {
  if (area == ime_area_) return;
  ime_area_ = area;
  SDL_Rect r{static_cast<int>(area.left() * scale_), static_cast<int>(area.top() * scale_),
             static_cast<int>(std::ceil(area.size.width * scale_)),
             static_cast<int>(std::ceil(area.size.height * scale_))};
  SDL_SetTextInputRect(&r);
}

void SdlWindow::set_text_input_enabled(bool enabled) {
  if (enabled == text_input_) return;
  text_input_ = enabled;
  apply_text_input();
}

void SdlWindow::apply_text_input() {
  // SDL's text input is one switch for the process: it follows the focused window.
  if (!window_ || !active_) return;
  if (text_input_)
    SDL_StartTextInput();
  else
    SDL_StopTextInput();
}

namespace {
// Pixels the frame's premultiplied ARGB32 can be drawn into as they are: 32 bits, red,
// green and blue where the frame has them (the window system ignores or wants the rest).
bool holds_frames(const SDL_Surface* s) {
  return s && s->pixels && !SDL_MUSTLOCK(s) && s->format->BytesPerPixel == 4 &&
         s->format->Rmask == 0x00ff0000 && s->format->Gmask == 0x0000ff00 &&
         s->format->Bmask == 0x000000ff && s->pitch % 4 == 0;
}
}  // namespace

SDL_Surface* SdlWindow::window_surface() const {
  SDL_Surface* s = window_ ? SDL_GetWindowSurface(window_) : nullptr;
  if (s != viewed_surface_ ||
      (s && (s->pixels != surface_view_.data() || s->w != surface_view_.width() ||
             s->h != surface_view_.height()))) {
    viewed_surface_ = s;
    surface_new_ = true;
    surface_view_ = holds_frames(s)
                        ? Image::borrowed(static_cast<uint8_t*>(s->pixels), s->w, s->h, s->pitch)
                        : Image();
  }
  return s;
}

std::optional<PlatformWindow::FrameTarget> SdlWindow::frame_target(int width, int height) {
  // The compatible display mode keeps to the plainest road: a frame of its own, copied.
  if (platform_.whole_frames_) return std::nullopt;
  window_surface();
  if (surface_view_.width() != width || surface_view_.height() != height || width == 0)
    return std::nullopt;
  FrameTarget target{&surface_view_, surface_new_};
  surface_new_ = false;
  return target;
}

void SdlWindow::present(const Image& frame, const std::vector<Bounds>& damage) {
  if (!window_ || frame.width() == 0 || frame.height() == 0) return;
  SDL_Surface* dst = window_surface();
  if (!dst) return;
  std::vector<SDL_Rect> rects;
  for (const Bounds& d : platform_.whole_frames_ ? std::vector<Bounds>{} : damage) {
    const int x0 = std::max(0, static_cast<int>(std::floor(d.left())));
    const int y0 = std::max(0, static_cast<int>(std::floor(d.top())));
    const int x1 = std::min({frame.width(), dst->w, static_cast<int>(std::ceil(d.right()))});
    const int y1 = std::min({frame.height(), dst->h, static_cast<int>(std::ceil(d.bottom()))});
    if (x1 > x0 && y1 > y0) rects.push_back({x0, y0, x1 - x0, y1 - y0});
  }
  if (rects.empty())
    rects.push_back({0, 0, std::min(frame.width(), dst->w), std::min(frame.height(), dst->h)});
  // A frame drawn into the surface itself is shown as it is.
  if (frame.data() != static_cast<const uint8_t*>(dst->pixels)) {
    SDL_Surface* src = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint8_t*>(frame.data()),
                                                          frame.width(), frame.height(), 32,
                                                          frame.stride(), SDL_PIXELFORMAT_ARGB8888);
    if (!src) return;
    SDL_SetSurfaceBlendMode(src, SDL_BLENDMODE_NONE);
    for (SDL_Rect r : rects) {
      SDL_Rect to = r;
      SDL_BlitSurface(src, &r, dst, &to);
    }
    SDL_FreeSurface(src);
  }
  SDL_UpdateWindowSurfaceRects(window_, rects.data(), static_cast<int>(rects.size()));
}

std::optional<Image> SdlWindow::read_presented() const {
  if (!window_) return std::nullopt;
  SDL_Surface* surface = window_surface();
  if (!surface) return std::nullopt;
  SDL_Surface* argb = SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_ARGB8888, 0);
  if (!argb) return std::nullopt;
  Image out(argb->w, argb->h);
  SDL_LockSurface(argb);
  for (int y = 0; y < argb->h; ++y) {
    const auto* row =
        static_cast<const uint8_t*>(argb->pixels) + static_cast<ptrdiff_t>(y) * argb->pitch;
    uint8_t* to = out.data() + static_cast<ptrdiff_t>(y) * out.stride();
    std::memcpy(to, row, static_cast<size_t>(argb->w) * 4);
    // The window shows opaque pixels.
    for (int x = 0; x < argb->w; ++x) to[x * 4 + 3] = 0xff;
  }
  SDL_UnlockSurface(argb);
  SDL_FreeSurface(argb);
  return out;
}

}  // namespace korvik::ui::sdl
