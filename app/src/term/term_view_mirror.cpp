// The view's side of its phone-mirror clients: attach, a phone's size request, detach.
#include "app/src/term/term_view.h"

namespace korvik {

std::optional<MirrorAttachment> TermView::attach_mirror_client(std::uint64_t key,
                                                               std::uint16_t cols,
                                                               std::uint16_t rows) {
  auto* local = std::get_if<LocalPaneSession>(&session);
  if (!local) return std::nullopt;
  mirror_clients.set_override(key, {cols, rows});
  apply_size();
  std::vector<std::uint8_t> replay;
  if (auto made = local->terminal->terminal().replay(kReplayBudget)) replay = std::move(*made);
  auto subscribed = mirror_clients.subscribe(key);
  const auto [stored_cols, stored_rows] = local->terminal->applied_size();
  return MirrorAttachment{std::move(replay), std::move(subscribed.receiver), local->pty,
                          subscribed.id, MirrorSize{stored_cols, stored_rows}};
}

void TermView::set_mirror_client_size(std::uint64_t key, std::uint64_t id, std::uint16_t cols,
                                      std::uint16_t rows) {
  if (!mirror_clients.has_client(key, id)) return;
  mirror_clients.set_override(key, {cols, rows});
  apply_size();
}

void TermView::detach_mirror_client(std::uint64_t key, std::uint64_t id) {
  if (!mirror_clients.has_client(key, id)) return;
  mirror_clients.detach(key, id);
  apply_size();
}

}  // namespace korvik
