// The phone link's requests to the root view, sent through the real request channel from
// threads of their own as the link host sends them, against real shells: the answers as
// a table (malformed ids, remote panes, the last workspace), the changes they make, the
// mirror attach with an answer nobody takes, the focus after a dropped view, the bound
// per turn, and the channel once the root view is gone.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/src/link_host/link_bridge.h"
#include "app/src/root/root_view.h"
#include "app/src/services/services.h"
#include "app/src/services/settings_service.h"
#include "platform/async/runtime.h"
#include "platform/ui/test_app.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

enum class Ask : std::uint8_t {
  CreateWorkspace,
  Rename,
  CloseWorkspace,
  CreateTerminal,
  CloseTerminal,
  OpenView
};

std::string w(TabId tab) { return "w" + std::to_string(tab.value); }
std::string t(PaneId pane) { return "t" + std::to_string(pane.value); }

// What the model looks like, to see that a request changed nothing.
struct Shape {
  std::vector<std::pair<TabId, std::vector<PaneId>>> tabs;
  std::vector<std::optional<std::string>> names;
  std::size_t active = 0;
  PaneId focused;
  std::vector<PaneId> views;
  bool operator==(const Shape&) const = default;
};

struct Phone {
  testing::TempFolder dir{"korvik-root-link"};
  ui::TestApp test;
  link_bridge::RequestChannel link = link_bridge::new_request_channel();
  async::watch::Receiver<link::Listing> listing = link.bridge->listing;
  std::optional<ui::TestWindow> win;
  ui::Entity<RootView> root;

  Phone() {
    ::setenv("KORVIK_SHELL", "/bin/sh", 1);
    app().set_global(Services{});
    SettingsService::init(app(), {dir.path() / "settings.json", std::vector<ThemeEntry>{}});
    win.emplace(test.open_window({1200, 800}, [this](ui::Window& w, ui::App& a) -> ui::AnyView {
      root = root_view_new(w, a, link.feed, link.requests);
      return root;
    }));
    test.run_until_idle();
  }
  ui::App& app() { return test.app(); }
  ui::Window& window() { return win->window(); }
  RootView& r() { return root.get_unchecked(); }
  const Tab& tab(TabId id) { return *r().model().find_tab(id); }
  template <typename F>
  void act(F f) {
    root.update(app(), [&](RootView& rv, ui::Context<RootView>& cx) { f(rv, window(), cx); });
    test.run_until_idle();
  }
  void edit(const std::function<void(Tabs&)>& change) {
    act([&](RootView& r, ui::Window& win, auto& cx) { r.edit_model(change, win, cx); });
  }

  // Queued from another thread, as the link host's runtime does; false once closed.
  bool queue(LinkRequest request) {
    bool sent = false;
    std::thread([&] { sent = link.bridge->requests.send(std::move(request)); }).join();
    return sent;
  }
  void send(LinkRequest request) {
    queue(std::move(request));
    test.run_until_idle();
  }

  // The answer as text: the outcome's name, an id after it, "attached", or "none" when
  // the reply went unanswered.
  std::string ask(Ask kind, std::string a = "", std::string b = "") {
    auto outcome = [](LinkErrorCode c) {
      return std::string(link::outcome_text(static_cast<int>(c)));
    };
    auto with_id = [](const link::CreateOutcome& o) {
      return std::string(link::outcome_text(o.outcome)) + (o.id ? " " + *o.id : "");
    };
    if (kind == Ask::CreateWorkspace || kind == Ask::CreateTerminal) {
      auto [reply, answer] = async::oneshot::channel<link::CreateOutcome>();
      if (kind == Ask::CreateWorkspace)
        send({LinkRequest::CreateWorkspace{std::move(reply)}});
      else
        send({LinkRequest::CreateTerminal{a, std::move(reply)}});
      auto got = answer.try_recv();
      return got ? with_id(*got) : "none";
    }
    if (kind == Ask::OpenView) {
      auto [reply, answer] = async::oneshot::channel<LinkRequest::Attached>();
      send({LinkRequest::OpenTerminalView{100, 30, 7, std::move(reply), a}});
      auto got = answer.try_recv();
      if (!got) return "none";
      return *got ? "attached" : outcome(got->error());
    }
    auto [reply, answer] = async::oneshot::channel<LinkErrorCode>();
    if (kind == Ask::Rename) send({LinkRequest::RenameWorkspace{a, b, std::move(reply)}});
    if (kind == Ask::CloseWorkspace) send({LinkRequest::CloseWorkspace{a, std::move(reply)}});
    if (kind == Ask::CloseTerminal) send({LinkRequest::CloseTerminal{a, b, std::move(reply)}});
    auto got = answer.try_recv();
    return got ? outcome(*got) : "none";
  }

