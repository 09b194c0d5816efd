/*
 * Checks the exact text of outgoing session frames: results built by result_frame, and frames
 * queued through send_error and send_frame. The comparison is on encoded strings, so the order of
 * members, with v and t at the end, is part of what is expected. Everything is queued before it is
 * read, so try_recv is enough and no runtime is needed.
 */
#include <gtest/gtest.h>

#include "link/session.h"

namespace korvik::link {
namespace {

TEST(SessionReplies, ResultCarriesExtraOnlyWhenOk) {
  std::pair<std::string, std::string> id{"workspace_id", "w4"};
  struct Case {
    int outcome;
    bool with_extra;
    const char* text;
  };
  // The busy row is given the pair as well, which shows that the outcome decides and not the
  // caller: workspace_id is printed for outcome 0 and left out for 3.
  Case cases[] = {
      {0, true,
       R"({"call_id":"c","outcome":"ok","workspace_id":"w4","v":1,"t":"workspace.create.result"})"},
      {3, true, R"({"call_id":"c","outcome":"busy","v":1,"t":"workspace.create.result"})"},
      {0, false, R"({"call_id":"c","outcome":"ok","v":1,"t":"workspace.create.result"})"},
      {1, false, R"({"call_id":"c","outcome":"not_found","v":1,"t":"workspace.create.result"})"},
      {2, false, R"({"call_id":"c","outcome":"refused","v":1,"t":"workspace.create.result"})"},
      {4, false, R"({"call_id":"c","outcome":"failed","v":1,"t":"workspace.create.result"})"},
  };
  for (const auto& c : cases) {
    auto f = session::result_frame("workspace.create.result", "c", c.outcome,
                                   c.with_extra ? std::optional(id) : std::nullopt);
    EXPECT_EQ(f.encode(), c.text);
  }
}

TEST(SessionReplies, QueueingAndAClosedQueue) {
  auto [tx, rx] = async::mpsc::unbounded_channel<std::string>();
  session::send_error(tx, code::kBadRequest, "the first frame must be hello", std::nullopt);
  session::send_frame(tx, HostFrame{HostPingFrame{5}});
  // Oversize frames are dropped.
  session::send_frame(tx, HostFrame{ErrorFrame{"x", std::string(kMaxFrame, 'm'), {}}});
  EXPECT_EQ(
      rx.try_recv().value(),
      R"({"code":"bad_request","message":"the first frame must be hello","v":1,"t":"error"})");
  EXPECT_EQ(rx.try_recv().value(), R"({"nonce":5,"v":1,"t":"ping"})");
  // The two earlier frames have been taken by now, so an empty queue means the oversize one left
  // nothing behind.
  EXPECT_FALSE(rx.try_recv());
  rx.close();
  // After the session task ended: neither blocks nor fails.
  session::send_error(tx, code::kNotFound, "no such session", "c");
  SUCCEED();
}

}  // namespace
}  // namespace korvik::link
