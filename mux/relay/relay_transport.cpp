/*
 * Opens and runs relay circuits over WebSockets. A group keeps one control socket, on which
 * connect asks for an allocation under a random lane token. With the circuit name and join ticket
 * it gets back, it opens a second socket, joins, and waits for the relay's Ready before it hands
 * out a link. In a link one task does all the receiving and queues messages for recv; sends go
 * straight to the socket under a lock or, when batching, through a writer task. The link's calls
 * and tasks share one state object, whose first terminal error decides what later calls return.
 */
#include "mux/relay/relay_transport.h"

#include <fmt/format.h>

#include <deque>

#include "mux/relay/relay_batch.h"
#include "mux/relay_control.h"
#include "mux/relay_url.h"
#include "platform/async/async.h"
#include "platform/codec/base64.h"
#include "platform/crypto/random.h"
#include "platform/net/websocket.h"

namespace korvik::mux {

namespace {

using namespace std::chrono_literals;
using net::WebSocket;

// Serves three times: as the message limit of the control socket, as the least limit a circuit
// socket gets when it does not batch, and as the check on text messages that arrive on a circuit.
constexpr std::size_t control_message_limit = 16'384;
// A close frame over TLS is not seen leaving; past this the socket just ends.
constexpr auto close_limit = 100ms;

// Failures of the connection itself are link errors, while refusals by the relay are mostly
// provider failures. connect_on looks at this difference when it words a failed reconnect, so a
// new error should pick its helper with care.
TransportError link_failure(std::string text) {
  return TransportLink{LinkTransport{std::move(text)}};
}
TransportError link_protocol(std::string text) {
  return TransportLink{LinkProtocol{std::move(text)}};
}
TransportError provider(std::string text) { return TransportProviderFailure{std::move(text)}; }

// Turns a WebSocket error into the detail that follows "relay WebSocket connection failed: ". A
// refused upgrade shows its status, so a 503 reads "HTTP status 503".
std::string failure_detail(const net::WsError& e) {
  using K = net::WsErrorKind;
  switch (e.kind) {
    case K::UpgradeRefused:
      return fmt::format("HTTP status {}", e.status);
    case K::Closed:
    case K::Cancelled:
      return "connection closed";
    case K::AlreadyClosed:
      return "connection was already closed";
    case K::Tls:
      return "TLS error: " + e.detail;
    case K::Capacity:
      return "capacity error: " + e.detail;
    case K::Protocol:
      return "protocol error: " + e.detail;
    case K::InvalidUtf8:
      return "invalid UTF-8";
    case K::InvalidUrl:
    case K::InvalidHeader:
      return "URL error: " + e.text();
    case K::Handshake:
      return "invalid HTTP handshake";
    case K::Io:
    case K::Timeout:
      return "I/O error: " + e.text();
  }
  // The switch has no default, so a compiler can warn about an enumerator that is not handled.
  // This return covers values outside the enumeration.
  return e.text();
}

TransportError connection_failure(const net::WsError& e) {
  return link_failure("relay WebSocket connection failed: " + failure_detail(e));
}

// A connect attempt's outcome: the socket, the relay's refusal of the credential, or
// another failure.
struct Opened {
  // One outcome holds at a time: a socket, refused, or an error. Callers test the first two and
  // then dereference error unchecked, so a new return path must fill one of the three.
  std::optional<WebSocket> socket;
  bool refused = false;
  std::optional<TransportError> error;
};

// The credential is held by reference across the awaits, so the caller must keep it alive until
// this task is done. The same function serves both sockets: the control socket passes the loaded
// credential, a circuit socket its join ticket.
async::Task<Opened> connect_websocket(net::Url url, const SecretText& credential,
                                      std::size_t limit) {
  auto header = mux_relay::authorization_value(credential);
  if (!header) co_return Opened{std::nullopt, false, header.error()};
  net::WsConnectOptions options;
  options.headers.emplace_back("Authorization", std::string(header->view()));
  options.max_message_bytes = limit;
  options.tcp_nodelay = true;
  auto ws = co_await WebSocket::connect(co_await boost::asio::this_coro::executor, std::move(url),
                                        options);
  // The header's copy in the options goes as the credential does.
  for (auto& [name, value] : options.headers) SecretText wiped(std::move(value));
  // The socket is moved out only after the header copies were dealt with, so that step runs for
  // success and failure alike.
  if (ws) co_return Opened{std::move(*ws), false, std::nullopt};
  // Statuses 401 and 403 are kept apart from other failures, because open_websocket answers them
  // with a newly loaded credential. A 404 or 500 goes on as an ordinary connection failure and is
  // not tried again.
  if (ws.error().kind == net::WsErrorKind::UpgradeRefused &&
      (ws.error().status == 401 || ws.error().status == 403))
    co_return Opened{std::nullopt, true, std::nullopt};
  co_return Opened{std::nullopt, false, connection_failure(ws.error())};
}

// The control socket: a fresh credential, and once more after a refusal.
async::Task<std::expected<WebSocket, TransportError>> open_websocket(
    net::Url url, std::shared_ptr<const RelayCredentialSource> source) {
  // The source is read inside the loop, so a credential that was replaced in its file or by its
  // command after the first read is picked up by the second attempt. Failures other than a refusal
  // end the loop at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto credential = co_await source->load();
    if (!credential) co_return std::unexpected(std::move(credential.error()));
    auto opened = co_await connect_websocket(url, *credential, control_message_limit);
    if (opened.socket) co_return std::move(*opened.socket);
    if (!opened.refused) co_return std::unexpected(std::move(*opened.error));
  }
  co_return std::unexpected(provider("relay WebSocket authentication was rejected"));
}

// The serialised text of a Connect or Join holds a credential or ticket, so it is handed to a
// SecretText after the send and before the result is looked at. The socket is borrowed and must
// outlive the task.
async::Task<std::expected<void, TransportError>> send_control(WebSocket& ws, RelayControl control) {
  auto text = control.to_json_string();
  auto sent = co_await ws.send_text(text);
  SecretText wiped(std::move(text));
  if (!sent) co_return std::unexpected(link_failure("relay WebSocket write failed"));
  co_return std::expected<void, TransportError>{};
}

async::Task<std::expected<RelayControl, TransportError>> next_control(WebSocket& ws) {
  auto message = co_await ws.receive();
  if (!message) {
    // A close by the peer and a stream that simply ends give the same "closed" text; other errors
    // read as a failed read. Both are link failures, so await_allocation reports either as
    // Transient.
    if (message.error().kind == net::WsErrorKind::Closed || message.error().is_stream_end())
      co_return std::unexpected(link_failure("relay WebSocket closed"));
    co_return std::unexpected(link_failure("relay WebSocket read failed"));
  }
  if (!message->is_text())
    co_return std::unexpected(link_protocol("relay sent binary data on a control socket"));
  auto control = mux_wire::parse_relay_control(message->data);
  // An "allocated" answer holds a join ticket.
  SecretText wiped(std::move(message->data));
  if (!control)
    co_return std::unexpected(link_protocol("invalid relay control: " + control.error().text()));
  co_return std::move(*control);
}

// connect_on keeps the control socket after Rejected, since the relay answered and the connection
// still works. After Transient or Credential it drops the socket, opens another and asks once
// more.
enum class FailureClass { Transient, Credential, Rejected };
struct AllocationFailure {
  FailureClass kind = FailureClass::Transient;
  TransportError error;
};
using Allocation = std::expected<RelayControl::Allocated, AllocationFailure>;

// Reads control messages until one settles the request. It has no time limit of its own;
// request_allocation puts the timeout around it.
async::Task<Allocation> await_allocation(WebSocket& ws, std::string token,
                                         std::uint64_t generation) {
  for (;;) {
    auto control = co_await next_control(ws);
    if (!control)
      co_return std::unexpected(AllocationFailure{FailureClass::Transient, control.error()});
    if (auto* a = std::get_if<RelayControl::Allocated>(&control->value)) {
      // Both the token and the generation must match what was asked for. An allocation for another
      // request is passed over, not treated as an error.
      if (a->lane == token && a->generation == generation) co_return std::move(*a);
      continue;
    }
    // The relay's pings are answered here because nothing else reads the control socket while a
    // request waits. The nonce goes back unchanged.
    if (auto* ping = std::get_if<RelayControl::Ping>(&control->value)) {
      auto sent = co_await send_control(ws, RelayControl{RelayControl::Pong{ping->nonce}});
      if (!sent)
        co_return std::unexpected(AllocationFailure{FailureClass::Transient, sent.error()});
      continue;
    }
    if (auto* e = std::get_if<RelayControl::Error>(&control->value)) {
      // The authentication test comes before the retryable flag, so a retryable authentication
      // error still counts as Credential. Behind it, retryable gives Transient and the rest gives
      // Rejected.
      if (mux_relay::is_authentication_code(e->code))
        co_return std::unexpected(AllocationFailure{
            FailureClass::Credential, provider("relay rejected the authenticated operation")});
      if (e->retryable)
        co_return std::unexpected(AllocationFailure{
            FailureClass::Transient, link_failure("relay allocation is temporarily unavailable")});
      co_return std::unexpected(AllocationFailure{
          FailureClass::Rejected, provider("relay rejected the authenticated operation")});
    }
  }
}

async::Task<Allocation> request_allocation(WebSocket& ws, const RelayTransportConfig& config,
                                           std::string token, std::uint64_t generation) {
  // The credential is loaded again for each request, apart from the one used to open the socket,
  // because the Connect message carries its own copy.
  auto credential = co_await config.credentials->load();
  if (!credential)
    co_return std::unexpected(AllocationFailure{FailureClass::Credential, credential.error()});
  RelayControl connect{
      RelayControl::Connect{5, config.slot, std::move(*credential), token, generation}};
  auto sent = co_await send_control(ws, std::move(connect));
  if (!sent) co_return std::unexpected(AllocationFailure{FailureClass::Transient, sent.error()});
  // The timeout covers only the wait for the answer, not loading the credential or sending the
  // request. The outer result tells whether time ran out, the inner one is the allocation or its
  // failure.
  auto answer =
      co_await async::timeout(config.control_timeout, await_allocation(ws, token, generation));
  if (!answer)
    co_return std::unexpected(
        AllocationFailure{FailureClass::Transient, link_failure("relay allocation timed out")});
  co_return std::move(*answer);
}

async::Task<std::expected<void, TransportError>> await_ready(WebSocket& ws, std::string circuit,
                                                             std::string token,
                                                             std::uint64_t generation) {
  // Only a Ready that names this circuit, token and generation ends the wait with success; others
  // are skipped. The caller bounds the loop with the control timeout.
  for (;;) {
    auto control = co_await next_control(ws);
    if (!control) co_return std::unexpected(control.error());
    if (auto* r = std::get_if<RelayControl::Ready>(&control->value)) {
      if (r->circuit == circuit && r->lane == token && r->generation == generation)
        co_return std::expected<void, TransportError>{};
      continue;
    }
    if (auto* e = std::get_if<RelayControl::Error>(&control->value))
      co_return std::unexpected(mux_relay::map_relay_error(
          e->code, e->retryable, "relay circuit is temporarily unavailable"));
  }
}

std::string lane_token() {
  // 24 bytes are a multiple of three, so base64url gives 32 characters with no need for padding.
  std::array<std::uint8_t, 24> raw{};
  (void)crypto::random_bytes(raw);
  return codec::base64url_encode(std::span<const std::uint8_t>(raw));
}

// ---- the circuit link

struct Command {
  // The kind tells which field counts: data for Data, text for Message, and reply for Close, where
  // the closing caller waits for it.
  enum Kind : std::uint8_t { Data, Message, Close } kind = Data;
  LinkFrame data;
  std::string text;
  std::optional<async::oneshot::Sender<std::optional<LinkError>>> reply;
};

// Shared by the link, its reader and writer tasks and every call in progress. Each of them holds
// it by shared_ptr, so it outlives the link object while a task or call still runs.
struct CircuitState {
  WebSocket socket;
  std::string label;
  std::size_t frame_limit = 0;
  bool batching = false;
  // Empty while the link is usable. Once set, new writes are refused with this error, and recv
  // returns it after the frames already unpacked are used up.
  async::watch::Sender<std::optional<LinkError>> terminal =
      async::watch::channel<std::optional<LinkError>>(std::nullopt).first;
  // Used only without batching, to keep direct sends and the close frame from overlapping. With
  // batching the writer task is the one sender and needs no lock.
  async::Mutex<> write_lock;
  // What the socket's own reader task took, or nothing: a wake-up for a link reader
  // to look at the terminal state (one wait per message instead of a race of two).
  using Inbound = std::optional<std::expected<net::WsMessage, net::WsError>>;
  // Frames of a batch not handed out yet, and the messages the socket's own reader
  // task took; the lock serialises the link's readers.
  struct Reader {
    std::deque<SharedSlice> frames;
    async::mpsc::Receiver<Inbound> messages;
  };
  async::Mutex<Reader> reader;
  async::mpsc::Sender<Inbound> wake;

