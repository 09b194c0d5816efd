/*
 * Plays the relay server for tests over WebSocket, with answers a test can script, good or bad.
 * serve() checks a new connection, reads its first message and hands it to serve_register or
 * serve_join, which stays with it until it ends. announce() ties the two together: it stores a
 * PhoneCircuit and sends "incoming" on a registration, and a later join with that circuit's ticket
 * is connected to it. The test then sends and receives as the phone through the PhoneCircuit. The
 * relay and each PhoneCircuit have their own mutex_, and no code here holds both at once.
 */
#include "testing/test_relay.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <thread>

namespace korvik::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A character's position is its 6-bit value, so the order matters to both the encoder and the
// decoder below.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Collects input in bits and emits a character for each 6 bits; count is how many low bits are
// still unwritten. Older bits shift out of the top unread, so overflow does no harm. "M" (77)
// gives 77 >> 2 = 19, 'T', and the 2 bits left are padded with zeros to 16, 'Q'. No '=' padding is
// added.
std::string base64url(std::string_view bytes) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  return out;
}

// The reverse of base64url: "TQ" gives 19 * 64 + 16 = 1232, and 1232 >> 4 = 77, "M". Any character
// outside the alphabet, '=' included, fails the whole text; fewer than 8 bits left at the end are
// dropped unchecked.
std::optional<std::string> unbase64url(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

// The slot a ticket's claims name, when they can be read.
std::optional<std::string> ticket_slot(std::string_view ticket) {
  const auto a = ticket.find('.');
  // With no first dot the search starts at npos and finds nothing; npos + 1 would wrap to 0 and
  // search the text from its start.
  const auto b = ticket.find('.', a == std::string_view::npos ? a : a + 1);
  if (a == std::string_view::npos || b == std::string_view::npos) return std::nullopt;
  auto claims = unbase64url(ticket.substr(a + 1, b - a - 1));
  if (!claims) return std::nullopt;
  // With exceptions off, broken JSON gives a discarded value, which is_object() turns down.
  Json j = Json::parse(*claims, nullptr, false);
  if (!j.is_object() || !j.contains("slot") || !j["slot"].is_string()) return std::nullopt;
  return j["slot"].get<std::string>();
}

// A missing key and a value that is not a string both read as empty, so callers can compare
// without checking first. The contains() test must come first, as [] on a const object may not be
// used with a missing key.
std::string text_of(const Json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// Negative numbers, fractions and strings give none, not a converted value.
std::optional<std::uint64_t> nonce_of(const Json& j) {
  if (!j.contains("nonce") || !j["nonce"].is_number_unsigned()) return std::nullopt;
  return j["nonce"].get<std::uint64_t>();
}

std::string error_text(std::string_view code, bool retryable) {
  return Json{{"type", "error"},
              {"code", code},
              {"message", "refused by the test relay"},
              {"retryable", retryable}}
      .dump();
}

// Reads until the client ends the connection (it closes or times out itself).
void drain(WsPeer& peer) {
  while (peer.receive()) {}
}

}  // namespace

// Builds three parts joined by dots; ticket_slot() reads the slot back from the middle one. The
// last part is a fixed text.
std::string make_relay_ticket(std::string_view slot, std::uint64_t issued_at_unix,
                              std::uint64_t expires_at_unix, std::string_view permission) {
  const Json claims = {{"slot", slot},
                       {"permission", permission},
                       {"issued_at_unix", issued_at_unix},
                       {"expires_at_unix", expires_at_unix}};
  return "v2." + base64url(claims.dump()) + ".test-signature";
}

// ---- phone end ----

PhoneCircuit::PhoneCircuit(std::string c, std::string l, std::uint64_t g, std::string t,
                           JoinAnswer a)
    : circuit(std::move(c)),
      lane(std::move(l)),
      generation(g),
      join_ticket(std::move(t)),
      answer(std::move(a)) {}

// Turns true once serve_join has queued "ready". A join that is refused or left unanswered never
// sets ready_, so the wait then runs to its limit.
bool PhoneCircuit::wait_ready(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return ready_; });
}

