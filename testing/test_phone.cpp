#include "testing/test_phone.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <openssl/rand.h>

#include "platform/async/channel_mpsc.h"
#include "platform/async/time.h"
#include "platform/crypto/x25519.h"
#include "testing/test_relay.h"

// g++ 12 inlines the frame allocation of a coroutine called from one place and then takes
// Asio's aligned frame new and its delete for a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvik::testing {

namespace {

class MemoryEnd final : public link::CircuitIo {
 public:
  MemoryEnd(async::mpsc::UnboundedSender<crypto::Bytes> out,
            async::mpsc::Receiver<crypto::Bytes> in)
      : out_(std::move(out)), in_(std::move(in)) {}
  async::Task<void> send(crypto::Bytes message) override {
    (void)out_.send(std::move(message));  // a gone peer drops it
    co_return;
  }
  async::Task<link::CircuitReceive> recv() override {
    auto got = co_await in_.recv();
    co_return got;
  }

 private:
  async::mpsc::UnboundedSender<crypto::Bytes> out_;
  async::mpsc::Receiver<crypto::Bytes> in_;
};

class RelayedEnd final : public link::CircuitIo {
 public:
  explicit RelayedEnd(std::shared_ptr<PhoneCircuit> phone) : phone_(std::move(phone)) {
    auto [tx, rx] = async::mpsc::unbounded_channel<crypto::Bytes>();
    inbox_ = std::move(rx);
    thread_ = std::thread([this, tx = std::move(tx)] {
      while (!stop_) {
        if (auto m = phone_->recv(std::chrono::milliseconds(20))) {
          (void)tx.send(crypto::Bytes(m->begin(), m->end()));
        } else if (phone_->wait_ended(std::chrono::milliseconds(0))) {
          return;
        }
      }
    });
  }
  ~RelayedEnd() override {
    stop_ = true;
    thread_.join();
  }
  async::Task<void> send(crypto::Bytes message) override {
    phone_->send(std::string(message.begin(), message.end()));
    co_return;
  }
  async::Task<link::CircuitReceive> recv() override {
    auto m = co_await inbox_.recv();
    co_return std::move(m);
  }

