/*
 * Provides the client end of a loopback TCP transport whose links misbehave on demand.
 * LoopbackTransport::open connects a socket, wraps it in TcpLink, which frames records, and wraps
 * that in FaultLink, which counts records and applies the link's current fault. That fault lives
 * in a Control shared by the link and the FaultPlan, so a test can change it while the link is in
 * use. The plan also hands each new link its first fault, from a script or a seeded generator, and
 * transports made by one factory share the same plan.
 */
#include "testing/mux/fault_link.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <cstring>

namespace korvik::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using mux::LinkError;
using mux::LinkFrame;

namespace {

// Bounds the length a peer may announce, so a bad prefix ends in a protocol error before the
// buffer is grown for it.
constexpr std::size_t max_inbound = 1 << 20;
constexpr std::size_t read_room = 64 * 1024;

class TcpLink final : public mux::PhysicalLink {
 public:
  TcpLink(tcp::socket socket, std::uint64_t limit, std::string label)
      : socket_(std::move(socket)), limit_(limit), label_(std::move(label)) {}

  std::string label() const override { return label_; }
  std::uint64_t max_frame_len() const override { return limit_; }
  bool has_pending_control() const override { return false; }

  async::Task<std::expected<void, LinkError>> send(LinkFrame frame) override {
    if (frame.size() > limit_)
      co_return std::unexpected(mux::LinkFrameTooLarge{frame.size(), limit_});
    // One record may take several socket writes, so the lock is held until the whole of it is out;
    // otherwise concurrent sends could mix their bytes. The length goes first, big-endian: 300
    // bytes gives 00 00 01 2C.
    auto guard = co_await write_lock_.lock();
    std::uint8_t head[4] = {std::uint8_t(frame.size() >> 24), std::uint8_t(frame.size() >> 16),
                            std::uint8_t(frame.size() >> 8), std::uint8_t(frame.size())};
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(frame)};
    boost::system::error_code ec;
    co_await asio::async_write(socket_, bufs, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(mux::LinkTransport{ec.message()});
    co_return std::expected<void, LinkError>{};
  }

  // Reads as much as the socket has into one buffer and cuts records from it,
  // so a burst of small records costs one read.
  async::Task<std::expected<std::optional<LinkFrame>, LinkError>> recv() override {
    for (;;) {
      // Unread bytes lie in [pos_, end_). The loop needs 4 of them to learn the length, then 4 + n
      // for the record; with 6 bytes held of a 10-byte record, want becomes 14 and the loop goes
      // on to read more.
      std::size_t want = 4;
      if (end_ - pos_ >= 4) {
        const std::uint8_t* h = buf_.data() + pos_;
        std::size_t n =
            (std::size_t(h[0]) << 24) | (std::size_t(h[1]) << 16) | (std::size_t(h[2]) << 8) | h[3];
        if (n > max_inbound)
          co_return std::unexpected(mux::LinkProtocol{fmt::format("record of {} bytes", n)});
        if (end_ - pos_ >= 4 + n) {
          LinkFrame frame(h + 4, h + 4 + n);
          pos_ += 4 + n;
          co_return std::optional<LinkFrame>(std::move(frame));
        }
        want = 4 + n;
      }
      // Moves the unread tail to the front before growing, so the buffer does not keep growing
      // with bytes already handed out. The header pointer h must not be used past this point.
      if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
      }
      if (buf_.size() < std::max(want, end_ + read_room))
        buf_.resize(std::max(want, end_ + read_room));
      boost::system::error_code ec;
      std::size_t got =
          co_await socket_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                                           asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof) co_return std::optional<LinkFrame>{};
      if (ec) co_return std::unexpected(mux::LinkTransport{ec.message()});
      end_ += got;
    }
  }

  async::Task<std::expected<void, LinkError>> close() override {
    boost::system::error_code ec;
    // Shutting down both directions lets a recv that is waiting on the socket finish. The error is
    // ignored, as the peer may have gone already.
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    co_return std::expected<void, LinkError>{};
  }

 private:
  tcp::socket socket_;
  std::uint64_t limit_;
  std::string label_;
  async::Mutex<> write_lock_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0, end_ = 0;
};

}  // namespace

// Held strongly by its FaultLink and weakly by the plan. The mutex covers only the fault, which
// links read as a copy; lane is set before the plan learns of the Control and is not changed
// later.
struct FaultPlan::Control {
  std::mutex mu;
  LinkFault fault;
  mux::Lane lane = mux::Lane::Interactive;  // the link's first lane
  void set(LinkFault f) {
    std::lock_guard lock(mu);
    fault = f;
  }
  LinkFault get() {
    std::lock_guard lock(mu);
    return fault;
  }
};

