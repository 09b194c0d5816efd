// A remote session without its manager thread: the test sets the status the manager
// would publish and reads the commands the session was sent.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "remote/remote_session.h"

namespace korvik::testing_support {

// Holds both ends of one session: the RemoteSession gets the sender, this struct keeps the
// receiver, and both sides look at the same SessionShared. Sent commands wait in the channel until
// a test asks about them, so the accessors for them drain first.
struct ScriptedSession {
  ScriptedSession() {
    auto [sender, receiver] = remote::make_channel<remote::SessionCommand>();
    commands.emplace(std::move(receiver));
    session = std::make_shared<remote::RemoteSession>("mac", std::move(sender), shared);
  }

  void set(remote::SessionStatus status) {
    std::lock_guard lock(shared->status_lock);
    shared->status = std::move(status);
  }
  remote::SessionStatus status() const { return session->status(); }
  // The manager thread has ended: later commands go nowhere.
  void end_manager() {
    // Drained before the receiver goes, so commands sent up to now still show in the accessors.
    drain();
    commands.reset();
  }

  std::vector<bool> online_sent() {
    drain();
    return online;
  }
  int closes() {
    drain();
    return closed;
  }
  std::vector<std::uint64_t> closed_terminals() {
    drain();
    return terminals_closed;
  }
  std::vector<remote::SessionCommand::OpenTerminal> opened() {
    drain();
    return opens;
  }

  std::shared_ptr<remote::SessionShared> shared = std::make_shared<remote::SessionShared>();
  std::shared_ptr<remote::RemoteSession> session;

 private:
  // Sorts the queued commands by kind until try_recv has none left; a kind without a branch here
  // is dropped. Once the receiver is gone it returns at once and the lists keep what they had.
  void drain() {
    if (!commands) return;
    while (auto c = commands->try_recv()) {
      if (auto* o = std::get_if<remote::SessionCommand::SetOnline>(&c->value))
        online.push_back(o->online);
      else if (std::holds_alternative<remote::SessionCommand::Close>(c->value))
        ++closed;
      else if (auto* t = std::get_if<remote::SessionCommand::CloseTerminal>(&c->value))
        terminals_closed.push_back(t->id);
      else if (auto* open = std::get_if<remote::SessionCommand::OpenTerminal>(&c->value))
        opens.push_back(std::move(*open));
    }
  }
  // Empty once end_manager has run.
  std::optional<remote::Receiver<remote::SessionCommand>> commands;
  // These only grow: a later call returns the earlier entries too.
  std::vector<bool> online;
  int closed = 0;
  std::vector<std::uint64_t> terminals_closed;
  std::vector<remote::SessionCommand::OpenTerminal> opens;
};

}  // namespace korvik::testing_support
