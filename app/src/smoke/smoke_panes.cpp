/*
 * Changes a model of tabs and panes and holds it against the real shells behind it, stopping at
 * the first mismatch. run_smoke_panes_with makes each change and hands the model to panes_step,
 * which lets PaneSessions start and drop shells to match, waits for the dropped ones to end and
 * compares both sides. The changes form one chain: each expected outcome depends on the layout
 * left by the step before, so a step can't be moved alone. The loops that wait while sessions
 * exist call pump_output on each pass.
 */
#include "app/src/smoke/smoke_panes.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "app/src/console_modes.h"
#include "app/src/smoke/smoke_shell.h"
#include "app/src/smoke/smoke_text.h"

namespace korvik::smoke {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::unexpected<ChainError> fail(std::string text, std::vector<std::string> causes = {}) {
  return std::unexpected(ChainError{std::move(text), std::move(causes)});
}

// Sorted because panes_step compares this list position by position with the live ids; plain tab
// order could differ even when both hold the same panes.
std::vector<PaneId> model_panes(const Tabs& tabs) {
  std::vector<PaneId> ids;
  for (const auto& tab : tabs.tabs()) {
    auto panes = tab.pane_ids();
    ids.insert(ids.end(), panes.begin(), panes.end());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

// The last branch takes whatever the three tests before it leave, so a new alternative would print
// as NotFound until it gets a branch of its own.
std::string outcome_text(const CloseOutcome& outcome) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, CloseOutcome::PaneClosed>) {
          return fmt::format("PaneClosed {{ tab: {}, focus: {} }}", v.tab.debug_text(),
                             v.focus.debug_text());
        } else if constexpr (std::is_same_v<T, CloseOutcome::TabClosed>) {
          return fmt::format("TabClosed {{ closed: {}, active: {} }}", v.closed.debug_text(),
                             v.active.debug_text());
        } else if constexpr (std::is_same_v<T, CloseOutcome::Respawned>) {
          return fmt::format("Respawned {{ tab: {}, pane: {} }}", v.tab.debug_text(),
                             v.pane.debug_text());
        } else {
          return "NotFound";
        }
      },
      outcome.value);
}

// A missing child counts as exited, so a pane without one can't hold up a wait. A failed try_wait
// counts as still running, which leaves the caller to end at its deadline.
bool child_has_exited(const std::shared_ptr<pty::Child>& child) {
  if (!child) return true;
  auto status = child->try_wait();
  return status && status->has_value();
}

std::expected<StepResult, ChainError> panes_step(PaneSessions& sessions, const Tabs& tabs,
                                                 std::string_view label, const PaneWaits& waits) {
  auto synced = sessions.sync_local(tabs);
  if (!synced)
    return fail(fmt::format("{}: starting a pane shell", label), {synced.error().text()});
  StepResult result{synced->added, {}};
  std::vector<std::shared_ptr<pty::Child>> children;
  for (auto& [pane, session] : synced->removed) {
    // Both lists are filled in pairs, because the wait below uses one index to turn a running
    // child back into its pane id. The child handles have to be taken before the clear, which
    // destroys the sessions.
    result.removed.push_back(pane);
    children.push_back(session.child);
  }
  synced->removed.clear();  // dropping a session closes its terminal, which ends its shell

  auto deadline = Clock::now() + waits.dropped;
  while (true) {
    sessions.pump_output();
    // Rebuilt on each pass, so a timeout names just the panes whose shells were still running at
    // the last look.
    std::vector<PaneId> running;
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (!child_has_exited(children[i])) running.push_back(result.removed[i]);
    }
    if (running.empty()) break;
    // Tested after the children, so even a limit of zero gives them one look.
    if (Clock::now() >= deadline) {
      return fail(fmt::format("{}: shells of dropped panes {} still running after {}", label,
                              id_list(running), duration_text(waits.dropped)));
    }
    std::this_thread::sleep_for(100ms);
  }

  auto live = sessions.pane_ids();
  auto model = model_panes(tabs);
  // Equality catches both a shell left without a pane and a pane left without a shell.
  if (live != model) {
    return fail(
        fmt::format("{}: live shells {} != model panes {}", label, id_list(live), id_list(model)));
  }
  // A pane can still have a session after its shell has died, which the id comparison can't show.
  // A pane whose shell has exited must therefore be closed in the model before the next step.
  for (PaneId pane : live) {
    if (sessions.get(pane)->pty->has_exited()) {
      return fail(fmt::format("{}: the shell of {} is not running", label, pane.debug_text()));
    }
  }
  say(fmt::format("smoke: panes {}: live {}, added {}, removed {} (exited)", label, id_list(live),
                  id_list(result.added), id_list(result.removed)));
  return result;
}

// A pane without a session and a failed render both count as "no prompt yet", so either one ends
// in the timeout message.
std::expected<void, ChainError> wait_for_prompt(PaneSessions& sessions, PaneId pane,
                                                const PaneWaits& waits) {
  auto deadline = Clock::now() + waits.prompt;
  while (true) {
    sessions.pump_output();
    if (const auto* session = sessions.get(pane)) {
      if (auto rows = session->session->render_row_texts()) {
        if (std::any_of(rows->begin(), rows->end(),
                        [](const auto& r) { return is_prompt_row(r); })) {
          return {};
        }
      }
    }
    if (Clock::now() > deadline) {
      return fail(fmt::format("timed out waiting for the prompt of {}", pane.debug_text()));
    }
    std::this_thread::sleep_for(100ms);
  }
}

