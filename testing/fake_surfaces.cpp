/*
 * Stands in for the surfaces a link session works on, with outcomes, delays and terminal contents
 * set by the test. Each workspace or terminal operation goes through run(), which logs the call,
 * waits while the operation is held and returns the scripted outcome. Opening a terminal then
 * hands out a source fed by the ScriptedView added for that id; the view keeps what its sources
 * were sent, so the test can read it after they are gone. FakeSurfaces and each view have their
 * own mu_, and neither is held across a wait.
 */
#include "testing/fake_surfaces.h"

#include "platform/async/time.h"

// g++ 12 inlines the frame allocation of a coroutine called from one place and then takes
// Asio's aligned frame new and its delete for a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvik::testing {

// The receiving end of one open() of a view. It shares ownership of the view and records into it
// under the view's mu_, which also guards closed_.
class ScriptedSource final : public link::ViewSource {
 public:
  ScriptedSource(std::shared_ptr<ScriptedView> view,
                 async::mpsc::Receiver<link::ViewSnapshot> snapshots)
      : view_(std::move(view)), snapshots_(std::move(snapshots)) {}
  // Destruction counts as a close, but close() acts once, so closing explicitly and then
  // destroying the source adds one to closes().
  ~ScriptedSource() override { close(); }

  async::Task<std::optional<link::ViewSnapshot>> next_snapshot() override {
    // Waits without the view's mu_, so push() and end() can take it in the meantime.
    auto next = co_await snapshots_.recv();
    co_return next;
  }
  async::Task<std::vector<link::ViewRow>> read_history(std::uint32_t start,
                                                       std::uint16_t count) override {
    std::lock_guard g(view_->mu_);
    view_->history_reads_.emplace_back(start, count);
    std::vector<link::ViewRow> out;
    // Clipped to the rows there are: with 10 rows, start 8 and count 5 give rows 8 and 9, and a
    // start past the end gives none. The request is logged either way.
    for (std::uint32_t i = start; i < start + count && i < view_->history_.size(); ++i)
      out.push_back(view_->history_[i]);
    co_return out;
  }
  void send_input(std::vector<link::InputUnit> units) override {
    std::lock_guard g(view_->mu_);
    // Input after close() is dropped, so inputs() shows just what arrived while the source was
    // open.
    if (!closed_) view_->inputs_.push_back(std::move(units));
  }
  void resize(std::uint16_t cols, std::uint16_t rows) override {
    std::lock_guard g(view_->mu_);
    if (!closed_) view_->resizes_.emplace_back(cols, rows);
  }
  void close() override {
    std::lock_guard g(view_->mu_);
    if (closed_) return;
    closed_ = true;
    ++view_->closes_;
  }

 private:
  std::shared_ptr<ScriptedView> view_;
  async::mpsc::Receiver<link::ViewSnapshot> snapshots_;
  bool closed_ = false;
};

void ScriptedView::push(link::ViewSnapshot snapshot) {
  std::lock_guard g(mu_);
  // After end() there is no sender, and the snapshot is dropped.
  if (snapshots_) (void)snapshots_->send(std::move(snapshot));
}

void ScriptedView::end() {
  std::lock_guard g(mu_);
  // Destroying the sender is what ends the stream; a later open() installs a new one.
  snapshots_.reset();
}

void ScriptedView::set_history(std::vector<link::ViewRow> rows) {
  std::lock_guard g(mu_);
  history_ = std::move(rows);
}

// Each open gets its own channel, and the new sender replaces the last, so push() reaches the
// latest source alone. The view must be owned by a shared_ptr, as add_view() arranges, for
// shared_from_this() to work.
std::unique_ptr<link::ViewSource> ScriptedView::open() {
  auto [tx, rx] = async::mpsc::unbounded_channel<link::ViewSnapshot>();
  {
    std::lock_guard g(mu_);
    snapshots_.emplace(std::move(tx));
    ++opens_;
  }
  return std::make_unique<ScriptedSource>(shared_from_this(), std::move(rx));
}

std::vector<std::vector<link::InputUnit>> ScriptedView::inputs() const {
  std::lock_guard g(mu_);
  return inputs_;
}
std::vector<std::pair<std::uint16_t, std::uint16_t>> ScriptedView::resizes() const {
  std::lock_guard g(mu_);
  return resizes_;
}
std::vector<std::pair<std::uint32_t, std::uint16_t>> ScriptedView::history_reads() const {
  std::lock_guard g(mu_);
  return history_reads_;
}
int ScriptedView::closes() const {
  std::lock_guard g(mu_);
  return closes_;
}
int ScriptedView::opens() const {
  std::lock_guard g(mu_);
  return opens_;
}

FakeSurfaces::FakeSurfaces() {
  auto [tx, rx] = async::watch::channel<link::Listing>({});
  listing_.emplace(std::move(tx));
  // Kept so that subscribe() still has a receiver to copy once drop_listing() has destroyed the
  // sender.
  listing_rx_ = std::move(rx);
}

FakeSurfaces::~FakeSurfaces() = default;

void FakeSurfaces::set_listing(link::Listing listing) {
  std::lock_guard g(mu_);
  if (listing_) listing_->send(std::move(listing));
}

void FakeSurfaces::drop_listing() {
  std::lock_guard g(mu_);
  listing_.reset();
}