 private:
  std::shared_ptr<PhoneCircuit> phone_;
  async::mpsc::Receiver<crypto::Bytes> inbox_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

crypto::ByteView view_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Unicode scalar values of UTF-8 text, each as its own bytes.
std::vector<std::string> scalars(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0)
      n = 4;
    else if (c >= 0xE0)
      n = 3;
    else if (c >= 0xC0)
      n = 2;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

MemoryCircuit memory_circuit() {
  auto [to_phone, phone_in] = async::mpsc::unbounded_channel<crypto::Bytes>();
  auto [to_host, host_in] = async::mpsc::unbounded_channel<crypto::Bytes>();
  return {std::make_unique<MemoryEnd>(std::move(to_phone), std::move(host_in)),
          std::make_unique<MemoryEnd>(std::move(to_host), std::move(phone_in))};
}

std::unique_ptr<link::CircuitIo> relayed_circuit(std::shared_ptr<PhoneCircuit> phone) {
  return std::make_unique<RelayedEnd>(std::move(phone));
}

// ---- screen ----

void PhoneScreen::take(const PhoneJson& frame) {
  if (!frame.is_object() || frame.value("t", "") != "terminal.view.frame") return;
  const auto revision = frame.value("revision", std::uint64_t{0});
  const int part = frame.value("part", -1);
  const int parts = frame.value("parts", 0);
  const std::string terminal = frame.value("terminal_id", "");
  if (parts < 1 || part < 0 || part >= parts) {
    errors.push_back("bad part numbering");
    return;
  }
  if (!pending_.empty() &&
      (revision != pending_revision_ || terminal != pending_terminal_ || parts != pending_count_)) {
    errors.push_back("a frame was left incomplete");
    pending_.clear();
  }
  pending_revision_ = revision;
  pending_terminal_ = terminal;
  pending_count_ = parts;
  if (!pending_.emplace(part, frame).second) errors.push_back("a part came twice");
  if (static_cast<int>(pending_.size()) < parts) return;
  std::vector<PhoneJson> whole;
  for (auto& [i, p] : pending_) whole.push_back(std::move(p));
  pending_.clear();
  apply(whole);
}

void PhoneScreen::place_line(PhoneRow& row, const PhoneJson& line,
                             const std::map<int, PhoneStyle>& styles, int& column) {
  if (!line.contains("runs")) return;
  for (const auto& run : line["runs"]) {
    if (run.contains("x")) column = run["x"].get<int>();
    PhoneStyle style;
    if (run.contains("s")) {
      auto it = styles.find(run["s"].get<int>());
      if (it == styles.end())
        errors.push_back("unknown style id");
      else
        style = it->second;
    }
    const std::string text = run.value("t", "");
    auto put = [&](std::string cell_text, int width) {
      if (column < 0 || column + width > cols) {
        errors.push_back("run beyond the row");
        return false;
      }
      if (cell_text == " " && style.is_null()) cell_text.clear();
      row[column] = PhoneCell{std::move(cell_text), style, width, false};
      if (width == 2) row[column + 1] = PhoneCell{"", nullptr, 1, true};
      column += width;
      return true;
    };
    if (run.contains("w")) {
      if (!put(text, run["w"].get<int>())) return;
    } else {
      for (auto& ch : scalars(text))
        if (!put(ch, 1)) return;
    }
  }
}

void PhoneScreen::apply(const std::vector<PhoneJson>& parts) {
  const PhoneJson& head = parts[0].contains("head") ? parts[0]["head"] : PhoneJson();
  if (!head.is_object()) {
    errors.push_back("part 0 without a head");
    return;
  }
  const std::string kind = head.value("kind", "");
  const int history_lines = head.value("history", 0);
  std::map<int, PhoneStyle> styles;
  for (const auto& p : parts)
    if (p.contains("styles"))
      for (const auto& s : p["styles"]) {
        PhoneJson copy = s;
        copy.erase("id");
        styles[s["id"].get<int>()] = std::move(copy);
      }

  if (kind == "snapshot") {
    cols = head["cols"].get<int>();
    rows = head["rows"].get<int>();
    palette = head["palette"];
    screen.assign(rows, PhoneRow(cols));
    history.clear();
    history.resize(history_lines, PhoneRow(cols));
  } else if (kind == "delta") {
    if (head["cols"].get<int>() != cols || head["rows"].get<int>() != rows)
      errors.push_back("delta of another size");
    const int scroll = head.value("scroll", 0);
    const int n = std::min(scroll, rows);
    for (int i = 0; i < n; ++i) history.push_back(std::move(screen[i]));
    screen.erase(screen.begin(), screen.begin() + n);
    screen.resize(rows, PhoneRow(cols));
    const int unknown = scroll - n - history_lines;
    if (unknown < 0) errors.push_back("more history lines than rows scrolled");
    // A flood scrolls far more rows than the phone keeps: only those it keeps are made,
    // and rows it was never sent stay empty (the frame's lines fill the others).
    const int added = std::max(unknown, 0) + history_lines;
    const int kept = std::min(added, kPhoneHistory);
    if (added >= kPhoneHistory) history.clear();
    for (int i = 0; i < kept - history_lines; ++i) history.emplace_back();
    for (int i = 0; i < history_lines; ++i) history.emplace_back(cols);
  } else if (kind == "history") {
    for (int i = 0; i < history_lines; ++i) history.emplace_front(cols);
  } else {
    errors.push_back("unknown kind");
    return;
  }
  while (history.size() > static_cast<std::size_t>(kPhoneHistory)) history.pop_front();
  if (head.contains("cursor")) cursor = head["cursor"];
  alt = head.value("alt", false);

  const int base = kind == "history" ? history_lines : static_cast<int>(history.size());
  bool have_last = false;
  int last_y = 0, column = 0;
  for (const auto& p : parts) {
    if (!p.contains("lines")) continue;
    for (const auto& line : p["lines"]) {
      const int y = line["y"].get<int>();
      PhoneRow* row = nullptr;
      if (y >= 0 && y < rows)
        row = &screen[y];
      else if (y < 0 && -y <= history_lines && base + y >= 0 &&
               base + y < static_cast<int>(history.size()))
        row = &history[base + y];
      if (!row) {
        errors.push_back("line outside the frame");
        continue;
      }
      const bool continues = have_last && last_y == y;
      if (!continues) {
        *row = PhoneRow(cols);
        column = 0;
      }
      place_line(*row, line, styles, column);
      have_last = true;
      last_y = y;
    }
  }
  revision = parts[0].value("revision", std::uint64_t{0});
  last_kind = kind;
  ++frames_applied;
}

std::string PhoneScreen::row_text(int y) const {
  if (y < 0 || y >= static_cast<int>(screen.size())) return {};
  std::string out;
  for (const auto& c : screen[y]) {
    if (c.covered) continue;
    out += c.text.empty() ? " " : c.text;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// ---- phone ----

TestPhone::TestPhone(std::unique_ptr<link::CircuitIo> circuit,
                     const crypto::Bytes32& static_private, Options options)
    : circuit_(std::move(circuit)), key_(static_private), options_(std::move(options)) {}

TestPhone::TestPhone(std::unique_ptr<link::CircuitIo> circuit,
                     const crypto::Bytes32& static_private)
    : TestPhone(std::move(circuit), static_private, Options{}) {}

TestPhone::~TestPhone() = default;

crypto::Bytes32 TestPhone::random_key() {
  crypto::Bytes32 k{};
  RAND_bytes(k.data(), static_cast<int>(k.size()));
  return k;
}

crypto::Bytes32 TestPhone::public_key_of(const crypto::Bytes32& static_private) {
  return crypto::x25519_public_key(static_private);
}

crypto::Bytes32 TestPhone::public_key() const { return public_key_of(key_); }

async::Task<bool> TestPhone::handshake(std::chrono::milliseconds limit) {
  crypto::noise::HandshakeConfig config;
  config.protocol = crypto::noise::Protocol::XX_25519_ChaChaPoly_SHA256;
  config.role = crypto::noise::Role::Initiator;
  config.prologue = view_of(options_.prologue);
  config.static_private = key_;
  auto state = crypto::noise::HandshakeState::create(config);
  if (!state) co_return false;
  auto first = state->write_message(view_of(options_.first_payload));
  if (!first) co_return false;
  co_await circuit_->send(std::move(*first));
  auto second = co_await async::timeout(limit, circuit_->recv());
  if (!second || !*second || !**second) co_return false;
  if (!state->read_message(***second)) co_return false;
  auto third = state->write_message({});
  if (!third) co_return false;
  co_await circuit_->send(std::move(*third));
  auto transport = std::move(*state).split();
  if (!transport) co_return false;
  transport_.emplace(std::move(*transport));
  co_return true;
}

crypto::Bytes TestPhone::seal(std::string_view frame) {
  if (!transport_) return {};  // no handshake: the test has failed already
  auto m = transport_->encrypt(view_of(frame));
  return m ? std::move(*m) : crypto::Bytes{};
}

async::Task<void> TestPhone::send_raw(crypto::Bytes message) {
  if (circuit_) co_await circuit_->send(std::move(message));
}

async::Task<void> TestPhone::send(std::string_view frame) { co_await send_raw(seal(frame)); }

async::Task<void> TestPhone::send_json(const PhoneJson& frame) { co_await send(frame.dump()); }

async::Task<std::optional<PhoneJson>> TestPhone::recv(std::chrono::milliseconds limit) {
  if (!circuit_ || circuit_ended_ || !transport_) co_return std::nullopt;
  auto got = co_await async::timeout(limit, circuit_->recv());
  if (!got) co_return std::nullopt;
  if (!*got || !**got) {
    circuit_ended_ = true;
    co_return std::nullopt;
  }
  auto plain = transport_->decrypt(***got);
  if (!plain) co_return std::nullopt;
  auto frame = PhoneJson::parse(plain->begin(), plain->end(), nullptr, false);
  if (!frame.is_object()) co_return std::nullopt;
  if (frame.value("t", "") == "terminal.view.frame") screen_.take(frame);
  co_return frame;
}

async::Task<std::optional<PhoneJson>> TestPhone::recv_type(std::string_view type,
                                                           std::chrono::milliseconds limit) {
  const auto until = async::Clock::now() + limit;
  for (;;) {
    const auto left = until - async::Clock::now();
    if (left <= async::Duration::zero()) co_return std::nullopt;
    auto f = co_await recv(std::chrono::duration_cast<std::chrono::milliseconds>(left));
    if (!f) co_return std::nullopt;
    if (f->value("t", "") == type) co_return f;
    skipped_.push_back(std::move(*f));
  }
}

async::Task<bool> TestPhone::ended(std::chrono::milliseconds limit) {
  const auto until = async::Clock::now() + limit;
  while (!circuit_ended_) {
    const auto left = until - async::Clock::now();
    if (left <= async::Duration::zero()) co_return false;
    auto got = co_await async::timeout(left, circuit_->recv());
    if (!got) co_return false;
    if (!*got || !**got) {
      circuit_ended_ = true;
      break;
    }
    if (transport_)
      if (auto plain = transport_->decrypt(***got))
        skipped_.push_back(PhoneJson::parse(plain->begin(), plain->end(), nullptr, false));
  }
  co_return true;
}

void TestPhone::hang_up() { circuit_.reset(); }

}  // namespace korvik::testing