  explicit CircuitState(WebSocket ws) : socket(std::move(ws)) {}
  // The first terminal state stays. A full queue needs no wake-up: its reader is not
  // waiting and looks at the state before each message.
  void set_terminal(LinkError e) {
    // The test and the assignment happen in one step, so of two failures that race only the first
    // is stored, and only that caller queues the wake-up.
    const bool set = terminal.send_if_modified([&](std::optional<LinkError>& t) {
      if (t) return false;
      t = std::move(e);
      return true;
    });
    if (set && wake) (void)wake.try_send(std::nullopt);
  }
  std::optional<LinkError> terminal_now() const { return terminal.borrow(); }
};

// The batching link's one sender: it takes commands in queue order and packs neighbouring data
// frames into one binary message. When it returns, its end of the queue goes with it, so later
// sends fail and report the terminal state.
async::Task<void> run_writer(std::shared_ptr<CircuitState> state,
                             async::mpsc::Receiver<Command> commands) {
  // A command taken from the queue that could not join the current batch. It is handled first on
  // the next turn, which keeps the order of submission.
  std::optional<Command> held;
  for (;;) {
    std::optional<Command> command;
    if (held) {
      command = std::move(held);
      held.reset();
    } else {
      command = co_await commands.recv();
    }
    // An empty result means the queue has ended with no sender left, so a close frame is tried and
    // the task stops.
    if (!command) {
      co_await state->socket.send_close(close_limit);
      co_return;
    }
    if (command->kind == Command::Message) {
      auto sent = co_await state->socket.send_text(std::move(command->text));
      if (!sent) {
        state->set_terminal(LinkTransport{sent.error().text()});
        co_return;
      }
      continue;
    }
    if (command->kind == Command::Close) {
      co_await state->socket.send_close(close_limit);
      // The terminal state is set before the reply, so when the closing caller resumes, new writes
      // are already refused.
      state->set_terminal(LinkClosed{});
      if (command->reply) (void)command->reply->send(std::nullopt);
      co_return;
    }
    std::vector<LinkFrame> batch;
    // Counts the batch header once and one entry for each frame, so the limit is tested against
    // the batch with its framing and not the payload alone. The first frame goes in without a
    // test.
    std::uint64_t size = RELAY_BATCH_HEADER_LEN + relay_batch_entry_size(command->data.size());
    batch.push_back(std::move(command->data));
    // Frames submitted meanwhile join this batch.
    co_await async::sleep(1ms);
    while (batch.size() < RELAY_BATCH_MAX_FRAMES) {
      // Takes only what is already queued and never waits, so a lone frame is delayed by the short
      // sleep and no longer.
      auto next = commands.try_recv();
      if (!next) break;
      // A text message, a close, or a frame that would pass the byte limit ends the batch. With
      // frames A and B, a pong, then frame C queued, the socket sends A and B together, then the
      // pong, then C.
      if (next->kind == Command::Data &&
          size + relay_batch_entry_size(next->data.size()) <= RELAY_BATCH_MAX_BYTES) {
        size += relay_batch_entry_size(next->data.size());
        batch.push_back(std::move(next->data));
        continue;
      }
      held = std::move(*next);
      break;
    }
    // The views point into the frames of batch, which must stay unchanged until the encoder has
    // run.
    std::vector<std::span<const std::uint8_t>> views(batch.begin(), batch.end());
    auto encoded = relay_batch_encode(views);
    if (!encoded) {
      state->set_terminal(encoded.error());
      co_return;
    }
    // The frames' senders were told of success when they queued them, so a failure here reaches
    // callers only through the terminal state.
    auto sent = co_await state->socket.send_binary(std::span<const std::uint8_t>(*encoded));
    if (!sent) {
      state->set_terminal(LinkTransport{sent.error().text()});
      co_return;
    }
  }
}

// The socket's only receiver. A receive that is abandoned ends the whole WebSocket, so
// the link's readers wait on this task's queue instead, which loses nothing.
async::Task<void> read_socket(std::shared_ptr<CircuitState> state,
                              async::mpsc::Sender<CircuitState::Inbound> out) {
  for (;;) {
    auto message = co_await state->socket.receive();
    const bool end = !message;
    // Waits while the queue is full, which holds back reading from the socket when the link's user
    // is slow. The send fails once the queue is closed, and the task then ends.
    if (!co_await out.send(std::move(message))) co_return;
    // The error itself was queued as the last item. The shared state keeps a sender of its own, so
    // readers would not learn from this task's end alone that the socket is finished.
    if (end) co_return;
  }
}

// One joined circuit. Its coroutines are static and take the shared state, queue and closing flag
// by value, so a call that is still suspended does not touch the link object after it is
// destroyed.
class RelayCircuitLink final : public PhysicalLink {
 public:
  RelayCircuitLink(WebSocket socket, std::string label, std::size_t frame_limit, bool batching)
      : state_(std::make_shared<CircuitState>(std::move(socket))) {
    state_->label = std::move(label);
    state_->frame_limit = frame_limit;
    state_->batching = batching;
    auto [in_tx, in_rx] = async::mpsc::channel<CircuitState::Inbound>(64);
    // The lock is free here, because the state has not yet been given to a task or caller. This
    // must come before the reader task starts, so the queue is in place for recv.
    if (auto r = state_->reader.try_lock()) (*r)->messages = std::move(in_rx);
    state_->wake = in_tx;
    // On the socket's strand: each receive then runs where the socket's I/O does.
    async::spawn_on(state_->socket.executor(), read_socket(state_, std::move(in_tx)));
    // Without batching commands_ stays empty, and write_on and close_on take that as the sign to
    // use the socket directly.
    if (batching) {
      auto [tx, rx] = async::mpsc::channel<Command>(128);
      commands_ = std::move(tx);
      async::spawn_on(state_->socket.executor(), run_writer(state_, std::move(rx)));
    }
  }