  Shape shape() {
    Shape s;
    for (const Tab& tab : r().model().tabs()) {
      s.tabs.emplace_back(tab.id, tab.pane_ids());
      s.names.push_back(tab.name);
    }
    s.active = r().model().active_index();
    s.focused = r().focused_pane();
    s.views = r().panes_with_views();
    return s;
  }
  const TermView& view(PaneId pane) { return r().pane_view(pane)->read(app()); }
  bool focused_view_has_focus() {
    const TermView* v = r().focused_view(app());
    return v && window().is_focused(v->focus().id());
  }
};

TEST(RootLink, BadRequestsAnswerAndChangeNothing) {
  Phone f;
  const TabId first = f.r().model().active_tab().id;
  const PaneId first_pane = f.r().focused_pane();
  struct Row {
    Ask kind;
    std::string a, b, answer;
  };
  auto check = [&](const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      const Shape before = f.shape();
      EXPECT_EQ(f.ask(row.kind, row.a, row.b), row.answer)
          << static_cast<int>(row.kind) << " " << row.a << " " << row.b;
      EXPECT_EQ(f.shape(), before) << row.a << " " << row.b;
    }
  };
  // The only workspace, all local.
  check({
      {Ask::CloseWorkspace, w(first), "", "refused"},
      {Ask::CloseTerminal, w(first), t(first_pane), "refused"},
  });

  // A remote-only workspace, and a mixed one whose focused pane is remote.
  TabId remote_only, mixed;
  PaneId remote_pane, mixed_local, mixed_remote;
  f.edit([&](Tabs& tabs) {
    std::tie(remote_only, remote_pane) =
        tabs.insert_tab_in_background(PaneSource::remote("mac-1", ""), NewWorkspacePlacement::End);
    std::tie(mixed, mixed_local) =
        tabs.insert_tab_in_background(PaneSource::local(), NewWorkspacePlacement::End);
    tabs.select_tab(mixed);
    mixed_remote = tabs.split(SplitDirection::Right, PaneSource::remote("mac-1", ""));
    tabs.select_tab(first);
  });
  ASSERT_EQ(f.tab(mixed).focused, mixed_remote);

  const std::string too_big = "18446744073709551616";
  check({
      // Malformed workspace ids.
      {Ask::Rename, "w", "name", "not_found"},
      {Ask::Rename, "W" + std::to_string(first.value), "name", "not_found"},
      {Ask::Rename, w(first) + "a", "name", "not_found"},
      {Ask::Rename, "w" + too_big, "name", "not_found"},
      {Ask::CloseWorkspace, t(first_pane), "", "not_found"},
      {Ask::CreateTerminal, "w+1", "", "not_found"},
      // Malformed terminal ids.
      {Ask::CloseTerminal, w(first), "t", "not_found"},
      {Ask::CloseTerminal, w(mixed), "t" + too_big, "not_found"},
      {Ask::OpenView, "t", "", "not_found"},
      {Ask::OpenView, w(first), "", "not_found"},
      // Workspaces without a local pane, and ones that do not exist.
      {Ask::Rename, w(remote_only), "name", "not_found"},
      {Ask::CloseWorkspace, w(remote_only), "", "not_found"},
      {Ask::CreateTerminal, w(remote_only), "", "not_found"},
      {Ask::CloseWorkspace, "w999", "", "not_found"},
      // Remote panes, panes of another workspace, panes that do not exist.
      {Ask::CloseTerminal, w(mixed), t(mixed_remote), "not_found"},
      {Ask::CloseTerminal, w(first), t(mixed_local), "not_found"},
      {Ask::CloseTerminal, w(first), "t999", "not_found"},
      {Ask::OpenView, t(remote_pane), "", "not_found"},
      {Ask::OpenView, "t999", "", "not_found"},
  });
  // Size and detach requests for panes that are not there do nothing.
  const Shape before = f.shape();
  f.send({LinkRequest::SetMirrorSize{80, 24, t(remote_pane), 7, 1}});
  f.send({LinkRequest::DetachMirror{"t999", 7, 1}});
  EXPECT_EQ(f.shape(), before);
}

