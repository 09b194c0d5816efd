// The main window's root view: it owns the workspace model, one terminal view per pane,
// the dialogs and panels, the settings host and the bookkeeping the commands, the key
// handling and the render share. Everything runs on the UI thread.
//
//   auto root = root_view_new(window, app);   // the main window's root
//   root.update(app, [&](RootView& r, auto& cx) { r.run_command(AppCommand::SplitRight, w, cx); });
//
// Five modal layers can cover the window (update required, sign-in dialog, phone pairing
// dialog, settings panel, pairing panel, highest first); no command acts behind one.
// Four light popovers (the new-workspace menu, the help menu, the colour menu and the
// pairing panel's picker) close before any command.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/src/account/account_service.h"
#include "app/src/account/sign_in_dialog.h"
#include "app/src/chrome/sidebar.h"
#include "app/src/chrome/tab_strip.h"
#include "app/src/chrome/title_bar.h"
#include "app/src/link_host/link_host.h"
#include "app/src/pairing/mac_pairing_panel.h"
#include "app/src/pairing/phone_pairing_dialog.h"
#include "app/src/remote/tab_registry.h"
#include "app/src/settings/settings_host.h"
#include "app/src/term/term_view.h"
#include "model/keymap/keymap.h"
#include "model/shell/cwd.h"
#include "model/workspace/focus_history.h"
#include "model/workspace/tabs.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"
#include "platform/ui/window.h"

namespace korvik {

class RootView;
struct WorkspaceFeed;
struct LinkRequest;
struct LinkRequestReceiver;

// What the root does with a key that reached it (no pane took it).
struct LayerKeyDecision {
  enum class Kind : std::uint8_t {
    RunCommand,     // no layer is open and the key is bound to `command`
    PassOn,         // left alone
    Swallow,        // a command or terminal key behind a layer: nothing acts on it
    CloseTopLayer,  // a plain Escape closes the top layer
  };
  Kind kind = Kind::PassOn;
  AppCommand command = AppCommand::Copy;  // RunCommand only

  static LayerKeyDecision run(AppCommand c) { return {Kind::RunCommand, c}; }
  static LayerKeyDecision pass_on() { return {Kind::PassOn}; }
  static LayerKeyDecision swallow() { return {Kind::Swallow}; }
  static LayerKeyDecision close_top_layer() { return {Kind::CloseTopLayer}; }
  bool operator==(const LayerKeyDecision& o) const {
    return kind == o.kind && (kind != Kind::RunCommand || command == o.command);
  }
};

// The five modal layers, one flag each.
struct Overlays {
  // In priority order, the highest first.
  enum class Layer : std::uint8_t {
    UpdateRequired,
    SignIn,
    PhonePairing,
    SettingsPanel,
    MacPairing
  };
  static constexpr std::size_t kLayers = 5;

  static Overlays of(const RootView& root, ui::App& app);
  bool is_open(Layer layer) const { return open_[std::to_underlying(layer)]; }
  void set_open(Layer layer, bool open) { open_[std::to_underlying(layer)] = open; }
  // The top (highest open) layer, none when none is open.
  std::optional<Layer> top() const;
  // As top, but none when the update-required layer is on top (no key closes it).
  std::optional<Layer> top_for_keys() const;
  bool none_open() const { return !top(); }
  // No layer of higher priority than `level` is open.
  bool allows(Layer level) const;
  bool escape_dismisses_popovers(const KeyRoute& route, bool plain_escape) const;
  LayerKeyDecision key_decision(const KeyRoute& route, bool plain_escape) const;

