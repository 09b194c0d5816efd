/*
 * Builds the root view, wires it to its services and dialogs, and decides which open layer gets
 * the keys. `root_view_new` creates the parts in dependency order, subscribes to them and syncs
 * the panes once the entity exists; after that, events reach the view through those subscriptions.
 * `Overlays` is a snapshot taken from the live parts on each query, so no separate record of open
 * layers has to be kept up to date. The model in `tabs_` is changed first and the pane views are
 * synced to it afterwards.
 */
#include "app/src/root/root_view.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "app/src/build_identity.h"
#include "app/src/services/services.h"
#include "app/src/services/settings_service.h"
#include "app/src/services/sysinfo.h"
#include "app/src/startup.h"
#include "model/text/utf8_text.h"
#include "platform/codec/utf8.h"
#include "platform/os/environment.h"

namespace korvik {

// ---- layers

Overlays Overlays::of(const RootView& root, ui::App& app) {
  Overlays o;
  o.set_open(Layer::MacPairing, root.mac_pairing_panel_.read(app).is_open());
  o.set_open(Layer::UpdateRequired, root.update_required(app).has_value());
  o.set_open(Layer::SignIn, root.sign_in_dialog_.read(app).is_open());
  o.set_open(Layer::PhonePairing, root.phone_pairing_dialog_.read(app).is_open());
  // The settings host is tested for null because it is created after the other parts; the rest are
  // read without a test and must exist by now.
  o.set_open(Layer::SettingsPanel, root.settings_host_ && root.settings_host_->panel_open());
  return o;
}

// A smaller enum value means a higher priority, so the order of the `Layer` enumerators decides
// which layer wins.
std::optional<Overlays::Layer> Overlays::top() const {
  for (std::size_t i = 0; i < kLayers; ++i)
    if (open_[i]) return static_cast<Layer>(i);
  return std::nullopt;
}

std::optional<Overlays::Layer> Overlays::top_for_keys() const {
  const std::optional<Layer> t = top();
  return t == Layer::UpdateRequired ? std::nullopt : t;
}

// A layer may open when none is open or when the top one has the same or a larger value. With a
// top layer of value 2, levels 1 and 2 may open but 3 may not.
bool Overlays::allows(Layer level) const {
  const std::optional<Layer> t = top();
  return !t || *t >= level;
}

bool Overlays::escape_dismisses_popovers(const KeyRoute& route, bool plain_escape) const {
  return plain_escape && route.kind != KeyRoute::Kind::Ignore && top() != Layer::UpdateRequired;
}

// With no layer open, commands run and other keys pass on. With one open, plain Escape closes it,
// while other commands and terminal input are swallowed so they cannot act on the panes behind it.
// A required update cannot be closed this way: Escape then falls through to the same swallow or
// pass-on choice.
LayerKeyDecision Overlays::key_decision(const KeyRoute& route, bool plain_escape) const {
  const std::optional<Layer> t = top();
  if (!t)
    return route.kind == KeyRoute::Kind::Command ? LayerKeyDecision::run(route.command)
                                                 : LayerKeyDecision::pass_on();
  if (plain_escape && t != Layer::UpdateRequired) return LayerKeyDecision::close_top_layer();
  const bool acting =
      route.kind == KeyRoute::Kind::Command || route.kind == KeyRoute::Kind::Terminal;
  return acting ? LayerKeyDecision::swallow() : LayerKeyDecision::pass_on();
}

std::optional<UpdateRequired> RootView::update_required(ui::App& app) const {
  const UpdateStatus& status = account_service_.read(app).update_status();
  const auto* required = std::get_if<UpdateStatus::Required>(&status.state);
  if (!required) return std::nullopt;
  UpdateRequired r{required->min_version, std::nullopt};
  if (auto url = status.download_url()) r.download_url = std::string(*url);
  return r;
}

// A measured size is reused while both the viewport and the sidebar state match. Otherwise the
// size is estimated by subtracting the sidebar and the title bar, with NaN and negative results
// turned into 0, so a window narrower than the sidebar gives a width of 0.
ui::Size pane_area_size(const PaneAreaCache& cache, ui::Size viewport, bool sidebar) {
  if (cache.sidebar && *cache.sidebar == sidebar && cache.viewport.width == viewport.width &&
      cache.viewport.height == viewport.height)
    return cache.size;
  auto clamp = [](float v) { return std::isnan(v) || v < 0 ? 0.f : v; };
  return {clamp(viewport.width - (sidebar ? sidebar::kWidth : 0.f)),
          clamp(viewport.height - titlebar::kHeight)};
}

// The pointer leads into the `pane_views_` entry, so it must not be kept past a change that
// removes this pane's view.
const ui::Entity<TermView>* RootView::pane_view(PaneId pane) const {
  auto it = pane_views_.find(pane);
  return it == pane_views_.end() ? nullptr : &it->second.view;
}

// The ids are copied out, so a caller can remove views while walking the list.
std::vector<PaneId> RootView::panes_with_views() const {
  std::vector<PaneId> panes;
  panes.reserve(pane_views_.size());
  for (const auto& entry : pane_views_) panes.push_back(entry.first);
  return panes;
}

void RootView::edit_model(const std::function<void(Tabs&)>& change, ui::Window& win,
                          ui::Context<RootView>& cx) {
  change(tabs_);
  sync_panes(win, cx, true);
}

void RootView::adopt_remote_session(const std::string& machine_id, RemoteTabs::SessionEntry entry) {
  remote_tabs_.sessions()[machine_id] = std::move(entry);
}

// Times at or before the start give 0, which avoids a negative count wrapping to a huge unsigned
// value. Fractions are cut off: 1.9 ms gives 1.
std::uint64_t RootView::now_ms(ui::App& app) const {
  const auto elapsed = app.now() - started_at_;
  if (elapsed.count() <= 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<std::uint64_t>(ms);
}

// ---- construction

namespace {

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> unicode_env(const char* name) {
  auto v = os::get_env(name);
  if (!v || !codec::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// The reactions act in the main window; once it is gone there is nothing to act on.
template <typename F>
void in_main_window(RootView& r, ui::Context<RootView>& c, F&& f) {
  if (ui::Window* w = r.main_window(c.app())) f(*w);
}

}  // namespace

ui::Entity<RootView> root_view_new(ui::Window& window, ui::App& app,
                                   std::shared_ptr<WorkspaceFeed> feed,
                                   std::shared_ptr<LinkRequestReceiver> requests) {
  auto reservation = app.reserve_entity<RootView>();
  auto entity = app.insert_entity<RootView>(reservation, [&](ui::Context<RootView>& cx) {
    // The view is filled in as a local object and then returned into the entity, so no callback
    // here may capture `root` by reference. They receive the live view as an argument or go
    // through a weak handle.
    RootView root(Tabs::create());
    root.window_ = window.handle();
    root.workspace_feed_ = std::move(feed);
    root.computer_name_ = sysinfo::computer_name();
    root.home_dir_ = unicode_env("USERPROFILE");
    if (!root.home_dir_) root.home_dir_ = unicode_env("HOME");
    std::shared_ptr<CoreApi> core;
    std::shared_ptr<LinkHost> host;
    if (app.has_global<Services>()) {
      core = app.global<Services>().core_api;
      host = app.global<Services>().link_host;
    }
    root.mac_pairing_panel_ = MacPairingPanel::create(app, core);
    // The account service must come before the sign-in dialog and the settings host, which are
    // both given it here. The subscriptions further down need all of these parts in place.
    root.account_service_ = AccountService::create(
        app, core,
        {sysinfo::windows_version(), sysinfo::computer_name(), std::string(app::kVersion)});
    root.sign_in_dialog_ = SignInDialog::create(app, root.account_service_, window);
    // Without a link host the phone pairing dialog's trust actions do nothing.
    root.phone_pairing_dialog_ = PhonePairingDialog::create(
        app, host ? root::trust_phone_hook(host) : TrustPhoneHook(root::trust_phone_noop),
        host ? root::untrust_phone_hook(host) : UntrustPhoneHook(root::untrust_phone_noop));
    root.settings_host_ =
        std::make_unique<SettingsHost>(SettingsHost::create(root.account_service_, window, app));

    // The task is kept in the view so that the notices are handled for as long as the view holds
    // it.
    if (host) root.link_notices_ = root::connect_link_host(*host, cx);

    auto rerender = [](RootView&, const auto&, ui::Context<RootView>& c) { c.notify(); };
    root.subscriptions_.push_back(
        cx.observe(root.account_service_, [](RootView& r, const auto&, ui::Context<RootView>& c) {
          in_main_window(r, c, [&](ui::Window& w) { r.on_account_changed(w, c); });
        }));
    root.subscriptions_.push_back(cx.observe(root.mac_pairing_panel_, rerender));
    if (app.has_global<SharedSettings>())
      root.subscriptions_.push_back(cx.observe(SettingsService::entity(app), rerender));
    root.subscriptions_.push_back(cx.subscribe<MacPairingPanelEvent>(
        root.mac_pairing_panel_,
        [](RootView& r, const auto&, const MacPairingPanelEvent& e, ui::Context<RootView>& c) {
          in_main_window(r, c, [&](ui::Window& w) { r.on_mac_pairing_panel_event(e, w, c); });
        }));
    root.subscriptions_.push_back(cx.subscribe<SettingsViewEvent>(
        root.settings_host_->view(),
        [](RootView& r, const auto&, const SettingsViewEvent& e, ui::Context<RootView>& c) {
          in_main_window(r, c, [&](ui::Window& w) { r.on_settings_event(e, w, c); });
        }));
    auto weak = cx.weak_entity();
    root.subscriptions_.push_back(window.on_focus_lost([weak](ui::Window& w, ui::App& a) {
      weak.update(a, [&](RootView& r, ui::Context<RootView>&) {
        if (r.settings_host_->panel_open()) r.focus_top_layer(w, a);
      });
    }));
    root.subscriptions_.push_back(cx.subscribe<PairingDialogClosed>(
        root.phone_pairing_dialog_,
        [](RootView& r, const auto&, const PairingDialogClosed&, ui::Context<RootView>& c) {
          in_main_window(r, c, [&](ui::Window& w) { r.focus_changed(w, c); });
        }));
    root.subscriptions_.push_back(cx.subscribe<SignInDialogEvent>(
        root.sign_in_dialog_,
        [](RootView& r, const auto&, const SignInDialogEvent&, ui::Context<RootView>& c) {
          in_main_window(r, c, [&](ui::Window& w) { r.focus_changed(w, c); });
        }));
    root.started_at_ = app.now();
    root.offer_all_macs_ = sidebar::is_offer_all(os::get_env("KORVIK_OFFER_ALL_MACS"));
    if (requests) root.start_link_requests(std::move(requests), cx);
    return root;
  });
  // The first sync waits until the entity is inserted, because it needs a context of the finished
  // view.
  entity.update(app,
                [&](RootView& r, ui::Context<RootView>& cx) { r.sync_panes(window, cx, true); });
  return entity;
}

namespace root {

// A list that already marks this PC is returned unchanged. Otherwise an entry with the id "local"
// goes to the front: an empty list with the name " DESK " gives one online machine called "DESK",
// and a missing or blank name gives "PC Windows".
std::vector<MachineInfo> machine_list(const std::vector<MachineInfo>& machines,
                                      const std::optional<std::string>& computer_name_) {
  std::vector<MachineInfo> list = machines;
  for (const MachineInfo& m : list)
    if (m.is_this_machine) return list;
  MachineInfo pc;
  pc.machine_id = "local";
  std::string_view name = computer_name_ ? i18n::trim_white_space(*computer_name_) : "";
  pc.name = name.empty() ? "PC Windows" : std::string(name);
  pc.platform = "windows";
  pc.online = true;
  pc.is_this_machine = true;
  list.insert(list.begin(), std::move(pc));
  return list;
}

void attach_window_appearance(ui::Window& window, ui::App& app, ui::Entity<RootView> view) {
  if (app.has_global<SharedSettings>()) settings_service::on_window_appearance(window);
  view.update(app,
              [&](RootView& r, ui::Context<RootView>& cx) { r.focus_top_layer(window, cx.app()); });
  window.activate();
  // The first frame may come before the window is shown; the second one is on screen.
  window.on_next_frame([](ui::Window& w, ui::App&) {
    w.on_next_frame([](ui::Window&, ui::App&) { startup::on_first_frame(); });
    w.refresh();
  });
}

}  // namespace root
}  // namespace korvik
