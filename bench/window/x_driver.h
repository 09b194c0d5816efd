// What the real-window benchmarks share: starting programs in process groups of their
// own, a private Xvfb, and an Xlib connection that grabs pixels, types through XTEST and
// hears of the terminals' drawing through DAMAGE.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace window_bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Our environment with `env_add` ("NAME=value") put in place of any entry of the same name.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_add) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const bool replaced = std::any_of(env_add.begin(), env_add.end(), [&](const std::string& a) {
      return entry.starts_with(a.substr(0, a.find('=') + 1));
    });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), env_add.begin(), env_add.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);
  return pid;
}

inline void end_group(pid_t group) {
  if (group <= 0) return;
  ::kill(-group, SIGKILL);
  while (::waitpid(-group, nullptr, 0) > 0) {}
}

// CPU seconds of a process, all its threads.
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  std::string cur;
  for (char c : s.substr(close + 2)) {
    if (c == ' ') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (f.size() < 13) return 0;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// On-CPU time of one thread (the first figure of its schedstat), in nanoseconds' precision.
inline double thread_cpu_seconds(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
  double ns = 0;
  if (!(in >> ns)) return 0;
  return ns / 1e9;
}

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

class Display_ {
 public:
  explicit Display_(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {
    // A terminal that was just ended takes its windows with it, and a request that named
    // one of them fails; Xlib's own handler would end the benchmark for it.
    XSetErrorHandler([](Display*, XErrorEvent* e) {
      if (e->error_code != BadWindow && e->error_code != BadMatch)
        std::fprintf(stderr, "window-bench: X error %d (request %d)\n", e->error_code,
                     e->request_code);
      return 0;
    });
  }
  ~Display_() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Display* get() const { return dpy_; }

  std::vector<std::uint32_t> grab(Rect r) {
    std::vector<std::uint32_t> px;
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), r.x, r.y, static_cast<unsigned>(r.w),
                            static_cast<unsigned>(r.h), AllPlanes, ZPixmap);
    if (!img) return px;
    px.reserve(static_cast<size_t>(r.w * r.h));
    for (int y = 0; y < r.h; ++y)
      for (int x = 0; x < r.w; ++x) px.push_back(static_cast<std::uint32_t>(XGetPixel(img, x, y)));
    XDestroyImage(img);
    return px;
  }

  std::set<Window> top_windows() {
    std::set<Window> out;
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &kids, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(dpy_, kids[i], &a) && a.map_state == IsViewable && a.width > 200 &&
          a.height > 150)
        out.insert(kids[i]);
    }
    if (kids) XFree(kids);
    return out;
  }

  Rect geometry(Window w) {
    XWindowAttributes a;
    XGetWindowAttributes(dpy_, w, &a);
    return {a.x, a.y, a.width, a.height};
  }

  void key(KeySym sym, bool down) {
    const KeyCode code = XKeysymToKeycode(dpy_, sym);
    XTestFakeKeyEvent(dpy_, code, down ? True : False, CurrentTime);
  }
  void tap(KeySym sym, std::vector<KeySym> mods = {}) {
    for (KeySym m : mods) key(m, true);
    key(sym, true);
    key(sym, false);
    for (auto m = mods.rbegin(); m != mods.rend(); ++m) key(*m, false);
    XFlush(dpy_);
  }
  void type(const std::string& text) {
    for (char c : text) {
      KeySym sym = c == ' ' ? XK_space : c == '\n' ? XK_Return : static_cast<KeySym>(c);
      if (c == ':') sym = XK_colon;
      if (c == ';') sym = XK_semicolon;
      if (c == '/') sym = XK_slash;
      if (c == '.') sym = XK_period;
      if (c == '-') sym = XK_minus;
      const KeyCode code = XKeysymToKeycode(dpy_, sym);
      const bool shifted = XkbKeycodeToKeysym(dpy_, code, 0, 0) != sym;
      tap(sym, shifted ? std::vector<KeySym>{XK_Shift_L} : std::vector<KeySym>{});
      std::this_thread::sleep_for(3ms);
    }
  }
  void focus(Window w) {
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    XFlush(dpy_);
  }

 private:
  Display* dpy_;
};

// Waits until the rectangle's pixels stay the same for `quiet`; false on timeout.
inline bool settle(Display_& d, Rect r, std::chrono::milliseconds quiet,
                   std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  auto last = d.grab(r);
  auto since = Clock::now();
  while (Clock::now() < end) {
    std::this_thread::sleep_for(10ms);
    auto now = d.grab(r);
    if (now != last) {
      last = std::move(now);
      since = Clock::now();
    } else if (Clock::now() - since >= quiet) {
      return true;
    }
  }
  return false;
}

// The bounding box of the pixels that differ between two grabs of `area`.
inline std::optional<Rect> changed_box(const std::vector<std::uint32_t>& a,
                                       const std::vector<std::uint32_t>& b, Rect area) {
  int x0 = area.w, y0 = area.h, x1 = -1, y1 = -1;
  for (int y = 0; y < area.h; ++y)
    for (int x = 0; x < area.w; ++x) {
      const size_t i = static_cast<size_t>(y * area.w + x);
      if (i < a.size() && i < b.size() && a[i] != b[i]) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
    }
  if (x1 < 0) return std::nullopt;
  return Rect{area.x + x0, area.y + y0, x1 - x0 + 1, y1 - y0 + 1};
}

