// The app: the process-wide context that owns entities, globals, windows, the task
// queue, timers, the background executor, the clipboard and the text system, and runs
// the loop on the main thread. Every effect (notify, emit, global changes) is queued
// and runs when the outermost update ends, so handlers never re-enter an update.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/os/panic.h"
#include "platform/ui/entity.h"
#include "platform/ui/frame_pacer.h"
#include "platform/ui/platform.h"
#include "platform/ui/task.h"

namespace korvik::ui {

class Window;
class TextSystem;
struct WindowHandle;
class AnyView;

// A one-shot or repeating timer; cancelled when the handle is dropped unless detached.
class Timer {
 public:
  struct State {
    bool cancelled = false;
    Duration interval{0};  // zero: one-shot
    std::function<void(App&)> fire;
  };
  Timer() = default;
  explicit Timer(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& o) noexcept {
    if (this != &o) cancel(), state_ = std::move(o.state_);
    return *this;
  }
  ~Timer() { cancel(); }
  void cancel() {
    if (state_) state_->cancelled = true;
    state_.reset();
  }
  void detach() { state_.reset(); }
  bool active() const { return state_ && !state_->cancelled; }

 private:
  std::shared_ptr<State> state_;
};

// A small pool of named threads ("{prefix}N") for work off the UI thread. A pool that
// finishes its jobs on destruction joins them; one that abandons them drops what is
// queued and leaves running jobs behind, so a call that blocks on the network or a
// child process never holds up quitting.
class BackgroundExecutor {
 public:
  enum class OnExit { Finish, Abandon };
  explicit BackgroundExecutor(size_t threads, std::string prefix = "ui-background-",
                              OnExit on_exit = OnExit::Finish);
  ~BackgroundExecutor();
  void submit(std::function<void()> job);
  // Waits until no job is queued or running, or the timeout passes.
  bool wait_idle(std::chrono::milliseconds timeout);
  bool busy();
  size_t thread_count() const { return thread_count_; }

 private:
  struct State;
  static void worker(std::shared_ptr<State> state, std::string name);
  std::shared_ptr<State> state_;
  OnExit on_exit_;
  size_t thread_count_;
  std::vector<std::thread> threads_;
};

template <typename T>
struct Reservation {
  std::shared_ptr<EntityCell<T>> cell;
  WeakEntity<T> weak() const { return WeakEntity<T>(cell); }
};

class App {
 public:
  explicit App(std::unique_ptr<Platform> platform,
               std::shared_ptr<TextSystem> text_system = nullptr);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- entities
  template <typename T, typename F>
    requires std::invocable<F, Context<T>&>
  Entity<T> new_entity(F&& build);
  template <typename T>
  Reservation<T> reserve_entity();
  template <typename T, typename F>
  Entity<T> insert_entity(Reservation<T> reservation, F&& build);

  // ---- globals
  template <typename G>
  void set_global(G value);
  template <typename G>
  G& global();
  template <typename G>
  bool has_global() const {
    return globals_.contains(std::type_index(typeid(G)));
  }
  template <typename G, typename F>
  decltype(auto) update_global(F&& f);  // f(G&, App&); observers run afterwards
  template <typename G>
  Subscription observe_global(std::function<void(App&)> f);

  // ---- effects
  void notify(EntityId id);
  // A change that shows at the window's next refresh even while the window floods
  // (draws at the long gap of a flood): a key's echo in one pane beside another's flood.
  void notify_prompt(EntityId id);
  // A change of what the entity draws that leaves its elements, listeners and input
  // handlers as they were (a terminal's output): a key need not wait for its frame. A
  // trickle shows at the next refresh even in a flood, a flood's output at its pace.
  void notify_output(EntityId id, OutputKind kind);
  template <typename E>
  void emit(EntityId emitter, E event);
  Subscription add_observer(EntityId emitter, std::function<bool(App&)> handler);
  Subscription add_event_handler(EntityId emitter, std::type_index type,
                                 std::function<bool(App&, const void*)> handler);
  // Runs f after the current effects, still on the UI thread.
  void defer(std::function<void(App&)> f);
  void begin_update() { ++update_depth_; }
  void end_update();

