#include "link/dispatcher.h"

#include <algorithm>
#include <type_traits>

#include "link/codec.h"
#include "link/input_keys.h"
#include "model/logger.h"
#include "platform/codec/utf8.h"

// g++ 12 inlines the frame allocation of a coroutine called from one place and then takes
// Asio's aligned frame new and its delete for a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvik::link {

namespace {

constexpr std::string_view kLogTarget = "link-host korvik_link::session";

const std::vector<std::string> kFeatures = {"workspaces", "workspace_control", "terminal_close",
                                            "terminal_view", "terminal_create"};

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::uint16_t clamp16(std::int64_t v, std::uint16_t lo, std::uint16_t hi) {
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, lo, hi));
}

async::Task<void> create_workspace_task(std::shared_ptr<SurfaceProvider> provider,
                                        ReplyQueue replies, std::string call_id) {
  auto r = co_await provider->create_workspace();
  std::optional<std::pair<std::string, std::string>> extra;
  if (r.id) extra.emplace("workspace_id", *r.id);
  session::send_frame(replies, session::result_frame("workspace.create.result", std::move(call_id),
                                                     r.outcome, std::move(extra)));
}

async::Task<void> rename_workspace_task(std::shared_ptr<SurfaceProvider> provider,
                                        ReplyQueue replies, std::string call_id,
                                        std::string workspace_id, std::string title) {
  int outcome = static_cast<int>(Outcome::Failed);
  if (!title.empty())
    outcome = co_await provider->rename_workspace(std::move(workspace_id), std::move(title));
  session::send_frame(replies, session::result_frame("workspace.rename.result", std::move(call_id),
                                                     outcome, std::nullopt));
}

async::Task<void> close_workspace_task(std::shared_ptr<SurfaceProvider> provider,
                                       ReplyQueue replies, std::string call_id,
                                       std::string workspace_id) {
  int outcome = co_await provider->close_workspace(std::move(workspace_id));
  session::send_frame(replies, session::result_frame("workspace.close.result", std::move(call_id),
                                                     outcome, std::nullopt));
}

async::Task<void> create_terminal_task(std::shared_ptr<SurfaceProvider> provider,
                                       ReplyQueue replies, std::string call_id,
                                       std::string workspace_id) {
  auto r = co_await provider->create_terminal(std::move(workspace_id));
  std::optional<std::pair<std::string, std::string>> extra;
  if (r.id) extra.emplace("terminal_id", *r.id);
  session::send_frame(replies, session::result_frame("terminal.create.result", std::move(call_id),
                                                     r.outcome, std::move(extra)));
}

async::Task<void> close_terminal_task(std::shared_ptr<SurfaceProvider> provider, ReplyQueue replies,
                                      std::string call_id, std::string workspace_id,
                                      std::string terminal_id) {
  int outcome = co_await provider->close_terminal(std::move(workspace_id), std::move(terminal_id));
  session::send_frame(replies, session::result_frame("terminal.close.result", std::move(call_id),
                                                     outcome, std::nullopt));
}

}  // namespace

namespace session {

std::string clean_title(std::string_view title) {
  std::u32string kept;
  for (char32_t c : codec::decode_utf8_lossy(title))
    if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) kept.push_back(c);
  std::size_t a = 0, b = kept.size();
  while (a < b && is_white(kept[a])) ++a;
  while (b > a && is_white(kept[b - 1])) --b;
  return codec::encode_utf8(std::u32string_view(kept).substr(a, b - a));
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> view_size(std::int64_t cols,
                                                                 std::int64_t rows) {
  if (cols < 1 || rows < 1) return std::nullopt;
  return std::pair{clamp16(cols, kMinViewCols, kMaxViewCols),
                   clamp16(rows, kMinViewRows, kMaxViewRows)};
}

}  // namespace session

LinkSession::LinkSession(std::string host_version, std::string machine_name,
                         std::shared_ptr<SurfaceProvider> provider, ReplyQueue replies,
                         ViewHandle view, LinkTimings timings)
    : host_version_(std::move(host_version)),
      machine_name_(std::move(machine_name)),
      provider_(std::move(provider)),
      replies_(std::move(replies)),
      view_(std::move(view)),
      timings_(timings) {}

void LinkSession::spawn_task(async::Task<void> task) { tasks_.spawn(std::move(task)); }

void LinkSession::accept_hello() {
  auto watch = provider_->subscribe();
  auto listing = watch.borrow_and_update();
  ping_interval_.emplace(async::Clock::now() + timings_.ping_interval, timings_.ping_interval);
  sync_.start(std::move(listing));
  ping_count_ = 0;
  listing_watch_.emplace(std::move(watch));
  session::send_frame(
      replies_, HostFrame{WelcomeFrame{kProtocolVersion, host_version_, machine_name_, kFeatures}});
}

