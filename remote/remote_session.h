// One remote session per paired Mac: the handle the UI thread holds, and the manager
// thread behind it that connects, attaches each pane's terminal, pumps its output and
// reconnects with back-off. Everything that waits on the core or the Mac runs on short
// job threads that report back through the session's command channel.
//
//   auto session = RemoteSession::start(config);
//   auto [pane, id] = (*session)->open_terminal({TerminalTarget::First{}}, 80, 24, events).value();
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/core_api/core_api.h"
#include "model/core_api/records.h"
#include "model/remote/remote_pane_event.h"
#include "model/remote/remote_pane_shared.h"
#include "remote/channel.h"
#include "remote/links_store.h"
#include "remote/remote_client.h"
#include "remote/session_status.h"

namespace korvik::remote {

// The pane's event callback: true while the pane's view takes events. Callable from any
// thread.
using RemotePaneEventSink = std::function<bool(RemotePaneEvent)>;

struct SessionConfig {
  RemoteLink link;
  std::filesystem::path remote_dir;
  std::filesystem::path tickets_dir;
  std::string device_name;
  std::optional<LinksLocation> links;
  std::shared_ptr<CoreApi> core;
  std::shared_ptr<RemoteConnector> connector;
  std::uint64_t clock_scale = 1;  // 0 counts as 1
};

struct ConnectOutcome {
  struct Ready {
    std::optional<std::string> save_error;
    std::shared_ptr<RemoteClient> client;
  };
  std::variant<TrustError, ConnectError, Ready> value;  // Trust, Failed, Ready
};

struct AttachOutcome {
  struct Attached {
    std::shared_ptr<AttachedTerminal> terminal;
    std::string remote_id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
  };
  struct Failed {
    RemoteError error;
    std::optional<std::string> created;
  };
  std::variant<Attached, Failed> value;
};

struct PumpOutcome {
  struct Detached {
    bool replayed = false;
  };
  struct Failed {
    RemoteError error;
  };
  struct Gone {};
  struct Stale {};
  std::variant<Detached, Failed, Gone, Stale> value;
};

struct EndCheckOutcome {
  struct Ended {};
  struct StillThere {};
  struct Failed {
    RemoteError error;
  };
  std::variant<Ended, StillThere, Failed> value;
};

struct SessionCommand {
  struct OpenTerminal {
    TerminalTarget target;
    std::shared_ptr<RemotePaneShared> pane;
    RemotePaneEventSink events;
    std::uint64_t id = 0;
  };
  struct CloseTerminal {
    std::uint64_t id = 0;
  };
  struct SetOnline {
    bool online = true;
  };
  struct Close {};
  struct MintFinished {
    std::variant<TicketFile, CoreErr> outcome;
    std::uint32_t generation = 0;
  };
  struct ConnectFinished {
    ConnectOutcome outcome;
    std::uint32_t generation = 0;
  };
  struct AttachFinished {
    AttachOutcome outcome;
    std::uint64_t id = 0;
    std::uint32_t generation = 0;
  };
  struct PumpFinished {
    PumpOutcome outcome;
    std::uint64_t id = 0;
    std::uint64_t attach_generation = 0;
    std::uint32_t generation = 0;
  };
  struct EndCheckFinished {
    EndCheckOutcome outcome;
    std::uint64_t id = 0;
    std::uint64_t attach_generation = 0;
    std::uint32_t generation = 0;
  };
  std::variant<OpenTerminal, CloseTerminal, SetOnline, Close, MintFinished, ConnectFinished,
               AttachFinished, PumpFinished, EndCheckFinished>
      value;
};

// What the session shares between its manager and the handle.
struct SessionShared {
  std::mutex status_lock;
  SessionStatus status;
};

class RemoteSession {
 public:
  // Starts the manager thread "korvik-session-<machine id>"; Local when it cannot.
  static std::expected<std::shared_ptr<RemoteSession>, RemoteError> start(SessionConfig config);

  const std::string& machine_id() const { return machine_id_; }
  // The name the manager thread was given (Linux shows its first 15 bytes).
  const std::string& thread_name() const { return thread_name_; }
  SessionStatus status() const;
  // The pane's shared state and its terminal id, or Closed: "this remote session has
  // finished".
  std::expected<std::pair<std::shared_ptr<RemotePaneShared>, std::uint64_t>, RemoteError>
  open_terminal(TerminalTarget target, std::uint16_t cols, std::uint16_t rows,
                RemotePaneEventSink events);
  void close_terminal(std::uint64_t id);
  void set_online(bool online);
  void close();

  RemoteSession(std::string machine_id, Sender<SessionCommand> commands,
                std::shared_ptr<SessionShared> shared)
      : machine_id_(std::move(machine_id)),
        commands_(std::move(commands)),
        shared_(std::move(shared)) {}

 private:
  std::string machine_id_;
  std::string thread_name_;
  Sender<SessionCommand> commands_;
  std::shared_ptr<SessionShared> shared_;
  std::atomic<std::uint64_t> next_terminal_id_{1};
};

namespace remote_session {

// The first listed terminal that no other pane of the session shows.
const RemoteSurface* filter_unlisted_next(const std::vector<RemoteSurface>& listed,
                                          const std::vector<std::string>& excluded);

// Records the end of an enrollment: deletes the used invitation when it is a genuine one
// in the tickets folder, replaces the session's link and saves it in links.json. The
// failures joined by "; ", or none.
std::optional<std::string> finish_enrollment(const std::filesystem::path& tickets_dir,
                                             const std::optional<LinksLocation>& links,
                                             std::mutex& link_lock, RemoteLink& shared_link,
                                             const RemoteLink& link, bool connected);

// The thread name of a job: "korvik-remote-<phase>".
std::string job_thread_name(std::string_view phase);

}  // namespace remote_session

}  // namespace korvik::remote
