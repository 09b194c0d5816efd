/*
 * Checks the state machine that connects, retries and ends a remote session. The machine does no
 * work itself: step() takes an event and the current time in milliseconds and returns the effects
 * to carry out, so the tests need no network or timer. Each ticket request starts a new
 * generation, and later results carry that number so that those of an older attempt can be told
 * apart. The tests compare effects in exact order, then the phase, generation and failure count.
 * The last test covers the delay and ticket name helpers.
 */
#include "remote/connection_machine.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvik::remote {
namespace {

using i18n::MessageId;
using E = MachineEvent;
using F = MachineEffect;
using P = ConnectionPhase;

// The default path has to match the one in the case table, since the Connect effect repeats it.
E ticket(std::uint32_t g, std::string path = "/t/connect-m1.ticket") {
  return {E::TicketReady{TicketFile{path, 0, "wss://relay"}, g}};
}
E failed(std::uint32_t g, std::string error = "lost") { return {E::ConnectionFailed{error, g}}; }
E succeeded(std::uint32_t g) { return {E::ConnectSucceeded{g}}; }
F show(MessageId id) { return {F::Show{id}}; }
F mint(std::uint32_t g) { return {F::MintTicket{g}}; }
// Takes the moment of the retry on the session clock, not a delay.
F retry(std::uint64_t at) { return {F::ScheduleRetry{at}}; }
// A number names the attempt to drop; nullopt is what the machine gives when the whole session
// ends.
F disconnect(std::optional<std::uint32_t> g) { return {F::Disconnect{g}}; }

struct Step {
  E event;
  std::uint64_t now;
  std::vector<F> effects;
};

// A sequence of steps for one fresh machine, with the phase and generation expected after the last
// of them.
struct Case {
  const char* name;
  std::vector<Step> steps;
  P phase;
  std::uint32_t generation;
};

TEST(ConnectionMachine, EventSequencesGiveTheirPhaseEffectsAndGeneration) {
  const std::string path = "/t/connect-m1.ticket";
  // In "retry numbering" the failure at 100 sets a retry for 1,100, so RetryDue at 1,099 does
  // nothing and at 1,100 asks for ticket 2. The late failure of attempt 1 is then ignored, and
  // that of attempt 2 at 1,300 waits 2,000 ms, until 3,300. A stale success is not ignored but
  // answered with a disconnect of its own generation, since that connection is open and unwanted.
  const Case cases[] = {
      {"first connect",
       {{{E::Start{}}, 0, {show(MessageId::Connecting), mint(1)}},
        {ticket(1), 5, {{F::Connect{path, 1}}}},
        {ticket(1), 6, {}},
        {succeeded(1), 7, {}},
        {succeeded(1), 8, {}}},
       {P::Connected{}},
       1},
      {"start offline, then online",
       {{{E::MacOffline{}}, 0, {}},
        {{E::Start{}}, 0, {show(MessageId::Offline)}},
        {{E::Start{}}, 1, {}},
        {{E::MacOnline{}}, 2, {show(MessageId::Connecting), mint(1)}}},
       {P::Connecting{1}},
       1},
      {"a failure before the ticket is ignored",
       {{{E::Start{}}, 0, {show(MessageId::Connecting), mint(1)}},
        {failed(1), 1, {}},
        {succeeded(1), 2, {disconnect(1)}}},
       {P::Connecting{1}},
       1},
      {"retry numbering and a retry that is not due",
       {{{E::Start{}}, 0, {show(MessageId::Connecting), mint(1)}},
        {ticket(1), 0, {{F::Connect{path, 1}}}},
        {failed(1), 100, {show(MessageId::Reconnecting), retry(1'100)}},
        {{E::RetryDue{}}, 1'099, {}},
        {{E::RetryDue{}}, 1'100, {mint(2)}},
        {ticket(2), 1'200, {{F::Connect{path, 2}}}},
        {failed(1), 1'300, {}},
        {failed(2), 1'300, {show(MessageId::Reconnecting), retry(3'300)}}},
       {P::Reconnecting{2, 3'300}},
       2},
      {"stale results",
       {{{E::Start{}}, 0, {show(MessageId::Connecting), mint(1)}},
        {{E::TicketReady{CoreErr("http_500", "down"), 1}},
         0,
         {show(MessageId::Reconnecting), retry(1'000)}},
        {ticket(1), 10, {}},
        {{E::RetryDue{}}, 1'000, {mint(2)}},
        {ticket(2), 1'000, {{F::Connect{path, 2}}}},
        {failed(2), 1'000, {show(MessageId::Reconnecting), retry(3'000)}},
        {{E::RetryDue{}}, 3'000, {mint(3)}},
        {succeeded(2), 3'001, {disconnect(2)}}},
       {P::Connecting{3}},
       3},
      {"offline while connecting drops the attempt first",
       {{{E::Start{}}, 0, {show(MessageId::Connecting), mint(1)}},
        {{E::MacOffline{}}, 1, {disconnect(1), show(MessageId::Offline)}},
        {{E::MacOffline{}}, 2, {}}},
       {P::Offline{}},
       1},
      {"offline while connected keeps the connection, the loss goes offline",
       {{{E::Start{}}, 0, {show(MessageId::Connecting), mint(1)}},
        {ticket(1), 0, {{F::Connect{path, 1}}}},
        {succeeded(1), 0, {}},
        {{E::MacOffline{}}, 1, {}},
        {failed(1), 2, {show(MessageId::Offline)}},
        {{E::MacOnline{}}, 3, {show(MessageId::Connecting), mint(2)}}},
       {P::Connecting{1}},
       2},
      {"offline while reconnecting",
       {{{E::Start{}}, 0, {show(MessageId::Connecting), mint(1)}},
        {{E::TicketReady{CoreErr("x", "y"), 1}}, 0, {show(MessageId::Reconnecting), retry(1'000)}},
        {{E::MacOffline{}}, 1, {show(MessageId::Offline)}},
        {{E::RetryDue{}}, 5'000, {}}},
       {P::Offline{}},
       1},
      {"shutdown is final",
       {{{E::Start{}}, 0, {show(MessageId::Connecting), mint(1)}},
        {{E::Shutdown{}}, 1, {disconnect(std::nullopt)}},
        {{E::Shutdown{}}, 2, {}},
        {{E::LastTerminalEnded{}}, 3, {}},
        {{E::MacOnline{}}, 4, {}},
        {ticket(1), 5, {}}},
       {P::Ended{}},
       1},
      {"the last terminal ends the session",
       {{{E::LastTerminalEnded{}}, 0, {show(MessageId::RemoteEnded), disconnect(std::nullopt)}},
        {{E::Start{}}, 1, {}}},
       {P::Ended{}},
       0},
  };
  for (const Case& c : cases) {
    ConnectionMachine m;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // Effects are compared on every step, so an event that should be ignored must return an
      // empty list.
      EXPECT_EQ(m.step(s.event, s.now), s.effects) << c.name << ", step " << i;
    }
    EXPECT_EQ(m.phase(), c.phase) << c.name;
    EXPECT_EQ(m.generation(), c.generation) << c.name;
  }
}

// Drives one attempt to a connection and fails it `lasted` ms later.
std::vector<F> connect_and_lose(ConnectionMachine& m, std::uint64_t& now, std::uint64_t lasted) {
  // After a failure the clock jumps to the retry time, because an earlier RetryDue has no effect.
  // A new machine needs Start instead.
  if (m.phase().is<P::Reconnecting>()) {
    now = std::get<P::Reconnecting>(m.phase().value).retry_at_ms;
    m.step({E::RetryDue{}}, now);
  } else {
    m.step({E::Start{}}, now);
  }
  // The generation is read only now, as the step above has just raised it; a ticket with the old
  // number would be ignored.
  m.step(ticket(m.generation()), now);
  m.step(succeeded(m.generation()), now);
  // The clock is the caller's, so after the call it stands at the moment of the loss and the
  // expected retry is now plus the delay.
  now += lasted;
  return m.step(failed(m.generation()), now);
}

TEST(ConnectionMachine, BackOffDoublesToThirtySecondsAndALongConnectionForgetsIt) {
  ConnectionMachine m;
  std::uint64_t now = 0;
  // Doubling 16,000 would give 32,000, which is cut to 30,000 and stays there.
  const std::uint64_t delays[] = {1'000, 2'000, 4'000, 8'000, 16'000, 30'000, 30'000, 30'000};
  for (std::uint64_t delay : delays) {
    auto effects = connect_and_lose(m, now, 0);
    EXPECT_EQ(effects.back(), retry(now + delay));
  }
  EXPECT_EQ(m.failures(), 8u);
  EXPECT_EQ(m.last_error(), "lost");

  // 9,999 ms of connection keeps the count, 10,000 ms forgets it.
  connect_and_lose(m, now, 9'999);
  EXPECT_EQ(m.failures(), 9u);
  // The nine earlier failures are dropped and this loss counts as the first, so the delay is back
  // to 1,000 ms and the attempt to 1.
  auto effects = connect_and_lose(m, now, 10'000);
  EXPECT_EQ(effects.back(), retry(now + 1'000));
  EXPECT_EQ(std::get<P::Reconnecting>(m.phase().value).attempt, 1u);
}

TEST(ConnectionMachine, TicketErrorsReconnectWithTheCodeAndMessage) {
  ConnectionMachine m;
  m.step({E::Start{}}, 0);
  m.step({E::TicketReady{CoreErr("not_registered", "this PC is not registered"), 1}}, 50);
  // 50 + 1,000 = 1,050. The outer parentheses are needed because the macro would otherwise split
  // its arguments at the comma inside the braces.
  EXPECT_EQ(m.phase(), (P{P::Reconnecting{1, 1'050}}));
  EXPECT_EQ(m.last_error(), "not_registered: this PC is not registered");
}

TEST(RemoteSessionNames, DelaysAndTicketNames) {
  using remote_session::connect_ticket_name;
  using remote_session::reconnect_delay_ms;
  EXPECT_EQ(reconnect_delay_ms(0), 1'000u);
  EXPECT_EQ(reconnect_delay_ms(1), 1'000u);
  EXPECT_EQ(reconnect_delay_ms(5), 16'000u);
  EXPECT_EQ(reconnect_delay_ms(6), 30'000u);
  // The delay must stay at its cap for a count far too large to shift or multiply by.
  EXPECT_EQ(reconnect_delay_ms(std::numeric_limits<std::uint32_t>::max()), 30'000u);

  struct Case {
    std::string id;
    std::string name;
  };
  // ASCII letters become lower case, and dots and underscores stay. Other characters turn into one
  // "-" each, by character and not by byte: the two bytes of "é" give one dash, while the emoji
  // and the slash after it give two. The 60 letters are cut to 49, which makes the whole name 8 +
  // 49 + 7 = 64 characters. An empty id still gives a name.
  const Case cases[] = {
      {"m1", "connect-m1.ticket"},
      {"Mac Mini", "connect-mac-mini.ticket"},
      {"Studio_2.local", "connect-studio_2.local.ticket"},
      {"caf\xC3\xA9", "connect-caf-.ticket"},
      {"\xF0\x9F\x98\x80/..\\x", "connect---..-x.ticket"},
      {"", "connect-.ticket"},
      {std::string(60, 'Q'), "connect-" + std::string(49, 'q') + ".ticket"},
  };
  for (const Case& c : cases) EXPECT_EQ(connect_ticket_name(c.id), c.name) << c.id;
}

}  // namespace
}  // namespace korvik::remote