TEST(RootLink, RequestsChangeWorkspacesInTheBackground) {
  Phone f;
  const TabId first = f.r().model().active_tab().id;
  const PaneId first_pane = f.r().focused_pane();

  // A new workspace: answered with its id, the active one stays, its view starts.
  const std::string created = f.ask(Ask::CreateWorkspace);
  ASSERT_EQ(f.r().model().tabs().size(), 2u);
  const TabId added = f.r().model().tabs().back().id;
  EXPECT_EQ(created, "ok " + w(added));
  EXPECT_EQ(f.r().model().active_tab().id, first);
  EXPECT_TRUE(f.r().has_view(f.tab(added).focused));
  EXPECT_TRUE(f.focused_view_has_focus());
  auto list = f.listing.borrow_and_update();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].workspace_id, w(added));

  // Names are trimmed; a blank one clears the phone's name.
  EXPECT_EQ(f.ask(Ask::Rename, w(added), "  Build \t"), "ok");
  EXPECT_EQ(f.tab(added).name, "Build");
  EXPECT_EQ(f.listing.borrow_and_update()[1].title, "Build");
  EXPECT_EQ(f.ask(Ask::Rename, w(added), "   "), "ok");
  EXPECT_EQ(f.tab(added).name, std::nullopt);

  // A mixed workspace: a new terminal goes beside without taking the focus; closing the
  // workspace closes only its local panes.
  PaneId remote;
  f.edit([&](Tabs& tabs) {
    tabs.select_tab(added);
    remote = tabs.split(SplitDirection::Right, PaneSource::remote("mac-1", ""));
    tabs.select_tab(first);
  });
  const std::string terminal = f.ask(Ask::CreateTerminal, w(added));
  const std::vector<PaneId> panes = f.tab(added).pane_ids();
  ASSERT_EQ(panes.size(), 3u);
  const PaneId new_pane = *std::max_element(panes.begin(), panes.end());
  EXPECT_EQ(terminal, "ok " + t(new_pane));
  EXPECT_EQ(f.tab(added).focused, remote);
  EXPECT_TRUE(f.r().has_view(new_pane));
  EXPECT_EQ(f.r().focused_pane(), first_pane);
  EXPECT_TRUE(f.focused_view_has_focus());

  EXPECT_EQ(f.ask(Ask::CloseTerminal, w(added), t(new_pane)), "ok");
  EXPECT_FALSE(f.r().model().contains_pane(new_pane));
  EXPECT_FALSE(f.r().has_view(new_pane));

  EXPECT_EQ(f.ask(Ask::CloseWorkspace, w(added)), "ok");
  ASSERT_NE(f.r().model().find_tab(added), nullptr);
  EXPECT_EQ(f.tab(added).pane_ids(), std::vector<PaneId>{remote});
  EXPECT_TRUE(f.r().has_view(remote));
  EXPECT_EQ(f.listing.borrow_and_update().size(), 1u) << "a remote-only workspace is not listed";
  EXPECT_TRUE(f.focused_view_has_focus());
}

