/*
 * Turns outcome numbers into reply texts and queues encoded frames for the session; send_error
 * builds its frame and hands it to send_frame, which drops it silently if encoding fails.
 */
#include "link/src/session.h"

#include <array>

namespace korvik::link {

std::string_view outcome_text(int outcome) {
  static constexpr std::array<std::string_view, 5> kTexts = {
      code::kOk, code::kNotFound, code::kRefused, code::kBusy, code::kFailed};
  // Checked before the cast to an unsigned index: 3 reads "busy", while -1 and 5 fall back to
  // "failed".
  if (outcome < 0 || outcome >= static_cast<int>(kTexts.size())) return code::kFailed;
  return kTexts[static_cast<std::size_t>(outcome)];
}

namespace session {

void send_frame(const ReplyQueue& queue, const HostFrame& frame) {
  auto bytes = frame.encode();
  if (!bytes) return;
  (void)queue.send(std::move(*bytes));
}

void send_error(const ReplyQueue& queue, std::string_view code, std::string_view message,
                std::optional<std::string> call_id) {
  send_frame(queue,
             HostFrame{ErrorFrame{std::string(code), std::string(message), std::move(call_id)}});
}

HostFrame result_frame(std::string type, std::string call_id, int outcome,
                       std::optional<std::pair<std::string, std::string>> extra) {
  ResultFrame r{std::move(type), std::move(call_id), std::string(outcome_text(outcome)),
                std::nullopt};
  // For a refused or failed call the extra field stays empty even when the caller supplied one.
  if (outcome == static_cast<int>(Outcome::Ok)) r.extra = std::move(extra);
  return HostFrame{std::move(r)};
}

}  // namespace session
}  // namespace korvik::link