bool LinkSession::dispatch(std::string_view bytes) {
  auto decoded = PhoneFrame::decode(bytes);
  if (!decoded) {
    if (decoded.error() == DecodeError::Version) {
      session::send_error(replies_, code::kProtocolMismatch, message::kProtocolMismatch,
                          std::nullopt);
      return true;
    }
    session::send_error(replies_, code::kBadRequest, message::kUndecodable, recover_call_id(bytes));
    return !past_hello();
  }
  auto& value = decoded->value;
  if (!past_hello()) {
    if (std::holds_alternative<phone::Hello>(value)) {
      accept_hello();
      return false;
    }
    session::send_error(replies_, code::kBadRequest, message::kHelloFirst, std::nullopt);
    return true;
  }

  auto error = [&](std::string_view c, std::string_view m, std::optional<std::string> id) {
    session::send_error(replies_, c, m, std::move(id));
  };
  auto reply = [&](HostFrame f) { session::send_frame(replies_, f); };

  std::visit(
      [&](auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, phone::Hello>) {
          error(code::kBadRequest, message::kUnexpected, std::nullopt);
        } else if constexpr (std::is_same_v<F, phone::Ping>) {
          reply(HostFrame{HostPongFrame{f.nonce}});
        } else if constexpr (std::is_same_v<F, phone::Pong> || std::is_same_v<F, phone::Error>) {
          // nothing to answer
        } else if constexpr (std::is_same_v<F, phone::WorkspaceListGet>) {
          sync_.answer_list(replies_, f.call_id);
        } else if constexpr (std::is_same_v<F, phone::WorkspaceCreate>) {
          spawn_task(create_workspace_task(provider_, replies_, f.call_id));
        } else if constexpr (std::is_same_v<F, phone::WorkspaceRename>) {
          if (f.title.size() > kMaxTitleBytes)
            return error(code::kBadRequest, message::kTitleSize, f.call_id);
          spawn_task(rename_workspace_task(provider_, replies_, f.call_id, f.workspace_id,
                                           session::clean_title(f.title)));
        } else if constexpr (std::is_same_v<F, phone::WorkspaceClose>) {
          spawn_task(close_workspace_task(provider_, replies_, f.call_id, f.workspace_id));
        } else if constexpr (std::is_same_v<F, phone::TerminalCreate>) {
          spawn_task(create_terminal_task(provider_, replies_, f.call_id, f.workspace_id));
        } else if constexpr (std::is_same_v<F, phone::TerminalClose>) {
          spawn_task(
              close_terminal_task(provider_, replies_, f.call_id, f.workspace_id, f.terminal_id));
        } else if constexpr (std::is_same_v<F, phone::ViewOpen>) {
          auto size = session::view_size(f.cols, f.rows);
          if (!size) return error(code::kBadRequest, message::kViewSize, f.call_id);
          view_.send(view_command::Open{f.call_id, f.terminal_id, size->first, size->second});
        } else if constexpr (std::is_same_v<F, phone::ViewInput>) {
          auto units = link_input::decode_view_input(f.units);
          if (!units) return error(code::kBadRequest, message::kInputRule, std::nullopt);
          view_.send(view_command::Input{f.terminal_id, std::move(*units)});
        } else if constexpr (std::is_same_v<F, phone::ViewResize>) {
          auto size = session::view_size(f.cols, f.rows);
          if (!size) return error(code::kBadRequest, message::kViewSize, std::nullopt);
          view_.send(view_command::Resize{f.terminal_id, size->first, size->second});
        } else if constexpr (std::is_same_v<F, phone::ViewResync>) {
          view_.send(view_command::Resync{f.terminal_id});
        } else if constexpr (std::is_same_v<F, phone::ViewClose>) {
          view_.send(view_command::Close{f.terminal_id});
        } else if constexpr (std::is_same_v<F, phone::ChatHistoryGet>) {
          if (f.limit < 1 || f.limit > 50)
            return error(code::kBadRequest, message::kLimit, f.call_id);
          error(code::kNotFound, message::kNoSession, f.call_id);
        } else if constexpr (std::is_same_v<F, phone::ChatSend>) {
          if (!f.attachments.empty())
            return error(code::kUnsupported, message::kNoAttachments, f.call_id);
          if (f.text.empty() || f.text.size() > kMaxChatText)
            return error(code::kBadRequest, message::kTextSize, f.call_id);
          reply(HostFrame{ChatSendResultFrame{f.call_id, std::string(code::kNotFound)}});
        } else if constexpr (std::is_same_v<F, phone::ChatInterrupt>) {
          reply(HostFrame{ChatInterruptResultFrame{f.call_id, std::string(code::kNotFound)}});
        } else if constexpr (std::is_same_v<F, phone::AttachBegin> ||
                             std::is_same_v<F, phone::AttachChunk> ||
                             std::is_same_v<F, phone::AttachEnd>) {
          error(code::kUnsupported, message::kNoAttachments, f.call_id);
        } else if constexpr (std::is_same_v<F, phone::AgentSnapshotGet>) {
          reply(HostFrame{AgentSnapshotFrame{f.call_id, 0}});
        } else if constexpr (std::is_same_v<F, phone::AgentSessionsGet>) {
          reply(HostFrame{AgentSessionsFrame{f.call_id, 0}});
        } else if constexpr (std::is_same_v<F, phone::AgentReply>) {
          reply(HostFrame{
              AgentReplyResultFrame{f.call_id, f.request_id, std::string(code::kUnknown)}});
        } else if constexpr (std::is_same_v<F, phone::AgentClose>) {
          error(code::kUnsupported, message::kNoAgentControl, f.call_id);
        } else if constexpr (std::is_same_v<F, phone::Other>) {
          if (f.call_id) error(code::kUnsupported, message::kUnknownCall, f.call_id);
        } else {
          static_assert(sizeof(F) == 0, "every phone frame has a row");
        }
      },
      value);
  return false;
}

void LinkSession::send_ping() {
  if (!past_hello()) return;
  ++ping_count_;
  session::send_frame(replies_, HostFrame{HostPingFrame{ping_count_}});
}

void LinkSession::send_workspace_changed() {
  if (!past_hello() || !listing_watch_) return;
  auto next = listing_watch_->borrow_and_update();
  if (sync_.update(replies_, std::move(next)) == ListingSync::Change::TooLarge)
    log::warn(kLogTarget, "workspace.changed does not fit one frame; dropped");
}

}  // namespace korvik::link