TEST(RootLink, FocusLeavesAViewThePhoneDropped) {
  // Closing the focused pane's workspace, and the focused pane itself.
  for (const Ask kind : {Ask::CloseWorkspace, Ask::CloseTerminal}) {
    Phone f;
    const TabId first = f.r().model().active_tab().id;
    const PaneId pane = f.r().focused_pane();
    if (kind == Ask::CloseWorkspace)
      ASSERT_EQ(f.ask(Ask::CreateWorkspace).substr(0, 2), "ok");
    else
      f.edit([](Tabs& tabs) {
        tabs.split(SplitDirection::Down, PaneSource::local());
        tabs.focus_pane(PaneId{1});
      });
    ASSERT_EQ(f.r().focused_pane(), pane);
    ASSERT_TRUE(f.focused_view_has_focus());
    EXPECT_EQ(f.ask(kind, w(first), t(pane)), "ok");
    ASSERT_FALSE(f.r().has_view(pane));
    EXPECT_TRUE(f.focused_view_has_focus()) << static_cast<int>(kind);
  }
}

TEST(RootLink, MirrorClientsOfAPane) {
  Phone f;
  const PaneId pane = f.r().focused_pane();
  auto [reply, answer] = async::oneshot::channel<LinkRequest::Attached>();
  f.send({LinkRequest::OpenTerminalView{100, 30, 7, std::move(reply), t(pane)}});
  auto got = answer.try_recv();
  ASSERT_TRUE(got && *got);
  const std::uint64_t client = (*got)->client_id;
  EXPECT_EQ((*got)->size, (MirrorSize{100, 30}));
  const auto override_of = [&] { return f.view(pane).mirror_clients.size_override(); };
  EXPECT_TRUE(f.view(pane).mirror_clients.has_client(7, client));
  EXPECT_EQ(override_of(), std::pair(std::uint64_t{7}, MirrorSize{100, 30}));

  // Only the registered client's size counts.
  f.send({LinkRequest::SetMirrorSize{60, 20, t(pane), 7, client + 5}});
  EXPECT_EQ(override_of(), std::pair(std::uint64_t{7}, MirrorSize{100, 30}));
  f.send({LinkRequest::SetMirrorSize{90, 25, t(pane), 7, client}});
  EXPECT_EQ(override_of(), std::pair(std::uint64_t{7}, MirrorSize{90, 25}));
  f.send({LinkRequest::DetachMirror{t(pane), 7, client}});
  EXPECT_EQ(f.view(pane).mirror_clients.client_count(), 0u);
  EXPECT_EQ(override_of(), std::nullopt);

  // The link host gave up before the answer: the client it would have had goes again.
  const std::uint64_t next = f.view(pane).mirror_clients.next_client_id();
  {
    auto [gone_reply, gone_answer] = async::oneshot::channel<LinkRequest::Attached>();
    f.queue({LinkRequest::OpenTerminalView{120, 40, 9, std::move(gone_reply), t(pane)}});
  }
  f.test.run_until_idle();
  EXPECT_GT(f.view(pane).mirror_clients.next_client_id(), next) << "the attach ran";
  EXPECT_EQ(f.view(pane).mirror_clients.client_count(), 0u);
  EXPECT_EQ(override_of(), std::nullopt);
}

