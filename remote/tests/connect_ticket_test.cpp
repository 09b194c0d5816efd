/*
 * Checks how a connect ticket is fetched from a file, kept for a while and handed to the relay. A
 * ticket asks its source for a path, reads and deletes that file, and serves the text from its
 * cache until it is 30 seconds old. The fixture supplies both the source and the clock, so expiry
 * is tested without waiting. The last test goes through the credential source that wraps a shared
 * ticket.
 */
#include "remote/connect_ticket.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/async/runtime.h"
#include "testing/temp_folder.h"

namespace korvik::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A ticket source over files the test writes, on a clock the test moves.
struct TicketFixture {
  korvik::testing::TempFolder dir;
  std::chrono::steady_clock::time_point now{};
  int calls = 0;
  std::optional<std::string> source_error;
  std::string next_bytes = "tkt-1\n";

  // Both callbacks hold this fixture's address, so it must stay in place and outlive the ticket.
  // They read the fields when called, so a test can change next_bytes, source_error or now after
  // make().
  ConnectTicket make() {
    return ConnectTicket(
        [this]() -> std::expected<std::string, ConnectTicketError> {
          // Counted before the failure check, so refused calls count too.
          ++calls;
          if (source_error) return std::unexpected(ConnectTicketError::source(*source_error));
          fs::path path = dir / fmt::format("connect-m1-{}.ticket", calls);
          korvik::testing::write_file(path, next_bytes);
          return path.string();
        },
        [this] { return now; });
  }
  // Zero after a read shows that the ticket removed the file it was given.
  std::size_t files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.path()), {}));
  }
};

TEST(ConnectTicket, ReadsEachFileOnceAndReusesTheTicketForThirtySeconds) {
  TicketFixture f;
  ConnectTicket ticket = f.make();
  EXPECT_EQ(ticket.read(), "tkt-1");
  EXPECT_EQ(f.files(), 0u);
  f.now += 29s + 999ms;
  f.next_bytes = "tkt-2";
  EXPECT_EQ(ticket.read(), "tkt-1");
  EXPECT_EQ(f.calls, 1);
  // The age is now exactly 30 s, which already counts as expired.
  f.now += 1ms;
  EXPECT_EQ(ticket.read(), "tkt-2");
  EXPECT_EQ(f.calls, 2);
  // A cleared cache asks again at once.
  ticket.cache()->clear();
  f.next_bytes = "tkt-3";
  EXPECT_EQ(ticket.read(), "tkt-3");
  EXPECT_FALSE(ticket.cache()->last_error());
}

TEST(ConnectTicket, BadFilesFailWithTheirKindAreDeletedAndEmptyTheCache) {
  using Kind = ConnectTicketError::Kind;
  struct Case {
    std::string bytes;
    ConnectTicketError error;
  };
  // 4097 bytes is one over the limit; the 4096 bytes further down still pass. In "tk\xFFt" the bad
  // byte follows two good ones, hence index 2.
  const Case cases[] = {
      {" \t\n", {Kind::Empty, "connect ticket file is empty"}},
      {std::string(4097, 'a'), {Kind::TooLarge, "connect ticket is larger than 4096 bytes"}},
      {"tk\xFFt",
       {Kind::NotUtf8,
        "connect ticket is not UTF-8: invalid utf-8 sequence of 1 bytes from index 2"}},
  };
  for (const Case& c : cases) {
    TicketFixture f;
    ConnectTicket ticket = f.make();
    f.next_bytes = c.bytes;
    auto read = ticket.read();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error) << read.error().text();
    EXPECT_EQ(ticket.cache()->last_error(), c.error);
    EXPECT_EQ(f.files(), 0u);
  }
  TicketFixture f;
  f.next_bytes = std::string(4096, 'a');
  ConnectTicket ticket = f.make();
  EXPECT_EQ(ticket.read().value().size(), 4096u);

  // A failing source drops even a fresh ticket and keeps its text; clear keeps it too.
  f.source_error = "tickets.mint failed: not_logged_in: signed out";
  // The clock has not moved, so the cached ticket is served and the failing source is not asked
  // until the cache is cleared.
  EXPECT_EQ(ticket.read(), std::string(4096, 'a'));
  ticket.cache()->clear();
  const ConnectTicketError source_failed{Kind::Source, *f.source_error};
  EXPECT_EQ(ticket.read().error(), source_failed);
  ticket.cache()->clear();
  EXPECT_EQ(ticket.cache()->last_error(), source_failed);
  f.source_error.reset();
  f.next_bytes = "ok";
  EXPECT_EQ(ticket.read(), "ok");
  EXPECT_FALSE(ticket.cache()->last_error());
}

TEST(ConnectTicket, AMissingFileNamesItsPath) {
  korvik::testing::TempFolder dir;
  std::string path = (dir / "connect-gone.ticket").string();
  ConnectTicket ticket([&]() -> std::expected<std::string, ConnectTicketError> { return path; });
  auto read = ticket.read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ConnectTicketError::Kind::Unreadable);
  // Only the start is compared, because the system's own error text follows it.
  EXPECT_TRUE(read.error().text().starts_with("could not read the connect ticket " + path + ": "))
      << read.error().text();
}

TEST(ConnectTicket, TheRelayCredentialIsTheTicketOrAFailedCallback) {
  TicketFixture f;
  auto ticket = std::make_shared<ConnectTicket>(f.make());
  auto source = ConnectTicket::credential_source(ticket);
  async::Runtime rt("ticket-test", 1);
  auto first = rt.block_on(source->load());
  // Two results are nested: the outer one is from running the task, the inner one from the
  // credential callback.
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->view(), "tkt-1");
  ticket->cache()->clear();
  f.source_error = "no ticket";
  auto second = rt.block_on(source->load());
  ASSERT_TRUE(second);
  ASSERT_FALSE(second->has_value());
  // The source's "no ticket" does not reach this text; the relay side reports just that the
  // callback failed.
  EXPECT_EQ(second->error().text(),
            "transport provider failed: relay credential source callback failed");
}

}  // namespace
}  // namespace korvik::remote
