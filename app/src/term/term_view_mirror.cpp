// The view's side of its phone-mirror clients: attach, a phone's size request, detach.
#include "app/src/term/term_view.h"

namespace korvik {
namespace {

// Empty when the engine cannot make one: the client then starts from a blank screen.
std::vector<std::uint8_t> replay_for_mirror(LocalPaneSession& local) {
  auto made = local.terminal->terminal().replay(TermView::kReplayBudget);
  return made ? std::move(*made) : std::vector<std::uint8_t>{};
}

}  // namespace

// Registers a phone under key and returns what it needs to start drawing. A pane without a
// LocalPaneSession answers nullopt before anything is changed.
std::optional<MirrorAttachment> TermView::attach_mirror_client(std::uint64_t key,
                                                               std::uint16_t cols,
                                                               std::uint16_t rows) {
  auto* local = std::get_if<LocalPaneSession>(&session);
  if (!local) return std::nullopt;
  mirror_clients.set_override(key, {cols, rows});
  apply_size();
  // Taken after apply_size(), so the replay shows the grid at the size now in force. It may
  // already hold mirror_unsent bytes that a later broadcast repeats, say the first slice of a
  // three-slice batch, so that count goes into subscribe().
  std::vector<std::uint8_t> replay = replay_for_mirror(*local);
  auto subscribed = mirror_clients.subscribe(key, mirror_unsent);
  // Read back from the terminal, since the size in force need not be the one asked for.
  const auto [stored_cols, stored_rows] = local->terminal->applied_size();
  return MirrorAttachment{std::move(replay), std::move(subscribed.receiver), local->pty,
                          subscribed.id, MirrorSize{stored_cols, stored_rows}};
}

void TermView::set_mirror_client_size(std::uint64_t key, std::uint64_t id, std::uint16_t cols,
                                      std::uint16_t rows) {
  // set_override() takes only the key, so the id is checked here: a late request from an ended
  // subscription must not resize for its successor.
  if (!mirror_clients.has_client(key, id)) return;
  mirror_clients.set_override(key, {cols, rows});
  apply_size();
}

void TermView::detach_mirror_client(std::uint64_t key, std::uint64_t id) {
  if (!mirror_clients.has_client(key, id)) return;
  mirror_clients.detach(key, id);
  // The departed client's size may have been the one in force, so the size is settled again.
  apply_size();
}

void TermView::resync_mirror_client(std::uint64_t key, std::uint64_t id) {
  auto* local = std::get_if<LocalPaneSession>(&session);
  if (!local || !mirror_clients.has_client(key, id)) return;
  std::vector<std::uint8_t> replay = replay_for_mirror(*local);
  const auto [cols, rows] = local->terminal->applied_size();
  (void)mirror_clients.send_replay(key, id, {std::move(replay), MirrorSize{cols, rows}},
                                   mirror_unsent);
}

}  // namespace korvik