  // ---- tasks and time
  Duration now() const { return platform_->now(); }
  // Thread-safe: runs f on the UI thread and wakes the loop.
  void post(std::function<void(App&)> f);
  PostFn poster();
  template <typename F>
  auto spawn(F&& f);  // f(App&) -> Task<R>; the task starts on the next loop turn
  Timer set_timeout(Duration delay, std::function<void(App&)> f);
  Timer set_interval(Duration interval, std::function<void(App&)> f);
  struct TimerAwaiter;
  TimerAwaiter timer(Duration delay);
  template <typename F>
  struct BackgroundAwaiter;
  // co_await app.background(work): runs work on the pool, resumes on the UI thread.
  template <typename F>
  BackgroundAwaiter<F> background(F work);
  // Callback form: then(result, app) runs on the UI thread.
  template <typename F, typename G>
  void background_spawn(F work, G then);
  BackgroundExecutor& background_executor() { return *background_; }
  // The pool for calls that block on the network or a child process: at least two
  // threads "ui-blocking-N", abandoned on quit. The same forms as background.
  BackgroundExecutor& blocking_executor() { return *blocking_; }
  template <typename F>
  BackgroundAwaiter<F> blocking(F work);
  template <typename F, typename G>
  void blocking_spawn(F work, G then);

  // ---- windows
  std::expected<WindowHandle, std::string> open_window(
      const WindowOptions& options, std::function<AnyView(Window&, App&)> build_root);
  // The same with the root view's type remembered for the window (root_view_type).
  std::expected<WindowHandle, std::string> open_window(
      const WindowOptions& options, std::type_index root_type,
      std::function<AnyView(Window&, App&)> build_root);
  // The type of a window's root view when it was opened with open_window_of.
  std::optional<std::type_index> root_view_type(uint64_t window) const;
  // Runs f after every window close, once the window is gone from windows().
  void on_window_closed(std::function<void(App&)> f) {
    window_closed_hooks_.push_back(std::move(f));
  }
  std::vector<Window*> windows() const;
  Window* window(uint64_t id) const;
  void close_window(uint64_t id);
  void refresh_windows();

  // ---- platform services
  Platform& platform() { return *platform_; }
  TextSystem& text_system() { return *text_system_; }
  const std::shared_ptr<TextSystem>& text_system_ptr() const { return text_system_; }
  std::optional<std::string> read_clipboard() { return platform_->read_clipboard(); }
  // Reads the clipboard's text whole, at most `limit` bytes, and runs then(read, app) on
  // the UI thread: after the current effects when the platform reads it at once (a text
  // of this program's own), else once it is read off the UI thread (another program's,
  // which may come in pieces).
  void read_clipboard_whole(std::size_t limit, std::function<void(ClipboardRead, App&)> then);
  void write_clipboard(const std::string& text) { platform_->write_clipboard(text); }
  // The same for the PRIMARY selection, read when it holds text and else the clipboard,
  // as the middle button pastes on X11.
  void read_primary_whole(std::size_t limit, std::function<void(ClipboardRead, App&)> then);
  void write_primary(const std::string& text) { platform_->write_primary(text); }
  void open_url(const std::string& url) { platform_->open_url(url); }
  void on_quit(std::function<void(App&)> f) { quit_hooks_.push_back(std::move(f)); }
  void quit();
  void run();
  // One turn of the loop: posted work and the frames it made due, then due timers,
  // effects, and the frames due then. A window draws at most once per display refresh,
  // so a flood of changes costs one frame per refresh, not one per turn. Returns
  // whether anything ran.
  bool tick();
  // Earliest pending timer, if any.
  std::optional<Duration> next_timer_deadline() const;
  // When the earliest frame held back by pacing is due, if any; the loop wakes for it.
  std::optional<Duration> next_frame_deadline() const;
  // Draws every window that wants a frame, due or not (headless tests, whose clock only
  // moves when told). Returns whether any drew.
  bool draw_pending_frames();
  bool has_pending_work();
  // Work another part of the loop waits on: posted tasks (another pane's output), a due
  // frame for a prompt change (an echo) or the window system's input. Long work on the
  // UI thread yields a turn when it is there.
  bool work_waiting();