  // Unclosed, the socket ends at once; closing the queue ends the socket's reader task
  // even when unread messages fill it.
  ~RelayCircuitLink() override {
    state_->socket.cancel();
    if (auto r = state_->reader.try_lock()) (*r)->messages.close();
  }

  std::string label() const override { return state_->label; }
  std::uint64_t max_frame_len() const override { return state_->frame_limit; }
  bool has_pending_control() const override { return false; }
  async::Executor executor() const override { return state_->socket.executor(); }

  async::Task<std::expected<void, LinkError>> send(LinkFrame frame) override {
    // A frame of exactly the limit passes; one byte more is refused and the link stays usable.
    if (frame.size() > state_->frame_limit)
      return refuse(LinkFrameTooLarge{frame.size(), state_->frame_limit});
    Command c;
    c.data = std::move(frame);
    return write(std::move(c));
  }
  async::Task<std::expected<std::optional<LinkFrame>, LinkError>> recv() override {
    return recv_on(state_, commands_);
  }
  async::Task<std::expected<void, LinkError>> close() override {
    return close_on(state_, commands_, closing_);
  }

 private:
  static async::Task<std::expected<void, LinkError>> refuse(LinkError e) {
    co_return std::unexpected(std::move(e));
  }
  async::Task<std::expected<void, LinkError>> write(Command c) {
    return write_on(state_, commands_, closing_, std::move(c));
  }

