/*
 * Runs the UI thread's work in turns and hands slow work to thread pools. Other threads reach the
 * UI through the inbox, which tick() empties. On the UI thread, changes are queued as effects and
 * flushed in order once the outermost update ends, marking windows dirty and calling observers.
 * tick() draws, fires due timers and draws again. Closing the inbox at shutdown makes late posts
 * from abandoned jobs do nothing.
 */
#include "platform/ui/app.h"

#include <algorithm>

#include "platform/os/thread.h"
#include "platform/ui/text_system.h"
#include "platform/ui/window.h"

namespace korvik::ui {

// ---- background executor

struct BackgroundExecutor::State {
  std::mutex mutex;
  std::condition_variable cv, idle_cv;
  std::deque<std::function<void()>> jobs;
  size_t running = 0;
  bool stopping = false;
};

BackgroundExecutor::BackgroundExecutor(size_t threads, std::string prefix, OnExit on_exit)
    : state_(std::make_shared<State>()), on_exit_(on_exit), thread_count_(threads) {
  for (size_t i = 0; i < threads; ++i)
    threads_.emplace_back(worker, state_, prefix + std::to_string(i));
}

BackgroundExecutor::~BackgroundExecutor() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    // With Finish the queue stays and workers leave once it is empty; with Abandon only jobs
    // already running go on.
    if (on_exit_ == OnExit::Abandon) state_->jobs.clear();
  }
  state_->cv.notify_all();
  // Abandoned workers keep the state alive until their job returns.
  for (auto& t : threads_) on_exit_ == OnExit::Finish ? t.join() : t.detach();
}

void BackgroundExecutor::submit(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
  }
  state_->cv.notify_one();
}

bool BackgroundExecutor::busy() {
  std::lock_guard lock(state_->mutex);
  return state_->running > 0 || !state_->jobs.empty();
}

bool BackgroundExecutor::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->idle_cv.wait_for(lock, timeout,
                                  [&] { return state_->running == 0 && state_->jobs.empty(); });
}

void BackgroundExecutor::worker(std::shared_ptr<State> state, std::string name) {
  os::prepare_thread(name);
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(state->mutex);
      state->cv.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
      // Tests the queue, not stopping: workers drain what is left before they return.
      if (state->jobs.empty()) return;
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
      // Counted under the same lock as the pop, so busy() and wait_idle() never find the job
      // neither queued nor running.
      ++state->running;
    }
    job();
    // Destroys the job's captures outside the lock and before it stops counting as running, so
    // they are gone once wait_idle() returns true.
    job = nullptr;
    {
      std::lock_guard lock(state->mutex);
      --state->running;
      if (state->running == 0 && state->jobs.empty()) state->idle_cv.notify_all();
    }
  }
}

// ---- app

App::App(std::unique_ptr<Platform> platform, std::shared_ptr<TextSystem> text_system)
    : platform_(std::move(platform)),
      text_system_(text_system ? std::move(text_system) : make_system_text_system()),
      inbox_(std::make_shared<Inbox>()) {
  inbox_->platform = platform_.get();
  // hardware_concurrency may return 0, hence the floor of 2, which also keeps cores - 1 at least
  // 1: 2 cores give 1 background and 2 blocking threads, 8 give 4 and 4.
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  background_ = std::make_unique<BackgroundExecutor>(std::min(4u, cores - 1));
  blocking_ = std::make_unique<BackgroundExecutor>(
      std::max(2u, std::min(4u, cores)), "ui-blocking-", BackgroundExecutor::OnExit::Abandon);
}

// The order matters: windows go while the rest of the app still works, background_ is joined while
// its jobs can still post, and closing the inbox then drops those posts unrun. Taking the lock
// waits for a post that is still using the platform.
App::~App() {
  windows_.clear();
  blocking_.reset();
  background_.reset();
  {
    std::lock_guard lock(inbox_->mutex);
    inbox_->closed = true;
    inbox_->items.clear();
  }
  *alive_ = false;
  // Entity cells hold a weak pointer to this flag; those released from here on, even while the
  // members are destroyed, skip released() and its maps.
  alive_.reset();
}

void App::released(EntityId id) {
  observers_.erase(id);
  event_handlers_.erase(id);
}