// The outbox is copied under the lock and used after it, so the connection may end meanwhile
// without the object going away. Before "ready" and after the end there is no outbox, and the
// bytes are dropped silently.
void PhoneCircuit::send(std::string bytes) {
  std::shared_ptr<WsOutbox> outbox;
  {
    std::lock_guard lock(mutex_);
    outbox = outbox_;
  }
  if (outbox) outbox->send_binary(std::move(bytes));
}

void PhoneCircuit::send_control(std::string text) {
  std::shared_ptr<WsOutbox> outbox;
  {
    std::lock_guard lock(mutex_);
    outbox = outbox_;
  }
  if (outbox) outbox->send_text(std::move(text));
}

// Messages still queued are handed out even after the circuit has ended. None therefore means a
// time-out or an ended circuit with nothing left to read.
std::optional<std::string> PhoneCircuit::recv(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [this] { return !inbox_.empty() || ended_; });
  if (inbox_.empty()) return std::nullopt;
  std::string m = std::move(inbox_.front());
  inbox_.pop_front();
  return m;
}

bool PhoneCircuit::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return ended_; });
}

void PhoneCircuit::close() {
  std::lock_guard lock(mutex_);
  if (outbox_) outbox_->close();
}

void PhoneCircuit::drop() {
  std::lock_guard lock(mutex_);
  if (outbox_) outbox_->drop();
}

std::string PhoneCircuit::join_text() const {
  std::lock_guard lock(mutex_);
  return join_text_;
}
std::vector<std::uint64_t> PhoneCircuit::pongs() const {
  std::lock_guard lock(mutex_);
  return pongs_;
}
bool PhoneCircuit::close_frame() const {
  std::lock_guard lock(mutex_);
  return close_frame_;
}
bool PhoneCircuit::joined() const {
  std::lock_guard lock(mutex_);
  return joined_;
}

// ---- relay ----

struct TestRelay::Registration {
  // Guarded by the relay's mutex_ once the registration is in the list; registrations() hands out
  // copies of it.
  RelayRegistration seen;
  // Null until "registered" is queued and again after the connection ends, so a refused
  // registration never has one.
  std::shared_ptr<WsOutbox> outbox;
};

TestRelay::TestRelay(const TlsIdentity& identity)
    : server_(std::make_unique<WsServer>(identity, [this](WsPeer& peer) { serve(peer); })) {}

// The server goes first, whatever the order of the members, because its callback runs serve() on
// this object and needs the mutex and the lists.
TestRelay::~TestRelay() { server_.reset(); }

std::string TestRelay::url(std::string_view path) const { return server_->url(path); }
std::size_t TestRelay::connections() const { return server_->connections_accepted(); }

void TestRelay::set_lease(std::uint32_t seconds) {
  std::lock_guard lock(mutex_);
  lease_ = seconds;
}

// Zero lets connections through. The value is read as each connection starts, so those already
// open are not affected.
void TestRelay::refuse_upgrades(unsigned status) {
  std::lock_guard lock(mutex_);
  refusal_ = status;
}

// Each "register" message takes one answer, in order; with none queued, a default RegisterAnswer
// applies.
void TestRelay::queue_register_answer(RegisterAnswer answer) {
  std::lock_guard lock(mutex_);
  register_answers_.push_back(std::move(answer));
}

std::vector<RelayRegistration> TestRelay::registrations() const {
  std::lock_guard lock(mutex_);
  std::vector<RelayRegistration> out;
  for (const auto& r : registrations_) out.push_back(r->seen);
  return out;
}

bool TestRelay::wait(const std::function<bool()>& condition,
                     std::chrono::milliseconds limit) const {
  // The version is noted before the condition runs, so a change made during the check ends the
  // wait at once and is not lost. The condition runs without the lock because it may call
  // registrations(), which takes it. On a time-out it gets one last check.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mutex_);
      seen = version_;
    }
    if (condition()) return true;
    std::unique_lock lock(mutex_);
    if (!changed_cv_.wait_until(lock, deadline, [&] { return version_ != seen; }))
      return condition();
  }
}

// Takes mutex_ itself, so callers must have let go of it. Counting under the lock keeps a waiter
// from missing the change between its test and its sleep.
void TestRelay::changed() {
  {
    std::lock_guard lock(mutex_);
    ++version_;
  }
  changed_cv_.notify_all();
}