 private:
  struct Handler {
    std::shared_ptr<bool> alive;
    std::function<bool(App&)> fn;
  };
  struct EventHandler {
    std::shared_ptr<bool> alive;
    std::type_index type;
    std::function<bool(App&, const void*)> fn;
  };
  struct Inbox {
    std::mutex mutex;
    std::vector<std::function<void(App&)>> items;
    bool closed = false;
    Platform* platform = nullptr;
  };

  template <typename T>
  std::shared_ptr<EntityCell<T>> make_cell();
  template <typename F, typename G>
  void spawn_on(BackgroundExecutor& pool, F work, G then);
  void released(EntityId id);
  bool run_posted();
  bool run_timers();
  void notify(EntityId id, FrameDue due);
  void call_observers(EntityId id);
  bool draw_windows();
  void flush_effects();

  std::unique_ptr<Platform> platform_;
  std::shared_ptr<TextSystem> text_system_;
  std::shared_ptr<Inbox> inbox_;
  std::unique_ptr<BackgroundExecutor> background_;
  std::unique_ptr<BackgroundExecutor> blocking_;
  EntityId next_entity_id_ = 1;
  int update_depth_ = 0;
  bool flushing_ = false;
  std::deque<std::function<void(App&)>> effects_;
  std::unordered_map<EntityId, std::vector<Handler>> observers_;
  std::unordered_map<EntityId, std::vector<EventHandler>> event_handlers_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> globals_;
  std::unordered_map<std::type_index, std::vector<Handler>> global_observers_;
  std::multimap<Duration, std::shared_ptr<Timer::State>> timers_;
  std::vector<std::unique_ptr<Window>> windows_;
  uint64_t next_window_id_ = 1;
  std::vector<std::function<void(App&)>> quit_hooks_;
  std::vector<std::function<void(App&)>> window_closed_hooks_;
  std::unordered_map<uint64_t, std::type_index> root_types_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  template <typename T>
  friend class Context;
};

// The per-entity context handed to updates, renders and handlers.
template <typename T>
class Context {
 public:
  Context(App& app, std::shared_ptr<EntityCell<T>> cell) : app_(app), cell_(std::move(cell)) {}
  operator App&() const { return app_; }
  App& app() const { return app_; }

  EntityId entity_id() const { return cell_->id; }
  Entity<T> entity() const { return Entity<T>(cell_); }
  WeakEntity<T> weak_entity() const { return WeakEntity<T>(cell_); }

  // Re-render at the next frame and tell observers.
  void notify() { app_.notify(cell_->id); }
  // The same, shown at the next refresh even while the window floods.
  void notify_prompt() { app_.notify_prompt(cell_->id); }
  // Only what the entity draws changed, not its listeners (see App::notify_output).
  void notify_output(OutputKind kind) { app_.notify_output(cell_->id, kind); }
  template <typename E>
  void emit(E event) {
    app_.emit<E>(cell_->id, std::move(event));
  }
  // f(T&, Entity<U>, Context<T>&) after every notify of other.
  template <typename U, typename F>
  [[nodiscard]] Subscription observe(const Entity<U>& other, F f) {
    WeakEntity<T> self = weak_entity();
    WeakEntity<U> weak_other = other.downgrade();
    return app_.add_observer(other.id(), [self, weak_other, f = std::move(f)](App& app) mutable {
      auto s = self.upgrade();
      auto o = weak_other.upgrade();
      if (!s || !o) return false;
      s->update(app, [&](T& t, Context<T>& cx) { f(t, *o, cx); });
      return true;
    });
  }
  // f(T&, Entity<U>, const E&, Context<T>&) for every event E that other emits.
  template <typename E, typename U, typename F>
  [[nodiscard]] Subscription subscribe(const Entity<U>& other, F f) {
    WeakEntity<T> self = weak_entity();
    WeakEntity<U> weak_other = other.downgrade();
    return app_.add_event_handler(
        other.id(), std::type_index(typeid(E)),
        [self, weak_other, f = std::move(f)](App& app, const void* event) mutable {
          auto s = self.upgrade();
          auto o = weak_other.upgrade();
          if (!s || !o) return false;
          s->update(app,
                    [&](T& t, Context<T>& cx) { f(t, *o, *static_cast<const E*>(event), cx); });
          return true;
        });
  }
  template <typename G, typename F>
  [[nodiscard]] Subscription observe_global(F f) {
    WeakEntity<T> self = weak_entity();
    return app_.observe_global<G>([self, f = std::move(f)](App& app) mutable {
      self.update(app, [&](T& t, Context<T>& cx) { f(t, cx); });
    });
  }
  // f(WeakEntity<T>, App&) -> Task<R>: a foreground task holding only a weak handle.
  template <typename F>
  auto spawn(F&& f) {
    WeakEntity<T> self = weak_entity();
    return app_.spawn([self, f = std::forward<F>(f)](App& app) mutable { return f(self, app); });
  }

