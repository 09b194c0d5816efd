// The per-phone state of a link session and its request dispatcher: every inbound frame
// is answered, turned into a request task or a view command, or ignored; nothing here
// waits. The session task (run) moves the encrypted messages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "link/noise.h"
#include "link/protocol.h"
#include "link/session.h"
#include "link/surface_provider.h"
#include "link/view.h"
#include "platform/async/channel_watch.h"
#include "platform/async/runtime.h"
#include "platform/async/time.h"

namespace korvik::link {

inline constexpr std::size_t kMaxTitleBytes = 512;
inline constexpr std::size_t kMaxChatText = 16'384;
inline constexpr std::uint16_t kMinViewCols = 20, kMaxViewCols = 300;
inline constexpr std::uint16_t kMinViewRows = 5, kMaxViewRows = 120;

class LinkSession {
 public:
  LinkSession(std::string host_version, std::string machine_name,
              std::shared_ptr<SurfaceProvider> provider, ReplyQueue replies, ViewHandle view,
              LinkTimings timings = {});

  // Acts on one inbound frame; true means the session must end.
  bool dispatch(std::string_view frame);
  void send_ping();
  void send_workspace_changed();

  // The session task: encrypts the two outbound queues (replies first) onto the circuit
  // and decrypts the circuit onto `inbound`, until the circuit ends or fails, a message
  // fails to decrypt, or both outbound queues have ended.
  static async::Task<void> run(std::unique_ptr<CircuitIo> circuit, noise::Transport transport,
                               async::mpsc::Receiver<std::string> replies,
                               async::mpsc::Receiver<std::string> view_frames,
                               async::mpsc::UnboundedSender<std::string> inbound);

  bool past_hello() const { return sync_.started(); }
  const ListingSync& listing() const { return sync_; }
  std::uint64_t ping_count() const { return ping_count_; }
  async::Interval* ping_interval() { return ping_interval_ ? &*ping_interval_ : nullptr; }
  async::watch::Receiver<Listing>* listing_watch() {
    return listing_watch_ ? &*listing_watch_ : nullptr;
  }
  void drop_listing_watch() { listing_watch_.reset(); }
  async::TaskSet<void>& tasks() { return tasks_; }
  ViewHandle& view() { return view_; }
  // Ends the reply queue from this side (the session task then drains and ends).
  void close_replies() { replies_ = {}; }

 private:
  void accept_hello();
  void spawn_task(async::Task<void> task);

  std::string host_version_;
  std::string machine_name_;
  std::shared_ptr<SurfaceProvider> provider_;
  ReplyQueue replies_;
  ViewHandle view_;
  LinkTimings timings_;
  ListingSync sync_;
  std::uint64_t ping_count_ = 0;
  std::optional<async::Interval> ping_interval_;
  std::optional<async::watch::Receiver<Listing>> listing_watch_;
  async::TaskSet<void> tasks_;
};

namespace session {

// Control characters (C0, DEL, C1) removed, Unicode white space trimmed at both ends.
std::string clean_title(std::string_view title);
// Cols 20-300 and rows 5-120, or none when either is below 1.
std::optional<std::pair<std::uint16_t, std::uint16_t>> view_size(std::int64_t cols,
                                                                 std::int64_t rows);

}  // namespace session
}  // namespace korvik::link
