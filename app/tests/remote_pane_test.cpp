/*
 * Drives a RemotePane by hand, with no connection behind it. A pane is built on a
 * RemotePaneShared, and the two carry opposite directions: events applied to the pane change its
 * terminal and each returns an update saying what happened, while pasted and typed bytes go
 * through the shared state to the sink attached there. Input is therefore tried in order: before a
 * sink is attached, while one is, and after closing.
 */
#include "app/src/remote/remote_pane.h"

#include <gtest/gtest.h>

#include "model/tests/fake_remote_terminal.h"

namespace korvik {
namespace {

using testing_fakes::FakeRemoteTerminal;

RemotePaneEvent output(std::string_view text) {
  return RemotePaneEvent{
      RemotePaneEvent::Output{std::vector<std::uint8_t>(text.begin(), text.end())}};
}

TEST(RemotePane, AppliesEventsToItsTerminal) {
  auto shared = std::make_shared<RemotePaneShared>(80, 24);
  auto pane = RemotePane::create(shared);
  ASSERT_TRUE(pane) << pane.error().text();

  struct Case {
    std::string bytes;
    bool newline;
  };
  // The chunks run on one terminal, so their order matters: "abc" and "line" join on the first
  // row, which later reads "abcline". Only a chunk holding "\n" reports a newline; a lone "\r"
  // does not.
  for (const Case& c : {Case{"abc", false}, Case{"line\n", true}, Case{"\r", false}}) {
    auto update = pane->apply_event(output(c.bytes));
    ASSERT_TRUE(update);
    EXPECT_EQ(std::get<PaneUpdate::Fed>(update->value).newline, c.newline) << c.bytes;
  }
  auto rows = pane->session().render_row_texts();
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].substr(0, 7), "abcline");

  auto reset = pane->apply_event(RemotePaneEvent{RemotePaneEvent::Reset{120, 40}});
  ASSERT_TRUE(reset);
  EXPECT_TRUE(std::holds_alternative<PaneUpdate::Reset>(reset->value));
  EXPECT_EQ(pane->session().size(), (std::pair<std::uint16_t, std::uint16_t>{120, 40}));
  EXPECT_EQ(shared->size(), (std::pair<std::uint16_t, std::uint16_t>{80, 24}))
      << "the shared size stays";
  // Only blanks are left in the first row: a reset drops the old "abcline" as well as changing the
  // size.
  EXPECT_EQ((*pane->session().render_row_texts())[0].find_first_not_of(' '), std::string::npos);

  auto retarget = pane->apply_event(RemotePaneEvent{RemotePaneEvent::Retarget{"term-7"}});
  EXPECT_EQ(std::get<PaneUpdate::Retargeted>(retarget->value).target, "term-7");
  EXPECT_TRUE(std::holds_alternative<PaneUpdate::Ended>(
      pane->apply_event({RemotePaneEvent::Ended{}})->value));
  EXPECT_TRUE(std::holds_alternative<PaneUpdate::Status>(
      pane->apply_event({RemotePaneEvent::Status{}})->value));
}

TEST(RemotePane, PastesWithinTheLimitOnlyToAnAttachedPane) {
  auto shared = std::make_shared<RemotePaneShared>(80, 24);
  auto pane = RemotePane::create(shared);
  ASSERT_TRUE(pane);
  EXPECT_EQ(pane->paste("ls"), PasteOutcome::Closed);
  std::uint8_t byte = 'x';
  EXPECT_FALSE(pane->write_input({&byte, 1}));

  auto sink = std::make_shared<FakeRemoteTerminal>();
  shared->attach_sink(sink, 80, 24);
  // The limit is inclusive: exactly kRemotePasteLimit bytes pass, one more does not.
  EXPECT_EQ(pane->paste(std::string(kRemotePasteLimit, 'a')), PasteOutcome::Pasted);
  EXPECT_EQ(sink->input.size(), kRemotePasteLimit);
  EXPECT_EQ(pane->paste(std::string(kRemotePasteLimit + 1, 'a')), PasteOutcome::TooLarge);
  EXPECT_EQ(sink->input_calls, 1) << "a paste that is too large is refused whole";

  // Bracketed paste follows the remote program's mode.
  sink->input.clear();
  (void)pane->apply_event(output("\x1b[?2004h"));
  // Inside the paste markers the "\n" arrives as "\r", the byte the Enter key sends.
  EXPECT_EQ(pane->paste("a\nb"), PasteOutcome::Pasted);
  EXPECT_EQ(sink->input, "\x1b[200~a\rb\x1b[201~");

  EXPECT_TRUE(pane->write_input({}));
  EXPECT_TRUE(pane->write_input({&byte, 1}));
  shared->mark_closed();
  shared->take_sink();
  EXPECT_EQ(pane->paste("ls"), PasteOutcome::Closed);
  EXPECT_FALSE(pane->write_input({&byte, 1}));
}

}  // namespace
}  // namespace korvik
