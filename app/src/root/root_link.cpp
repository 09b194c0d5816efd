// The phone link's requests on the UI thread: the task that takes them from the link
// host one at a time, and what each one does to the workspaces and the pane views.
#include <coroutine>
#include <string>

#include "app/src/link_host/link_bridge.h"
#include "app/src/root/root_view.h"
#include "app/src/services/settings_service.h"

namespace korvik {
namespace {

// Requests carried out in one turn of the loop; a flood of them still lets frames and
// input through between turns.
constexpr int kRequestsPerTurn = 16;

// Resumes the task on the next turn of the loop, after the frames of this one.
struct NextTurn {
  bool await_ready() const { return false; }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> h) {
    h.promise().waker()();
  }
  void await_resume() {}
};

// False when the root view or its window is gone; the request then goes unanswered.
bool apply_in_root(ui::WeakEntity<RootView>& root, LinkRequest& request, ui::App& app) {
  bool applied = false;
  root.update(app, [&](RootView& r, ui::Context<RootView>& cx) {
    ui::Window* window = r.main_window(app);
    if (!window) return;
    applied = true;
    r.apply_link_request(std::move(request), *window, cx);
  });
  return applied;
}

ui::Task<void> request_task(ui::WeakEntity<RootView> root,
                            ui::Channel<LinkRequest>::Receiver channel, ui::App& app) {
  // A local of the body, not the parameter: it goes as soon as the task ends, even while
  // the root view still holds the finished task, so the link host sees the channel closed.
  ui::Channel<LinkRequest>::Receiver requests = std::move(channel);
  for (;;) {
    std::optional<LinkRequest> request = co_await requests.recv();
    if (!request) co_return;
    for (int handled = 1;; ++handled) {
      if (!apply_in_root(root, *request, app)) co_return;
      if (handled == kRequestsPerTurn) break;
      request = requests.try_recv();
      if (!request) break;
    }
    co_await NextTurn{};
  }
}

template <typename T>
void answer(LinkRequest::Reply<T>& reply, T value) {
  // The link host may have given up waiting; the answer is then dropped.
  (void)reply.send(std::move(value));
}

LinkErrorCode close_code(const TabCloseResult& result) {
  switch (result.kind) {
    case TabCloseResult::Kind::Closed:
      return LinkErrorCode::Ok;
    case TabCloseResult::Kind::LastWorkspace:
      return LinkErrorCode::Refused;
    case TabCloseResult::Kind::NotFound:
      break;
  }
  return LinkErrorCode::NotFound;
}

std::optional<TabId> workspace_of(std::string_view id) {
  auto value = link_bridge::parse_workspace_id(id);
  return value ? std::optional(TabId{*value}) : std::nullopt;
}

// The pane's view when the id names a local pane that has one.
std::optional<ui::Entity<TermView>> local_view(const RootView& r, std::string_view terminal_id) {
  auto value = link_bridge::parse_terminal_id(terminal_id);
  if (!value || !r.model().is_local_pane(PaneId{*value})) return std::nullopt;
  const ui::Entity<TermView>* view = r.pane_view(PaneId{*value});
  if (!view) return std::nullopt;
  return *view;
}

}  // namespace

struct LinkRequestApply {
  RootView& r;
  ui::Window& window;
  ui::Context<RootView>& cx;

  void operator()(LinkRequest::CreateWorkspace& q) {
    const auto placement = SettingsService::global(cx.app()).new_workspace_placement;
    // In the background and without an inherited folder: the phone's workspace must not
    // take the user's place.
    const TabId tab = r.tabs_.insert_tab_in_background(PaneSource::local(), placement).first;
    r.sync_panes(window, cx, false);
    answer(q.reply, link::CreateOutcome{static_cast<int>(LinkErrorCode::Ok),
                                        "w" + std::to_string(tab.value)});
    r.publish_workspaces(cx);
  }

  void operator()(LinkRequest::RenameWorkspace& q) {
    LinkErrorCode code = LinkErrorCode::NotFound;
    if (auto tab = workspace_of(q.workspace_id);
        tab && r.tabs_.rename_local_tab(*tab, link_bridge::non_empty_string(q.title))) {
      code = LinkErrorCode::Ok;
      cx.notify();
    }
    answer(q.reply, code);
    r.publish_workspaces(cx);
  }