// The outcome stays for every later call of op until another replaces it; it is not used up.
void FakeSurfaces::script(const std::string& op, Scripted outcome) {
  std::lock_guard g(mu_);
  scripted_[op] = std::move(outcome);
}

void FakeSurfaces::hold(const std::string& op) {
  std::lock_guard g(mu_);
  auto [tx, rx] = async::watch::channel<bool>(true);
  // Holding again replaces the channel. Calls already waiting stay on the former one, which
  // release() no longer reaches, so release before holding anew.
  holds_.insert_or_assign(op, std::move(tx));
}

void FakeSurfaces::release(const std::string& op) {
  std::lock_guard g(mu_);
  // The entry stays with the value false, so later calls of op pass straight through until the
  // next hold().
  if (auto it = holds_.find(op); it != holds_.end()) it->second.send(false);
}

std::shared_ptr<ScriptedView> FakeSurfaces::add_view(const std::string& terminal_id) {
  std::lock_guard g(mu_);
  auto view = std::make_shared<ScriptedView>();
  // Adding an id again replaces the view for later opens; sources already open keep the old one.
  views_[terminal_id] = view;
  return view;
}

std::vector<std::string> FakeSurfaces::calls() const {
  std::lock_guard g(mu_);
  return calls_;
}

// Counts calls that got past their hold, whereas calls() lists them from the start. A held call is
// thus in calls() but not yet counted here.
int FakeSurfaces::finished(const std::string& op) const {
  std::lock_guard g(mu_);
  auto it = finished_.find(op);
  return it == finished_.end() ? 0 : it->second;
}

std::vector<std::uint64_t> FakeSurfaces::open_sessions() const {
  std::lock_guard g(mu_);
  return open_sessions_;
}

async::watch::Receiver<link::Listing> FakeSurfaces::subscribe() {
  std::lock_guard g(mu_);
  if (listing_) return listing_->subscribe();
  return listing_rx_;
}

// The common path of the operations. The outcome is copied before the wait, so a script() made
// during a hold affects later calls and not the one waiting. An operation without a script gets a
// default Scripted.
async::Task<FakeSurfaces::Scripted> FakeSurfaces::run(std::string op, std::string call) {
  std::optional<async::watch::Receiver<bool>> hold;
  Scripted result;
  {
    std::lock_guard g(mu_);
    calls_.push_back(std::move(call));
    if (auto it = holds_.find(op); it != holds_.end()) hold.emplace(it->second.subscribe());
    if (auto it = scripted_.find(op); it != scripted_.end()) result = it->second;
  }
  // Reached with mu_ released; otherwise release() could not take the lock to end the wait.
  if (hold && hold->borrow()) (void)co_await hold->wait_for([](bool held) { return !held; });
  std::lock_guard g(mu_);
  ++finished_[op];
  co_return result;
}

async::Task<link::CreateOutcome> FakeSurfaces::create_workspace() {
  auto r = co_await run("create_workspace", "create_workspace");
  co_return link::CreateOutcome{r.outcome, r.id};
}

async::Task<int> FakeSurfaces::rename_workspace(std::string workspace_id, std::string title) {
  auto r = co_await run("rename_workspace", "rename_workspace " + workspace_id + " " + title);
  co_return r.outcome;
}

async::Task<int> FakeSurfaces::close_workspace(std::string workspace_id) {
  auto r = co_await run("close_workspace", "close_workspace " + workspace_id);
  co_return r.outcome;
}

async::Task<link::CreateOutcome> FakeSurfaces::create_terminal(std::string workspace_id) {
  auto r = co_await run("create_terminal", "create_terminal " + workspace_id);
  co_return link::CreateOutcome{r.outcome, r.id};
}

async::Task<int> FakeSurfaces::close_terminal(std::string workspace_id, std::string terminal_id) {
  auto r = co_await run("close_terminal", "close_terminal " + workspace_id + " " + terminal_id);
  co_return r.outcome;
}

async::Task<link::OpenViewResult> FakeSurfaces::open_terminal_view(std::uint64_t session_id,
                                                                   std::string terminal_id,
                                                                   std::uint16_t cols,
                                                                   std::uint16_t rows) {
  auto r =
      co_await run("open_terminal_view", "open_terminal_view " + terminal_id + " " +
                                             std::to_string(cols) + "x" + std::to_string(rows));
  std::shared_ptr<ScriptedView> view;
  {
    std::lock_guard g(mu_);
    // Logged even when the open is refused below.
    open_sessions_.push_back(session_id);
    if (auto it = views_.find(terminal_id); it != views_.end()) view = it->second;
  }
  // A scripted refusal wins over the view lookup, and an unknown terminal gives outcome 1. Neither
  // reaches open(), so opens() counts successful ones.
  if (r.outcome != 0) co_return link::OpenViewResult{r.outcome};
  if (!view) co_return link::OpenViewResult{1};
  co_return link::OpenViewResult{view->open()};
}

// The condition is tested before the deadline, so one that already holds gives true even with a
// limit of zero, and it gets a last try after the final sleep. Sleeping 2 ms between tries lets
// other tasks run.
async::Task<bool> eventually(std::function<bool()> condition, std::chrono::milliseconds limit) {
  const auto until = async::Clock::now() + limit;
  while (!condition()) {
    if (async::Clock::now() >= until) co_return false;
    co_await async::sleep(std::chrono::milliseconds(2));
  }
  co_return true;
}

}  // namespace korvik::testing
