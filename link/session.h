// The link session's answers: the code vocabulary and the three routines through which
// the dispatcher, its request tasks and the ping and listing handlers queue frames.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "link/codec.h"
#include "link/surface.h"
#include "platform/async/channel_mpsc.h"

namespace korvik::link {

// Outcome numbers as the surface provider and the view actor report them.
enum class Outcome : int { Ok = 0, NotFound = 1, Refused = 2, Busy = 3, Failed = 4 };

namespace code {
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kBadRequest = "bad_request";
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kProtocolMismatch = "protocol_mismatch";
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kNotOpen = "not_open";
inline constexpr std::string_view kGone = "gone";
}  // namespace code

// The fixed English messages of the session's error replies.
namespace message {
inline constexpr std::string_view kProtocolMismatch = "this host speaks Korvik Link protocol 1";
inline constexpr std::string_view kUndecodable = "the frame could not be decoded";
inline constexpr std::string_view kHelloFirst = "the first frame must be hello";
inline constexpr std::string_view kUnexpected = "unexpected frame from a client";
inline constexpr std::string_view kLimit = "limit must be 1 to 50";
inline constexpr std::string_view kNoSession = "no such session";
inline constexpr std::string_view kTextSize = "text must be 1 to 16384 bytes";
inline constexpr std::string_view kNoAttachments = "this host takes no attachments";
inline constexpr std::string_view kTitleSize = "title must be at most 512 bytes";
inline constexpr std::string_view kNoAgentControl = "this host takes no agent control";
inline constexpr std::string_view kViewSize = "cols and rows must be at least 1";
inline constexpr std::string_view kInputRule = "the input breaks a rule of the protocol";
inline constexpr std::string_view kUnknownCall = "this host does not know this call";
inline constexpr std::string_view kListTooLarge = "the workspace list does not fit one frame";
}  // namespace message

// The text of an outcome number; numbers outside 0-4 read as "failed".
std::string_view outcome_text(int outcome);

// Encoded frames on their way to the session task; sending never waits.
using ReplyQueue = async::mpsc::UnboundedSender<std::string>;

namespace session {

// Queues an "error" frame; a frame that cannot be encoded or a closed queue drops it.
void send_error(const ReplyQueue& queue, std::string_view code, std::string_view message,
                std::optional<std::string> call_id);

// "<type>" result with the outcome's text; the extra field only for "ok".
HostFrame result_frame(std::string type, std::string call_id, int outcome,
                       std::optional<std::pair<std::string, std::string>> extra);

void send_frame(const ReplyQueue& queue, const HostFrame& frame);

// Encoded "workspace.list" / "workspace.changed" with every entry at one detail level, or
// none when longer than a frame.
std::optional<std::string> list_frame(const std::string& call_id, std::uint64_t revision,
                                      const std::vector<SurfaceWorkspace>& entries,
                                      ListingDetail detail);
std::optional<std::string> changed_frame(std::uint64_t revision,
                                         const std::vector<SurfaceWorkspace>& upserted,
                                         const std::vector<std::string>& removed,
                                         ListingDetail detail);

}  // namespace session

// The listing one phone was last told about, and its revision. Starts at the hello.
class ListingSync {
 public:
  enum class Change { Unchanged, Sent, TooLarge };

  void start(std::vector<SurfaceWorkspace> listing);
  bool started() const { return started_; }
  std::uint64_t revision() const { return revision_; }
  const std::vector<SurfaceWorkspace>& listing() const { return listing_; }

  // Queues the stored listing at the first level that fits, else "too_large".
  void answer_list(const ReplyQueue& queue, const std::string& call_id) const;
  // Queues one notice of what changed; TooLarge means it was dropped (the caller logs),
  // and the revision and listing moved on all the same.
  Change update(const ReplyQueue& queue, std::vector<SurfaceWorkspace> next);

 private:
  bool started_ = false;
  std::uint64_t revision_ = 0;
  std::vector<SurfaceWorkspace> listing_;
};
}  // namespace korvik::link
