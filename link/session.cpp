/*
 * Builds the session's replies and keeps a client's copy of the workspace listing in step with the
 * current one. Frames are encoded first and then queued as bytes, so an encoding failure shows up
 * before anything is sent. ListingSync must be started before update has any effect; from then on
 * update compares each new listing with the stored one, raises the revision and queues the
 * difference, while answer_list sends the stored listing whole.
 */
#include "link/session.h"

#include <algorithm>
#include <array>

namespace korvik::link {

// The table follows the numbering of Outcome, so the two must change together: 2 gives "refused",
// while -1 and 5 give "failed". The range check precedes the cast, which would turn -1 into a huge
// index.
std::string_view outcome_text(int outcome) {
  static constexpr std::array<std::string_view, 5> kTexts = {
      code::kOk, code::kNotFound, code::kRefused, code::kBusy, code::kFailed};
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
  // Extra data passed along with any other outcome is discarded.
  if (outcome == static_cast<int>(Outcome::Ok)) r.extra = std::move(extra);
  return HostFrame{std::move(r)};
}

namespace {

// Ordered from most to least detail, because both senders stop at the first level whose frame
// encodes.
constexpr ListingDetail kLevels[] = {ListingDetail::Full, ListingDetail::NoDirectory,
                                     ListingDetail::NoDirectoryOrBranch, ListingDetail::Minimal};

std::vector<codec::Json> entries_at(const std::vector<SurfaceWorkspace>& entries,
                                    ListingDetail detail) {
  std::vector<codec::Json> out;
  out.reserve(entries.size());
  for (const auto& w : entries) out.push_back(surface::listing_json(w, detail));
  return out;
}

}  // namespace

std::optional<std::string> list_frame(const std::string& call_id, std::uint64_t revision,
                                      const std::vector<SurfaceWorkspace>& entries,
                                      ListingDetail detail) {
  return HostFrame{WorkspaceListFrame{call_id, revision, entries_at(entries, detail)}}.encode();
}

std::optional<std::string> changed_frame(std::uint64_t revision,
                                         const std::vector<SurfaceWorkspace>& upserted,
                                         const std::vector<std::string>& removed,
                                         ListingDetail detail) {
  return HostFrame{WorkspaceChangedFrame{revision, entries_at(upserted, detail), removed}}.encode();
}

}  // namespace session

void ListingSync::start(std::vector<SurfaceWorkspace> listing) {
  listing_ = std::move(listing);
  revision_ = 1;
  started_ = true;
}

void ListingSync::answer_list(const ReplyQueue& queue, const std::string& call_id) const {
  for (auto level : session::kLevels)
    if (auto bytes = session::list_frame(call_id, revision_, listing_, level)) {
      (void)queue.send(std::move(*bytes));
      return;
    }
  session::send_error(queue, code::kTooLarge, message::kListTooLarge, call_id);
}

ListingSync::Change ListingSync::update(const ReplyQueue& queue,
                                        std::vector<SurfaceWorkspace> next) {
  if (!started_) return Change::Unchanged;
  std::vector<SurfaceWorkspace> upserted;
  // Whole entries are compared, so a new workspace and one with a changed title or terminal both
  // count as upserted. Removal goes by id alone: from A, B to a retitled A and C, the notice
  // upserts A and C and removes B.
  for (const auto& w : next)
    if (std::find(listing_.begin(), listing_.end(), w) == listing_.end()) upserted.push_back(w);
  std::vector<std::string> removed;
  for (const auto& old : listing_)
    if (std::none_of(next.begin(), next.end(),
                     [&](const auto& w) { return w.workspace_id == old.workspace_id; }))
      removed.push_back(old.workspace_id);
  // Equal entries in a different sequence end here too, and the stored sequence stays as it was.
  if (upserted.empty() && removed.empty()) return Change::Unchanged;
  // Raised before encoding so that the notice carries the new number. If revision 3 fits at no
  // level, the next notice sent carries at least 4.
  ++revision_;
  listing_ = std::move(next);
  for (auto level : session::kLevels)
    if (auto bytes = session::changed_frame(revision_, upserted, removed, level)) {
      (void)queue.send(std::move(*bytes));
      return Change::Sent;
    }
  return Change::TooLarge;
}

}  // namespace korvik::link