  // With batching, success means the frame was queued, not that it was sent; the call waits while
  // the queue is full. Without batching it returns after the socket's send has finished.
  static async::Task<std::expected<void, LinkError>> write_on(
      std::shared_ptr<CircuitState> state, std::optional<async::mpsc::Sender<Command>> commands,
      std::shared_ptr<std::atomic<bool>> closing, Command c) {
    using Result = std::expected<void, LinkError>;
    if (closing->load() && c.kind != Command::Close) co_return std::unexpected(LinkClosed{});
    if (auto t = state->terminal_now()) co_return std::unexpected(std::move(*t));
    if (commands) {
      auto queued = co_await commands->send(std::move(c));
      // The queue refuses commands once the writer has gone. The terminal state says why, with
      // LinkClosed when none was recorded.
      if (!queued) co_return std::unexpected(state->terminal_now().value_or(LinkClosed{}));
      co_return Result{};
    }
    auto lock = co_await state->write_lock.lock();
    std::expected<void, net::WsError> sent;
    if (c.kind == Command::Message) {
      sent = co_await state->socket.send_text(std::move(c.text));
    } else {
      sent = co_await state->socket.send_binary(std::span<const std::uint8_t>(c.data));
    }
    if (!sent) {
      LinkError e = LinkTransport{sent.error().text()};
      state->set_terminal(e);
      co_return std::unexpected(std::move(e));
    }
    co_return Result{};
  }