void App::notify(EntityId id) { notify(id, FrameDue::Paced); }

void App::notify_prompt(EntityId id) { notify(id, FrameDue::NextRefresh); }

void App::notify(EntityId id, FrameDue due) {
  defer([id, due](App& app) {
    for (auto& w : app.windows_) w->mark_dirty(due);
    app.call_observers(id);
  });
}

void App::notify_output(EntityId id, OutputKind kind) {
  defer([id, kind](App& app) {
    for (auto& w : app.windows_) w->mark_view_output(id, kind);
    app.call_observers(id);
  });
}

void App::call_observers(EntityId id) {
  auto it = observers_.find(id);
  if (it == observers_.end()) return;
  // A copy, since a handler may add observers or release the entity and so change the map. The
  // copies share the alive flags, so a handler cancelled during the loop is still skipped.
  auto handlers = it->second;
  for (auto& h : handlers)
    if (*h.alive && !h.fn(*this)) *h.alive = false;
}

Subscription App::add_observer(EntityId emitter, std::function<bool(App&)> handler) {
  auto alive = std::make_shared<bool>(true);
  auto& list = observers_[emitter];
  // Handlers whose flag is cleared stay in the list until they are swept out here, when another is
  // added.
  std::erase_if(list, [](const Handler& h) { return !*h.alive; });
  list.push_back({alive, std::move(handler)});
  return Subscription(alive);
}

Subscription App::add_event_handler(EntityId emitter, std::type_index type,
                                    std::function<bool(App&, const void*)> handler) {
  auto alive = std::make_shared<bool>(true);
  auto& list = event_handlers_[emitter];
  std::erase_if(list, [](const EventHandler& h) { return !*h.alive; });
  list.push_back({alive, type, std::move(handler)});
  return Subscription(alive);
}

void App::defer(std::function<void(App&)> f) {
  effects_.push_back(std::move(f));
  // Outside an update f runs before defer returns; inside one it waits for the outermost
  // end_update().
  if (update_depth_ == 0) flush_effects();
}

void App::end_update() {
  if (--update_depth_ == 0) flush_effects();
}

void App::flush_effects() {
  if (flushing_) return;
  flushing_ = true;
  while (!effects_.empty()) {
    auto effect = std::move(effects_.front());
    effects_.pop_front();
    // Holding the depth above 0 keeps updates inside the effect from flushing; what they queue
    // goes to the back and this loop runs it in turn.
    ++update_depth_;
    effect(*this);
    --update_depth_;
  }
  flushing_ = false;
}

void App::post(std::function<void(App&)> f) {
  std::lock_guard lock(inbox_->mutex);
  if (inbox_->closed) return;
  inbox_->items.push_back(std::move(f));
  inbox_->platform->wake();
}

PostFn App::poster() {
  std::weak_ptr<Inbox> weak = inbox_;
  // Captures the inbox and not the app, so it can be called from another thread and after the app
  // is gone. The lock is held through wake() because ~App closes the inbox under it before the
  // platform is destroyed.
  return [weak](std::function<void()> f) {
    auto inbox = weak.lock();
    if (!inbox) return;
    std::lock_guard lock(inbox->mutex);
    if (inbox->closed) return;
    inbox->items.push_back([f = std::move(f)](App&) { f(); });
    inbox->platform->wake();
  };
}

Timer App::set_timeout(Duration delay, std::function<void(App&)> f) {
  auto state = std::make_shared<Timer::State>();
  state->fire = std::move(f);
  timers_.emplace(now() + delay, state);
  // The map and the handle share the state, so dropping the returned Timer cancels the entry in
  // place.
  return Timer(state);
}

Timer App::set_interval(Duration interval, std::function<void(App&)> f) {
  auto state = std::make_shared<Timer::State>();
  state->fire = std::move(f);
  // An interval of 0 means one-shot to run_timers, so zero and negative values are raised to 100
  // microseconds.
  state->interval = std::max(interval, Duration(std::chrono::microseconds(100)));
  timers_.emplace(now() + state->interval, state);
  return Timer(state);
}