  // An element callback that updates this entity: f(T&, const E&, Window&, Context<T>&);
  // it does nothing once the entity is gone.
  template <typename E, typename F>
  std::function<void(const E&, Window&, App&)> listener(F f) {
    WeakEntity<T> self = weak_entity();
    return [self, f = std::move(f)](const E& event, Window& window, App& app) mutable {
      self.update(app, [&](T& t, Context<T>& cx) { f(t, event, window, cx); });
    };
  }

  template <typename U, typename F>
  Entity<U> new_entity(F&& build) {
    return app_.new_entity<U>(std::forward<F>(build));
  }
  template <typename G>
  G& global() {
    return app_.global<G>();
  }
  template <typename G>
  bool has_global() const {
    return app_.has_global<G>();
  }
  template <typename G>
  void set_global(G g) {
    app_.set_global<G>(std::move(g));
  }
  void defer(std::function<void(T&, Context<T>&)> f) {
    WeakEntity<T> self = weak_entity();
    app_.defer([self, f = std::move(f)](App& app) { self.update(app, f); });
  }

 private:
  App& app_;
  std::shared_ptr<EntityCell<T>> cell_;
};

// ---- implementation of the templates

template <typename T>
template <typename F>
decltype(auto) Entity<T>::update(App& app, F&& f) const {
  auto keep = cell_;
  if (keep->updating) entity_reentered(keep->id);
  struct Scope {
    App& app;
    EntityCellBase* cell;
    ~Scope() {
      cell->updating = false;
      app.end_update();
    }
  };
  keep->updating = true;
  app.begin_update();
  Scope scope{app, keep.get()};
  Context<T> cx(app, keep);
  return f(*keep->value, cx);
}

template <typename T>
std::shared_ptr<EntityCell<T>> App::make_cell() {
  auto cell = std::make_shared<EntityCell<T>>();
  cell->id = next_entity_id_++;
  std::weak_ptr<bool> alive = alive_;
  cell->on_release = [this, alive](EntityId id) {
    if (!alive.expired()) released(id);
  };
  return cell;
}

template <typename T>
Reservation<T> App::reserve_entity() {
  return {make_cell<T>()};
}

template <typename T, typename F>
Entity<T> App::insert_entity(Reservation<T> reservation, F&& build) {
  auto cell = std::move(reservation.cell);
  Context<T> cx(*this, cell);
  struct Maker {
    F& f;
    Context<T>& cx;
    operator T() { return f(cx); }
  };
  begin_update();
  cell->updating = true;
  cell->value.emplace(Maker{build, cx});
  cell->updating = false;
  end_update();
  return Entity<T>(std::move(cell));
}

template <typename T, typename F>
  requires std::invocable<F, Context<T>&>
Entity<T> App::new_entity(F&& build) {
  return insert_entity<T>(reserve_entity<T>(), std::forward<F>(build));
}

template <typename G>
void App::set_global(G value) {
  globals_[std::type_index(typeid(G))] = std::make_shared<G>(std::move(value));
  auto type = std::type_index(typeid(G));
  effects_.push_back([type](App& app) {
    auto it = app.global_observers_.find(type);
    if (it == app.global_observers_.end()) return;
    auto handlers = it->second;
    for (auto& h : handlers)
      if (*h.alive) h.fn(app);
  });
  if (update_depth_ == 0) flush_effects();
}

template <typename G>
G& App::global() {
  auto it = globals_.find(std::type_index(typeid(G)));
  if (it == globals_.end()) {
    os::panic(std::string("korvik ui: global is not set: ") + typeid(G).name());
  }
  return *static_cast<G*>(it->second.get());
}

template <typename G, typename F>
decltype(auto) App::update_global(F&& f) {
  struct Scope {
    App& app;
    std::type_index type;
    ~Scope() {
      app.effects_.push_back([type = type](App& a) {
        auto it = a.global_observers_.find(type);
        if (it == a.global_observers_.end()) return;
        auto handlers = it->second;
        for (auto& h : handlers)
          if (*h.alive) h.fn(a);
      });
      app.end_update();
    }
  };
  begin_update();
  Scope scope{*this, std::type_index(typeid(G))};
  return f(global<G>(), *this);
}

template <typename G>
Subscription App::observe_global(std::function<void(App&)> f) {
  auto alive = std::make_shared<bool>(true);
  global_observers_[std::type_index(typeid(G))].push_back({alive, [f = std::move(f)](App& app) {
                                                             f(app);
                                                             return true;
                                                           }});
  return Subscription(alive);
}

template <typename E>
void App::emit(EntityId emitter, E event) {
  auto payload = std::make_shared<E>(std::move(event));
  effects_.push_back([emitter, payload](App& app) {
    auto it = app.event_handlers_.find(emitter);
    if (it == app.event_handlers_.end()) return;
    auto handlers = it->second;  // handlers may subscribe or drop others
    for (auto& h : handlers) {
      if (!*h.alive || h.type != std::type_index(typeid(E))) continue;
      if (!h.fn(app, payload.get())) *h.alive = false;
    }
  });
  if (update_depth_ == 0) flush_effects();
}

template <typename F>
auto App::spawn(F&& f) {
  auto task = f(*this);
  task.start(poster());
  return task;
}

struct App::TimerAwaiter {
  App& app;
  Duration delay;
  Timer timer;
  bool await_ready() const { return false; }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> h) {
    auto wake = h.promise().waker();
    timer = app.set_timeout(delay, [wake](App&) { wake(); });
  }
  void await_resume() {}
};

