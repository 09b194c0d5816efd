// Stand-ins for the desktop's UI side of the phone link: a SurfaceProvider with a
// listing watch, scripted outcomes and operations that can be held open, and scripted
// terminal views (hand-built grids and history, recorded input).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/surface_provider.h"
#include "platform/async/channel_mpsc.h"
#include "platform/async/channel_watch.h"

namespace korvik::testing {

// One terminal that phones can view. The test pushes snapshots; each opened source takes
// them in order.
class ScriptedView : public std::enable_shared_from_this<ScriptedView> {
 public:
  // The next snapshot of the source opened last.
  void push(link::ViewSnapshot snapshot);
  // The source opened last yields none from now on (the mirror ended).
  void end();
  void set_history(std::vector<link::ViewRow> rows);

  std::unique_ptr<link::ViewSource> open();

  // What the sources were asked, in order.
  std::vector<std::vector<link::InputUnit>> inputs() const;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> resizes() const;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> history_reads() const;
  int closes() const;
  int opens() const;

 private:
  friend class ScriptedSource;
  mutable std::mutex mu_;
  std::optional<async::mpsc::UnboundedSender<link::ViewSnapshot>> snapshots_;
  std::vector<link::ViewRow> history_;
  std::vector<std::vector<link::InputUnit>> inputs_;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> resizes_;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> history_reads_;
  int closes_ = 0;
  int opens_ = 0;
};

class FakeSurfaces final : public link::SurfaceProvider {
 public:
  // The operations by name: "create_workspace", "rename_workspace", "close_workspace",
  // "create_terminal", "close_terminal", "open_terminal_view".
  struct Scripted {
    int outcome = 0;
    std::optional<std::string> id;
  };

  FakeSurfaces();
  ~FakeSurfaces() override;

  void set_listing(link::Listing listing);
  // The listing's source goes away.
  void drop_listing();
  void script(const std::string& op, Scripted outcome);
  // Calls of the operation wait until released.
  void hold(const std::string& op);
  void release(const std::string& op);
  std::shared_ptr<ScriptedView> add_view(const std::string& terminal_id);

  // "op arg arg", in call order; started and finished counts.
  std::vector<std::string> calls() const;
  int finished(const std::string& op) const;
  std::vector<std::uint64_t> open_sessions() const;

  async::watch::Receiver<link::Listing> subscribe() override;
  async::Task<link::CreateOutcome> create_workspace() override;
  async::Task<int> rename_workspace(std::string workspace_id, std::string title) override;
  async::Task<int> close_workspace(std::string workspace_id) override;
  async::Task<link::CreateOutcome> create_terminal(std::string workspace_id) override;
  async::Task<int> close_terminal(std::string workspace_id, std::string terminal_id) override;
  async::Task<link::OpenViewResult> open_terminal_view(std::uint64_t session_id,
                                                       std::string terminal_id, std::uint16_t cols,
                                                       std::uint16_t rows) override;

 private:
  async::Task<Scripted> run(std::string op, std::string call);

  mutable std::mutex mu_;
  std::optional<async::watch::Sender<link::Listing>> listing_;
  async::watch::Receiver<link::Listing> listing_rx_;
  std::map<std::string, Scripted> scripted_;
  std::map<std::string, async::watch::Sender<bool>> holds_;
  std::map<std::string, std::shared_ptr<ScriptedView>> views_;
  std::vector<std::string> calls_;
  std::map<std::string, int> finished_;
  std::vector<std::uint64_t> open_sessions_;
};

// Polls until the condition holds or the time is up (for effects on other tasks).
async::Task<bool> eventually(std::function<bool()> condition,
                             std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace korvik::testing