 private:
  std::array<bool, kLayers> open_{};
};

struct UpdateRequired {
  std::string min_version;
  std::optional<std::string> download_url;
  bool operator==(const UpdateRequired&) const = default;
};

// The pane-area measurement of the last render.
struct PaneAreaCache {
  ui::Size viewport;
  ui::Size size;
  std::optional<bool> sidebar;  // absent until the first measurement
};

// The pane-area size to lay slots out in: the cached measurement when it was taken for
// this viewport and sidebar, else the viewport less the sidebar and the title bar.
ui::Size pane_area_size(const PaneAreaCache& cache, ui::Size viewport, bool sidebar);

// The smallest grid a split may leave a pane.
inline constexpr int kMinPaneColumns = 10;
inline constexpr int kMinPaneRows = 3;

struct PaneView {
  ui::Entity<TermView> view;
  ui::Subscription subscription;
};

struct TabStripScroll {
  ui::ScrollHandle handle;
  PaneId visible;
};

struct PaneSummary {
  std::optional<std::string> dir;
  std::optional<std::string> branch;
  bool operator==(const PaneSummary&) const = default;
};

struct WorkspaceSummary {
  std::string title;
  PaneSummary focused;
  PaneSummary local;
  TabId tab;
  PaneId focused_pane;
};

class RootView {
 public:
  explicit RootView(std::pair<Tabs, PaneId> model)
      : tabs_(std::move(model.first)), last_focused_(model.second) {}

  // The title bar, the body row (sidebar, then the main column with the slots) and the
  // layers over them; each region has its render function below.
  ui::AnyElement render(ui::Window& window, ui::Context<RootView>& cx);

  // ---- queries
  const Tabs& model() const { return tabs_; }
  PaneId focused_pane() const { return tabs_.active_tab().focused; }
  // The pane focused before the last move of the focus.
  PaneId last_focused() const { return last_focused_; }
  std::optional<UpdateRequired> update_required(ui::App& app) const;
  // The focused pane's terminal view, if it has one.
  const TermView* focused_view(ui::App& app) const;
  // The pane's terminal view; null when it has none.
  const ui::Entity<TermView>* pane_view(PaneId pane) const;
  bool has_view(PaneId pane) const { return pane_views_.contains(pane); }
  std::size_t view_count() const { return pane_views_.size(); }
  std::vector<PaneId> panes_with_views() const;
  const RespawnGuard& respawn_guard() const { return respawn_guard_; }
  const FocusHistory& focus_history() const { return focus_history_; }
  const RemoteTabs& remote_tabs() const { return remote_tabs_; }
  // Start folders waiting for their pane's view.
  bool has_pending_start_dirs() const { return !start_dirs_.empty(); }
  // The machine id of the signed-in account as last seen; none while signed out.
  const std::optional<std::string>& account_machine_id() const { return account_machine_id_; }
  bool sidebar_visible() const { return sidebar_visible_; }
  bool new_menu_open() const { return new_menu_open_; }
  bool help_menu_open() const { return help_menu_open_; }
  // The workspace whose colour menu is open and the press that opened it.
  const std::optional<std::pair<TabId, ui::Point>>& color_menu() const { return color_menu_; }
  // The root's own focus, held while the update-required layer is up.
  const ui::FocusHandle& focus_handle() const { return focus_handle_; }
  const ui::Entity<AccountService>& account_service() const { return account_service_; }
  const ui::Entity<SignInDialog>& sign_in_dialog() const { return sign_in_dialog_; }
  const ui::Entity<PhonePairingDialog>& phone_pairing_dialog() const {
    return phone_pairing_dialog_;
  }
  const ui::Entity<MacPairingPanel>& mac_pairing_panel() const { return mac_pairing_panel_; }
  const SettingsHost& settings_host() const { return *settings_host_; }
  // The pane area's last measurement, shared with the frame that takes it.
  const std::shared_ptr<PaneAreaCache>& pane_area() const { return pane_area_; }
  // The main window; none once it is gone.
  ui::Window* main_window(ui::App& app) const { return app.window(window_.id); }
  // Whole milliseconds since the root view was made, for the respawn guard.
  std::uint64_t now_ms(ui::App& app) const;

  // ---- the model and the pane views
  // Brings the pane views in step with the model (after every change of it).
  void sync_panes(ui::Window& window, ui::Context<RootView>& cx, bool focus);
  // Changes the model, then syncs the pane views and focuses the top layer.
  void edit_model(const std::function<void(Tabs&)>& change, ui::Window& window,
                  ui::Context<RootView>& cx);
  // Serves that Mac's panes through this session from now on.
  void adopt_remote_session(const std::string& machine_id, RemoteTabs::SessionEntry entry);
  // For tests: the sessions new remote panes get, in place of the application's.
  void set_remote_session_factory(RemoteTabs::SessionFactory factory) {
    remote_session_factory_ = std::move(factory);
  }
  const remote::Links& remote_links() const;