  static async::Task<std::expected<std::optional<LinkFrame>, LinkError>> recv_on(
      std::shared_ptr<CircuitState> state, std::optional<async::mpsc::Sender<Command>> commands) {
    using Result = std::expected<std::optional<LinkFrame>, LinkError>;
    auto reader = co_await state->reader.lock();
    // Frames left from an earlier batch come before the terminal check, so what was already
    // received is still delivered after the link has failed or closed.
    if (!reader->frames.empty()) {
      auto slice = std::move(reader->frames.front());
      reader->frames.pop_front();
      auto bytes = slice.bytes();
      co_return Result(LinkFrame(bytes.begin(), bytes.end()));
    }
    for (;;) {
      // Checked before each wait and again after a wake-up, so a reader that was asleep when the
      // link closed or failed returns that error.
      if (auto t = state->terminal_now()) co_return std::unexpected(std::move(*t));
      auto queued = co_await reader->messages.recv();
      if (!queued) {
        // The end of the stream is reported once as an empty result. The state set here makes the
        // next recv return LinkClosed.
        state->set_terminal(LinkClosed{});
        co_return Result(std::nullopt);
      }
      if (!*queued) continue;  // a wake-up
      auto& message = **queued;
      if (!message) {
        if (message.error().kind == net::WsErrorKind::Closed || message.error().is_stream_end()) {
          state->set_terminal(LinkClosed{});
          co_return Result(std::nullopt);
        }
        LinkError e = LinkTransport{message.error().text()};
        state->set_terminal(e);
        co_return std::unexpected(std::move(e));
      }
      if (!message->is_text()) {
        if (!state->batching) {
          if (message->data.size() > state->frame_limit)
            co_return std::unexpected(LinkFrameTooLarge{message->data.size(), state->frame_limit});
          co_return Result(LinkFrame(message->data.begin(), message->data.end()));
        }
        auto batch = std::make_shared<const std::vector<std::uint8_t>>(message->data.begin(),
                                                                       message->data.end());
        auto frames = relay_batch_decode(std::move(batch), state->frame_limit);
        if (!frames) co_return std::unexpected(std::move(frames.error()));
        // The first frame answers this call and the others are stored in order. A batch of A, B
        // and C gives A now, then B and C to the next two calls without touching the socket.
        auto first = std::move(frames->front());
        frames->pop_front();
        for (auto& f : *frames) reader->frames.push_back(std::move(f));
        auto bytes = first.bytes();
        co_return Result(LinkFrame(bytes.begin(), bytes.end()));
      }
      // The socket's own limit can be higher than this: with a frame limit of 65,536 it lets
      // through a 20,000-byte text, which is refused here.
      if (message->data.size() > control_message_limit)
        co_return std::unexpected(LinkProtocol{"relay circuit control message exceeded its limit"});
      auto control = mux_wire::parse_relay_control(message->data);
      if (!control) co_return std::unexpected(LinkProtocol{"relay sent invalid circuit control"});
      if (auto* ping = std::get_if<RelayControl::Ping>(&control->value)) {
        Command pong;
        pong.kind = Command::Message;
        pong.text = RelayControl{RelayControl::Pong{ping->nonce}}.to_json_string();
        // A new flag that is false, so the pong does not depend on the link's own closing flag.
        // The terminal state can still stop it.
        auto closing = std::make_shared<std::atomic<bool>>(false);
        // The pong takes the same path as data, through the queue or under the write lock, so it
        // cannot cut into a send that is under way.
        auto sent = co_await write_on(state, commands, closing, std::move(pong));
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        continue;
      }
      if (std::holds_alternative<RelayControl::Pong>(control->value)) continue;
      if (auto* e = std::get_if<RelayControl::Error>(&control->value)) {
        if (e->retryable)
          co_return std::unexpected(LinkTransport{"relay circuit became unavailable"});
        co_return std::unexpected(LinkProtocol{"relay circuit was rejected after establishment"});
      }
      co_return std::unexpected(LinkProtocol{"relay sent unexpected circuit control"});
    }
  }

