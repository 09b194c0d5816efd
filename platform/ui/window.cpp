/*
 * Opens, finds and closes the app's windows, ties platform events to them, and keeps their element
 * ids, cached assets and focus. Opening creates the platform window first, wraps it in a Window
 * that installs its callbacks, and then builds the root view inside an update. Closing and focus
 * changes can start inside a window's own methods, so destruction and focus listeners are deferred
 * through the app. Listeners are held with a shared alive flag, which marks the ones to skip and
 * drop.
 */
#include "platform/ui/window.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/ui/press_focus.h"
#include "platform/ui/svg.h"

namespace korvik::ui {

namespace {
std::atomic<FocusId> next_focus_id{1};

// The closing 0xff step marks where a string ends, so hashing "ab" then "c" feeds in different
// bytes from "a" then "bc". Reading bytes as unsigned char keeps those above 0x7F from being
// sign-extended into the upper bits of h.
uint64_t hash_mix(uint64_t h, std::string_view s) {
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return (h ^ 0xff) * 1099511628211ull;
}
}  // namespace

// ---- focus handles

FocusHandle::FocusHandle() : state_(std::make_shared<State>()) { state_->id = next_focus_id++; }
void FocusHandle::focus(Window& window) const { window.focus(*this); }
bool FocusHandle::is_focused(const Window& window) const { return window.is_focused(id()); }
bool FocusHandle::contains_focused(const Window& window) const {
  return window.contains_focused(id());
}

// Content 500 high in bounds 300 high can scroll by 200; content smaller than the bounds gives 0
// instead of a negative limit.
Point ScrollHandle::max_offset() const {
  return {std::max(0.f, state_->content_size.width - state_->bounds.size.width),
          std::max(0.f, state_->content_size.height - state_->bounds.size.height)};
}

// ---- app's window functions

std::expected<WindowHandle, std::string> App::open_window(
    const WindowOptions& options, std::function<AnyView(Window&, App&)> build_root) {
  auto pw = platform_->open_window(options);
  if (!pw) return std::unexpected(platform_->window_error());
  const uint64_t id = next_window_id_++;
  // The window is listed before its root is built, so App::window(id) finds it during the build.
  // It lives on the heap, so w stays valid if the build opens another window and the vector grows.
  windows_.push_back(std::make_unique<Window>(*this, id, std::move(pw)));
  Window& w = *windows_.back();
  if (!options.title.empty()) w.set_title(options.title);
  begin_update();
  w.set_root(std::move(build_root));
  end_update();
  return WindowHandle{id};
}

std::expected<WindowHandle, std::string> App::open_window(
    const WindowOptions& options, std::type_index root_type,
    std::function<AnyView(Window&, App&)> build_root) {
  // Known before the root is built, so the root's own set-up can ask for it.
  const uint64_t id = next_window_id_;
  // Relies on the other overload taking this same id, so nothing may open a window in between. A
  // failed open does not use up the id, and the entry is erased so that it cannot describe the
  // next window to get it.
  root_types_.insert_or_assign(id, root_type);
  auto handle = open_window(options, std::move(build_root));
  if (!handle) root_types_.erase(id);
  return handle;
}

std::optional<std::type_index> App::root_view_type(uint64_t window) const {
  auto it = root_types_.find(window);
  if (it == root_types_.end()) return std::nullopt;
  return it->second;
}

std::vector<Window*> App::windows() const {
  std::vector<Window*> out;
  for (auto& w : windows_) out.push_back(w.get());
  return out;
}

Window* App::window(uint64_t id) const {
  for (auto& w : windows_)
    if (w->id() == id) return w.get();
  return nullptr;
}

// The window leaves windows_ first, so lookups by id return null while the platform window closes.
// The object itself is handed to a deferred call, because the caller may be one of its own
// methods, such as request_close. An unknown id does nothing.
void App::close_window(uint64_t id) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](auto& w) { return w->id() == id; });
  if (it == windows_.end()) return;
  auto owned = std::move(*it);
  windows_.erase(it);
  owned->platform_window().close();
  root_types_.erase(id);
  // A shared_ptr keeps the lambda copyable, which a captured unique_ptr would not.
  defer([keep = std::shared_ptr<Window>(std::move(owned))](App&) {});
  defer([](App& app) {
    // Iterates over a copy, so a hook may add or remove hooks while it runs.
    auto hooks = app.window_closed_hooks_;
    for (auto& hook : hooks) hook(app);
  });
}

void App::refresh_windows() {
  for (auto& w : windows_) w->mark_dirty();
}

// ---- assets