std::expected<void, ChainError> run_smoke_panes_with(PaneSessions sessions,
                                                     const PaneWaits& waits) {
  const auto start = Clock::now();
  // Tab 1 gets p1, p2 and p3, tab 2 gets p4. These calls change just the model; the four shells
  // start together in the first panes_step.
  auto [tabs, p1] = Tabs::create();
  const TabId tab1 = tabs.active_tab().id;
  const PaneId p2 = tabs.split(SplitDirection::Right, PaneSource::local());
  const PaneId p3 = tabs.split(SplitDirection::Down, PaneSource::local());
  auto [tab2, p4] = tabs.add_tab(PaneSource::local());

  auto open = panes_step(sessions, tabs, "open", waits);
  if (!open) return std::unexpected(open.error());
  if (open->added != std::vector<PaneId>{p1, p2, p3, p4}) {
    return fail(fmt::format("open: added {}", id_list(open->added)));
  }

  if (auto ok = wait_for_prompt(sessions, p2, waits); !ok) return ok;
  {
    // get() hands out a const pointer, while typing has to change the session.
    auto* pane = const_cast<local_pty::SmokePane*>(sessions.get(p2));
    pane->session->terminal().scroll_to_bottom();
    const std::string_view exit_text = "exit";
    pane->pty->write({reinterpret_cast<const std::uint8_t*>(exit_text.data()), exit_text.size()});
    if (!pane->session->send_key("enter")) return fail("enter not sent");
  }
  auto deadline = Clock::now() + waits.exit;
  while (true) {
    sessions.pump_output();
    const auto* pane = sessions.get(p2);
    // The pane is looked up afresh after each pump, and a pane that is gone doesn't count as an
    // exit.
    if (pane && pane->pty->has_exited()) break;
    if (Clock::now() > deadline) return fail("timed out waiting for p2's shell to exit");
    std::this_thread::sleep_for(100ms);
  }

  // The loop above only observes the exit, so the pane is closed in the model by hand. Tab 1 keeps
  // p1 and p3, and p3 must take the focus.
  auto closed = tabs.close_pane(p2);
  if (closed != CloseOutcome{CloseOutcome::PaneClosed{tab1, p3}}) {
    return fail(fmt::format("exit p2: {}", outcome_text(closed)));
  }
  auto exited = panes_step(sessions, tabs, "shell exit -> PaneClosed", waits);
  if (!exited) return std::unexpected(exited.error());
  if (exited->removed != std::vector<PaneId>{p2}) {
    return fail(fmt::format("exit p2 removed {}", id_list(exited->removed)));
  }

  // The focus is read through the active tab, so tab 1 has to be selected first.
  if (!tabs.select_tab(tab1)) return fail("select tab 1");
  const Tab& active = tabs.active_tab();
  PaneId focused = active.focused;
  if (focused != p3)
    return fail(fmt::format("tab 1 focus is {}, expected p3", focused.debug_text()));

  closed = tabs.close_pane(p3);
  if (closed != CloseOutcome{CloseOutcome::PaneClosed{tab1, p1}}) {
    return fail(fmt::format("close p3: {}", outcome_text(closed)));
  }
  if (auto step = panes_step(sessions, tabs, "Ctrl+Shift+W -> PaneClosed", waits); !step) {
    return std::unexpected(step.error());
  }

  // p1 is the last pane of tab 1, so the tab must go with it and tab 2 become active.
  closed = tabs.close_pane(p1);
  if (closed != CloseOutcome{CloseOutcome::TabClosed{tab1, tab2}}) {
    return fail(fmt::format("close p1: {}", outcome_text(closed)));
  }
  if (auto step = panes_step(sessions, tabs, "last pane of a tab -> TabClosed", waits); !step) {
    return std::unexpected(step.error());
  }

  // p4 is now the only pane of the only tab. The model must answer with a new pane instead of an
  // empty workspace, so this one step removes p4 and adds p5.
  closed = tabs.close_pane(p4);
  const auto* respawned = std::get_if<CloseOutcome::Respawned>(&closed.value);
  if (!respawned) return fail("closing the last pane did not respawn");
  const PaneId p5 = respawned->pane;
  auto last = panes_step(sessions, tabs, "last pane of last tab -> Respawned", waits);
  if (!last) return std::unexpected(last.error());
  if (last->added != std::vector<PaneId>{p5} || last->removed != std::vector<PaneId>{p4}) {
    return fail(
        fmt::format("respawn: added {}, removed {}", id_list(last->added), id_list(last->removed)));
  }
  if (auto ok = wait_for_prompt(sessions, p5, waits); !ok) return ok;
  say(fmt::format("smoke: panes respawned shell {} shows a prompt", p5.debug_text()));

  // The child handles are kept aside because the block below moves the sessions into a local that
  // dies at its closing brace. They are all that is left to show whether the shells ended, and
  // sessions must not be used after that.
  std::vector<std::shared_ptr<pty::Child>> children;
  for (PaneId pane : sessions.pane_ids()) children.push_back(sessions.get(pane)->child);
  { PaneSessions dropped = std::move(sessions); }
  deadline = Clock::now() + waits.dropped;
  while (!std::all_of(children.begin(), children.end(), child_has_exited)) {
    if (Clock::now() >= deadline) return fail("shells still running after the host was dropped");
    std::this_thread::sleep_for(100ms);
  }
  say(fmt::format("smoke: panes ok in {}", duration_text(Clock::now() - start)));
  return {};
}

std::expected<void, ChainError> run_smoke_panes() { return run_smoke_panes_with(PaneSessions()); }

}  // namespace korvik::smoke