TEST(RootLink, ALinkHostThreadWaitsOnEachAnswer) {
  Phone f;
  // The link host's side: each request waits on its answer before the next is sent.
  auto script = std::async(std::launch::async, [&f] {
    std::vector<std::string> answers;
    auto [created, created_answer] = async::oneshot::channel<link::CreateOutcome>();
    f.link.bridge->requests.send({LinkRequest::CreateWorkspace{std::move(created)}});
    const auto workspace = created_answer.blocking_recv();
    if (!workspace || !workspace->id) return answers;
    answers.push_back(*workspace->id);
    auto [terminal, terminal_answer] = async::oneshot::channel<link::CreateOutcome>();
    f.link.bridge->requests.send(
        {LinkRequest::CreateTerminal{*workspace->id, std::move(terminal)}});
    const auto pane = terminal_answer.blocking_recv();
    answers.push_back(pane && pane->id ? *pane->id : "none");
    auto [closed, closed_answer] = async::oneshot::channel<LinkErrorCode>();
    f.link.bridge->requests.send({LinkRequest::CloseWorkspace{*workspace->id, std::move(closed)}});
    const auto code = closed_answer.blocking_recv();
    answers.push_back(code ? std::string(link::outcome_text(static_cast<int>(*code))) : "none");
    return answers;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (script.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline)
    f.test.run_until_idle();
  ASSERT_EQ(script.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(script.get(), (std::vector<std::string>{"w2", "t3", "ok"}));
  EXPECT_EQ(f.r().model().tabs().size(), 1u);
}

TEST(RootLink, AFloodOfRequestsIsTakenAFewPerTurn) {
  Phone f;
  const TabId first = f.r().model().active_tab().id;
  std::vector<async::oneshot::Receiver<LinkErrorCode>> answers;
  std::vector<LinkRequest> requests;
  for (int i = 0; i < 40; ++i) {
    auto [reply, answer] = async::oneshot::channel<LinkErrorCode>();
    requests.push_back(
        {LinkRequest::RenameWorkspace{w(first), std::to_string(i), std::move(reply)}});
    answers.push_back(std::move(answer));
  }
  std::thread([&] {
    for (LinkRequest& q : requests) f.link.bridge->requests.send(std::move(q));
  }).join();
  auto answered = [&] {
    std::size_t n = 0;
    for (const auto& a : answers)
      if (auto got = a.try_recv()) ++n;
    return n;
  };
  f.app().tick();
  const std::size_t first_turn = answered();
  EXPECT_GT(first_turn, 0u);
  EXPECT_LE(first_turn, 16u);
  f.test.run_until_idle();
  EXPECT_EQ(first_turn + answered(), 40u);
  EXPECT_EQ(f.tab(first).name, "39") << "in the order sent";
}

TEST(RootLink, TheChannelClosesWithTheRootView) {
  // The window gone while the root view lives on, then the root view gone as well: the
  // request in hand and those queued go unanswered, later ones are refused at once.
  for (const bool drop_root : {false, true}) {
    Phone f;
    auto [reply, answer] = async::oneshot::channel<link::CreateOutcome>();
    ASSERT_TRUE(f.queue({LinkRequest::CreateWorkspace{std::move(reply)}}));
    f.app().close_window(f.window().id());
    if (drop_root) f.root = {};
    f.test.run_until_idle();
    auto got = answer.try_recv();
    ASSERT_FALSE(got.has_value()) << drop_root;
    EXPECT_EQ(got.error(), async::RecvError::closed);
    auto [late, late_answer] = async::oneshot::channel<link::CreateOutcome>();
    EXPECT_FALSE(f.queue({LinkRequest::CreateWorkspace{std::move(late)}})) << drop_root;
  }
}

// ---- the link host's side: the bridge's operations as a phone session calls them

// Runs one bridge operation on a runtime of its own while the UI thread answers.
template <typename T, typename Op>
std::optional<T> through_bridge(Phone& f, async::Runtime& rt, Op op) {
  async::JoinHandle<T> h = rt.spawn(std::move(op));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!h.is_finished() && std::chrono::steady_clock::now() < deadline) {
    f.test.run_until_idle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!h.is_finished()) return std::nullopt;
  auto got = h.wait();
  return got ? std::optional<T>(std::move(*got)) : std::nullopt;
}

TEST(UiBridge, OperationsAreAnsweredByTheRootView) {
  Phone f;
  async::Runtime rt("bridge-test", 1);
  link::SurfaceProvider& bridge = *f.link.bridge;
  const TabId first = f.r().model().active_tab().id;
  auto created =
      through_bridge<link::CreateOutcome>(f, rt, [&] { return bridge.create_workspace(); });
  ASSERT_TRUE(created);
  EXPECT_EQ(created->outcome, 0);
  ASSERT_TRUE(created->id);
  const std::string workspace = *created->id;
  EXPECT_EQ(f.r().model().active_tab().id, first) << "created in the background";
  auto code =
      through_bridge<int>(f, rt, [&] { return bridge.rename_workspace(workspace, "  Build  "); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(f.tab(TabId{*link_bridge::parse_workspace_id(workspace)}).name, "Build");
  auto terminal =
      through_bridge<link::CreateOutcome>(f, rt, [&] { return bridge.create_terminal(workspace); });
  ASSERT_TRUE(terminal && terminal->id);
  EXPECT_EQ(terminal->outcome, 0);
  // A pane of another workspace is not closed through this one.
  code = through_bridge<int>(f, rt, [&] { return bridge.close_terminal(w(first), *terminal->id); });
  EXPECT_EQ(code, 1);
  // The listing the sessions subscribe to shows the new workspace.
  auto listing = bridge.subscribe();
  f.test.run_until_idle();
  const link::Listing now = listing.borrow();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[1].workspace_id, workspace);
  EXPECT_EQ(now[1].title, "Build");
  code = through_bridge<int>(f, rt, [&] { return bridge.close_workspace(workspace); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(f.r().model().tabs().size(), 1u);
}

TEST(UiBridge, AViewOfAShellPaneShowsWhatThePhoneTypes) {
  Phone f;
  async::Runtime rt("bridge-test", 1);
  const PaneId pane = f.r().focused_pane();
  auto opened = through_bridge<link::OpenViewResult>(
      f, rt, [&] { return f.link.bridge->open_terminal_view(7, t(pane), 80, 24); });
  ASSERT_TRUE(opened);
  auto* view = std::get_if<std::unique_ptr<link::ViewSource>>(&*opened);
  ASSERT_TRUE(view && *view);
  EXPECT_EQ(f.view(pane).mirror_clients.client_count(), 1u);
  (*view)->send_input({link::input::Text{"echo hi-from-$((40+2))"}, link::input::Key{"enter"}});
  bool seen = false;
  for (int i = 0; i < 400 && !seen; ++i) {
    auto s = through_bridge<std::optional<link::ViewSnapshot>>(
        f, rt, [&] { return (*view)->next_snapshot(); });
    ASSERT_TRUE(s && *s);
    EXPECT_EQ((*s)->cols, 80);
    EXPECT_EQ((*s)->rows, 24);
    for (const auto& row : (*s)->grid) {
      std::string text;
      for (const auto& c : row) text += c.text.empty() ? " " : c.text;
      seen = seen || text.starts_with("hi-from-42");
    }
  }
  EXPECT_TRUE(seen);
  view->reset();  // the phone went: the client leaves the pane
  f.test.run_until_idle();
  EXPECT_EQ(f.view(pane).mirror_clients.client_count(), 0u);
}

TEST(UiBridge, FailedWithoutTheRootView) {
  // The request in hand when the window goes is dropped unanswered; later ones find the
  // channel closed. Both give "failed".
  Phone f;
  async::Runtime rt("bridge-test", 1);
  link::SurfaceProvider& bridge = *f.link.bridge;
  async::JoinHandle<link::CreateOutcome> pending =
      rt.spawn([&] { return bridge.create_workspace(); });
  // Sent, but not taken yet: the UI loop has not run.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  f.app().close_window(f.window().id());
  f.root = {};
  f.test.run_until_idle();
  auto dropped = pending.wait();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->outcome, 4);
  EXPECT_FALSE(dropped->id);
  auto closed = rt.block_on([&] { return bridge.create_workspace(); });
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->outcome, 4);
  EXPECT_FALSE(closed->id);
  auto view = rt.block_on([&] { return bridge.open_terminal_view(7, "t1", 80, 24); });
  ASSERT_TRUE(view);
  EXPECT_EQ(std::get<int>(*view), 4);
}

}  // namespace
}  // namespace korvik