namespace {
struct AssetGlobal {
  std::shared_ptr<AssetSource> source;
};

class DirectoryAssets final : public AssetSource {
 public:
  explicit DirectoryAssets(std::string root) : root_(std::move(root)) {}
  std::optional<std::vector<uint8_t>> load(const std::string& path) override {
    // Refuses any path with two dots in a row, including a file name such as "a..b.png".
    if (path.find("..") != std::string::npos) return std::nullopt;
    std::ifstream in(root_ + "/" + path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> list(const std::string& prefix) override {
    std::vector<std::string> out;
    std::error_code ec;
    // Errors go to ec and end the walk, so a missing root gives an empty list instead of an
    // exception.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      // Relative to the root and with forward slashes, the form that load takes.
      auto rel = std::filesystem::relative(it->path(), root_).generic_string();
      if (rel.rfind(prefix, 0) == 0) out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string root_;
};
}  // namespace

void set_asset_source(App& app, std::shared_ptr<AssetSource> source) {
  app.set_global(AssetGlobal{std::move(source)});
}
// The pointer is borrowed from the app's global; it is null when no source has been set.
AssetSource* asset_source(App& app) {
  return app.has_global<AssetGlobal>() ? app.global<AssetGlobal>().source.get() : nullptr;
}
std::shared_ptr<AssetSource> directory_asset_source(std::string root) {
  return std::make_shared<DirectoryAssets>(std::move(root));
}

// ---- window

Window::Window(App& app, uint64_t id, std::unique_ptr<PlatformWindow> platform_window)
    : app_(app),
      id_(id),
      platform_(std::move(platform_window)),
      renderer_(make_cairo_renderer(app.text_system_ptr())) {
  PlatformWindowCallbacks cb;
  cb.input = [this](const InputEvent& e) { return dispatch_event(e); };
  cb.resized = [this](Size, float) {
    mark_dirty();
    bounds_observers_.call(*this, app_);
  };
  // A move changes nothing inside the window, so observers hear of it without a redraw being asked
  // for.
  cb.moved = [this] { bounds_observers_.call(*this, app_); };
  cb.active_changed = [this](bool) {
    mark_dirty();
    active_observers_.call(*this, app_);
  };
  cb.appearance_changed = [this](Appearance) {
    mark_dirty();
    appearance_observers_.call(*this, app_);
  };
  cb.close_requested = [this] { return request_close(); };
  cb.frame_requested = [this] { draw(); };
  cb.caption_hit_test = [this](Point p) { return caption_area_at(p); };
  platform_->set_callbacks(std::move(cb));
}

Window::~Window() = default;

void Window::set_root(std::function<AnyView(Window&, App&)> build_root) {
  build_root_ = std::move(build_root);
  root_ = build_root_(*this, app_);
  mark_dirty();
}

void Window::set_title(const std::string& title) {
  if (title == title_) return;
  title_ = title;
  platform_->set_title(title);
}

// Asks every live handler, even after one has refused. The copied list lets handlers subscribe
// during the loop, and the alive check skips one that an earlier handler has dropped.
bool Window::request_close() {
  bool allow = true;
  auto copy = close_handlers_.list;
  for (auto& [alive, f] : copy)
    if (*alive && !f(*this, app_)) allow = false;
  if (allow) app_.close_window(id_);  // destroyed after the current effects
  return allow;
}

Subscription Window::observe_bounds(std::function<void(Window&, App&)> f) {
  return bounds_observers_.add(std::move(f));
}
Subscription Window::observe_appearance(std::function<void(Window&, App&)> f) {
  return appearance_observers_.add(std::move(f));
}
Subscription Window::observe_active(std::function<void(Window&, App&)> f) {
  return active_observers_.add(std::move(f));
}
Subscription Window::on_close_request(std::function<bool(Window&, App&)> f) {
  return close_handlers_.add(std::move(f));
}

// ---- layout helpers

LayoutId Window::request_layout(const LayoutStyle& style, std::span<const LayoutId> children) {
  return layout_.add(style, children);
}

LayoutId Window::request_measured_layout(const LayoutStyle& style, MeasureFn measure,
                                         std::string key) {
  return layout_.add_leaf(style, std::move(measure), std::move(key));
}

// Needs a finished layout, since absolute_ is indexed by id. The current element offset is added
// on top, so the result depends on where in the tree it is called.
Bounds Window::layout_bounds(LayoutId id) const {
  return {absolute_[id] + offsets_.back(), layout_.box(id).bounds.size};
}

// Edits a copy, so pop_text_style restores the outer style. The stack starts empty and needs a
// base style before the first push.
void Window::push_text_style(const std::vector<std::function<void(TextStyle&)>>& edits) {
  TextStyle t = text_styles_.back();
  for (const auto& e : edits) e(t);
  text_styles_.push_back(std::move(t));
}

// The id hashes the parent's id with the name and optional index, so equal names under different
// parents differ. The parent's counter advances here too: for an unnamed, a named and an unnamed
// child, the unnamed ones get places 0 and 2. It must advance before push_global_id puts a new
// counter on top.
uint64_t Window::push_id(const ElementId& id) {
  uint64_t h = hash_mix(ids_.back(), id.name);
  if (id.index) h = hash_mix(h, std::to_string(*id.index));
  ++counters_.back();
  push_global_id(h);
  return h;
}

uint64_t Window::push_anonymous_id() {
  const uint32_t index = counters_.back()++;
  const uint64_t h = hash_mix(hash_mix(ids_.back(), "#"), std::to_string(index));
  push_global_id(h);
  return h;
}

void Window::record_element(const ElementId& id, Bounds bounds) {
  element_bounds_[id.text()] = bounds;
}

std::optional<Bounds> Window::element_bounds(const std::string& id_text) const {
  if (auto it = element_bounds_.find(id_text); it != element_bounds_.end()) return it->second;
  return std::nullopt;
}

std::shared_ptr<const SvgDocument> Window::load_svg(const std::string& path) {
  if (auto it = svgs_.find(path); it != svgs_.end()) return it->second;
  std::shared_ptr<const SvgDocument> doc;
  if (auto* src = asset_source(app_))
    if (auto bytes = src->load(path))
      if (auto parsed = SvgDocument::parse(*bytes)) doc = *parsed;
  // A null result is cached as well, so a path that failed to load or parse is not read again on
  // the next request.
  svgs_[path] = doc;
  return doc;
}

std::shared_ptr<const Image> Window::load_image(const std::string& path) {
  if (auto it = images_.find(path); it != images_.end()) return it->second;
  std::shared_ptr<const Image> img;
  if (auto* src = asset_source(app_))
    if (auto bytes = src->load(path))
      if (auto decoded = Image::decode_png(*bytes))
        img = std::make_shared<Image>(std::move(*decoded));
  images_[path] = img;
  return img;
}

// ---- focus

void Window::focus(const FocusHandle& handle) {
  // Comes before the early return, so a request for the handle that already has focus is noted
  // too.
  press_focus::note_request();
  if (focused_ && *focused_ == handle.id()) return;
  // The old chain must be taken before focused_ changes, as fire_focus_changes works out the new
  // one from it.
  auto before = focused_chain();
  focused_ = handle.id();
  mark_dirty();
  fire_focus_changes(before);
}

void Window::blur() {
  if (!focused_) return;
  auto before = focused_chain();
  focused_.reset();
  mark_dirty();
  fire_focus_changes(before);
}

// Compares the two chains. Going from {1, 2} to {1, 3} calls the focus-out listeners of 2 and the
// focus-in listeners of 3, and none for 1. Focus-lost listeners run only when a non-empty chain
// becomes empty.
void Window::fire_focus_changes(const std::vector<FocusId>& before) {
  auto after = focused_chain();
  auto has = [](const std::vector<FocusId>& v, FocusId id) {
    return std::find(v.begin(), v.end(), id) != v.end();
  };
  std::vector<std::function<void(Window&, App&)>> calls;
  std::erase_if(focus_listeners_, [](const FocusListener& l) { return !*l.alive; });
  for (auto& l : focus_listeners_) {
    if (!l.id) {
      if (!before.empty() && after.empty()) calls.push_back(l.fn);
    } else if (l.in ? (has(after, *l.id) && !has(before, *l.id))
                    : (has(before, *l.id) && !has(after, *l.id))) {
      calls.push_back(l.fn);
    }
  }
  if (calls.empty()) return;
  // The id is captured instead of the window and looked up before each call, since a listener may
  // close the window.
  const uint64_t wid = id_;
  app_.defer([calls = std::move(calls), wid](App& app) {
    for (auto& c : calls)
      if (Window* w = app.window(wid)) c(*w, app);
  });
}

Subscription Window::on_focus_in(const FocusHandle& handle, std::function<void(Window&, App&)> f) {
  auto alive = std::make_shared<bool>(true);
  focus_listeners_.push_back({alive, handle.id(), true, std::move(f)});
  return Subscription(alive);
}

Subscription Window::on_focus_out(const FocusHandle& handle, std::function<void(Window&, App&)> f) {
  auto alive = std::make_shared<bool>(true);
  focus_listeners_.push_back({alive, handle.id(), false, std::move(f)});
  return Subscription(alive);
}

Subscription Window::on_focus_lost(std::function<void(Window&, App&)> f) {
  auto alive = std::make_shared<bool>(true);
  // Without an id the listener takes the focus-lost branch, where the in flag is not read.
  focus_listeners_.push_back({alive, std::nullopt, false, std::move(f)});
  return Subscription(alive);
}

void Window::focus_step(int step) {
  if (tab_stops_.empty()) return;
  // Sorting a copy leaves the registration order in tab_stops_ intact, and the stable sort keeps
  // that order among equal tab indexes.
  auto order = tab_stops_;
  std::stable_sort(order.begin(), order.end(), [](const FocusHandle& a, const FocusHandle& b) {
    return a.get_tab_index() < b.get_tab_index();
  });
  const size_t n = order.size();
  // A focused element that is not a tab stop also leaves i at n. Otherwise n is added before the
  // modulo so that a backward step cannot go negative: with n = 3, i = 0 and step -1, (0 + 3 + 2)
  // % 3 = 2, the last stop.
  size_t i = 0;
  while (i < n && !(focused_ && order[i].id() == *focused_)) ++i;
  // Nothing focused yet: forward starts at the first stop, backward at the last.
  if (i == n)
    focus(order[step > 0 ? 0 : n - 1]);
  else
    focus(order[(i + n + static_cast<size_t>(step + static_cast<int>(n))) % n]);
}

void Window::focus_next() { focus_step(1); }
void Window::focus_prev() { focus_step(-1); }

}  // namespace korvik::ui