  // ---- commands
  void run_command(AppCommand command, ui::Window& window, ui::Context<RootView>& cx);
  void new_workspace(ui::Window& window, ui::Context<RootView>& cx);
  void new_surface(SlotId slot, ui::Window& window, ui::Context<RootView>& cx);
  void split(SlotId slot, SplitDirection direction, ui::Window& window, ui::Context<RootView>& cx);
  void focus_pane(PaneId pane, ui::Window& window, ui::Context<RootView>& cx);
  void close_pane(PaneId pane, ui::Window& window, ui::Context<RootView>& cx);
  void toggle_settings(ui::Window& window, ui::Context<RootView>& cx);
  void open_sign_in(bool link_google, ui::Window& window, ui::Context<RootView>& cx);
  void open_remote_workspace(const std::string& machine_id, ui::Window& window,
                             ui::Context<RootView>& cx);
  void request_access(const std::string& machine_id, const std::string& machine_name,
                      ui::Window& window, ui::Context<RootView>& cx);
  void set_workspace_color(TabId tab, std::optional<std::string> color, ui::Context<RootView>& cx);
  void focus_history_step(bool backwards, ui::Window& window, ui::Context<RootView>& cx);

  // ---- popovers
  bool any_popover_open(ui::App& app) const;
  void dismiss_popovers(ui::Context<RootView>& cx);
  void toggle_new_menu(ui::Context<RootView>& cx);
  void toggle_help_menu(ui::Context<RootView>& cx);
  void open_color_menu(TabId tab, ui::Point press, ui::Context<RootView>& cx);
  void close_color_menu(ui::Context<RootView>& cx);
  // The add-machine button: the sign-in dialog while signed out, else the Mac picker.
  void add_machine_clicked(ui::Window& window, ui::Context<RootView>& cx);
  void close_access_picker(ui::Window& window, ui::Context<RootView>& cx);

  // ---- focus
  void focus_top_layer(ui::Window& window, ui::App& app);

  // ---- the chrome
  // What a press in the chrome asks for.
  using ChromeAction = std::variant<chrome::TitleBarAction, SidebarAction, tab_bar::TabStripEvent>;
  // Runs the operation the action maps to (the chrome's one table of actions).
  void on_chrome_action(const ChromeAction& action, ui::Window& window, ui::Context<RootView>& cx);

  // ---- the phone link
  // Carries the request out on the model and the pane views, then answers it.
  void apply_link_request(LinkRequest request, ui::Window& window, ui::Context<RootView>& cx);
  // Applies one notice; false when the root view is gone (the notice task then ends).
  static bool apply_link_notice(const ui::WeakEntity<RootView>& root, ui::App& app,
                                LinkNotice notice);

 private:
  friend struct Overlays;
  friend struct LinkRequestApply;
  friend ui::Entity<RootView> root_view_new(ui::Window&, ui::App&, std::shared_ptr<WorkspaceFeed>,
                                            std::shared_ptr<LinkRequestReceiver>);

  // ---- regions of the render
  ui::AnyElement render_title_bar(const Keymap& keymap, bool english, ui::Window& window,
                                  ui::Context<RootView>& cx);
  std::optional<ui::AnyElement> render_sidebar(const std::vector<WorkspaceSummary>& summaries,
                                               const Keymap& keymap, bool english,
                                               ui::Context<RootView>& cx);
  SidebarInput sidebar_input(const std::vector<WorkspaceSummary>& summaries, bool english,
                             ui::App& app) const;
  // The pane area: one slot per visible stack, its tab strip above its terminal view.
  ui::Div render_slots(bool english, ui::Window& window, ui::Context<RootView>& cx);
  void sync_tab_strip_scroll();
  // The layers over the title bar and the body, lowest first.
  void render_layers(ui::Div& root, bool english, ui::Window& window, ui::Context<RootView>& cx);

