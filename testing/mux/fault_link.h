// The client side of the loopback transport: one TCP connection to the test
// daemon per physical link, length-prefixed records, a settable frame limit
// and capability flag, every link passing through a fault-injecting wrapper
// driven by a seeded plan.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "mux/transport.h"
#include "platform/async/async.h"

namespace korvik::testing {

// What one link does to its records once `after` records went each way.
struct LinkFault {
  enum Kind : std::uint8_t {
    None,
    Silence,      // stays open, forwards nothing either way
    Delay,        // every record waits `delay`, order kept
    Duplicate,    // every record goes twice
    BlockWrites,  // sends never finish
    Cut,          // the link fails
    DropOne,      // one inbound record is lost
  };
  Kind kind = None;
  std::uint64_t after = 0;
  std::chrono::milliseconds delay{0};
};

// Shared by every link of a transport and its reopened successors.
class FaultPlan {
 public:
  FaultPlan() = default;
  // Draws a fault for each new link from the seed: after a few dozen records
  // one of Silence, Delay, Duplicate or Cut.
  explicit FaultPlan(std::uint32_t seed) : seeded_(true), rng_(seed) {}

  // The fault for the next link opened (by open order, from 0).
  LinkFault next_link();
  // Sets the fault of links opened from now on (the seed no longer decides).
  void set_next(std::vector<LinkFault> faults);
  std::size_t opened() const { return opened_.load(); }
  // Applies a fault to every link open now.
  void hit_open_links(LinkFault fault);
  // Silences, from now on, only the open links whose first lane is `lane`.
  void silence_link(mux::Lane lane);

  struct Control;
  void add(std::weak_ptr<Control> c);

 private:
  std::mutex mu_;
  bool seeded_ = false;
  std::mt19937 rng_;
  std::vector<LinkFault> scripted_;
  std::atomic<std::size_t> opened_{0};
  std::vector<std::weak_ptr<Control>> live_;
};

struct LoopbackOptions {
  std::uint16_t port = 0;
  std::uint64_t frame_limit = 65535;
  bool multi_link = true;  // the capability flag
  std::shared_ptr<FaultPlan> faults = std::make_shared<FaultPlan>();
  // A close that never finishes, for the shutdown time-out.
  bool close_hangs = false;
  std::string scheme_failure;  // open fails with a provider failure when set
};

class LoopbackTransport final : public mux::TransportProvider {
 public:
  explicit LoopbackTransport(LoopbackOptions options) : options_(std::move(options)) {}
  std::string label() const override { return "loopback"; }
  std::vector<std::uint8_t> capabilities() const override {
    return {std::uint8_t(options_.multi_link ? 1 : 0)};
  }
  std::string peer() const override { return "127.0.0.1"; }
  async::Task<std::string> describe() override;
  async::Task<std::expected<std::unique_ptr<mux::PhysicalLink>, mux::TransportError>> open(
      std::uint64_t generation, mux::Lane lane) override;
  async::Task<std::expected<void, mux::TransportError>> close() override;

  int closes() const { return closes_.load(); }
  int opens() const { return opens_.load(); }

 private:
  LoopbackOptions options_;
  std::atomic<int> closes_{0}, opens_{0};
};

class LoopbackFactory final : public mux::TransportFactory {
 public:
  explicit LoopbackFactory(LoopbackOptions options) : options_(std::move(options)) {}
  async::Task<std::expected<std::shared_ptr<mux::TransportProvider>, mux::TransportError>> open()
      override;
  int opened() const { return opened_.load(); }
  std::vector<std::shared_ptr<LoopbackTransport>> made() const;

 private:
  LoopbackOptions options_;
  std::atomic<int> opened_{0};
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<LoopbackTransport>> made_;
};

}  // namespace korvik::testing