// An index counts registrations in order of arrival, refused ones included, and gives null if it
// is out of range or has no outbox. Without an index the newest open registration that has an
// outbox is taken, so a reconnected client is reached on its new connection.
std::shared_ptr<WsOutbox> TestRelay::outbox_of(std::optional<std::size_t> index) const {
  std::lock_guard lock(mutex_);
  if (index) return *index < registrations_.size() ? registrations_[*index]->outbox : nullptr;
  for (auto it = registrations_.rbegin(); it != registrations_.rend(); ++it)
    if ((*it)->seen.open && (*it)->outbox) return (*it)->outbox;
  return nullptr;
}

void TestRelay::send_to_registration(std::size_t index, std::string text) {
  if (auto outbox = outbox_of(index)) outbox->send_text(std::move(text));
}
void TestRelay::close_registration(std::size_t index) {
  if (auto outbox = outbox_of(index)) outbox->close();
}
void TestRelay::drop_registration(std::size_t index) {
  if (auto outbox = outbox_of(index)) outbox->drop();
}

std::shared_ptr<PhoneCircuit> TestRelay::announce(JoinAnswer answer,
                                                  std::optional<std::size_t> index) {
  std::shared_ptr<PhoneCircuit> circuit;
  {
    std::lock_guard lock(mutex_);
    // The number keeps circuits apart: 3 gives "circuit-3", "join-ticket-3" and generation 43.
    const std::uint64_t n = next_circuit_++;
    circuit = std::make_shared<PhoneCircuit>(fmt::format("circuit-{}", n), "phone", 40 + n,
                                             fmt::format("join-ticket-{}", n), std::move(answer));
    // Stored before "incoming" goes out, so a join that arrives at once finds it. The lock ends
    // with this block because announce_again() takes it too. If no registration can be reached,
    // the circuit is still kept and returned.
    circuits_.push_back(circuit);
  }
  announce_again(*circuit, index);
  return circuit;
}

void TestRelay::announce_again(const PhoneCircuit& circuit, std::optional<std::size_t> index) {
  if (auto outbox = outbox_of(index)) {
    outbox->send_text(Json{{"type", "incoming"},
                           {"circuit", circuit.circuit},
                           {"lane", circuit.lane},
                           {"generation", circuit.generation},
                           {"join_ticket", circuit.join_ticket}}
                          .dump());
  }
}

void TestRelay::serve(WsPeer& peer) {
  unsigned refusal;
  {
    std::lock_guard lock(mutex_);
    refusal = refusal_;
  }
  // Comes before the ticket check, so a set refusal also answers connections that carry no ticket.
  if (refusal != 0) return peer.refuse(refusal, "refused");
  auto auth = peer.request().header("authorization");
  if (!auth || !auth->starts_with("Bearer ")) return peer.refuse(401, "no ticket");
  const std::string bearer = auth->substr(7);
  if (!peer.accept()) return;
  auto first = peer.receive();
  // A connection that ends or starts with a binary message gets no error text.
  if (!first || !first->text) return;
  Json j = Json::parse(first->data, nullptr, false);
  // Unreadable JSON leaves the type empty and so ends in "bad-request". The two handlers below are
  // reached only with a text that parsed as an object, which is why they can parse it again
  // without a check.
  const std::string type = j.is_object() ? text_of(j, "type") : std::string();
  if (type == "register") return serve_register(peer, bearer, first->data);
  if (type == "join") return serve_join(peer, bearer, first->data);
  peer.send_text(error_text("bad-request", false));
  drain(peer);
}

