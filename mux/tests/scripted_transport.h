// A service transport driven by the test: inbound frames are pushed, every send is
// recorded and may be refused or held, and the generation is set by hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "mux/frame.h"
#include "mux/service_transport.h"

namespace korvik::mux::testing_support {

struct SentFrame {
  std::optional<std::uint64_t> generation;
  Lane lane = Lane::Interactive;
  std::uint64_t id = 0;
  std::vector<std::uint8_t> payload;
  std::uint16_t flags = 0;
};

class ScriptedTransport final : public ServiceTransport {
 public:
  using Inbound = std::expected<std::optional<InboundFrame>, ServiceError>;
  // A send's fate: nullopt sends it; an error refuses it.
  using Rule = std::function<std::optional<ServiceError>(const SentFrame&)>;

  ScriptedTransport() {
    auto [tx, rx] = async::mpsc::unbounded_channel<Inbound>();
    in_tx_ = std::move(tx);
    in_rx_ = std::move(rx);
    auto [gtx, grx] = async::watch::channel<std::uint64_t>(0);
    gen_tx_ = std::move(gtx);
  }

  void push(InboundFrame f) { (void)in_tx_.send(Inbound(std::move(f))); }
  void push_error(ServiceError e) { (void)in_tx_.send(Inbound(std::unexpected(std::move(e)))); }
  void end() { in_tx_ = {}; }
  void set_generation(std::uint64_t g) { gen_tx_.send(g); }
  void set_rule(Rule rule) {
    std::lock_guard lock(mu_);
    rule_ = std::move(rule);
  }
  // Sends with one of these flags wait until release().
  void hold(std::uint16_t flags) { held_ = flags; }
  void release() {
    held_ = 0;
    release_.send(release_.borrow() + 1);
  }

  std::vector<SentFrame> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<SentFrame> sent_with(std::uint16_t flag) const {
    std::vector<SentFrame> out;
    for (auto& f : sent())
      if (f.flags & flag) out.push_back(f);
    return out;
  }
  int shutdowns() const { return shutdowns_.load(); }
  int held_now() const { return holding_.load(); }
  std::uint64_t last_held() const { return last_held_.load(); }

  async::Task<std::expected<void, ServiceError>> send(std::optional<std::uint64_t> generation,
                                                      Lane lane, std::uint64_t stream_id,
                                                      std::vector<std::uint8_t> payload,
                                                      std::uint16_t flags) override {
    return send_on(this, SentFrame{generation, lane, stream_id, std::move(payload), flags});
  }
  async::Task<Inbound> recv() override { return recv_on(this); }
  async::watch::Receiver<std::uint64_t> watch_state() override { return gen_tx_.subscribe(); }
  async::Task<std::expected<void, ServiceError>> shutdown() override {
    ++shutdowns_;
    return done();
  }

 private:
  static async::Task<std::expected<void, ServiceError>> done() {
    co_return std::expected<void, ServiceError>{};
  }
  static async::Task<std::expected<void, ServiceError>> send_on(ScriptedTransport* self,
                                                                SentFrame frame) {
    if (frame.flags & self->held_.load()) {
      self->last_held_ = frame.id;
      ++self->holding_;
      auto rx = self->release_.subscribe();
      (void)co_await rx.changed();
      --self->holding_;
    }
    std::optional<ServiceError> refused;
    {
      std::lock_guard lock(self->mu_);
      if (self->rule_) refused = self->rule_(frame);
      if (!refused) self->sent_.push_back(frame);
    }
    if (refused) co_return std::unexpected(std::move(*refused));
    co_return std::expected<void, ServiceError>{};
  }
  static async::Task<Inbound> recv_on(ScriptedTransport* self) {
    auto got = co_await self->in_rx_.recv();
    if (!got) co_return Inbound(std::nullopt);
    co_return std::move(*got);
  }

  async::mpsc::UnboundedSender<Inbound> in_tx_;
  async::mpsc::Receiver<Inbound> in_rx_;
  async::watch::Sender<std::uint64_t> gen_tx_;
  async::watch::Sender<int> release_ = async::watch::channel<int>(0).first;
  std::atomic<std::uint16_t> held_{0};
  std::atomic<int> holding_{0};
  std::atomic<std::uint64_t> last_held_{0};
  mutable std::mutex mu_;
  Rule rule_;
  std::vector<SentFrame> sent_;
  std::atomic<int> shutdowns_{0};
};

inline InboundFrame inbound(std::uint64_t id, Lane lane, std::uint16_t flags,
                            std::string payload = "", std::uint64_t generation = 0,
                            std::uint64_t sequence = 1) {
  return InboundFrame{std::vector<std::uint8_t>(payload.begin(), payload.end()),
                      generation,
                      id,
                      sequence,
                      flags,
                      lane};
}

}  // namespace korvik::mux::testing_support