namespace {

class FaultLink final : public mux::PhysicalLink {
 public:
  FaultLink(std::unique_ptr<mux::PhysicalLink> inner, std::shared_ptr<FaultPlan::Control> control,
            std::shared_ptr<FaultPlan> plan)
      : inner_(std::move(inner)), control_(std::move(control)), plan_(std::move(plan)) {
    auto [tx, rx] = async::watch::channel<bool>(false);
    closed_tx_ = std::move(tx);
    closed_rx_ = std::move(rx);
  }

  std::string label() const override { return inner_->label(); }
  std::uint64_t max_frame_len() const override { return inner_->max_frame_len(); }
  bool has_pending_control() const override { return false; }

  async::Task<std::expected<void, LinkError>> send(LinkFrame frame) override {
    auto f = control_->get();
    // Counts from the opening of the link, not from when the fault was set, and each direction has
    // its own count. With after = 6 the seventh record is the first one affected.
    std::uint64_t n = ++out_;
    if (n > f.after) {
      switch (f.kind) {
        case LinkFault::Silence:
          silence_all(f);
          co_return std::expected<void, LinkError>{};
        case LinkFault::Delay:
          co_await async::sleep(f.delay);
          break;
        case LinkFault::Duplicate: {
          auto copy = frame;
          if (auto r = co_await inner_->send(std::move(copy)); !r) co_return r;
          break;
        }
        case LinkFault::BlockWrites: {
          // Waits on its own copy of the receiver until close() sends true, so a blocked send ends
          // with LinkClosed when the link is closed.
          auto rx = closed_rx_;
          (void)co_await rx.wait_for([](bool c) { return c; });
          co_return std::unexpected(mux::LinkClosed{});
        }
        case LinkFault::Cut:
          (void)co_await close();
          co_return std::unexpected(mux::LinkTransport{"cut by the fault link"});
        default:
          break;
      }
    }
    co_return co_await inner_->send(std::move(frame));
  }

  async::Task<std::expected<std::optional<LinkFrame>, LinkError>> recv() override {
    for (;;) {
      // The second copy goes out before anything new is read and is not counted, so it cannot
      // trigger a further duplicate.
      if (duplicate_) co_return std::optional<LinkFrame>(*std::exchange(duplicate_, std::nullopt));
      auto r = co_await inner_->recv();
      if (!r || !*r) co_return r;
      // Read after the record has arrived, so a fault set while this recv was waiting already
      // applies to that record.
      auto f = control_->get();
      std::uint64_t n = ++in_;
      if (n <= f.after) co_return r;
      switch (f.kind) {
        case LinkFault::Silence:
          silence_all(f);
          // Swallows the record but keeps reading, so the end or failure of the inner link is
          // still reported.
          continue;
        case LinkFault::Delay:
          co_await async::sleep(f.delay);
          break;
        case LinkFault::Duplicate:
          duplicate_ = **r;
          break;
        case LinkFault::Cut:
          (void)co_await close();
          co_return std::unexpected(mux::LinkTransport{"cut by the fault link"});
        case LinkFault::DropOne:
          if (!dropped_) {
            dropped_ = true;
            continue;
          }
          break;
        default:
          break;
      }
      co_return r;
    }
  }

  async::Task<std::expected<void, LinkError>> close() override {
    // Signalled before the inner close, so sends held by BlockWrites are released even if that
    // close takes time.
    closed_tx_.send(true);
    co_return co_await inner_->close();
  }

 private:
  // A silent path silences every link open at that moment, as a relay that
  // stops forwarding would; silence_link quiets one link alone.
  void silence_all(const LinkFault& f) {
    // A Silence with after = 0 stays with its own link. It is also the form written to the others
    // below, so without this check each later record would set the fault on all open links again.
    if (f.after == 0) return;
    plan_->hit_open_links(LinkFault{LinkFault::Silence, 0});
  }

  std::unique_ptr<mux::PhysicalLink> inner_;
  std::shared_ptr<FaultPlan::Control> control_;
  std::shared_ptr<FaultPlan> plan_;
  std::atomic<std::uint64_t> in_{0}, out_{0};
  std::optional<LinkFrame> duplicate_;
  bool dropped_ = false;
  async::watch::Sender<bool> closed_tx_;
  async::watch::Receiver<bool> closed_rx_;
};

}  // namespace