  void operator()(LinkRequest::CloseWorkspace& q) {
    LinkErrorCode code = LinkErrorCode::NotFound;
    if (auto tab = workspace_of(q.workspace_id)) code = close_code(r.tabs_.close_tab(*tab));
    if (code == LinkErrorCode::Ok) r.sync_panes(window, cx, false);
    answer(q.reply, code);
    r.publish_workspaces(cx);
  }

  void operator()(LinkRequest::CreateTerminal& q) {
    link::CreateOutcome outcome{static_cast<int>(LinkErrorCode::NotFound), std::nullopt};
    if (auto tab = workspace_of(q.workspace_id))
      if (auto pane = r.tabs_.add_local_surface_if_local(*tab)) {
        r.sync_panes(window, cx, false);
        outcome = {static_cast<int>(LinkErrorCode::Ok), "t" + std::to_string(pane->value)};
      }
    answer(q.reply, std::move(outcome));
    r.publish_workspaces(cx);
  }

  void operator()(LinkRequest::CloseTerminal& q) {
    LinkErrorCode code = LinkErrorCode::NotFound;
    auto tab = workspace_of(q.workspace_id);
    auto pane = link_bridge::parse_terminal_id(q.terminal_id);
    if (tab && pane) code = close_code(r.tabs_.close_pane_in_tab(*tab, PaneId{*pane}));
    if (code == LinkErrorCode::Ok) r.sync_panes(window, cx, false);
    answer(q.reply, code);
    r.publish_workspaces(cx);
  }

  void operator()(LinkRequest::OpenTerminalView& q) {
    ui::App& app = cx.app();
    std::optional<ui::Entity<TermView>> view = local_view(r, q.terminal_id);
    std::optional<MirrorAttachment> attached;
    if (view)
      view->update(app, [&](TermView& v, ui::Context<TermView>& vcx) {
        attached = v.attach_mirror_client(q.owner, q.cols, q.rows);
        if (attached) vcx.notify();
      });
    if (!attached) {
      (void)q.reply.send(std::unexpected(LinkErrorCode::NotFound));
    } else {
      const std::uint64_t client = attached->client_id;
      // Nobody took the attachment: its client must not keep the phone's size.
      if (!q.reply.send(LinkRequest::Attached(std::move(*attached))))
        view->update(app, [&](TermView& v, ui::Context<TermView>& vcx) {
          v.detach_mirror_client(q.owner, client);
          vcx.notify();
        });
    }
    r.publish_workspaces(cx);
  }

  void operator()(LinkRequest::SetMirrorSize& q) {
    if (auto view = local_view(r, q.terminal_id))
      view->update(cx.app(), [&](TermView& v, ui::Context<TermView>& vcx) {
        v.set_mirror_client_size(q.owner, q.client_id, q.cols, q.rows);
        vcx.notify();
      });
  }

  void operator()(LinkRequest::DetachMirror& q) {
    if (auto view = local_view(r, q.terminal_id))
      view->update(cx.app(), [&](TermView& v, ui::Context<TermView>& vcx) {
        v.detach_mirror_client(q.owner, q.client_id);
        vcx.notify();
      });
  }

  void operator()(LinkRequest::ResyncMirror& q) {
    if (auto view = local_view(r, q.terminal_id))
      view->update(cx.app(), [&](TermView& v, ui::Context<TermView>&) {
        v.resync_mirror_client(q.owner, q.client_id);
      });
  }
};

void RootView::start_link_requests(std::shared_ptr<LinkRequestReceiver> requests,
                                   ui::Context<RootView>& cx) {
  ui::App& app = cx.app();
  link_request_task_ =
      cx.spawn([requests = std::move(requests), &app](ui::WeakEntity<RootView> weak, ui::App&) {
        return request_task(std::move(weak), std::move(requests->channel), app);
      });
}

void RootView::apply_link_request(LinkRequest request, ui::Window& window,
                                  ui::Context<RootView>& cx) {
  // Panes are synchronised without moving the focus; but when the view that held the
  // keyboard focus is dropped, keys would reach no pane until a click.
  const std::optional<PaneId> holder = pane_holding_focus(window, cx.app());
  std::visit(LinkRequestApply{*this, window, cx}, request.value);
  if (holder && !pane_views_.contains(*holder)) focus_top_layer(window, cx.app());
}

}  // namespace korvik
