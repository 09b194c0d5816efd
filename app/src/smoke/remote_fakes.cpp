/*
 * Plays the Mac's side of a remote connection in memory. SmokeRemoteFixture records each
 * successful connect and answers it with a SmokeMacClient; attaching to one of that client's
 * terminals opens an event channel whose sending end the client keeps, so broadcast_text and
 * close_named can push events later. SmokeMacTerminal records what is typed and how it is resized.
 * Each list has its own lock and is read out as a copy, so a test can look while a session works
 * on other threads. The functions at the end plug the fixture into real sessions.
 */
#include "app/src/smoke/remote_fakes.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/src/smoke/smoke_text.h"
#include "model/file_store.h"
#include "remote/connect_ticket.h"

namespace korvik::smoke {
namespace {

using remote::AttachEvent;
using remote::RemoteSurface;

constexpr std::string_view kClosed = "the connection to the Mac is closed";

// The ticket in the file a mint named; the connector never deletes it.
std::expected<std::string, remote::ConnectTicketError> read_ticket(remote::TicketSource& source) {
  using Kind = remote::ConnectTicketError::Kind;
  // The source hands out a path, not the ticket, so minting and reading can fail separately; a
  // mint error passes through unchanged.
  auto path = source.mint();
  if (!path) return std::unexpected(std::move(path.error()));
  // The read is bounded by the largest ticket size, and any status other than Read or Missing ends
  // in the default branch as unreadable.
  auto read = file_store::read_bounded(*path, remote::kMaxConnectTicket);
  switch (read.status) {
    case file_store::FileRead::Status::Read:
      return std::move(read.bytes);
    case file_store::FileRead::Status::Missing:
      return std::unexpected(
          remote::ConnectTicketError{Kind::Unreadable, fmt::format("no ticket at {}", *path)});
    default:
      return std::unexpected(remote::ConnectTicketError{
          Kind::Unreadable, fmt::format("unreadable ticket at {}", *path)});
  }
}

}  // namespace

std::string SeenConnect::debug_text() const {
  std::string tickets_text = "[";
  // The separator goes before every ticket but the first, so an empty list prints as [].
  for (std::size_t i = 0; i < tickets.size(); ++i)
    tickets_text += (i ? ", " : "") + debug_quoted(tickets[i]);
  tickets_text += "]";
  return fmt::format(
      "SeenConnect {{ invite_path: {}, relay_route: {}, relay_slot: {}, device_name: {}, "
      "tickets: {} }}",
      invite_path ? fmt::format("Some({})", debug_quoted(invite_path->string())) : "None",
      debug_quoted(relay_route), debug_quoted(relay_slot), debug_quoted(device_name), tickets_text);
}

std::string debug_list(const std::vector<SeenConnect>& connects) {
  std::string out = "[";
  for (std::size_t i = 0; i < connects.size(); ++i)
    out += (i ? ", " : "") + connects[i].debug_text();
  return out + "]";
}

std::expected<void, RemoteError> SmokeMacTerminal::send_input(std::span<const std::uint8_t> bytes) {
  std::lock_guard guard(writes_lock_);
  // The span only borrows the caller's bytes, so they are copied. One call makes one entry, which
  // keeps the boundaries between writes visible to a test.
  writes_.emplace_back(bytes.begin(), bytes.end());
  return {};
}

std::expected<void, RemoteError> SmokeMacTerminal::resize(std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard guard(resizes_lock_);
  resizes_.emplace_back(cols, rows);
  return {};
}

std::vector<std::vector<std::uint8_t>> SmokeMacTerminal::entries() const {
  std::lock_guard guard(writes_lock_);
  return writes_;
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> SmokeMacTerminal::resizes() const {
  std::lock_guard guard(resizes_lock_);
  return resizes_;
}

std::expected<std::vector<RemoteSurface>, RemoteError> SmokeMacClient::list_workspaces() {
  if (is_closed()) return std::unexpected(RemoteError::closed(std::string(kClosed)));
  std::lock_guard guard(terminals_lock_);
  return terminals_;
}

RemoteSurface SmokeMacClient::add_terminal() {
  // fetch_add returns the value before the increment, so concurrent calls never share an id. Id 3
  // gives a surface with id "3", title "t3" and 80 by 24 cells.
  const std::uint64_t id = next_id_.fetch_add(1);
  RemoteSurface surface{std::to_string(id), fmt::format("t{}", id), 80, 24};
  std::lock_guard guard(terminals_lock_);
  terminals_.push_back(surface);
  return surface;
}

std::expected<std::string, RemoteError> SmokeMacClient::new_terminal() {
  if (is_closed()) return std::unexpected(RemoteError::closed(std::string(kClosed)));
  // Counts only requests made through this method on an open client; terminals added directly with
  // add_terminal leave the counter alone.
  new_terminal_calls_.fetch_add(1);
  return add_terminal().id;
}

std::expected<remote::AttachedTerminal, RemoteError> SmokeMacClient::attach(const std::string& id,
                                                                            std::uint16_t cols,
                                                                            std::uint16_t rows) {
  if (is_closed()) return std::unexpected(RemoteError::closed(std::string(kClosed)));
  {
    // This lock is released before attached_lock_ is taken below. No method here holds both, so
    // their order can't deadlock.
    std::lock_guard guard(terminals_lock_);
    if (std::none_of(terminals_.begin(), terminals_.end(),
                     [&](const RemoteSurface& s) { return s.id == id; }))
      return std::unexpected(RemoteError::bad_terminal(fmt::format("no terminal {}", id)));
  }
  auto [sender, receiver] = remote::make_channel<AttachEvent>();
  // Both events are queued before the receiver is handed over, so the first thing a reader finds
  // is the size and then the snapshot text, which for id 3 is "snapshot 3" and a line end.
  sender.send({AttachEvent::Resize{cols, rows}});
  const std::string snapshot = fmt::format("snapshot {}\r\n", id);
  sender.send({AttachEvent::Output{{snapshot.begin(), snapshot.end()}}});
  auto terminal = std::make_shared<SmokeMacTerminal>();
  {
    std::lock_guard guard(attached_lock_);
    // The terminal is shared with the caller, so what the session writes to it can be read back
    // through entry_at or entry_for.
    attached_.push_back({std::move(sender), id, terminal});
  }
  return remote::AttachedTerminal{std::move(receiver), terminal};
}

void SmokeMacClient::broadcast_text(std::string_view reason) {
  // The flag is set before the events go out, so a receiver that reacts to Closed by calling
  // list_workspaces, new_terminal or attach is already refused. The attachments stay listed, which
  // keeps the indexes of entry_at stable.
  closed_.store(true);
  std::lock_guard guard(attached_lock_);
  for (const auto& entry : attached_) entry.events.send({AttachEvent::Closed{std::string(reason)}});
}

void SmokeMacClient::close_named(std::string_view id) {
  {
    std::lock_guard guard(terminals_lock_);
    // The terminal leaves the list before Detached is sent, so a receiver that lists the terminals
    // in response no longer finds it. An id that was never attached sends nothing.
    std::erase_if(terminals_, [&](const RemoteSurface& s) { return s.id == id; });
  }
  std::lock_guard guard(attached_lock_);
  for (const auto& entry : attached_)
    if (entry.target == id) entry.events.send({AttachEvent::Detached{}});
}

std::shared_ptr<SmokeMacTerminal> SmokeMacClient::entry_at(std::size_t index) const {
  std::lock_guard guard(attached_lock_);
  return index < attached_.size() ? attached_[index].terminal : nullptr;
}

// When a terminal was attached more than once, this gives the earliest attachment; later ones are
// reached by index with entry_at.
std::shared_ptr<SmokeMacTerminal> SmokeMacClient::entry_for(std::string_view id) const {
  std::lock_guard guard(attached_lock_);
  for (const auto& entry : attached_)
    if (entry.target == id) return entry.terminal;
  return nullptr;
}

// Both arguments are ignored: one flag serves every folder and slot, and connect sets it once an
// invite has been used.
bool SmokeRemoteFixture::slot_is_known(const std::filesystem::path&, const std::string&) {
  return slot_known_.load();
}

std::expected<std::shared_ptr<remote::RemoteClient>, remote::ConnectError>
SmokeRemoteFixture::connect(remote::ConnectRequest request) {
  {
    std::unique_lock lock(hold_lock_);
    // Blocks the connecting thread while connects are held. The predicate is tested before
    // sleeping and after each wakeup, so an unheld fixture passes straight through and a spurious
    // wakeup doesn't release it.
    hold_changed_.wait(lock, [&] { return !held_; });
  }
  SeenConnect seen{
      request.invite_path, request.relay_route, request.relay_slot, request.device_name, {}};
  if (!request.ticket_source)
    return std::unexpected(remote::ConnectError::failed("no ticket source"));
  // Each round mints again, so a count of 2 records two tickets from two mints. With 0 none is
  // read, though a ticket source is still required. A failed read returns before the connect is
  // recorded, so the recorded list holds only those that got every ticket.
  for (std::size_t i = 0; i < ticket_reads_; ++i) {
    auto ticket = read_ticket(*request.ticket_source);
    if (!ticket) return std::unexpected(remote::ConnectError::failed(ticket.error().text()));
    seen.tickets.push_back(std::move(*ticket));
  }
  {
    std::lock_guard guard(connects_lock_);
    connects_.push_back(std::move(seen));
  }
  auto client = std::make_shared<SmokeMacClient>(name_);
  // The terminals are added before the client is published in clients_, so terminal_at never hands
  // out a half-filled one.
  for (std::size_t i = 0; i < terminals_per_client_; ++i) client->add_terminal();
  if (request.invite_path) slot_known_.store(true);
  std::lock_guard guard(clients_lock_);
  clients_.push_back(client);
  return client;
}

void SmokeRemoteFixture::hold_connects(bool held) {
  {
    std::lock_guard guard(hold_lock_);
    // Changed under the lock, so a connect between testing the flag and going to sleep can't miss
    // the change. Several may be waiting, hence notify_all.
    held_ = held;
  }
  hold_changed_.notify_all();
}

std::shared_ptr<SmokeMacClient> SmokeRemoteFixture::terminal_at(std::size_t index) const {
  std::lock_guard guard(clients_lock_);
  return index < clients_.size() ? clients_[index] : nullptr;
}

std::size_t SmokeRemoteFixture::client_count() const {
  std::lock_guard guard(clients_lock_);
  return clients_.size();
}

std::vector<SeenConnect> SmokeRemoteFixture::snapshot() const {
  std::lock_guard guard(connects_lock_);
  return connects_;
}

std::pair<remote::RemotePaneEventSink, remote::Receiver<RemotePaneEvent>> pane_event_channel() {
  auto [sender, receiver] = remote::make_channel<RemotePaneEvent>();
  remote::RemotePaneEventSink sink = [sender = std::move(sender)](RemotePaneEvent event) {
    // Reports a failed send as false instead of an error, so the session learns through the sink's
    // result that an event wasn't taken.
    return sender.send(std::move(event)).has_value();
  };
  return {std::move(sink), std::move(receiver)};
}

remote::SessionConfig smoke_session_config(const remote::RemoteLink& link,
                                           const std::filesystem::path& folder,
                                           std::shared_ptr<CoreApi> core,
                                           std::shared_ptr<remote::RemoteConnector> connector) {
  remote::SessionConfig config;
  config.link = link;
  // Remote files, tickets and links.json share one folder, so tests that need separate state must
  // pass different folders.
  config.remote_dir = folder;
  config.tickets_dir = folder;
  config.device_name = "PC test";
  config.links = remote::LinksLocation::at(folder / "links.json");
  config.core = std::move(core);
  config.connector = std::move(connector);
  config.clock_scale = 50;
  return config;
}

RemoteTabs::SessionFactory fake_session_factory(std::uint32_t& started,
                                                std::shared_ptr<CoreApi> core,
                                                std::shared_ptr<remote::RemoteConnector> fixture,
                                                std::filesystem::path folder) {
  // The counter is captured by reference and must outlive the factory. The core and the connector
  // are shared by every session it starts.
  return [&started, core = std::move(core), fixture = std::move(fixture),
          folder = std::move(folder)](const remote::RemoteLink& link) {
    // Counted before the start, so the number covers attempts whatever their outcome.
    ++started;
    return RemoteSession::start(smoke_session_config(link, folder, core, fixture));
  };
}

}  // namespace korvik::smoke