  // ---- chrome operations
  void toggle_sidebar(ui::Window& window, ui::Context<RootView>& cx);
  void close_pane_from_tab(PaneId pane, ui::Window& window, ui::Context<RootView>& cx);
  // True when it closed the menu (the press is then stopped).
  bool close_new_menu(ui::Context<RootView>& cx);
  bool close_help_menu(ui::Context<RootView>& cx);
  void select_workspace(TabId tab, ui::Window& window, ui::Context<RootView>& cx);
  void open_settings_section(std::optional<SettingsSection> section, ui::Window& window,
                             ui::Context<RootView>& cx);
  // Starts the version check and shows the settings' update section.
  void check_for_updates(ui::Window& window, ui::Context<RootView>& cx);
  void create_diagnostics_report();

  // ---- keys
  // The key's route, with the routing state of `view` (the pane the key is for).
  RoutedKey route_key(const ui::KeyDownEvent& event, const TermView* view, ui::App& app) const;
  // The pane whose view holds the keyboard focus, if one does.
  std::optional<PaneId> pane_holding_focus(const ui::Window& window, ui::App& app) const;
  void on_key_capture(const ui::KeyDownEvent& event, ui::Window& window, ui::Context<RootView>& cx);
  void on_key_down(const ui::KeyDownEvent& event, ui::Window& window, ui::Context<RootView>& cx);
  // Right, middle, back and forward presses close open popovers and are swallowed.
  void dismiss_popovers_on_press(const ui::MouseDownEvent& event, ui::Window& window,
                                 ui::Context<RootView>& cx);
  void close_top_layer(ui::Window& window, ui::Context<RootView>& cx);

  // ---- focus
  void focus_changed(ui::Window& window, ui::Context<RootView>& cx);
  // With a layer open: gives it the focus and answers true (the caller stops).
  bool layer_takes_focus(ui::Window& window, ui::App& app);
  void record_focus(ui::App& app);
  void close_surface(PaneId pane, ui::Window& window, ui::Context<RootView>& cx);
  void focus_direction(FocusDirection direction, ui::Window& window, ui::Context<RootView>& cx);
  void focus_slot_pane(SlotId slot);
  void add_pane_like_focused(const std::function<PaneId(PaneSource)>& add);
  std::optional<std::string> inherited_start_dir(ui::App& app) const;

  // ---- terminal-view events
  void on_term_view_event(PaneId pane, const TermViewEvent& event, ui::Window& window,
                          ui::Context<RootView>& cx);

  // ---- reactions to the account service, the settings view, the dialogs and the panel
  void on_account_changed(ui::Window& window, ui::Context<RootView>& cx);
  void on_settings_event(const SettingsViewEvent& event, ui::Window& window,
                         ui::Context<RootView>& cx);
  void on_mac_pairing_panel_event(const MacPairingPanelEvent& event, ui::Window& window,
                                  ui::Context<RootView>& cx);
  // The running link host's identity; none without a link host or while none runs.
  std::optional<HostIdentity> host_identity(ui::App& app) const;

  // ---- titles and summaries
  std::string remote_machine_label(const std::string& machine_id, ui::App& app) const;
  // The title the pane's program set (a remote pane's remote title), if any.
  std::optional<std::string> view_title(PaneId pane, ui::App& app) const;
  std::string pane_title(PaneId pane, bool english, ui::App& app) const;
  // The title of a workspace: its name, else its focused pane's title.
  std::string workspace_title(const Tab& tab, bool english, ui::App& app) const;
  PaneSummary pane_summary(PaneId pane, ui::Context<RootView>& cx);
  std::vector<WorkspaceSummary> workspace_summaries(bool english, ui::Context<RootView>& cx);
  // Sends the listing of these summaries into the workspace feed.
  void publish_workspaces(const std::vector<WorkspaceSummary>& summaries, ui::App& app);
  void publish_workspaces(ui::Context<RootView>& cx);

  // ---- phone-link requests
  // Starts the task that takes the link host's requests one at a time on the UI thread.
  void start_link_requests(std::shared_ptr<LinkRequestReceiver> requests,
                           ui::Context<RootView>& cx);

