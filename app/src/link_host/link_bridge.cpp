/*
 * Connects the phone link to the user interface through a request channel and a watched workspace
 * listing. Each UiBridge method wraps its arguments and a one-shot reply in a LinkRequest, sends
 * it and suspends until the reply arrives; a closed channel or a dropped reply becomes the
 * "failed" code. Opening a terminal view goes one step further and builds a mirror from the
 * attachment in the reply. In the other direction, the listing is built from the tabs, with ids in
 * the same letter-and-number form that the parsers accept.
 */
#include "app/src/link_host/link_bridge.h"

#include <algorithm>
#include <limits>

#include "app/src/link_host/mirror.h"
#include "model/text/utf8_text.h"

namespace korvik::link_bridge {

namespace {

// Accepts the letter followed by decimal digits only: "w12" with 'w' gives 12, while "w", "t12"
// and "w+1" give none. Leading zeros are allowed, so "w007" and "w7" name the same id.
std::optional<std::uint64_t> parse_id(std::string_view text, char letter) {
  if (text.size() < 2 || text.front() != letter) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so far, a
    // next digit 5 gives exactly the largest 64-bit value and passes; a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint32_t capped(std::size_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::optional<std::uint64_t> parse_workspace_id(std::string_view text) {
  return parse_id(text, 'w');
}

std::optional<std::uint64_t> parse_terminal_id(std::string_view text) {
  return parse_id(text, 't');
}

std::optional<std::string> non_empty_string(std::string_view text) {
  const std::string_view trimmed = i18n::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// All three lookups must be set, since calling an empty std::function throws.
std::vector<link::SurfaceWorkspace> workspace_list(const Tabs& tabs, const Lookups& lookups) {
  std::vector<link::SurfaceWorkspace> out;
  for (std::size_t i = 0; i < tabs.tabs().size(); ++i) {
    const Tab& tab = tabs.tabs()[i];
    std::vector<PaneId> local;
    for (PaneId p : tab.pane_ids())
      if (const PaneSource* s = tabs.pane_source(p); s && s->is_local()) local.push_back(p);
    if (local.empty()) continue;
    link::SurfaceWorkspace w;
    w.workspace_id = "w" + std::to_string(tab.id.value);
    w.title = lookups.workspace_title(tab.id);
    std::tie(w.directory, w.branch) = lookups.workspace_place(tab.id);
    // The position counts skipped tabs too: if the middle one of three tabs has no local pane, the
    // listed orders are 0 and 2. Terminal orders count local panes only and have no gaps. If the
    // focused pane is not local, no terminal is marked as focused.
    w.order = capped(i);
    for (std::size_t k = 0; k < local.size(); ++k)
      w.terminals.push_back({"t" + std::to_string(local[k].value), lookups.pane_title(local[k]),
                             capped(k), local[k] == tab.focused});
    out.push_back(std::move(w));
  }
  return out;
}

// Creates both channels and splits their ends: the bridge gets the request sender and the listing
// reader, the other two results get the request receiver and the listing sender. The listing is
// empty until the first publish.
RequestChannel new_request_channel() {
  auto [sender, receiver] = ui::Channel<LinkRequest>::create();
  auto [feed, listing] = async::watch::channel(link::Listing{});
  return {std::make_shared<UiBridge>(std::move(sender), std::move(listing)),
          std::make_shared<LinkRequestReceiver>(LinkRequestReceiver{std::move(receiver)}),
          std::make_shared<WorkspaceFeed>(WorkspaceFeed{std::move(feed)})};
}

}  // namespace korvik::link_bridge

namespace korvik {

namespace {

constexpr int kFailed = static_cast<int>(LinkErrorCode::Failed);

// Sends the request built around a fresh reply and awaits the answer; "failed" when the
// channel is closed or the reply goes unanswered.
template <typename T, typename Make>
async::Task<std::optional<T>> ask(LinkRequestSender& requests, Make make) {
  // The reply end moves into the request, so this coroutine keeps no copy of it. If the request is
  // destroyed unanswered, recv ends without a value instead of waiting forever.
  auto [reply, answer] = async::oneshot::channel<T>();
  if (!requests.send(LinkRequest{make(std::move(reply))})) co_return std::nullopt;
  auto got = co_await answer.recv();
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

async::Task<int> ask_code(LinkRequestSender& requests, auto make) {
  auto got = co_await ask<LinkErrorCode>(requests, std::move(make));
  // A lost request gives the same number as an answer of Failed, so callers cannot tell the two
  // apart.
  co_return got ? static_cast<int>(*got) : kFailed;
}

async::Task<link::CreateOutcome> ask_created(LinkRequestSender& requests, auto make) {
  auto got = co_await ask<link::CreateOutcome>(requests, std::move(make));
  co_return got ? std::move(*got) : link::CreateOutcome{kFailed, std::nullopt};
}

}  // namespace

async::Task<link::CreateOutcome> UiBridge::create_workspace() {
  co_return co_await ask_created(requests, [](LinkRequest::Reply<link::CreateOutcome> reply) {
    return LinkRequest::CreateWorkspace{std::move(reply)};
  });
}

async::Task<int> UiBridge::rename_workspace(std::string workspace_id, std::string title) {
  // Capturing by reference works because the parameters live in this coroutine's frame until the
  // await finishes. The strings are moved out, so the callable may run only once.
  co_return co_await ask_code(requests, [&](LinkRequest::Reply<LinkErrorCode> reply) {
    return LinkRequest::RenameWorkspace{std::move(workspace_id), std::move(title),
                                        std::move(reply)};
  });
}

async::Task<int> UiBridge::close_workspace(std::string workspace_id) {
  co_return co_await ask_code(requests, [&](LinkRequest::Reply<LinkErrorCode> reply) {
    return LinkRequest::CloseWorkspace{std::move(workspace_id), std::move(reply)};
  });
}

async::Task<link::CreateOutcome> UiBridge::create_terminal(std::string workspace_id) {
  co_return co_await ask_created(requests, [&](LinkRequest::Reply<link::CreateOutcome> reply) {
    return LinkRequest::CreateTerminal{std::move(workspace_id), std::move(reply)};
  });
}

async::Task<int> UiBridge::close_terminal(std::string workspace_id, std::string terminal_id) {
  co_return co_await ask_code(requests, [&](LinkRequest::Reply<LinkErrorCode> reply) {
    return LinkRequest::CloseTerminal{std::move(workspace_id), std::move(terminal_id),
                                      std::move(reply)};
  });
}

async::Task<link::OpenViewResult> UiBridge::open_terminal_view(std::uint64_t owner,
                                                               std::string terminal_id,
                                                               std::uint16_t cols,
                                                               std::uint16_t rows) {
  auto make = [&](LinkRequest::Reply<LinkRequest::Attached> reply) {
    // terminal_id is copied here, not moved, because the mirror needs it after the reply.
    return LinkRequest::OpenTerminalView{cols, rows, owner, std::move(reply), terminal_id};
  };
  auto attached = co_await ask<LinkRequest::Attached>(requests, make);
  // Two layers are unpacked: an empty optional means that no answer came, while an error inside it
  // is the receiver's refusal and keeps its own code.
  if (!attached) co_return link::OpenViewResult(kFailed);
  if (!*attached) co_return link::OpenViewResult(static_cast<int>(attached->error()));
  // Uses the requests member after the wait, so the bridge must outlive this task.
  co_return link::OpenViewResult(
      link_host::open_mirror(std::move(**attached), std::move(terminal_id), requests, owner,
                             mirror_options ? *mirror_options : link_host::MirrorOptions{}));
}

}  // namespace korvik
