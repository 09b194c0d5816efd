// An in-memory physical link for tests: frames pushed by the test come out of
// recv() in order; frames sent are kept for the test to read.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "mux/physical_link.h"
#include "platform/async/async.h"

namespace korvik::mux::testing {

class MemoryLink final : public PhysicalLink {
 public:
  explicit MemoryLink(std::string label = "mem", std::uint64_t limit = 65535)
      : label_(std::move(label)), limit_(limit) {
    auto [tx, rx] = async::mpsc::unbounded_channel<std::expected<LinkFrame, LinkError>>();
    in_tx_ = std::move(tx);
    in_rx_ = std::move(rx);
  }

  // What recv() yields next; end() ends the link.
  void push(LinkFrame frame) { (void)in_tx_.send(std::move(frame)); }
  void fail(LinkError error) { (void)in_tx_.send(std::unexpected(std::move(error))); }
  void end() { in_tx_ = {}; }

  std::vector<LinkFrame> sent() const {
    std::lock_guard lock(mu_);
    return {sent_.begin(), sent_.end()};
  }
  void fail_sends(bool on) { fail_sends_ = on; }
  void set_pending_control(bool on) { pending_ = on; }
  int closes() const { return closes_; }
  // recv() calls so far: a reader asking again has handed on what it took.
  int recv_calls() const { return recv_calls_; }

  std::string label() const override { return label_; }
  std::uint64_t max_frame_len() const override { return limit_; }
  bool has_pending_control() const override { return pending_; }
  async::Task<std::expected<void, LinkError>> send(LinkFrame frame) override {
    if (fail_sends_) co_return std::unexpected(LinkTransport{"broken pipe"});
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(frame));
    co_return std::expected<void, LinkError>{};
  }
  async::Task<std::expected<std::optional<LinkFrame>, LinkError>> recv() override {
    ++recv_calls_;
    auto item = co_await in_rx_.recv();
    if (!item) co_return std::optional<LinkFrame>{};
    if (!*item) co_return std::unexpected(item->error());
    co_return std::optional<LinkFrame>(std::move(**item));
  }
  async::Task<std::expected<void, LinkError>> close() override {
    ++closes_;
    co_return std::expected<void, LinkError>{};
  }

 private:
  std::string label_;
  std::uint64_t limit_;
  async::mpsc::UnboundedSender<std::expected<LinkFrame, LinkError>> in_tx_;
  async::mpsc::Receiver<std::expected<LinkFrame, LinkError>> in_rx_;
  mutable std::mutex mu_;
  std::deque<LinkFrame> sent_;
  std::atomic<bool> fail_sends_{false}, pending_{false};
  std::atomic<int> closes_{0}, recv_calls_{0};
};

// Two connected ends: what one sends the other receives. Dropping or closing
// an end ends the other's receive.
class PipeEnd final : public PhysicalLink {
 public:
  using Chan = std::pair<async::mpsc::UnboundedSender<LinkFrame>, async::mpsc::Receiver<LinkFrame>>;
  PipeEnd(async::mpsc::UnboundedSender<LinkFrame> out, async::mpsc::Receiver<LinkFrame> in)
      : out_(std::move(out)), in_(std::move(in)) {}
  // Outlives the end, for tests of who closed it.
  std::shared_ptr<std::atomic<int>> close_count() const { return closes_; }

  std::string label() const override { return "pipe"; }
  std::uint64_t max_frame_len() const override { return 65535; }
  bool has_pending_control() const override { return false; }
  async::Task<std::expected<void, LinkError>> send(LinkFrame frame) override {
    if (!out_.send(std::move(frame))) co_return std::unexpected(LinkClosed{});
    co_return std::expected<void, LinkError>{};
  }
  async::Task<std::expected<std::optional<LinkFrame>, LinkError>> recv() override {
    co_return co_await in_.recv();
  }
  async::Task<std::expected<void, LinkError>> close() override {
    ++*closes_;
    out_ = {};
    co_return std::expected<void, LinkError>{};
  }

 private:
  async::mpsc::UnboundedSender<LinkFrame> out_;
  async::mpsc::Receiver<LinkFrame> in_;
  std::shared_ptr<std::atomic<int>> closes_ = std::make_shared<std::atomic<int>>(0);
};

inline std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> pipe() {
  auto a = async::mpsc::unbounded_channel<LinkFrame>();
  auto b = async::mpsc::unbounded_channel<LinkFrame>();
  return {std::make_unique<PipeEnd>(std::move(a.first), std::move(b.second)),
          std::make_unique<PipeEnd>(std::move(b.first), std::move(a.second))};
}

}  // namespace korvik::mux::testing