inline bool intersects(Rect a, Rect b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// Hears of a terminal's drawing from the server instead of asking for the pixels over and
// over: a grab every 100 us is a round trip that takes CPU from the terminal and Xvfb
// when they share a core. Damage is taken on every window of the terminal's tree: xterm
// draws its text into a child of its top-level window. Xvfb reports that drawing on the
// top-level too, after the child; the grab the first report prompted covers the second.
class DamageWatch {
 public:
  DamageWatch(Display_& d, Window top) : d_(d) {
    Display* dpy = d.get();
    int error_base = 0;
    if (!XDamageQueryExtension(dpy, &event_base_, &error_base)) return;
    const Window root = DefaultRootWindow(dpy);
    std::vector<Window> todo{top};
    while (!todo.empty() && watched_.size() < 256) {
      const Window w = todo.back();
      todo.pop_back();
      Watched v{w, 0, 0, 0};
      Window child = 0;
      if (!XTranslateCoordinates(dpy, w, root, 0, 0, &v.x, &v.y, &child)) continue;
      v.damage = XDamageCreate(dpy, w, XDamageReportRawRectangles);
      watched_.push_back(v);
      Window r = 0, parent = 0, *kids = nullptr;
      unsigned n = 0;
      if (XQueryTree(dpy, w, &r, &parent, &kids, &n))
        for (unsigned i = 0; i < n; ++i) todo.push_back(kids[i]);
      if (kids) XFree(kids);
    }
    XSync(dpy, False);
    drain();
  }
  ~DamageWatch() {
    for (const Watched& v : watched_) XDamageDestroy(d_.get(), v.damage);
    XSync(d_.get(), False);
    drain();
  }
  DamageWatch(const DamageWatch&) = delete;
  DamageWatch& operator=(const DamageWatch&) = delete;

  bool ok() const { return !watched_.empty(); }

  // Drops what was reported so far (the bench selects no other events).
  void drain() {
    XEvent ev;
    while (XPending(d_.get()) > 0) XNextEvent(d_.get(), &ev);
  }

  // Blocks on the connection until a damage that meets `probe` leaves its pixels so that
  // `done(pixels)` holds; the time that damage was read, or nullopt at `deadline`.
  template <class Done>
  std::optional<Clock::time_point> wait(Rect probe, Clock::time_point deadline, Done done) {
    Display* dpy = d_.get();
    // A damage the server sent before it took our last grab is in that grab's pixels.
    unsigned long grabbed_at = 0;
    for (;;) {
      while (XEventsQueued(dpy, QueuedAfterReading) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type != event_base_ + XDamageNotify || ev.xany.serial < grabbed_at) continue;
        const auto& n = reinterpret_cast<const XDamageNotifyEvent&>(ev);
        const auto v = std::find_if(watched_.begin(), watched_.end(),
                                    [&](const Watched& w) { return w.damage == n.damage; });
        if (v == watched_.end()) continue;
        const Rect area{v->x + n.area.x, v->y + n.area.y, n.area.width, n.area.height};
        if (!intersects(area, probe)) continue;
        const auto at = Clock::now();
        grabbed_at = NextRequest(dpy);
        if (done(d_.grab(probe))) return at;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      XFlush(dpy);
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

 private:
  struct Watched {
    Window window;
    Damage damage;
    int x, y;  // the window's origin on the root
  };
  Display_& d_;
  int event_base_ = 0;
  std::vector<Watched> watched_;
};

// A private Xvfb with XTEST, stopped with the object.
struct PrivateX {
  pid_t server = 0;
  std::optional<Display_> display;
  ~PrivateX() {
    display.reset();
    end_group(server);
  }
};

// Starts Xvfb on `display`; an empty name takes the first free one from :400 on. A server
// that exits at once lost the display to another, whose connection is never used.
inline bool start_private_x(PrivateX& x, std::string display, const std::string& screen) {
  const bool pick = display.empty();
  for (int n = 400; n < 500; ++n) {
    if (pick) {
      display = ":" + std::to_string(n);
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
          fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
        continue;
    }
    // -noreset: a server that resets as its last client leaves drops the next one.
    x.server = spawn(
        {"/usr/bin/Xvfb", display, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, {});
    bool alive = true;
    for (int i = 0; i < 400 && alive && !(x.display && x.display->get()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      alive = ::waitpid(x.server, nullptr, WNOHANG) == 0;
      if (alive) x.display.emplace(display);
    }
    if (alive && x.display && x.display->get()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (::waitpid(x.server, nullptr, WNOHANG) == 0) break;
    }
    x.display.reset();
    end_group(x.server);
    x.server = 0;
    if (!pick) break;
  }
  if (!x.display || !x.display->get()) {
    std::fprintf(stderr, "no X server could be started\n");
    return false;
  }
  int ev = 0, er = 0, maj = 0, min = 0;
  if (!XTestQueryExtension(x.display->get(), &ev, &er, &maj, &min)) {
    std::fprintf(stderr, "the X server has no XTEST\n");
    return false;
  }
  setenv("DISPLAY", display.c_str(), 1);
  return true;
}

}  // namespace window_bench