  static async::Task<std::expected<void, LinkError>> close_on(
      std::shared_ptr<CircuitState> state, std::optional<async::mpsc::Sender<Command>> commands,
      std::shared_ptr<std::atomic<bool>> closing) {
    using Result = std::expected<void, LinkError>;
    // The first caller does the closing. Later calls succeed at once, without waiting for the
    // first to finish. From here on write_on refuses new frames.
    if (closing->exchange(true)) co_return Result{};
    if (commands) {
      auto [tx, rx] = async::oneshot::channel<std::optional<LinkError>>();
      Command c;
      c.kind = Command::Close;
      c.reply = std::move(tx);
      auto reply_rx = std::move(rx);
      // The close command queues behind frames already submitted, so the writer deals with those
      // first.
      auto queued = co_await commands->send(std::move(c));
      if (!queued) co_return std::unexpected(state->terminal_now().value_or(LinkClosed{}));
      auto answer = co_await reply_rx.recv();
      // No answer means the writer ended before it reached the command, for instance after a
      // failed send, so its recorded error is returned.
      if (!answer) co_return std::unexpected(state->terminal_now().value_or(LinkClosed{}));
      if (*answer) co_return std::unexpected(std::move(**answer));
      co_return Result{};
    }
    {
      // Waits for a direct send in progress before the close frame goes out.
      auto lock = co_await state->write_lock.lock();
      co_await state->socket.send_close(close_limit);
    }
    // Also wakes a recv that is waiting, which then returns LinkClosed.
    state->set_terminal(LinkClosed{});
    co_return Result{};
  }

