/*
 * Carries one attached terminal over a mux control stream. attach_exchange opens the stream, waits
 * for its lanes, starts a writer and a reader task, and sends its own first requests through them
 * before it hands out the terminal. The writer turns queued commands into numbered lines; the
 * reader turns deliveries into events and answers. The two share the table of waiting answers,
 * where the writer files a slot under the request's id and the reader takes it out. The reader and
 * MacTerminal share a flag that is cleared once the stream is over.
 */
#include "remote/attach_stream.h"

#include <algorithm>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "mux/line_packet.h"
#include "mux/service_control.h"
#include "platform/codec/base64.h"
#include "remote/attach_lines.h"

namespace korvik::remote {

namespace {

using namespace std::chrono_literals;
using mux::Lane;

constexpr auto kFinishLimit = 2s;

// One bit for each lane that must open, 1 + 2 + 4 = 7 when all three have; other lanes add
// nothing.
std::uint8_t marker_bit(Lane lane) {
  switch (lane) {
    case Lane::Interactive:
      return 1;
    case Lane::Control:
      return 2;
    case Lane::Bulk:
      return 4;
    default:
      return 0;
  }
}

// Whether the payload is an open marker: a JSON object whose "type" is "opened" or
// "rejected".
bool is_marker(std::span<const std::uint8_t> payload) {
  // Parsed without exceptions, because what arrives among the markers need not be JSON: such bytes
  // come back discarded and count as no marker.
  auto value = codec::Json::parse(payload.begin(), payload.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return false;
  auto type = value.find("type");
  return type != value.end() && type->is_string() && (*type == "opened" || *type == "rejected");
}

// Takes the stream by value so the coroutine keeps it alive while finishing. Running out of time
// is not reported to the caller.
async::Task<void> finish_within(std::shared_ptr<mux::ServiceStream> stream, mux::Duration limit) {
  (void)co_await async::timeout(limit, stream->finish());
}

// The connection's end reason, once there is one.
async::Task<std::string> end_reason(async::watch::Receiver<std::optional<std::string>>* watch) {
  // The value is looked at before waiting, so a reason that is already set returns at once.
  // `watch` is a bare pointer and must outlive the task.
  for (;;) {
    if (auto reason = watch->borrow_and_update()) co_return *reason;
    if (!co_await watch->changed()) co_return "the connection to the Mac stopped";
  }
}

// A delivery that already waits while the connection has no end reason: what the select
// below would give first, without its cost per frame.
std::optional<mux::StreamDelivery> ready_delivery(AttachReaderParts& parts) {
  // With the sender gone or a reason set this gives none even if a delivery waits, which leaves
  // the ending to the select in attach_reader.
  if (!parts.end_watch.sender_alive() || parts.end_watch.borrow()) return std::nullopt;
  return parts.stream->try_recv();
}

// A packet that is a whole line, read where it lies: with no line pending, the assembler
// would take it as it is and only copy it out.
std::optional<std::span<const std::uint8_t>> lone_line(std::span<const std::uint8_t> packet,
                                                       const mux::MuxLineReassembler& assembler) {
  static constexpr std::uint8_t kMagic[4] = {'Q', 'R', 'N', 'L'};
  static constexpr std::uint8_t kFirstOfOne[8] = {0, 0, 0, 0, 0, 0, 0, 1};  // index, count
  if (assembler.pending_lines() != 0 || packet.size() < mux::LINE_PACKET_HEADER_LEN ||
      std::memcmp(packet.data(), kMagic, 4) != 0 ||
      std::memcmp(packet.data() + 12, kFirstOfOne, 8) != 0)
    return std::nullopt;
  auto line = packet.subspan(mux::LINE_PACKET_HEADER_LEN);
  // One byte of the limit is set aside for the newline: with a limit of 100, 99 bytes pass here
  // and 100 go to the assembler.
  if (mux_client::line_len_without_newline(line) > assembler.max_line_bytes() - 1)
    return std::nullopt;
  return line;
}

}  // namespace

void PendingAnswers::drop_all() {
  // Declared before the guard and so destroyed after it: the slots close, and their waiters may
  // wake, with the lock already released.
  std::map<std::uint64_t, AnswerSlot> dropped;
  std::lock_guard guard(lock);
  dropped.swap(slots);
}

async::Task<std::expected<std::deque<mux::StreamDelivery>, RemoteError>> wait_for_open_markers(
    std::shared_ptr<mux::ServiceStream> stream) {
  std::deque<mux::StreamDelivery> early;
  std::uint8_t seen = 0;
  while (seen != 7) {
    auto item = co_await stream->recv();
    if (!item)
      co_return std::unexpected(RemoteError::closed(
          fmt::format("mux control stream failed while opening: {}", item.error().text())));
    if (!*item)
      co_return std::unexpected(
          RemoteError::closed("mux control stream closed before every lane was ready"));
    mux::StreamDelivery delivery = std::move(**item);
    // Data can arrive while markers of other lanes are still due. It is kept in order of arrival
    // for the reader, since dropping it would lose part of the stream.
    if (!is_marker(delivery.payload)) {
      early.push_back(std::move(delivery));
      continue;
    }
    auto marker = mux_wire::parse_service_control(std::string_view(
        reinterpret_cast<const char*>(delivery.payload.data()), delivery.payload.size()));
    if (!marker)
      co_return std::unexpected(RemoteError::malformed(
          fmt::format("invalid mux service-open response: {}", marker.error().text())));
    if (auto* rejected = std::get_if<mux::ServiceControl::Rejected>(&marker->value))
      co_return std::unexpected(RemoteError::refused(
          fmt::format("daemon rejected the mux control stream: {}", rejected->message)));
    auto* opened = std::get_if<mux::ServiceControl::Opened>(&marker->value);
    if (!opened || opened->service != mux::ServiceKind::MuxControl)
      co_return std::unexpected(RemoteError::malformed("invalid mux service-open response"));
    if (delivery.lane == Lane::Tunnel)
      co_return std::unexpected(
          RemoteError::malformed("mux open marker arrived on the tunnel lane"));
    seen |= marker_bit(delivery.lane);
  }
  co_return early;
}

async::Task<std::expected<codec::Json, RemoteError>> attach_call(CommandSender commands,
                                                                 codec::Json request) {
  // The slot travels with the command, and the wait ends when it is answered or destroyed. A path
  // that gives up on a request must therefore drop its slot, or this caller hangs.
  auto [slot, answer] = async::oneshot::channel<std::expected<codec::Json, RemoteError>>();
  if (!commands.send(TerminalCommand{TerminalCommand::Call{std::move(request), std::move(slot)}}))
    co_return std::unexpected(RemoteError::closed("attach stream closed"));
  auto got = co_await answer.recv();
  if (!got)
    co_return std::unexpected(RemoteError::closed("attach stream closed before the Mac answered"));
  if (!*got)
    co_return std::unexpected(
        RemoteError::refused(fmt::format("the Mac refused the attach: {}", got->error().text())));
  co_return std::move(**got);
}

async::Task<void> attach_writer(std::shared_ptr<mux::ServiceStream> stream,
                                async::mpsc::Receiver<TerminalCommand> commands,
                                std::shared_ptr<PendingAnswers> pending) {
  std::uint64_t next_id = 1;
  std::uint64_t next_line = 1;
  for (;;) {
    auto command = co_await commands.recv();
    // No command means that the senders are gone, which ends the writer just as Release does.
    // Commands queued before a Release have been handled by then.
    if (!command || std::holds_alternative<TerminalCommand::Release>(command->value)) {
      co_await finish_within(stream, kFinishLimit);
      co_return;
    }
    codec::Json request;
    std::optional<AnswerSlot> slot;
    if (auto* post = std::get_if<TerminalCommand::Post>(&command->value)) {
      request = std::move(post->request);
    } else {
      auto& call = std::get<TerminalCommand::Call>(command->value);
      request = std::move(call.request);
      slot.emplace(std::move(call.slot));
    }
    // Posts use up ids as well, though no slot waits for them; the reader finds none for their
    // replies and drops those. Ids keep rising, so a new slot does not displace a waiting one.
    const std::uint64_t id = next_id++;
    set_request_id(request, id);
    auto cmd = request.find("cmd");
    const Lane lane = remote_mux::command_lane(
        cmd != request.end() && cmd->is_string() ? cmd->get_ref<const std::string&>() : "");
    std::string line;
    line.reserve(128);
    try {
      line = request.dump();
    } catch (const codec::Json::exception&) {
      continue;  // the slot goes with it: its waiter sees it closed
    }
    line.push_back('\n');
    // Filed before the first packet goes out: the reader runs as its own task and could otherwise
    // meet the reply before there is a slot for it.
    if (slot) {
      std::lock_guard guard(pending->lock);
      pending->slots.insert_or_assign(id, std::move(*slot));
    }
    // Takes back the slot when the line cannot be sent, or its caller would wait for a reply that
    // cannot come. `dropped` outlives the guard, so the slot closes outside the lock.
    auto forget = [&] {
      std::optional<AnswerSlot> dropped;
      std::lock_guard guard(pending->lock);
      if (auto it = pending->slots.find(id); it != pending->slots.end()) {
        dropped.emplace(std::move(it->second));
        pending->slots.erase(it);
      }
    };
    auto packets = mux_client::encode_line_packets(
        next_line++, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    if (!packets) {
      forget();
      continue;
    }
    for (const auto& packet : *packets) {
      auto sent = co_await stream->send(lane, *packet);
      if (!sent) {
        forget();
        (void)co_await stream->finish();
        co_return;
      }
    }
  }
}

async::Task<void> attach_reader(AttachReaderParts parts) {
  mux::MuxLineReassembler assembler{mux::CLIENT_MAX_LINE_BYTES};
  // The shared way out, in an order that matters: the flag goes first so that new commands are
  // refused, then waiting calls are released, then the last event is sent. The finish comes last
  // because it may take two seconds and would hold the others up.
  auto end = [&](AttachEvent last) -> async::Task<void> {
    parts.attached->store(false);
    parts.pending->drop_all();
    parts.events.send(std::move(last));
    co_await finish_within(parts.stream, kFinishLimit);
  };
  auto closed = [](std::string reason) {
    return AttachEvent{AttachEvent::Closed{std::move(reason)}};
  };
  for (;;) {
    std::optional<mux::StreamDelivery> delivery;
    // Deliveries set aside while the lanes opened came first and must be read first, or events
    // would go out in the wrong order.
    if (!parts.early.empty()) {
      delivery = std::move(parts.early.front());
      parts.early.pop_front();
    } else if (auto waiting = ready_delivery(parts)) {
      delivery = std::move(*waiting);
    } else {
      auto input = co_await async::select(parts.stream->recv(), end_reason(&parts.end_watch));
      if (input.index() == 1) {
        {
          AttachEvent last = closed(std::move(std::get<1>(input)));
          co_await end(std::move(last));
        }
        co_return;
      }
      auto& item = std::get<0>(input);
      if (!item) {
        // The connection's own end reason, when there is one, is preferred to the stream's error
        // text.
        auto reason = parts.end_watch.borrow();
        if (reason) {
          {
            AttachEvent last = closed(std::move(*reason));
            co_await end(std::move(last));
          }
        } else if (item.error().is<mux::ServiceReset>()) {
          {
            AttachEvent last = closed("attach stream was reset");
            co_await end(std::move(last));
          }
        } else {
          {
            AttachEvent last = closed(item.error().text());
            co_await end(std::move(last));
          }
        }
        co_return;
      }
      if (!*item) {
        {
          AttachEvent last = AttachEvent{AttachEvent::Detached{}};
          co_await end(std::move(last));
        }
        co_return;
      }
      delivery = std::move(**item);
    }
    if (!delivery->payload.empty()) {
      // `complete` points into the delivery's payload or into `joined`, so neither may change
      // while the line is read. The payload is moved away only when lone_line gave none.
      std::optional<std::span<const std::uint8_t>> complete =
          lone_line(delivery->payload, assembler);
      std::vector<std::uint8_t> joined;
      if (!complete) {
        auto packet =
            std::make_shared<const std::vector<std::uint8_t>>(std::move(delivery->payload));
        auto pushed = assembler.push(std::move(packet), delivery->lane);
        if (!pushed) {
          {
            AttachEvent last = closed(pushed.error().text());
            co_await end(std::move(last));
          }
          co_return;
        }
        if (auto* line = std::get_if<mux::LineComplete>(&*pushed)) {
          joined = std::move(line->line);
          complete = joined;
        }
      }
      if (complete) {
        auto line = parse_attach_line(*complete);
        if (!line) {
          {
            AttachEvent last = closed(line.error().text());
            co_await end(std::move(last));
          }
          co_return;
        }
        if (auto* events = std::get_if<AttachLine::Events>(&line->value)) {
          for (auto& event : events->events) {
            if (std::holds_alternative<AttachEvent::Detached>(event.value) ||
                std::holds_alternative<AttachEvent::Closed>(event.value)) {
              {
                AttachEvent last = std::move(event);
                co_await end(std::move(last));
              }
              co_return;
            }
            const std::vector<std::uint8_t>* bytes = nullptr;
            if (auto* r = std::get_if<AttachEvent::Replay>(&event.value)) bytes = &r->bytes;
            if (auto* o = std::get_if<AttachEvent::Output>(&event.value)) bytes = &o->bytes;
            if (bytes && !bytes->empty()) {
              // Waits for room, so a slow consumer keeps this loop from receiving more. The
              // request is capped at the whole budget because a larger one could not be met: an
              // event of three times the budget takes all of it and still goes through. The permit
              // then rides in the event and stays taken while a copy of that lives.
              auto permit =
                  co_await parts.budget->acquire(std::min(bytes->size(), kAttachEventBudget));
              event.budget = std::make_shared<async::Semaphore::Permit>(std::move(permit));
            }
            if (!parts.events.send(std::move(event))) {
              {
                AttachEvent last = AttachEvent{AttachEvent::Detached{}};
                co_await end(std::move(last));
              }
              co_return;
            }
          }
        } else if (auto* reply = std::get_if<AttachLine::Reply>(&line->value)) {
          // The slot is moved out under the lock and answered after it, so a woken caller does not
          // run into the lock. A reply whose id has no slot is dropped.
          std::optional<AnswerSlot> slot;
          {
            std::lock_guard guard(parts.pending->lock);
            if (auto it = parts.pending->slots.find(reply->id); it != parts.pending->slots.end()) {
              slot.emplace(std::move(it->second));
              parts.pending->slots.erase(it);
            }
          }
          if (slot) (void)slot->send(std::move(reply->result));
        }
      }
    }
    // Tested after the payload, so events in the last delivery go out before the ending.
    if (delivery->fin) {
      auto reason = parts.end_watch.borrow();
      {
        AttachEvent last =
            reason ? closed(std::move(*reason)) : AttachEvent{AttachEvent::Detached{}};
        co_await end(std::move(last));
      }
      co_return;
    }
  }
}

async::Task<std::expected<AttachedTerminal, RemoteError>> attach_exchange(
    std::shared_ptr<RemoteClientShared> client, std::uint64_t surface, std::uint16_t cols,
    std::uint16_t rows) {
  std::map<std::string, std::string> no_metadata;
  auto opened =
      co_await client->services->open(mux::ServiceKind::MuxControl, std::move(no_metadata));
  if (!opened)
    co_return std::unexpected(RemoteError::closed(
        fmt::format("could not open an attach stream: {}", opened.error().text())));
  std::shared_ptr<mux::ServiceStream> stream = std::move(*opened);
  auto early = co_await wait_for_open_markers(stream);
  if (!early) {
    (void)co_await stream->finish();
    co_return std::unexpected(std::move(early.error()));
  }
  auto [commands, queue] = async::mpsc::unbounded_channel<TerminalCommand>();
  auto pending = std::make_shared<PendingAnswers>();
  auto attached = std::make_shared<std::atomic<bool>>(true);
  auto [events, received] = make_channel<AttachEvent>();
  // attach_writer takes its arguments by value, so they move from the lambda into the coroutine's
  // frame and stay valid once the lambda is gone.
  async::spawn([stream, queue = std::move(queue), pending]() mutable {
    return attach_writer(stream, std::move(queue), pending);
  });
  async::spawn([parts = AttachReaderParts{
                    std::move(events), std::move(*early), stream, pending, client->end_watch,
                    attached, std::make_shared<async::Semaphore>(kAttachEventBudget)}]() mutable {
    return attach_reader(std::move(parts));
  });
  // Exists before the first request, so on an early return below its destructor sends Release,
  // which makes the writer finish the stream.
  auto terminal = std::make_shared<MacTerminal>(commands, attached, surface);

  codec::Json ask = codec::Json::object();
  ask["cmd"] = "identify";
  auto identify = co_await attach_call(commands, std::move(ask));
  if (!identify) co_return std::unexpected(std::move(identify.error()));
  // Without "attach-initial-size" among the capabilities, the size is left out of the attach
  // request and follows as a resize once the attach is answered.
  bool initial_size = false;
  if (identify->is_object()) {
    auto caps = identify->find("capabilities");
    if (caps != identify->end() && caps->is_array())
      initial_size = std::any_of(caps->begin(), caps->end(), [](const codec::Json& c) {
        return c.is_string() && c == "attach-initial-size";
      });
  }
  codec::Json request = codec::Json::object();
  request["cmd"] = "attach-surface";
  request["surface"] = surface;
  if (initial_size) {
    request["cols"] = cols;
    request["rows"] = rows;
  }
  auto attach = co_await attach_call(commands, std::move(request));
  if (!attach) co_return std::unexpected(std::move(attach.error()));
  if (!initial_size) {
    auto resized = terminal->resize(cols, rows);
    if (!resized) co_return std::unexpected(std::move(resized.error()));
  }
  co_return AttachedTerminal{std::move(received), std::move(terminal)};
}

// Clears the flag, then queues Release behind the commands already posted, so input sent just
// before still has its turn.
MacTerminal::~MacTerminal() {
  attached_->store(false);
  (void)commands_.send(TerminalCommand{TerminalCommand::Release{}});
}

std::expected<void, RemoteError> MacTerminal::post(codec::Json request) {
  // The flag covers the time when the reader has ended but the writer still takes from the queue.
  // Success from here means only that the command was queued, not that the Mac has acted on it.
  if (!attached_->load()) return std::unexpected(RemoteError::closed(std::string(kNotConnected)));
  if (!commands_.send(TerminalCommand{TerminalCommand::Post{std::move(request)}}))
    return std::unexpected(RemoteError::closed(std::string(kNotConnected)));
  return {};
}

std::expected<void, RemoteError> MacTerminal::send_input(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  // Bytes go as base64 because a JSON string cannot hold arbitrary ones. Each inner pair starts
  // with a string, so the list becomes a JSON object and not an array.
  return post(
      codec::Json{{"cmd", "send"}, {"surface", surface_}, {"bytes", codec::base64_encode(bytes)}});
}

std::expected<void, RemoteError> MacTerminal::resize(std::uint16_t cols, std::uint16_t rows) {
  // Checked before post() looks at the flag, so an empty grid gives this error even when the
  // terminal is detached.
  if (cols == 0 || rows == 0)
    return std::unexpected(RemoteError::bad_terminal("resize needs a non-empty grid"));
  return post(codec::Json{
      {"cmd", "resize-surface"}, {"surface", surface_}, {"cols", cols}, {"rows", rows}});
}

}  // namespace korvik::remote