LinkFault FaultPlan::next_link() {
  std::lock_guard lock(mu_);
  // Script slots follow the open order across all links of the plan. Past the end of the script, a
  // plan without a seed gives no fault.
  std::size_t index = opened_++;
  if (index < scripted_.size()) return scripted_[index];
  if (!seeded_) return {};
  LinkFault f;
  static constexpr LinkFault::Kind kinds[] = {LinkFault::Silence, LinkFault::Cut, LinkFault::Cut,
                                              LinkFault::Delay, LinkFault::Duplicate};
  // Cut is listed twice, so it takes two of the five draws. The fault starts after 6 to 65
  // records, and a delay lasts 1 to 3 ms.
  f.kind = kinds[rng_() % 5];
  f.after = 6 + rng_() % 60;
  f.delay = std::chrono::milliseconds(1 + rng_() % 3);
  return f;
}

void FaultPlan::set_next(std::vector<LinkFault> faults) {
  std::lock_guard lock(mu_);
  // Fills the slots of links already opened so that the new faults start at the next one: after
  // two opens, the first fault lands in slot 2.
  scripted_.assign(opened_.load(), LinkFault{});
  scripted_.insert(scripted_.end(), faults.begin(), faults.end());
}

void FaultPlan::add(std::weak_ptr<Control> c) {
  std::lock_guard lock(mu_);
  live_.push_back(std::move(c));
}

// Takes the plan's lock and then each Control's, so it must not be called with a Control's lock
// held. Entries of links already gone are skipped.
void FaultPlan::hit_open_links(LinkFault fault) {
  std::lock_guard lock(mu_);
  for (auto& w : live_)
    if (auto c = w.lock()) c->set(fault);
}

void FaultPlan::silence_link(mux::Lane lane) {
  std::lock_guard lock(mu_);
  for (auto& w : live_)
    if (auto c = w.lock(); c && c->lane == lane) c->set(LinkFault{LinkFault::Silence, 0});
}

async::Task<std::string> LoopbackTransport::describe() {
  co_return fmt::format("loopback tcp 127.0.0.1:{}", options_.port);
}

async::Task<std::expected<std::unique_ptr<mux::PhysicalLink>, mux::TransportError>>
LoopbackTransport::open(std::uint64_t generation, mux::Lane lane) {
  using Result = std::expected<std::unique_ptr<mux::PhysicalLink>, mux::TransportError>;
  // Counts attempts, including those that fail below. The plan is asked only after the connect
  // succeeds, so a failed attempt uses up no scripted fault.
  ++opens_;
  if (!options_.scheme_failure.empty())
    co_return std::unexpected(mux::TransportProviderFailure{options_.scheme_failure});
  tcp::socket socket(async::current_runtime().executor());
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options_.port);
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(mux::TransportLink{mux::LinkTransport{ec.message()}});
  socket.set_option(tcp::no_delay(true), ec);
  auto control = std::make_shared<FaultPlan::Control>();
  control->lane = lane;
  // Set before the Control is added to the plan, so this first fault cannot overwrite one that
  // hit_open_links applies.
  control->set(options_.faults->next_link());
  options_.faults->add(control);
  auto tcp_link =
      std::make_unique<TcpLink>(std::move(socket), options_.frame_limit,
                                fmt::format("tcp:{}:{}", mux::lane_name(lane), generation));
  co_return Result(
      std::make_unique<FaultLink>(std::move(tcp_link), std::move(control), options_.faults));
}

async::Task<std::expected<void, mux::TransportError>> LoopbackTransport::close() {
  ++closes_;
  if (options_.close_hangs) co_await async::sleep(std::chrono::hours(1));
  co_return std::expected<void, mux::TransportError>{};
}

async::Task<std::expected<std::shared_ptr<mux::TransportProvider>, mux::TransportError>>
LoopbackFactory::open() {
  ++opened_;
  // The options are copied, but the copies point to the same FaultPlan, so link numbering carries
  // on across reopened transports.
  auto t = std::make_shared<LoopbackTransport>(options_);
  {
    std::lock_guard lock(mu_);
    made_.push_back(t);
  }
  co_return std::shared_ptr<mux::TransportProvider>(t);
}

std::vector<std::shared_ptr<LoopbackTransport>> LoopbackFactory::made() const {
  std::lock_guard lock(mu_);
  return made_;
}

}  // namespace korvik::testing
