// The root view's commands, the handlers of the chrome and the sidebar, the key
// listeners of the window root and the focus history.
#include <filesystem>
#include <system_error>

#include "app/src/chrome/tab_strip.h"
#include "app/src/root/root_view.h"
#include "app/src/services/settings_service.h"
#include "model/logger.h"

namespace korvik {

namespace {

const settings::Settings& settings_of(ui::App& app) { return SettingsService::global(app); }

// The error_code form does not throw; a path that is missing or cannot be examined counts as no
// directory.
bool is_directory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

// ---- common tails

bool RootView::any_popover_open(ui::App& app) const {
  // The picker's state belongs to the pairing panel, so it is read there. This set must match what
  // dismiss_popovers closes, or a key could be used up with nothing to close.
  return new_menu_open_ || help_menu_open_ || color_menu_.has_value() ||
         mac_pairing_panel_.read(app).picker_open();
}

// Asks for a redraw only where something was open, so callers can run it without checking first.
void RootView::dismiss_popovers(ui::Context<RootView>& cx) {
  if (new_menu_open_) {
    new_menu_open_ = false;
    cx.notify();
  }
  if (help_menu_open_) {
    help_menu_open_ = false;
    cx.notify();
  }
  // The exchange empties the menu and tells whether it was open in one step.
  if (std::exchange(color_menu_, std::nullopt)) cx.notify();
  if (mac_pairing_panel_.read(cx.app()).picker_open())
    mac_pairing_panel_.update(cx.app(), [](MacPairingPanel& p, ui::Context<MacPairingPanel>& pcx) {
      p.set_picker_open(false, pcx);
    });
}

void RootView::focus_top_layer(ui::Window& win, ui::App& app) {
  const std::optional<Overlays::Layer> top = Overlays::of(*this, app).top();
  if (!top) {
    // Without a layer the focus returns to the focused pane's view; if that pane has no view, the
    // focus stays where it is.
    if (const TermView* view = focused_view(app)) win.focus(view->focus());
    return;
  }
  switch (*top) {
    case Overlays::Layer::UpdateRequired:
      // The root's own handle takes the focus here, not a pane's or a dialog's.
      win.focus(focus_handle_);
      break;
    case Overlays::Layer::SignIn:
      win.focus(sign_in_dialog_.read(app).top_focus(app));
      break;
    case Overlays::Layer::PhonePairing:
      win.focus(phone_pairing_dialog_.read(app).focus_handle());
      break;
    case Overlays::Layer::SettingsPanel:
      if (settings_host_->panel_open()) win.focus(settings_host_->view().read(app).focus_handle());
      break;
    case Overlays::Layer::MacPairing:
      win.focus(mac_pairing_panel_.read(app).focus_handle());
      break;
  }
}

// The common end of a change of pane. The model must already hold the new pane, because moving the
// keyboard focus and recording the history both read it from there.
void RootView::focus_changed(ui::Window& win, ui::Context<RootView>& cx) {
  focus_top_layer(win, cx.app());
  record_focus(cx.app());
  cx.notify();
}

// A guard for actions on panes: true means a layer is open and has just been given the focus, so
// the caller must stop without changing anything.
bool RootView::layer_takes_focus(ui::Window& win, ui::App& app) {
  if (Overlays::of(*this, app).none_open()) return false;
  focus_top_layer(win, app);
  return true;
}

// ---- commands

void RootView::run_command(AppCommand command, ui::Window& win, ui::Context<RootView>& cx) {
  ui::App& app = cx.app();
  dismiss_popovers(cx);
  // Checked after the popovers were dismissed, so a command refused because of an open layer still
  // closes the menus.
  if (!Overlays::of(*this, app).none_open()) return;
  if (auto direction = korvik::focus_direction(command)) {
    focus_direction(*direction, win, cx);
    return;
  }
  // Must not be zero, as the workspace steps below divide by it.
  const std::size_t count = tabs_.tabs().size();
  switch (command) {
    case AppCommand::Copy:
      if (auto it = pane_views_.find(focused_pane()); it != pane_views_.end())
        it->second.view.update(
            app, [](TermView& v, ui::Context<TermView>& vcx) { v.copy_and_clear_selection(vcx); });
      break;
    case AppCommand::Paste:
      if (auto it = pane_views_.find(focused_pane()); it != pane_views_.end())
        it->second.view.update(
            app, [](TermView& v, ui::Context<TermView>& vcx) { v.paste_from_clipboard(vcx); });
      break;
    case AppCommand::NewWorkspace:
      new_workspace(win, cx);
      break;
    case AppCommand::NewSurface:
      new_surface(tabs_.active_tab().focused_slot(), win, cx);
      break;
    case AppCommand::CloseTab:
      close_surface(focused_pane(), win, cx);
      break;
    case AppCommand::NextWorkspace:
      // Wraps at the end: with 3 tabs and index 2 active, (2 + 1) % 3 selects index 0.
      tabs_.select_tab(tabs_.tabs()[(tabs_.active_index() + 1) % count].id);
      focus_changed(win, cx);
      break;
    case AppCommand::PreviousWorkspace:
      // The count is added first because the index is unsigned. With 3 tabs and index 0 active, (3
      // + 0 - 1) % 3 gives 2, the last tab; 0 - 1 alone would wrap to a huge number.
      tabs_.select_tab(tabs_.tabs()[(count + tabs_.active_index() - 1) % count].id);
      focus_changed(win, cx);
      break;
    case AppCommand::SplitRight:
      split(tabs_.active_tab().focused_slot(), SplitDirection::Right, win, cx);
      break;
    case AppCommand::SplitDown:
      split(tabs_.active_tab().focused_slot(), SplitDirection::Down, win, cx);
      break;
    case AppCommand::ToggleSidebar:
      toggle_sidebar(win, cx);
      break;
    case AppCommand::OpenSettings:
      toggle_settings(win, cx);
      break;
    case AppCommand::FocusBack:
      focus_history_step(true, win, cx);
      break;
    case AppCommand::FocusForward:
      focus_history_step(false, win, cx);
      break;
    default:
      break;
  }
}

void RootView::close_surface(PaneId pane, ui::Window& win, ui::Context<RootView>& cx) {
  // The flag itself: kept open, the last surface is replaced in place by a fresh pane.
  const bool respawn = settings_of(cx.app()).keep_workspace_open;
  const CloseOutcome outcome = tabs_.close_pane_keeping_tab(pane, respawn);
  // The guard is told of every outcome with its time, NotFound included; only the pane sync is
  // skipped when nothing was closed.
  respawn_guard_.record(outcome, now_ms(cx.app()));
  if (!std::holds_alternative<CloseOutcome::NotFound>(outcome.value)) sync_panes(win, cx, true);
}

// Makes no layer check, unlike close_pane_from_tab, so this closes a pane even while a dialog is
// open.
void RootView::close_pane(PaneId pane, ui::Window& win, ui::Context<RootView>& cx) {
  close_surface(pane, win, cx);
}

void RootView::focus_direction(FocusDirection direction, ui::Window& win,
                               ui::Context<RootView>& cx) {
  // Which pane lies in a direction depends on the real layout, so the area is worked out from the
  // current window size and the sidebar. The focus is touched only if the model reports a move.
  const ui::Size area = pane_area_size(*pane_area_, win.viewport_size(), sidebar_visible_);
  if (tabs_.focus_direction(direction, Rect{0, 0, area.width, area.height}, 1.0f))
    focus_changed(win, cx);
}

// Gives a directory only when each step succeeds; a pane without a view, a terminal without a
// reported directory or an unusable URL all end in nullopt, and the new workspace then gets no
// start directory.
std::optional<std::string> RootView::inherited_start_dir(ui::App& app) const {
  const PaneId pane = focused_pane();
  const PaneSource* source = tabs_.pane_source(pane);
  // The directory of a remote pane belongs to the Mac and means nothing to a local shell.
  if (source && !source->is_local()) return std::nullopt;
  const TermView* view = focused_view(app);
  if (!view) return std::nullopt;
  const auto* local = std::get_if<LocalPaneSession>(&view->session);
  if (!local || !local->terminal) return std::nullopt;
  auto pwd = local->terminal->terminal().pwd();
  if (!pwd) return std::nullopt;
  auto path = cwd::osc7_url_to_path(*pwd);
  // The reported directory may have been deleted since, so it is checked on disk before use.
  if (!path || !is_directory(*path)) return std::nullopt;
  return path;
}

void RootView::new_workspace(ui::Window& win, ui::Context<RootView>& cx) {
  ui::App& app = cx.app();
  if (layer_takes_focus(win, app)) return;
  const settings::Settings& s = settings_of(app);
  std::optional<std::string> start;
  // Read before insert_tab, since the focused pane may be the new one afterwards.
  if (s.workspace_inherit_working_directory) start = inherited_start_dir(app);
  const auto [tab, pane] = tabs_.insert_tab(PaneSource::local(), s.new_workspace_placement);
  // Filed under the new pane's id before sync_panes runs, so that it is in place by then.
  if (start) start_dirs_[pane] = *start;
  sync_panes(win, cx, true);
}

// Moves the model's focus to the surface on top of the slot's stack. A slot the active tab does
// not have changes nothing, and the caller then works from the pane already focused.
void RootView::focus_slot_pane(SlotId slot) {
  const Tab& tab = tabs_.active_tab();
  if (auto it = tab.stacks.find(slot); it != tab.stacks.end())
    tabs_.focus_pane(it->second.visible());
}

void RootView::add_pane_like_focused(const std::function<PaneId(PaneSource)>& add) {
  // A remote pane's new neighbour is a fresh terminal on the same Mac.
  const PaneSource* source = tabs_.pane_source(focused_pane());
  // The caller's function decides where the pane goes, this one decides what it is. The source
  // points into the model and is not used after the function has changed the tabs. The plan needs
  // the id that the function returns, so it can only be stored afterwards.
  if (source && !source->is_local())
    remote_tabs_.remember_plan(add(PaneSource::remote(source->machine_id, "")),
                               TerminalTarget{TerminalTarget::New{}});
  else
    add(PaneSource::local());
}

void RootView::new_surface(SlotId slot, ui::Window& win, ui::Context<RootView>& cx) {
  if (layer_takes_focus(win, cx.app())) return;
  // add_surface is given no slot, and the kind of the new pane is taken from the focused one, so
  // the slot must be focused first.
  focus_slot_pane(slot);
  add_pane_like_focused([this](PaneSource source) { return tabs_.add_surface(std::move(source)); });
  sync_panes(win, cx, true);
}

void RootView::split(SlotId slot, SplitDirection direction, ui::Window& win,
                     ui::Context<RootView>& cx) {
  const bool equalize = settings_of(cx.app()).equalize_splits_on_create;
  if (layer_takes_focus(win, cx.app())) return;
  focus_slot_pane(slot);
  // Panes below a usable size cannot be reached or read, and each still costs a full
  // pane's output work: such a split is refused.
  float cell_width = TermView::kDefaultCellWidth, cell_height = TermView::kDefaultCellHeight;
  // The limits depend on the font, so the focused pane's own cell size is used; the defaults serve
  // a pane that has no view.
  if (auto it = pane_views_.find(focused_pane()); it != pane_views_.end()) {
    const TermView& view = it->second.view.read(cx.app());
    cell_width = view.cell_width();
    cell_height = view.cell_height();
  }
  const ui::Size area = pane_area_size(*pane_area_, win.viewport_size(), sidebar_visible_);
  const Tab& active = tabs_.active_tab();
  // Tests the very split that would follow, with the same direction and equalizing. The least
  // height is the tab bar plus kMinPaneRows cells, the least width kMinPaneColumns cells.
  if (!active.layout.split_fits(
          active.focused_slot(), direction, equalize, Rect{0, 0, area.width, area.height}, 1,
          kMinPaneColumns * cell_width, tab_bar::kHeight + kMinPaneRows * cell_height)) {
    log::info("korvik_desktop::ui::root",
              "split refused: a pane would be smaller than {} x {} cells", kMinPaneColumns,
              kMinPaneRows);
    return;
  }
  add_pane_like_focused([&](PaneSource source) {
    return tabs_.split_equalized(direction, std::move(source), equalize);
  });
  sync_panes(win, cx, true);
}

void RootView::focus_pane(PaneId pane, ui::Window& win, ui::Context<RootView>& cx) {
  if (layer_takes_focus(win, cx.app())) return;
  // Comes after the layer check, so a press on the pane that is already focused still returns the
  // focus to an open layer.
  if (pane == focused_pane()) return;
  tabs_.focus_pane(pane);
  focus_changed(win, cx);
}

void RootView::toggle_settings(ui::Window& win, ui::Context<RootView>& cx) {
  // Decides the direction of the toggle from the state on entry, before the popovers are
  // dismissed.
  const bool was_open = settings_host_->panel_open();
  dismiss_popovers(cx);
  if (!Overlays::of(*this, cx.app()).allows(Overlays::Layer::SettingsPanel)) return;
  if (was_open) {
    settings_host_->close(cx.app());
    focus_changed(win, cx);
  } else {
    settings_host_->open(std::nullopt, win, cx.app());
  }
}

void RootView::open_sign_in(bool link_google, ui::Window& win, ui::Context<RootView>& cx) {
  dismiss_popovers(cx);
  // The popovers are closed even when the layers now open do not allow the sign-in dialog.
  if (!Overlays::of(*this, cx.app()).allows(Overlays::Layer::SignIn)) return;
  sign_in_dialog_.update(cx.app(), [&](SignInDialog& d, ui::Context<SignInDialog>& dcx) {
    d.focus_for_step(link_google, win, dcx);
  });
}

void RootView::open_remote_workspace(const std::string& machine_id, ui::Window& win,
                                     ui::Context<RootView>& cx) {
  // Only a required update blocks this; other open layers do not, unlike in new_workspace.
  if (update_required(cx.app())) return;
  // Counted before add_tab, which would make the answer no in every case. With no pane on the Mac
  // the new one takes First; with one or more it takes New.
  const bool first = tabs_.panes_on_machine(machine_id).empty();
  const auto [tab, pane] = tabs_.add_tab(PaneSource::remote(machine_id, ""));
  // The plan must be stored before the panes are synced: the source names no terminal, so
  // RemoteTabs::open_pane would fall back to First without it.
  remote_tabs_.remember_plan(pane, first ? TerminalTarget{TerminalTarget::First{}}
                                         : TerminalTarget{TerminalTarget::New{}});
  sync_panes(win, cx, true);
}

void RootView::request_access(const std::string& machine_id, const std::string& machine_name,
                              ui::Window& win, ui::Context<RootView>& cx) {
  if (update_required(cx.app())) return;
  mac_pairing_panel_.update(cx.app(), [&](MacPairingPanel& p, ui::Context<MacPairingPanel>& pcx) {
    p.request_access(machine_id, machine_name, win, pcx);
  });
}

void RootView::set_workspace_color(TabId tab, std::optional<std::string> color,
                                   ui::Context<RootView>& cx) {
  const Tab* t = tabs_.find_tab(tab);
  // Choosing the colour a tab already has, or clearing one that is not set, causes no redraw. The
  // comparison must precede the move of the colour into the model.
  if (!t || t->color == color) return;
  if (tabs_.set_tab_color(tab, std::move(color))) cx.notify();
}

// ---- chrome handlers

void RootView::close_pane_from_tab(PaneId pane, ui::Window& win, ui::Context<RootView>& cx) {
  if (layer_takes_focus(win, cx.app())) return;
  close_surface(pane, win, cx);
}

void RootView::toggle_sidebar(ui::Window& win, ui::Context<RootView>& cx) {
  sidebar_visible_ = !sidebar_visible_;
  dismiss_popovers(cx);
  // The pane stays the same, but this call gives the focus back to the top layer or the pane and
  // requests the redraw.
  focus_changed(win, cx);
}

// Leaves the other popovers as they are, while open_color_menu closes them.
void RootView::toggle_new_menu(ui::Context<RootView>& cx) {
  new_menu_open_ = !new_menu_open_;
  cx.notify();
}

// The result tells the caller whether the menu was open, and so whether this call did anything.
bool RootView::close_new_menu(ui::Context<RootView>& cx) {
  if (!new_menu_open_) return false;
  new_menu_open_ = false;
  cx.notify();
  return true;
}

void RootView::close_color_menu(ui::Context<RootView>& cx) {
  if (std::exchange(color_menu_, std::nullopt)) cx.notify();
}

// ---- sidebar actions

void RootView::select_workspace(TabId tab, ui::Window& win, ui::Context<RootView>& cx) {
  if (layer_takes_focus(win, cx.app())) return;
  // A tab that cannot be selected leaves focus and history untouched.
  if (tabs_.select_tab(tab)) focus_changed(win, cx);
}

void RootView::open_color_menu(TabId tab, ui::Point press, ui::Context<RootView>& cx) {
  // Must come before the assignment, because it also clears the colour menu.
  dismiss_popovers(cx);
  color_menu_ = std::pair{tab, press};
  cx.notify();
}

void RootView::toggle_help_menu(ui::Context<RootView>& cx) {
  help_menu_open_ = !help_menu_open_;
  cx.notify();
}

bool RootView::close_help_menu(ui::Context<RootView>& cx) {
  if (!help_menu_open_) return false;
  help_menu_open_ = false;
  cx.notify();
  return true;
}

void RootView::add_machine_clicked(ui::Window& win, ui::Context<RootView>& cx) {
  // Without a signed-in account the click leads to the sign-in dialog instead of the picker.
  if (!account_service_.read(cx.app()).logged_in()) {
    open_sign_in(false, win, cx);
    return;
  }
  mac_pairing_panel_.update(cx.app(), [](MacPairingPanel& p, ui::Context<MacPairingPanel>& pcx) {
    // The same button opens and closes the picker, so the new state is the opposite of the present
    // one.
    p.set_picker_open(!p.picker_open(), pcx);
  });
  focus_changed(win, cx);
}

void RootView::close_access_picker(ui::Window& win, ui::Context<RootView>& cx) {
  mac_pairing_panel_.update(cx.app(), [](MacPairingPanel& p, ui::Context<MacPairingPanel>& pcx) {
    p.set_picker_open(false, pcx);
  });
  focus_changed(win, cx);
}

// ---- keys
//
// The path of a keystroke, hop by hop:
//  1. SDL's key-down (platform/ui/sdl/sdl_platform.cpp) becomes a ui::KeyDownEvent: the
//     key's lower-case name, its modifiers and the character it types (sdl_keys.cpp).
//  2. ui::Window sends it along the focus path: the capture listeners from the root
//     down, then the bubble listeners from the focused element up (window_dispatch.cpp).
//  3. RootView::on_key_capture routes it, once: Keymap::route_key gives a KeyRoute (a
//     command, a TerminalKey, typed text, or nothing). A plain Escape closes the open
//     popovers; otherwise the pane view holding the focus is handed the route.
//  4. TermView::on_key_down acts on that route: a stopped pane's key, the paste bar,
//     copy and paste, a command sent up as a TermViewEvent, or the TerminalKey, which
//     ghostty::key_spec::of makes a KeySpec and TerminalSession::encode_key encodes in
//     the terminal's keyboard modes; the bytes go to the pane's pty or remote session.
//  5. A key no pane took bubbles to RootView::on_key_down, which decides with the same
//     route and the open layers (Overlays::key_decision); a Tab left over moves focus.
// The text a key types comes apart, as a ui::TextInputEvent to the focused view.

namespace {

// Escape with Control, Alt, Shift or the platform key is not plain and is left to the keymap's
// route.
bool is_plain_escape(const ui::KeyDownEvent& event) {
  const ui::Modifiers& m = event.keystroke.modifiers;
  return event.keystroke.key == "escape" && !m.control && !m.alt && !m.shift && !m.platform;
}

}  // namespace

// Asks the window where the keyboard focus is, whereas focused_pane() gives the model's choice.
// The two differ while a dialog or the root has the focus; then this finds no pane.
std::optional<PaneId> RootView::pane_holding_focus(const ui::Window& win, ui::App& app) const {
  for (const auto& [pane, view] : pane_views_)
    if (view.view.read(app).focus().contains_focused(win)) return pane;
  return std::nullopt;
}

// The pane's state is an input, so the same key can route differently in two panes; without a view
// a default state is used. The result is bound to its event, which lets on_key_down recognise it
// later.
RoutedKey RootView::route_key(const ui::KeyDownEvent& event, const TermView* view,
                              ui::App& app) const {
  const ui::Keystroke& k = event.keystroke;
  const ui::Modifiers& m = k.modifiers;
  const KeyPress press{k.key, m.control, m.alt, m.shift, m.platform, m.alt_gr};
  const PaneKeyState state = view ? view->key_state() : PaneKeyState{};
  return RoutedKey::of(event, settings_service::keymap(app).route_key(press, state));
}

void RootView::on_key_capture(const ui::KeyDownEvent& event, ui::Window& win,
                              ui::Context<RootView>& cx) {
  ui::App& app = cx.app();
  const std::optional<PaneId> holder = pane_holding_focus(win, app);
  const ui::Entity<TermView>* view = holder ? pane_view(*holder) : nullptr;
  // The pane that really has the focus supplies the state, and the model's focused pane stands in
  // when none has it. The route is kept for the bubble phase.
  routed_key_ = route_key(event, view ? &view->read(app) : focused_view(app), app);
  if (any_popover_open(app) &&
      Overlays::of(*this, app)
          .escape_dismisses_popovers(routed_key_->route, is_plain_escape(event))) {
    // Returning here keeps the key from the pane, which is handed no route. The stored route does
    // no harm: the next capture overwrites it, and is_for ties it to this event.
    dismiss_popovers(cx);
    win.stop_propagation();
    return;
  }
  if (view)
    view->update(app, [&](TermView& v, ui::Context<TermView>&) { v.hand_route(*routed_key_); });
}

void RootView::on_key_down(const ui::KeyDownEvent& event, ui::Window& win,
                           ui::Context<RootView>& cx) {
  // Taking the route out lets it serve one event only. If none is stored, or it belongs to another
  // event, the key is routed afresh from the model's focused pane.
  std::optional<RoutedKey> routed = std::exchange(routed_key_, std::nullopt);
  if (!routed || !routed->is_for(event))
    routed = route_key(event, focused_view(cx.app()), cx.app());
  const LayerKeyDecision decision =
      Overlays::of(*this, cx.app()).key_decision(routed->route, is_plain_escape(event));
  switch (decision.kind) {
    case LayerKeyDecision::Kind::RunCommand:
      // A key that is acted on goes no further up the focus path; only PassOn lets it continue.
      win.stop_propagation();
      run_command(decision.command, win, cx);
      break;
    case LayerKeyDecision::Kind::Swallow:
      win.stop_propagation();
      break;
    case LayerKeyDecision::Kind::CloseTopLayer:
      win.stop_propagation();
      close_top_layer(win, cx);
      break;
    case LayerKeyDecision::Kind::PassOn:
      break;
  }
}

void RootView::close_top_layer(ui::Window& win, ui::Context<RootView>& cx) {
  ui::App& app = cx.app();
  // Closing by key asks for top_for_keys, not the top that focus_top_layer uses. Without a layer
  // nothing happens.
  const std::optional<Overlays::Layer> top = Overlays::of(*this, app).top_for_keys();
  if (!top) return;
  switch (*top) {
    case Overlays::Layer::UpdateRequired:
      // A required update cannot be closed by a key, and returning here also skips the focus steps
      // below.
      return;
    case Overlays::Layer::SignIn:
      sign_in_dialog_.update(app,
                             [](SignInDialog& d, ui::Context<SignInDialog>& dcx) { d.close(dcx); });
      break;
    case Overlays::Layer::PhonePairing:
      phone_pairing_dialog_.update(
          app, [](PhonePairingDialog& d, ui::Context<PhonePairingDialog>& dcx) { d.close(dcx); });
      break;
    case Overlays::Layer::SettingsPanel:
      settings_host_->close(app);
      break;
    case Overlays::Layer::MacPairing:
      mac_pairing_panel_.update(
          app, [](MacPairingPanel& p, ui::Context<MacPairingPanel>& pcx) { p.close(pcx); });
      break;
  }
  // Looks up the layers again, so the focus goes to the one now on top or, with none left, to the
  // focused pane.
  focus_top_layer(win, app);
  record_focus(app);
  cx.notify();
}

void RootView::dismiss_popovers_on_press(const ui::MouseDownEvent& event, ui::Window& win,
                                         ui::Context<RootView>& cx) {
  // Left presses pass through untouched. Another button closes the open popovers and is used up,
  // so the same press does not act on what lies beneath.
  if (event.button == ui::MouseButton::Left || !any_popover_open(cx.app())) return;
  dismiss_popovers(cx);
  win.stop_propagation();
}

// ---- focus history

void RootView::record_focus(ui::App& app) {
  // The test for the global comes first, so the settings are not read before they exist; the
  // option then counts as off.
  const bool include_inside =
      app.has_global<SharedSettings>() && settings_of(app).focus_history_includes_panes_and_tabs;
  const PaneId current = focused_pane();
  // During a history step only the last pane is updated. Recording the step as a new move would
  // change the history that is being walked.
  if (history_navigating_) {
    last_focused_ = current;
    return;
  }
  // A pane that has been closed since is not recorded as a place to return to.
  if (tabs_.contains_pane(last_focused_)) {
    bool one_workspace = false;
    for (const Tab& t : tabs_.tabs())
      if (t.contains_pane(last_focused_) && t.contains_pane(current)) {
        one_workspace = true;
        break;
      }
    // Moves inside one workspace count only with the setting on. Say panes 1 and 2 share a tab and
    // 3 is in another: with it off, going 1 to 2 records nothing, and going on to 3 records the
    // move from 2 to 3.
    if (!one_workspace || include_inside) focus_history_.record(last_focused_, current);
  }
  last_focused_ = current;
}

void RootView::focus_history_step(bool backwards, ui::Window& win, ui::Context<RootView>& cx) {
  if (layer_takes_focus(win, cx.app())) return;
  const PaneId current = focused_pane();
  // Judges each candidate against the tabs as they are now, since panes in the history may have
  // closed.
  auto usable = [this, current](PaneId c) { return focus_history::is_usable(tabs_, current, c); };
  const std::optional<PaneId> target = backwards ? focus_history_.step_back(current, usable)
                                                 : focus_history_.step_forward(current, usable);
  if (!target) return;
  // Must be set before record_focus runs and cleared after it. Left on, it would keep later moves
  // out of the history, so no return may come in between.
  history_navigating_ = true;
  tabs_.focus_pane(*target);
  focus_top_layer(win, cx.app());
  record_focus(cx.app());
  cx.notify();
  history_navigating_ = false;
}

}  // namespace korvik