void TestRelay::serve_register(WsPeer& peer, const std::string& bearer, const std::string& text) {
  const Json j = Json::parse(text);
  auto reg = std::make_shared<Registration>();
  reg->seen.slot = text_of(j, "slot");
  reg->seen.bearer = bearer;
  reg->seen.open = true;
  RegisterAnswer answer;
  std::uint32_t lease;
  {
    std::lock_guard lock(mutex_);
    // Listed before the ticket is checked, so tests see refused attempts too and each one takes up
    // an index.
    registrations_.push_back(reg);
    if (!register_answers_.empty()) {
      answer = std::move(register_answers_.front());
      register_answers_.pop_front();
    }
    lease = lease_;
  }
  // Each way out from here on must call this; otherwise the registration would stay open in the
  // list and outbox_of() could still pick it.
  auto finish = [&] {
    {
      std::lock_guard lock(mutex_);
      reg->seen.open = false;
      reg->seen.close_frame = peer.closed_by_client.has_value();
      if (peer.closed_by_client) reg->seen.close_code = peer.closed_by_client->first;
      reg->outbox.reset();
    }
    changed();
  };
  changed();

  // The ticket must be the one the header carried, for the slot being registered.
  const bool valid = j.value("protocol", 0) == 5 && text_of(j, "ticket") == bearer &&
                     ticket_slot(bearer) == reg->seen.slot;
  // Replaces the scripted answer, which has already been taken from the queue and is used up.
  if (!valid) answer = {RegisterAnswer::Error, "invalid-ticket", false};

  // Only Registered leaves the switch. The other kinds end the connection here, without an outbox
  // and with registered never set.
  switch (answer.kind) {
    case RegisterAnswer::Registered:
      break;
    case RegisterAnswer::Error:
      peer.send_text(error_text(answer.code, answer.retryable));
      drain(peer);
      return finish();
    case RegisterAnswer::Ping:
      peer.send_text(R"({"type":"ping","nonce":1})");
      drain(peer);
      return finish();
    case RegisterAnswer::Silence:
      drain(peer);
      return finish();
    case RegisterAnswer::Close:
      peer.close(1000, "bye");
      return finish();
    case RegisterAnswer::Drop:
      peer.drop();
      return finish();
    case RegisterAnswer::Binary:
      peer.send_binary("binary");
      drain(peer);
      return finish();
  }

  // "registered" is queued before the registration shows, so a test that announces a
  // circuit as soon as it sees the registration cannot get "incoming" out first.
  auto outbox = std::make_shared<WsOutbox>();
  outbox->send_text(Json{{"type", "registered"}, {"lease_seconds", lease}}.dump());
  {
    std::lock_guard lock(mutex_);
    reg->outbox = outbox;
    reg->seen.registered = true;
  }
  changed();
  // Stays here until the connection ends, so finish() comes after the last message. In the handler
  // each lock ends with its branch, before changed() takes the same mutex.
  peer.duplex(
      [&](PeerMessage m) {
        if (!m.text) return;
        const Json c = Json::parse(m.data, nullptr, false);
        const std::string type = c.is_object() ? text_of(c, "type") : std::string();
        auto nonce = c.is_object() ? nonce_of(c) : std::nullopt;
        if (type == "ping" && nonce) {
          outbox->send_text(Json{{"type", "pong"}, {"nonce", *nonce}}.dump());
          std::lock_guard lock(mutex_);
          reg->seen.pings.push_back(*nonce);
        } else if (type == "pong" && nonce) {
          std::lock_guard lock(mutex_);
          reg->seen.pongs.push_back(*nonce);
        }
        changed();
      },
      outbox);
  finish();
}

