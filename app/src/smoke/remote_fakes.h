// The far side of the remote self-tests: a connector that hands out fake Mac connections,
// the Mac with its terminals, and the attached terminals that keep what they were sent.
// Real remote sessions run against them; every fake records what the session did so the
// scenarios can check it. All are shared across the session's threads, each list under a
// lock of its own that is never held while another fake's lock is taken.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/src/remote/tab_registry.h"
#include "model/remote/remote_pane_event.h"
#include "remote/channel.h"
#include "remote/remote_client.h"
#include "remote/remote_session.h"

namespace korvik::smoke {

// One connect request as the fake connector saw it.
struct SeenConnect {
  std::optional<std::filesystem::path> invite_path;
  std::string relay_route;
  std::string relay_slot;
  std::string device_name;
  std::vector<std::string> tickets;  // the ticket texts read for this connect

  std::string debug_text() const;
};
std::string debug_list(const std::vector<SeenConnect>& connects);

class SmokeMacTerminal final : public RemoteTerminal {
 public:
  std::expected<void, RemoteError> send_input(std::span<const std::uint8_t> bytes) override;
  std::expected<void, RemoteError> resize(std::uint16_t cols, std::uint16_t rows) override;

  // Every input write, in order.
  std::vector<std::vector<std::uint8_t>> entries() const;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> resizes() const;

 private:
  mutable std::mutex writes_lock_;
  std::vector<std::vector<std::uint8_t>> writes_;
  mutable std::mutex resizes_lock_;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> resizes_;
};

class SmokeMacClient final : public remote::RemoteClient {
 public:
  explicit SmokeMacClient(std::string name) : name_(std::move(name)) {}

  std::string name() const override { return name_; }
  std::expected<std::vector<remote::RemoteSurface>, RemoteError> list_workspaces() override;
  std::expected<std::string, RemoteError> new_terminal() override;
  // A reset to cols x rows, then "snapshot {id}\r\n", then whatever the scenario sends.
  std::expected<remote::AttachedTerminal, RemoteError> attach(const std::string& id,
                                                              std::uint16_t cols,
                                                              std::uint16_t rows) override;
  bool is_closed() const override { return closed_.load(); }

  // A terminal already on the Mac: not counted as a new-terminal call.
  remote::RemoteSurface add_terminal();
  // The relay restarts: closed for good, every attachment loses its connection.
  void broadcast_text(std::string_view reason);
  // The Mac ends a terminal: gone from the list, its attachments see the end.
  void close_named(std::string_view id);
  // The terminal of the index-th attachment, or none.
  std::shared_ptr<SmokeMacTerminal> entry_at(std::size_t index) const;
  // The terminal of the first attachment to `id`, or none.
  std::shared_ptr<SmokeMacTerminal> entry_for(std::string_view id) const;
  std::uint64_t new_terminal_calls() const { return new_terminal_calls_.load(); }

 private:
  struct Attached {
    remote::Sender<remote::AttachEvent> events;
    std::string target;
    std::shared_ptr<SmokeMacTerminal> terminal;
  };

  std::string name_;
  mutable std::mutex terminals_lock_;
  std::vector<remote::RemoteSurface> terminals_;
  mutable std::mutex attached_lock_;
  std::vector<Attached> attached_;
  std::atomic<std::uint64_t> new_terminal_calls_{0};
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<bool> closed_{false};
};

class SmokeRemoteFixture final : public remote::RemoteConnector {
 public:
  // Every client reports `name`; each new client's Mac already has `terminals` terminals.
  SmokeRemoteFixture(std::string name, std::size_t terminals)
      : name_(std::move(name)), terminals_per_client_(terminals) {}

  // Known once a connect came with an invitation; the arguments are not looked at.
  bool slot_is_known(const std::filesystem::path& store_dir,
                     const std::string& daemon_fingerprint) override;
  // Reads the request's tickets, records it and hands out a new client.
  std::expected<std::shared_ptr<remote::RemoteClient>, remote::ConnectError> connect(
      remote::ConnectRequest request) override;

  // While held, connects wait: the relay stays down until the scenario lets it up, so a
  // fast session clock cannot reconnect before the scenario has looked.
  void hold_connects(bool held);
  // The index-th client handed out, or none.
  std::shared_ptr<SmokeMacClient> terminal_at(std::size_t index) const;
  std::size_t client_count() const;
  std::vector<SeenConnect> snapshot() const;

 private:
  std::string name_;
  std::size_t terminals_per_client_;
  std::size_t ticket_reads_ = 1;
  mutable std::mutex connects_lock_;
  std::vector<SeenConnect> connects_;
  mutable std::mutex clients_lock_;
  std::vector<std::shared_ptr<SmokeMacClient>> clients_;
  std::atomic<bool> slot_known_{false};
  std::mutex hold_lock_;
  std::condition_variable hold_changed_;
  bool held_ = false;
};

// A test pane's event channel: the sink the session posts to (false once the receiver
// is gone) and the receiver the scenario drains.
std::pair<remote::RemotePaneEventSink, remote::Receiver<RemotePaneEvent>> pane_event_channel();

// A session of the self-tests: `folder` as its remote state and ticket folder,
// "links.json" in it, the device "PC test", and a clock 50 times as fast as the real one
// so that reconnect back-off passes quickly.
remote::SessionConfig smoke_session_config(const remote::RemoteLink& link,
                                           const std::filesystem::path& folder,
                                           std::shared_ptr<CoreApi> core,
                                           std::shared_ptr<remote::RemoteConnector> connector);

// Starts real sessions against the fakes, counting them in `started`.
RemoteTabs::SessionFactory fake_session_factory(std::uint32_t& started,
                                                std::shared_ptr<CoreApi> core,
                                                std::shared_ptr<remote::RemoteConnector> fixture,
                                                std::filesystem::path folder);

}  // namespace korvik::smoke
