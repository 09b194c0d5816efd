// One attached terminal of a Mac: a "mux-control" stream of its own on the client's
// connection, confirmed on its three lanes, served by two tasks on the client's runtime.
// The command writer numbers and writes the terminal's requests in queue order (input
// and resizes never wait for an answer); the reader joins the daemon's line packets,
// hands replies to their waiting requests and the terminal's events to the session, and
// ends the attach with exactly one Detached or Closed.
//
// The reader holds back while 8 MiB of output wait for the session's pump: each Replay
// or Output carries its share of the budget until the pump drops it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "mux/service_mux.h"
#include "platform/async/async.h"
#include "platform/codec/json.h"
#include "remote/mux_requests.h"
#include "remote/remote_client.h"

namespace korvik::remote {

inline constexpr std::size_t kAttachEventBudget = 8 * 1024 * 1024;
inline constexpr std::chrono::seconds kAttachLimit{20};
inline constexpr std::string_view kNotConnected = "the remote terminal is not connected";

using AnswerSlot = async::oneshot::Sender<std::expected<codec::Json, RemoteError>>;

struct TerminalCommand {
  struct Post {
    codec::Json request;
  };
  struct Call {
    codec::Json request;
    AnswerSlot slot;
  };
  struct Release {};
  std::variant<Post, Call, Release> value;
};

using CommandSender = async::mpsc::UnboundedSender<TerminalCommand>;

struct PendingAnswers {
  std::mutex lock;
  std::map<std::uint64_t, AnswerSlot> slots;
  void drop_all();
};

// The early deliveries once "opened" came on the interactive, control and bulk lanes.
// Closed when the stream ends first, Refused when the daemon rejects it, Malformed for
// a marker that does not read.
async::Task<std::expected<std::deque<mux::StreamDelivery>, RemoteError>> wait_for_open_markers(
    std::shared_ptr<mux::ServiceStream> stream);

// Queues the request and waits for its answer: Closed when the stream ends first,
// Refused with the Mac's refusal.
async::Task<std::expected<codec::Json, RemoteError>> attach_call(CommandSender commands,
                                                                 codec::Json request);

async::Task<void> attach_writer(std::shared_ptr<mux::ServiceStream> stream,
                                async::mpsc::Receiver<TerminalCommand> commands,
                                std::shared_ptr<PendingAnswers> pending);

struct AttachReaderParts {
  Sender<AttachEvent> events;
  std::deque<mux::StreamDelivery> early;
  std::shared_ptr<mux::ServiceStream> stream;
  std::shared_ptr<PendingAnswers> pending;
  async::watch::Receiver<std::optional<std::string>> end_watch;
  std::shared_ptr<std::atomic<bool>> attached;
  std::shared_ptr<async::Semaphore> budget;
};
async::Task<void> attach_reader(AttachReaderParts parts);

// Opens the stream, starts its tasks, asks "identify" and "attach-surface". Runs on the
// client's runtime; cols and rows are not 0.
async::Task<std::expected<AttachedTerminal, RemoteError>> attach_exchange(
    std::shared_ptr<RemoteClientShared> client, std::uint64_t surface, std::uint16_t cols,
    std::uint16_t rows);

// The input sink of one attached terminal; released, it lets the writer finish.
class MacTerminal final : public RemoteTerminal {
 public:
  MacTerminal(CommandSender commands, std::shared_ptr<std::atomic<bool>> attached,
              std::uint64_t surface)
      : commands_(std::move(commands)), attached_(std::move(attached)), surface_(surface) {}
  ~MacTerminal() override;
  std::expected<void, RemoteError> send_input(std::span<const std::uint8_t> bytes) override;
  std::expected<void, RemoteError> resize(std::uint16_t cols, std::uint16_t rows) override;

 private:
  std::expected<void, RemoteError> post(codec::Json request);
  CommandSender commands_;
  std::shared_ptr<std::atomic<bool>> attached_;
  std::uint64_t surface_;
};

}  // namespace korvik::remote