  // ---- state (torn down from the bottom: the link tasks first, the subscriptions after
  // the pane views and the settings host)
  RespawnGuard respawn_guard_;
  std::optional<std::pair<TabId, ui::Point>> color_menu_;
  Tabs tabs_;
  FocusHistory focus_history_;
  std::vector<ui::Subscription> subscriptions_;
  std::optional<std::string> computer_name_;
  std::optional<std::string> home_dir_;
  // The machine id of the signed-in account as last seen; none while signed out.
  std::optional<std::string> account_machine_id_;
  ui::Duration started_at_{0};
  ui::FocusHandle focus_handle_;
  std::unique_ptr<SettingsHost> settings_host_;
  std::shared_ptr<PaneAreaCache> pane_area_ = std::make_shared<PaneAreaCache>();
  cwd::BranchCache branch_cache_;
  ui::Entity<AccountService> account_service_;
  ui::Entity<SignInDialog> sign_in_dialog_;
  ui::Entity<PhonePairingDialog> phone_pairing_dialog_;
  ui::Entity<MacPairingPanel> mac_pairing_panel_;
  std::map<PaneId, std::string> start_dirs_;  // taken by the pane's first view
  std::map<SlotId, TabStripScroll> tab_strip_scroll_;
  std::map<PaneId, PaneView> pane_views_;
  RemoteTabs remote_tabs_;
  // The root view's copy of links.json, read on first use and after an enrollment.
  mutable remote::Links links_;
  mutable bool links_loaded_ = false;
  RemoteTabs::SessionFactory remote_session_factory_;
  PaneId last_focused_;
  bool sidebar_visible_ = true;
  bool history_navigating_ = false;
  bool new_menu_open_ = false;
  bool help_menu_open_ = false;
  bool offer_all_macs_ = false;
  ui::WindowHandle window_;                        // the main window
  std::shared_ptr<WorkspaceFeed> workspace_feed_;  // none while the phone link is off
  ui::Task<void> link_notices_;                    // none while the phone link is off
  ui::Task<void> link_request_task_;               // none while the phone link is off
  std::optional<RoutedKey> routed_key_;            // the key being dispatched
};

// Builds the root view inside the main window being opened; the feed receives the
// phone link's workspace listing, the requests are the link host's.
ui::Entity<RootView> root_view_new(ui::Window& window, ui::App& app,
                                   std::shared_ptr<WorkspaceFeed> feed = nullptr,
                                   std::shared_ptr<LinkRequestReceiver> requests = nullptr);

namespace root {
// The machine list with an entry for this PC first when the account lists none.
std::vector<MachineInfo> machine_list(const std::vector<MachineInfo>& machines,
                                      const std::optional<std::string>& computer_name);
// Passes the window's appearance to the settings service, focuses the top layer, and
// runs the start-up state's first-frame callback after the window's second frame.
void attach_window_appearance(ui::Window& window, ui::App& app, ui::Entity<RootView> root);

// The link host's notifier: puts each notice into the channel without waiting.
LinkHost::UiNotifier ui_notifier(ui::Channel<LinkNotice>::Sender notices);
// Takes the notices out one by one until the channel closes or the root view is gone.
ui::Task<void> link_notice_task(ui::Channel<LinkNotice>::Receiver notices,
                                ui::WeakEntity<RootView> root, ui::App& app);
// The phone pairing dialog's hooks: an approved phone joins the host's trust list (its
// device name, an empty device id, paired now), a removed one leaves it. The no-op pair
// serves while the phone link is off.
TrustPhoneHook trust_phone_hook(std::shared_ptr<LinkHost> host);
UntrustPhoneHook untrust_phone_hook(std::shared_ptr<LinkHost> host);
void trust_phone_noop(const HostIdentity&, const crypto::Bytes32&, const PendingPhone&);
void untrust_phone_noop(const HostIdentity&, const crypto::Bytes32&);
// Hands the host a notifier and starts the notice task on its channel; the root view
// keeps the task, so it ends with the root view.
ui::Task<void> connect_link_host(LinkHost& host, ui::Context<RootView>& cx);
}  // namespace root

}  // namespace korvik