template <typename F>
struct App::BackgroundAwaiter {
  using R = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  BackgroundExecutor& pool;
  F work;
  std::shared_ptr<std::optional<Stored>> result = std::make_shared<std::optional<Stored>>();
  bool await_ready() const { return false; }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> h) {
    auto wake = h.promise().waker();
    pool.submit([work = std::move(work), result = result, wake]() mutable {
      if constexpr (std::is_void_v<R>) {
        work();
        *result = true;
      } else {
        *result = work();
      }
      wake();
    });
  }
  auto await_resume() {
    if constexpr (!std::is_void_v<R>) return std::move(**result);
  }
};

inline App::TimerAwaiter App::timer(Duration delay) { return TimerAwaiter{*this, delay, {}}; }

template <typename F>
App::BackgroundAwaiter<F> App::background(F work) {
  return BackgroundAwaiter<F>{*background_, std::move(work)};
}

template <typename F>
App::BackgroundAwaiter<F> App::blocking(F work) {
  return BackgroundAwaiter<F>{*blocking_, std::move(work)};
}

template <typename F, typename G>
void App::background_spawn(F work, G then) {
  spawn_on(*background_, std::move(work), std::move(then));
}

template <typename F, typename G>
void App::blocking_spawn(F work, G then) {
  spawn_on(*blocking_, std::move(work), std::move(then));
}

// The result reaches the UI only while the app lives: an abandoned call's post finds the
// inbox gone, so `this` is never used after the app is.
template <typename F, typename G>
void App::spawn_on(BackgroundExecutor& pool, F work, G then) {
  PostFn post = poster();
  pool.submit([work = std::move(work), then = std::move(then), this, post]() mutable {
    auto result = std::make_shared<std::invoke_result_t<F>>(work());
    post([this, then = std::move(then), result]() mutable { then(std::move(*result), *this); });
  });
}

}  // namespace korvik::ui