  std::shared_ptr<CircuitState> state_;
  std::optional<async::mpsc::Sender<Command>> commands_;
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

// ---- the group

struct RelayTransport::Inner {
  net::Url endpoint;
  std::string label;
  std::string host;
  RelayTransportConfig config;
  bool durable = false;
  // The idle control socket. It is empty after an attempt that dropped its socket and after close;
  // while the group is open, the next connect then opens a new one. Holding the lock gives one
  // caller the whole request and answer exchange.
  async::Mutex<std::optional<WebSocket>> control;
  std::atomic<bool> closed{false};

  Inner(net::Url e, RelayTransportConfig c) : endpoint(std::move(e)), config(std::move(c)) {}
};

// The control socket is opened before the transport is returned, so a bad route, a failing
// credential source or a refused credential is reported here and not at the first connect.
async::Task<std::expected<std::shared_ptr<RelayTransport>, TransportError>>
RelayTransport::open_control(net::Url route, RelayTransportConfig config) {
  auto endpoint = mux_relay::endpoint_url(route, config.slot);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto inner = std::make_shared<Inner>(*endpoint, std::move(config));
  inner->label = mux_relay::redacted_url(route);
  inner->host = route.host().empty() ? "relay" : route.host();
  // Taken from the route's scheme as the caller gave it. It turns on batching for the group's
  // links and selects the message limit of their sockets.
  inner->durable = route.scheme() == "relay+do";
  auto ws = co_await open_websocket(*endpoint, inner->config.credentials);
  if (!ws) co_return std::unexpected(std::move(ws.error()));
  {
    auto slot = co_await inner->control.lock();
    *slot = std::move(*ws);
  }
  co_return std::shared_ptr<RelayTransport>(new RelayTransport(std::move(inner)));
}

std::string RelayTransport::label() const { return inner_->label; }

std::vector<std::uint8_t> RelayTransport::capabilities() const {
  // The last byte is 1 when the endpoint uses wss and 0 otherwise; the others are fixed.
  return {1, 1, 0, std::uint8_t(inner_->endpoint.scheme() == "wss" ? 1 : 0)};
}

std::string RelayTransport::peer() const { return inner_->host; }

async::Task<std::string> RelayTransport::describe() {
  co_return fmt::format("websocket-relay {} host {} kind 2", inner_->label,
                        inner_->endpoint.host());
}

namespace {

// Gets an allocation under the control lock, then joins the circuit without it. Callers take turns
// for allocations, but one slow join does not hold up the others.
async::Task<std::expected<std::unique_ptr<PhysicalLink>, TransportError>> connect_on(
    std::shared_ptr<RelayTransport::Inner> inner, std::uint64_t generation) {
  using Result = std::expected<std::unique_ptr<PhysicalLink>, TransportError>;
  const TransportError group_closed = provider("relay connection group is closed");
  if (inner->closed.load()) co_return std::unexpected(group_closed);
  const std::string token = lane_token();
  std::optional<RelayControl::Allocated> allocation;
  {
    auto slot = co_await inner->control.lock();
    // Checked again because close may have run while this call waited for the lock; without it a
    // closed group could open a new control socket.
    if (inner->closed.load()) co_return std::unexpected(group_closed);
    // The socket leaves the slot for the length of the exchange and returns only on the paths that
    // found it usable. An early return or an abandoned call so leaves the slot empty, not holding
    // a socket in the middle of a request.
    std::optional<WebSocket> ws = std::move(*slot);
    slot->reset();
    if (!ws) {
      auto opened = co_await open_websocket(inner->endpoint, inner->config.credentials);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      ws = std::move(*opened);
    }
    auto first = co_await request_allocation(*ws, inner->config, token, generation);
    if (first) {
      *slot = std::move(ws);
      allocation = std::move(*first);
    } else if (first.error().kind == FailureClass::Rejected) {
      *slot = std::move(ws);
      co_return std::unexpected(std::move(first.error().error));
    } else {
      // The old socket goes before the reconnect. A kept socket may have died while idle, so this
      // one retry lets connect recover without the caller noticing.
      ws.reset();
      if (inner->closed.load()) co_return std::unexpected(group_closed);
      auto reopened = co_await open_websocket(inner->endpoint, inner->config.credentials);
      if (!reopened) {
        auto text = fmt::format("relay control failed ({}); reconnect failed: {}",
                                first.error().error.text(), reopened.error().text());
        // The message names both failures, but the kind follows the reconnect: closed or transport
        // errors stay link failures, and others, such as a failed credential load, become provider
        // failures.
        const auto* link = reopened.error().get<TransportLink>();
        if (link && (link->error.is<LinkClosed>() || link->error.is<LinkTransport>()))
          co_return std::unexpected(link_failure(std::move(text)));
        co_return std::unexpected(provider(std::move(text)));
      }
      auto second = co_await request_allocation(*reopened, inner->config, token, generation);
      if (second) {
        *slot = std::move(*reopened);
        allocation = std::move(*second);
      } else {
        // Same rule as for the first request: a socket whose relay answered with a plain rejection
        // is kept, otherwise it is dropped. There is no third attempt.
        if (second.error().kind == FailureClass::Rejected) *slot = std::move(*reopened);
        co_return std::unexpected(std::move(second.error().error));
      }
    }
  }
  auto url = mux_relay::circuit_url(inner->endpoint, allocation->circuit);
  if (!url) co_return std::unexpected(std::move(url.error()));
  // Without batching the limit never falls below 16,384, so control messages fit even when frames
  // are small: a frame limit of 4,096 gives 16,384, and one of 65,536 stays as it is.
  const std::size_t limit = inner->durable
                                ? RELAY_BATCH_MAX_BYTES
                                : std::max<std::size_t>(inner->config.frame_limit, 16'384);
  // The ticket passes the same checks as a credential, because it is sent as the bearer credential
  // of the circuit socket. It is moved into the Join message only after that connect has finished.
  auto ticket = mux_relay::credential_from_bytes(std::string(allocation->join_ticket.view()));
  if (!ticket) co_return std::unexpected(std::move(ticket.error()));
  auto opened = co_await connect_websocket(*url, *ticket, limit);
  if (opened.refused)
    co_return std::unexpected(provider("relay WebSocket authentication was rejected"));
  if (!opened.socket) co_return std::unexpected(std::move(*opened.error));
  auto& ws = *opened.socket;
  RelayControl join{RelayControl::Join{5, inner->config.slot, allocation->circuit, token,
                                       allocation->generation, std::move(*ticket),
                                       RelayRole::Client}};
  if (auto sent = co_await send_control(ws, std::move(join)); !sent)
    co_return std::unexpected(std::move(sent.error()));
  auto ready =
      co_await async::timeout(inner->config.control_timeout,
                              await_ready(ws, allocation->circuit, token, allocation->generation));
  // The outer result is the timeout and the inner one is what await_ready found, so both need a
  // test. On either failure the circuit socket is dropped with this call.
  if (!ready) co_return std::unexpected(link_failure("relay circuit join timed out"));
  if (!*ready) co_return std::unexpected(std::move(ready->error()));
  co_return Result(std::make_unique<RelayCircuitLink>(std::move(ws),
                                                      mux_relay::redacted_url(inner->endpoint),
                                                      inner->config.frame_limit, inner->durable));
}

async::Task<std::expected<void, TransportError>> close_on(
    std::shared_ptr<RelayTransport::Inner> inner) {
  using Result = std::expected<void, TransportError>;
  // The flag is set before the lock is requested. A connect still waiting for the lock then sees
  // it and stops, while one that holds the lock finishes its exchange first, and the socket it
  // puts back is taken here.
  if (inner->closed.exchange(true)) co_return Result{};
  std::optional<WebSocket> ws;
  {
    auto slot = co_await inner->control.lock();
    ws = std::move(*slot);
    slot->reset();
  }
  // The close frame is sent after the lock is released. Links already handed out have their own
  // sockets and stay open.
  if (ws) co_await ws->send_close(close_limit);
  co_return Result{};
}

}  // namespace

// The lane argument is not used: each call gets its own circuit under a new random token.
async::Task<std::expected<std::unique_ptr<PhysicalLink>, TransportError>> RelayTransport::connect(
    std::uint64_t generation, Lane) {
  return connect_on(inner_, generation);
}

async::Task<std::expected<void, TransportError>> RelayTransport::close() {
  return close_on(inner_);
}

async::Task<std::expected<std::shared_ptr<TransportProvider>, TransportError>>
RelayTransportFactory::open() {
  // The route and settings are passed as copies, so each call opens a separate group with its own
  // control socket.
  auto opened = co_await RelayTransport::open_control(route_, config_);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::shared_ptr<TransportProvider>(std::move(*opened));
}

}  // namespace korvik::mux