std::optional<Duration> App::next_timer_deadline() const {
  // Cancelled entries stay in the map until due; it is sorted by time, so the first live one is
  // the earliest.
  for (auto& [when, state] : timers_)
    if (!state->cancelled) return when;
  return std::nullopt;
}

bool App::run_posted() {
  std::vector<std::function<void(App&)>> items;
  {
    std::lock_guard lock(inbox_->mutex);
    // Swapped out so the callbacks run without the lock and may post; what they post waits for the
    // next turn.
    items.swap(inbox_->items);
  }
  for (auto& f : items) {
    begin_update();
    f(*this);
    end_update();
  }
  return !items.empty();
}

bool App::run_timers() {
  bool ran = false;
  const Duration t = now();
  while (!timers_.empty() && timers_.begin()->first <= t) {
    auto node = timers_.extract(timers_.begin());
    auto state = node.mapped();
    if (state->cancelled) continue;
    if (state->interval.count() > 0) {
      // Counted from the due time, not from now, so the beat does not drift and missed beats are
      // made up: a 10 ms timer due at 100 but run at 125 fires for 100, 110 and 120 and is next
      // due at 130.
      timers_.emplace(node.key() + state->interval, state);
    } else {
      state->cancelled = true;
    }
    ran = true;
    begin_update();
    state->fire(*this);
    end_update();
  }
  return ran;
}

bool App::has_pending_work() {
  {
    std::lock_guard lock(inbox_->mutex);
    if (!inbox_->items.empty()) return true;
  }
  return !effects_.empty();
}

bool App::work_waiting() {
  {
    std::lock_guard lock(inbox_->mutex);
    if (!inbox_->items.empty()) return true;
  }
  const Duration t = now();
  for (const auto& w : windows_)
    if (w->prompt_frame_due(t)) return true;
  return platform_->input_waiting();
}

bool App::tick() {
  bool ran = run_posted();
  flush_effects();
  // A frame that fell due with what was posted (an echo) comes before the timers, where
  // a flood's feed resumes and would hold it for its whole budget.
  ran |= draw_windows();
  ran |= run_timers();
  flush_effects();
  ran |= draw_windows();
  return ran;
}

std::string ClipboardError::text() const {
  const char* what = kind == Kind::TooLarge ? "the clipboard's text is too large"
                                            : "the clipboard could not be read";
  return detail.empty() ? what : std::string(what) + ": " + detail;
}

namespace {

// Off the UI thread with `reader`, else read at once.
void read_whole(App& app, ClipboardReader reader,
                const std::function<std::optional<std::string>()>& read_now, std::size_t limit,
                std::function<void(ClipboardRead, App&)> then) {
  if (reader) {
    app.blocking_spawn([reader = std::move(reader), limit] { return reader(limit); },
                       std::move(then));
    return;
  }
  ClipboardRead read = read_now();
  // Text of exactly limit bytes still passes.
  if (*read && (*read)->size() > limit)
    read = std::unexpected(ClipboardError{ClipboardError::Kind::TooLarge, {}});
  app.defer([then = std::move(then), read = std::move(read)](App& app) mutable {
    then(std::move(read), app);
  });
}

}  // namespace

void App::read_clipboard_whole(std::size_t limit, std::function<void(ClipboardRead, App&)> then) {
  read_whole(
      *this, platform_->clipboard_reader(), [this] { return platform_->read_clipboard(); }, limit,
      std::move(then));
}

void App::read_primary_whole(std::size_t limit, std::function<void(ClipboardRead, App&)> then) {
  auto or_clipboard = [limit, then = std::move(then)](ClipboardRead read, App& app) mutable {
    // Only a missing or empty selection falls back to the clipboard; an error goes to then as it
    // is.
    if (read && (!*read || (*read)->empty()))
      app.read_clipboard_whole(limit, std::move(then));
    else
      then(std::move(read), app);
  };
  read_whole(
      *this, platform_->primary_reader(), [this] { return platform_->read_primary(); }, limit,
      std::move(or_clipboard));
}

void App::quit() {
  for (auto& hook : quit_hooks_) hook(*this);
  // Cleared so a second quit() does not run the same hooks again.
  quit_hooks_.clear();
  platform_->quit();
}

void App::run() { platform_->run(*this); }

}  // namespace korvik::ui