void TestRelay::serve_join(WsPeer& peer, const std::string& bearer, const std::string& text) {
  const Json j = Json::parse(text);
  std::shared_ptr<PhoneCircuit> circuit;
  {
    std::lock_guard lock(mutex_);
    for (const auto& c : circuits_)
      if (c->circuit == text_of(j, "circuit")) circuit = c;
  }
  // The null test comes first and guards the uses of circuit after it. A refused join leaves the
  // circuit untouched, so a correct join can still follow.
  const bool valid = circuit && bearer == circuit->join_ticket && text_of(j, "ticket") == bearer &&
                     text_of(j, "role") == "daemon" && text_of(j, "lane") == circuit->lane &&
                     j.value("protocol", 0) == 5 &&
                     j.value("generation", std::uint64_t{0}) == circuit->generation;
  if (!valid) {
    peer.send_text(error_text("invalid-ticket", false));
    return drain(peer);
  }
  {
    std::lock_guard lock(circuit->mutex_);
    // Set before any answer or delay, so joined() is true even for a join that then gets an error
    // or silence.
    circuit->joined_ = true;
    circuit->join_text_ = text;
  }
  circuit->changed_.notify_all();
  changed();
  auto ready = [&](std::string_view id, std::string_view lane) {
    return Json{
        {"type", "ready"}, {"circuit", id}, {"lane", lane}, {"generation", circuit->generation}}
        .dump();
  };
  // Wakes recv() and wait_ended() and takes the outbox away, so later sends do nothing.
  // close_frame_ tells a proper close by the client from a connection that just went away.
  auto finish = [&] {
    {
      std::lock_guard lock(circuit->mutex_);
      circuit->ended_ = true;
      circuit->close_frame_ = peer.closed_by_client.has_value();
      circuit->outbox_.reset();
    }
    circuit->changed_.notify_all();
    changed();
  };

  const JoinAnswer& answer = circuit->answer;
  if (answer.delay > 0ms) std::this_thread::sleep_for(answer.delay);
  switch (answer.kind) {
    case JoinAnswer::Ready:
      break;
    case JoinAnswer::OthersFirst:
      // Neither message fits, one by its circuit and one by its lane; the matching "ready" follows
      // after the switch.
      peer.send_text(ready("another-circuit", circuit->lane));
      peer.send_text(ready(circuit->circuit, "another-lane"));
      break;
    case JoinAnswer::PingFirst: {
      peer.send_text(R"({"type":"ping","nonce":9})");
      // Waits for one message, whatever it is. Only a pong with a usable nonce is recorded, but
      // "ready" follows in any case.
      if (auto pong = peer.receive(); pong && pong->text) {
        const Json p = Json::parse(pong->data, nullptr, false);
        if (p.is_object() && text_of(p, "type") == "pong" && nonce_of(p)) {
          std::lock_guard lock(circuit->mutex_);
          circuit->pongs_.push_back(*nonce_of(p));
        }
      }
      break;
    }
    case JoinAnswer::PingsOnly:
      // Sends the next ping only after a reply and a 100 ms pause, so a full run takes at least 3
      // seconds. "ready" never comes, which shows whether pings alone keep the client waiting.
      for (std::uint64_t nonce = 1; nonce <= 30; ++nonce) {
        peer.send_text(Json{{"type", "ping"}, {"nonce", nonce}}.dump());
        auto pong = peer.receive();
        if (!pong) return finish();
        if (pong->text) {
          const Json p = Json::parse(pong->data, nullptr, false);
          if (p.is_object() && text_of(p, "type") == "pong" && nonce_of(p)) {
            std::lock_guard lock(circuit->mutex_);
            circuit->pongs_.push_back(*nonce_of(p));
          }
        }
        std::this_thread::sleep_for(100ms);
      }
      drain(peer);
      return finish();
    case JoinAnswer::Error:
      peer.send_text(error_text(answer.code, answer.retryable));
      drain(peer);
      return finish();
    case JoinAnswer::Binary:
      peer.send_binary("early");
      drain(peer);
      return finish();
    case JoinAnswer::Silence:
      drain(peer);
      return finish();
    case JoinAnswer::Close:
      peer.close(1000, "bye");
      return finish();
  }

  auto outbox = std::make_shared<WsOutbox>();
  // Queued before outbox_ is set, so nothing the phone sends can get ahead of "ready".
  outbox->send_text(ready(circuit->circuit, circuit->lane));
  {
    std::lock_guard lock(circuit->mutex_);
    circuit->outbox_ = outbox;
    circuit->ready_ = true;
  }
  circuit->changed_.notify_all();
  changed();
  peer.duplex(
      [&](PeerMessage m) {
        // Binary messages are the circuit's data and go to recv() in order of arrival. Text is
        // control: pongs are recorded and the rest is ignored.
        std::lock_guard lock(circuit->mutex_);
        if (!m.text) {
          circuit->inbox_.push_back(std::move(m.data));
        } else {
          const Json c = Json::parse(m.data, nullptr, false);
          if (c.is_object() && text_of(c, "type") == "pong" && nonce_of(c))
            circuit->pongs_.push_back(*nonce_of(c));
        }
        circuit->changed_.notify_all();
      },
      outbox);
  // Runs after the last message is in the inbox, so ended_ is never set while data is still to
  // come.
  finish();
}

}  // namespace korvik::testing
