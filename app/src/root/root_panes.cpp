// The root view's pane views kept in step with the model, the terminal-view events, and
// the texts derived from the panes (titles, folders, branches, the machine list).
#include <set>

#include "app/src/link_host/link_bridge.h"
#include "app/src/remote/new_session.h"
#include "app/src/root/root_view.h"
#include "app/src/services/services.h"
#include "app/src/services/settings_service.h"
#include "model/shell/shell_state.h"
#include "model/text/shown_name.h"
#include "model/text/utf8_text.h"

namespace korvik {

namespace {

// Null when the pane has no view, which callers must expect: a pane can be in the model before
// sync_panes has made its view. Otherwise the pointer refers to the view held by its entity, so
// use it at once and don't keep it.
const TermView* view_of(const std::map<PaneId, PaneView>& views, PaneId pane, ui::App& app) {
  auto it = views.find(pane);
  return it == views.end() ? nullptr : &it->second.view.read(app);
}

const LocalPaneSession* local_session(const TermView& view) {
  return std::get_if<LocalPaneSession>(&view.session);
}

// Null in two cases: the session holds another alternative, or its unique_ptr is empty.
const RemotePaneState* remote_state(const TermView& view) {
  const auto* remote = std::get_if<std::unique_ptr<RemotePaneState>>(&view.session);
  return remote ? remote->get() : nullptr;
}

}  // namespace

const TermView* RootView::focused_view(ui::App& app) const {
  return view_of(pane_views_, focused_pane(), app);
}

// ---- sync

void RootView::sync_panes(ui::Window& win, ui::Context<RootView>& cx, bool focus) {
  ui::App& app = cx.app();
  // Stays null when no Services global is set. That alone stops nothing here; it matters only when
  // the factory below has to build a remote session.
  std::shared_ptr<CoreApi> core;
  if (app.has_global<Services>()) core = app.global<Services>().core_api;
  const remote::Links& links = remote_links();
  const std::vector<MachineInfo> machines =
      root::machine_list(account_service_.read(app).machines(), computer_name_);

  // Stale views first, ascending.
  const std::set<PaneId> live = tabs::sorted_ids_of(tabs_.tabs());
  // Stale entries leave the map at once but are kept alive here until the new views exist and
  // remote_tabs_ has been told, so the views and their subscriptions are dropped last.
  std::vector<std::pair<PaneId, PaneView>> removed;
  for (auto it = pane_views_.begin(); it != pane_views_.end();) {
    if (live.contains(it->first)) {
      ++it;
      continue;
    }
    removed.emplace_back(it->first, std::move(it->second));
    it = pane_views_.erase(it);
  }
  // Only panes without a view get one, so a second call with an unchanged model creates nothing. A
  // pane with no source is treated as local.
  for (PaneId pane : live) {
    if (pane_views_.contains(pane)) continue;
    const PaneSource* source = tabs_.pane_source(pane);
    ui::Entity<TermView> view;
    if (!source || source->is_local()) {
      // The pane held by the respawn guard gets a detached view, and this path leaves any
      // start_dirs_ entry of the pane in place.
      if (respawn_guard_.held == pane) {
        view = TermView::create_detached(win, app);
      } else {
        std::optional<std::filesystem::path> start;
        // A start folder is used once: it is erased as it is taken, so a view made later for the
        // same pane id starts without it.
        if (auto it = start_dirs_.find(pane); it != start_dirs_.end()) {
          start = it->second;
          start_dirs_.erase(it);
        }
        view = TermView::create_local(std::move(start), win, app);
      }
    } else {
      auto [sender, receiver] = ui::channel<RemotePaneEvent>();
      // Three states: true or false as the machine list says, and empty when the machine is not in
      // the list.
      std::optional<bool> online;
      for (const MachineInfo& m : machines)
        if (m.machine_id == source->machine_id) {
          online = m.online;
          break;
        }
      auto sink = [sender = std::move(sender)](RemotePaneEvent e) mutable {
        return sender.send(std::move(e));
      };
      // remote_session_factory_, when set, wins over the core, so remote panes can open without
      // one. Captures are by reference, core included, so this must not be called after the
      // current pass of the loop.
      auto factory = [&](const remote::RemoteLink& link)
          -> std::expected<std::shared_ptr<RemoteSession>, RemoteError> {
        if (remote_session_factory_) return remote_session_factory_(link);
        if (!core) return std::unexpected(RemoteError::local("the core is not running"));
        return remote_session::new_session(core, link);
      };
      RemotePaneOpen opened =
          remote_tabs_.open_pane(pane, source->machine_id, source->target,
                                 links.find(source->machine_id), online, std::move(sink), factory);
      view = TermView::create_remote(std::move(opened), std::move(receiver), win, app);
    }
    // Captures the pane id, not the view, and looks the window up when the event arrives; without
    // a window the event is dropped. The subscription is stored beside its view, so both end
    // together.
    ui::Subscription sub =
        cx.subscribe<TermViewEvent>(view, [pane](RootView& r, const ui::Entity<TermView>&,
                                                 const TermViewEvent& e, ui::Context<RootView>& c) {
          ui::Window* w = r.main_window(c.app());
          if (w) r.on_term_view_event(pane, e, *w, c);
        });
    pane_views_.emplace(pane, PaneView{std::move(view), std::move(sub)});
  }
  for (const auto& entry : removed) remote_tabs_.close_pane(entry.first);
  removed.clear();
  // Requests from the phone link pass false; apply_link_request then moves the focus itself if the
  // view that had it is gone. record_focus comes afterwards so that it sees the final focus.
  if (focus) focus_top_layer(win, app);
  record_focus(app);
  cx.notify();
}

// ---- terminal-view events

void RootView::on_term_view_event(PaneId pane, const TermViewEvent& event, ui::Window& win,
                                  ui::Context<RootView>& cx) {
  // Every kind leaves the switch by break, so the workspace list is published after each event.
  // TitleOrCwdChanged needs nothing more, as titles and folders are read from the views while
  // publishing.
  switch (event.kind) {
    case TermViewEvent::Kind::Command:
      run_command(event.command, win, cx);
      break;
    case TermViewEvent::Kind::ShellExited:
      close_surface(pane, win, cx);
      break;
    case TermViewEvent::Kind::Retargeted:
      tabs_.retarget_pane(pane, event.target);
      break;
    case TermViewEvent::Kind::RemoteStatusChanged:
      // An enrollment that went through (or needs pairing again) changed links.json.
      if (remote_tabs_.take_links_reload(pane)) {
        // Only marks the cache stale; the next remote_links() call reads the file again.
        links_loaded_ = false;
        mac_pairing_panel_.update(cx.app(), [](MacPairingPanel& p, auto&) { p.refresh(); });
      }
      break;
    case TermViewEvent::Kind::CloseEndedPane: {
      // Any outcome but NotFound syncs the panes, with focus, since the pane that closed may have
      // held the keyboard.
      const CloseOutcome outcome = respawn_guard_.close_held_pane(tabs_, now_ms(cx.app()));
      if (!std::holds_alternative<CloseOutcome::NotFound>(outcome.value)) sync_panes(win, cx, true);
      break;
    }
    case TermViewEvent::Kind::TitleOrCwdChanged:
      break;
  }
  publish_workspaces(cx);
}

// ---- titles and summaries

const remote::Links& RootView::remote_links() const {
  if (!links_loaded_) {
    // A small file, read when a remote pane opens and again after an enrollment.
    auto loaded = remote::links_store::load(remote::links_location());
    // A failed load counts as loaded with no links, so the file is not read again on each call,
    // only after links_loaded_ is reset.
    links_ = loaded ? std::move(*loaded) : remote::Links{};
    links_loaded_ = true;
  }
  return links_;
}

// The account's machine list comes first, then a non-empty name from the stored links, and last
// the bare id, so an unknown machine still gets a label.
std::string RootView::remote_machine_label(const std::string& machine_id, ui::App& app) const {
  for (const MachineInfo& m : account_service_.read(app).machines())
    if (m.machine_id == machine_id) return shown_name(m.name);
  if (const remote::RemoteLink* link = remote_links().find(machine_id))
    if (!link->machine_name.empty()) return shown_name(link->machine_name);
  return machine_id;
}

std::optional<std::string> RootView::view_title(PaneId pane, ui::App& app) const {
  const TermView* view = view_of(pane_views_, pane, app);
  if (!view) return std::nullopt;
  if (const LocalPaneSession* local = local_session(*view))
    return local->terminal ? local->terminal->terminal().title() : std::nullopt;
  if (const RemotePaneState* remote = remote_state(*view)) return remote->last_title;
  return std::nullopt;
}

// A remote title is trimmed, and a blank one gives way to the machine label: "  vim " shows as
// "vim", while "   " shows the machine. A local title goes to label_or_default as it is, with the
// shell name, or an empty string when there is no view.
std::string RootView::pane_title(PaneId pane, bool english, ui::App& app) const {
  const std::optional<std::string> title = view_title(pane, app);
  const PaneSource* source = tabs_.pane_source(pane);
  if (source && !source->is_local()) {
    if (title) {
      std::string_view trimmed = i18n::trim_white_space(*title);
      if (!trimmed.empty()) return std::string(trimmed);
    }
    return remote_machine_label(source->machine_id, app);
  }
  const TermView* view = view_of(pane_views_, pane, app);
  return shells::label_or_default(title, english, view ? view->shell_name() : std::string());
}

// A name given to the tab wins; otherwise the title follows the focused pane and changes with the
// focus.
std::string RootView::workspace_title(const Tab& tab, bool english, ui::App& app) const {
  return tab.name ? *tab.name : pane_title(tab.focused, english, app);
}

// Only a local pane with a terminal yields a path; a remote pane passes its machine label to
// display_path instead. With nothing to show, the summary comes back empty.
PaneSummary RootView::pane_summary(PaneId pane, ui::Context<RootView>& cx) {
  ui::App& app = cx.app();
  std::optional<std::string> label;
  const PaneSource* source = tabs_.pane_source(pane);
  if (source && !source->is_local()) label = remote_machine_label(source->machine_id, app);
  std::optional<std::string> path;
  if (const TermView* view = view_of(pane_views_, pane, app))
    if (const LocalPaneSession* local = local_session(*view); local && local->terminal)
      if (auto pwd = local->terminal->terminal().pwd()) path = cwd::osc7_url_to_path(*pwd);
  PaneSummary summary;
  const auto shown = cwd::display_path(path, label, home_dir_);
  if (!shown) return summary;
  summary.dir = shown->text;
  if (!shown->is_path || !path) return summary;
  const auto now = cwd::BranchCache::Clock::now();
  cwd::BranchCache::Lookup lookup = branch_cache_.lookup(*path, now);
  summary.branch = lookup.branch;
  // The summary returns now with whatever branch the cache holds; git is read in the background so
  // the UI thread does not wait. The result is stored under the folder with the time the read
  // finished, and notify brings a redraw that picks it up. The weak handle lets the root view go
  // away meanwhile.
  if (lookup.start_read) {
    auto weak = cx.weak_entity();
    app.background_spawn([dir = *path] { return cwd::git_branch(dir); },
                         [weak, dir = *path](std::optional<std::string> branch, ui::App& a) {
                           weak.update(a, [&](RootView& r, ui::Context<RootView>& c) {
                             r.branch_cache_.store(dir, std::move(branch),
                                                   cwd::BranchCache::Clock::now());
                             c.notify();
                           });
                         });
  }
  return summary;
}

std::vector<WorkspaceSummary> RootView::workspace_summaries(bool english,
                                                            ui::Context<RootView>& cx) {
  std::vector<WorkspaceSummary> out;
  out.reserve(tabs_.tabs().size());
  for (const Tab& tab : tabs_.tabs()) {
    std::optional<PaneId> first_local;
    // The first local pane in pane_ids() order. With panes 3 (remote, focused) and 5 (local),
    // w.focused describes 3 and w.local describes 5. If the focused pane is itself the first local
    // one, its summary is copied rather than worked out again.
    for (PaneId p : tab.pane_ids()) {
      const PaneSource* s = tabs_.pane_source(p);
      if (s && s->is_local()) {
        first_local = p;
        break;
      }
    }
    WorkspaceSummary w;
    w.tab = tab.id;
    w.focused_pane = tab.focused;
    w.focused = pane_summary(tab.focused, cx);
    if (first_local)
      w.local = *first_local == tab.focused ? w.focused : pane_summary(*first_local, cx);
    w.title = workspace_title(tab, english, cx.app());
    out.push_back(std::move(w));
  }
  return out;
}

void RootView::publish_workspaces(const std::vector<WorkspaceSummary>& summaries, ui::App& app) {
  if (!workspace_feed_) return;
  auto summary_of = [&](TabId tab) -> const WorkspaceSummary* {
    for (const WorkspaceSummary& s : summaries)
      if (s.tab == tab) return &s;
    return nullptr;
  };
  // These lookups capture the summaries and the app by reference, so they are good only during
  // this call. A tab without a summary gets an empty title and no place.
  link_bridge::Lookups lookups;
  lookups.workspace_title = [&](TabId tab) {
    const WorkspaceSummary* s = summary_of(tab);
    return s ? s->title : std::string();
  };
  lookups.workspace_place = [&](TabId tab) {
    const WorkspaceSummary* s = summary_of(tab);
    // Takes the local pane's folder and branch, not the focused pane's, so a workspace focused on
    // a remote pane still reports a local folder if it has a local pane.
    return s ? std::pair{s->local.dir, s->local.branch}
             : std::pair<std::optional<std::string>, std::optional<std::string>>{};
  };
  lookups.pane_title = [&](PaneId pane) { return view_title(pane, app).value_or(""); };
  workspace_feed_->publish(link_bridge::workspace_list(tabs_, lookups));
}

void RootView::publish_workspaces(ui::Context<RootView>& cx) {
  // Checked here as well, because building the summaries costs work and can start branch reads
  // that nobody would use.
  if (!workspace_feed_) return;
  // English is the default when no Services global is set.
  const bool english = !cx.app().has_global<Services>() || cx.app().global<Services>().english;
  publish_workspaces(workspace_summaries(english, cx), cx.app());
}

}  // namespace korvik
