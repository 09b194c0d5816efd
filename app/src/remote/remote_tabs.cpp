/*
 * Derives the card over a remote pane from the session's status. A trust error outranks the
 * connection phase, the chosen message fixes the tone, and the detail lines are collected raw and
 * cleaned at the end. A save error adds a line to a card but does not bring one up over a
 * connected pane.
 */
#include "app/src/remote/remote_tabs.h"

#include "model/i18n/formatting.h"
#include "model/text/utf8_text.h"

namespace korvik::remote_tabs {

namespace {

using Msg = i18n::MessageId;

OverlayTone tone_of(Msg message) {
  switch (message) {
    case Msg::Connecting:
    case Msg::Reconnecting:
    case Msg::RemoteAttachFailed:
      return OverlayTone::Progress;
    case Msg::Error:
    case Msg::FingerprintMismatch:
    case Msg::NeedsPairing:
      return OverlayTone::Problem;
    default:
      return OverlayTone::Notice;
  }
}

// Phases not tested here read as Connecting; status_overlay handles Connected before it calls
// this.
Msg phase_message(const ConnectionPhase& phase) {
  if (phase.is<ConnectionPhase::Reconnecting>()) return Msg::Reconnecting;
  if (phase.is<ConnectionPhase::Offline>()) return Msg::Offline;
  if (phase.is<ConnectionPhase::Ended>()) return Msg::RemoteEnded;
  return Msg::Connecting;
}

}  // namespace

std::string ellipsize_title(std::string_view text) {
  const auto trimmed = i18n::trim_white_space(text);
  const auto characters = i18n::split_characters(trimmed);
  // The count is in characters, not bytes, so none is cut in half. 200 characters stay as they
  // are; 201 become the first 200 plus the ellipsis.
  if (characters.size() <= kTitleLimit) return std::string(trimmed);
  std::string out;
  for (std::size_t i = 0; i < kTitleLimit; ++i) out.append(characters[i]);
  return out + "…";
}

std::optional<StatusOverlay> status_overlay(const SessionStatus& status, bool attached,
                                            bool english) {
  // A starting value only: each branch below replaces it or returns.
  Msg message = Msg::Error;
  std::vector<std::string> lines;
  if (status.error) {
    if (auto* pairing = std::get_if<remote::TrustError::NeedsPairing>(&status.error->value)) {
      message = Msg::NeedsPairing;
      lines.push_back(pairing->text);
    } else {
      message = Msg::FingerprintMismatch;
    }
  } else if (status.phase.is<ConnectionPhase::Connected>()) {
    // A connected pane that is not attached yet gets no card either, until an attach error exists.
    if (attached || !status.attach_error) return std::nullopt;
    message = Msg::RemoteAttachFailed;
    lines.push_back(*status.attach_error);
  } else {
    // A message chosen by the session wins over the one derived from the phase.
    message = status.shown.value_or(phase_message(status.phase));
    if (message == Msg::Reconnecting && status.reason) lines.push_back(*status.reason);
    if (status.attach_error) lines.push_back(*status.attach_error);
  }
  if (status.save_error)
    lines.push_back(
        i18n::save_access_failed_detail_text(english, i18n::trim_white_space(*status.save_error)));
  StatusOverlay overlay{message, tone_of(message), {}};
  for (const auto& line : lines)
    if (!i18n::trim_white_space(line).empty()) overlay.lines.push_back(ellipsize_title(line));
  return overlay;
}

}  // namespace korvik::remote_tabs
