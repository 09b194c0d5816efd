/*
 * Keeps the account model on the UI thread and moves the blocking core calls off it. create starts
 * a detached worker thread that takes requests from a queue; each reply is posted back to the UI
 * thread and lands in apply, set_update_status or set_google_availability. apply runs the reducer
 * and hands its commands to carry_out, which sets a timer, opens a URL, starts a thread for a
 * Google finish or queues the command for the worker. The Worker object is shared by service and
 * thread, so either may let go of it first; destroying the service closes the queue.
 */
#include "app/src/account/account_service.h"

#include <atomic>
#include <thread>
#include <tuple>
#include <variant>

#include "model/core_api/typed_client.h"
#include "platform/async/channel_mpsc.h"
#include "platform/os/system_facts.h"
#include "platform/os/thread.h"

namespace korvik {

namespace {

// The period of the repeating timer only; the first check is queued by create.
constexpr auto kVersionCheckEvery = std::chrono::hours(6);

struct CheckVersion {};
struct CheckGoogle {};
using Request = std::variant<AccountCommand, CheckVersion, CheckGoogle>;
using Reply = std::variant<AccountEvent, UpdateStatus, std::optional<bool>>;
// Hands a reply to the service on the UI thread; dropped once the service is gone.
using ReplyFn = std::function<void(Reply)>;

// The core of a window opened without services: nobody is signed in there.
class NoCore final : public CoreApi {
 public:
  CoreResult call(std::string_view, codec::Json) override {
    return std::unexpected(CoreErr("not_logged_in", "no core"));
  }
};

}  // namespace

// The request channel: unbounded, sending never waits, and closing it ends the worker after
// the request it is running; what is still queued is dropped with the worker.
struct AccountService::Worker {
  Worker() { std::tie(requests, queue) = async::mpsc::unbounded_channel<Request>(); }

  async::mpsc::UnboundedSender<Request> requests;
  async::mpsc::Receiver<Request> queue;
  // Atomic because the UI thread sets it while the worker thread reads it.
  std::atomic<bool> closed{false};
  ReplyFn reply;  // set once at creation, copied by every job

  bool send(Request request) const { return requests.send(std::move(request)).has_value(); }
  // The flag goes up before the queue closes, so a worker woken by the close already sees it.
  void close() {
    closed.store(true);
    queue.close();
  }
  // Blocks until a request arrives or the queue closes. An empty result ends the loop in
  // run_worker.
  std::optional<Request> next() const {
    auto request = queue.blocking_recv();
    if (closed.load()) return std::nullopt;
    return request;
  }
};

namespace {

// Holds its own shares of the queue and the core, so a call still running when the service dies
// keeps both alive.
void run_worker(std::shared_ptr<AccountService::Worker> worker, std::shared_ptr<CoreApi> core,
                AccountDevice device, ReplyFn reply) {
  os::prepare_thread("account-worker");
  while (auto request = worker->next()) {
    std::visit(
        [&]<typename T>(T& r) {
          if constexpr (std::is_same_v<T, CheckVersion>) {
            reply(UpdateStatus::from_result(core_api::version_check(*core)));
          } else if constexpr (std::is_same_v<T, CheckGoogle>) {
            // The test asks whether the call succeeded, not what it answered: an answer of false
            // goes out as a set false, a failed call as an empty value.
            auto available = core_api::auth_google_available(*core);
            reply(available ? std::optional<bool>(*available) : std::nullopt);
          } else if (auto event = account::run_command(*core, device, std::move(r))) {
            reply(std::move(*event));
          }
        },
        *request);
  }
}

}  // namespace

ui::Entity<AccountService> AccountService::create(ui::App& app, std::shared_ptr<CoreApi> core,
                                                  AccountDevice device) {
  // The threads dereference the core unchecked, so a null one is replaced here.
  if (!core) core = std::make_shared<NoCore>();
  auto entity = app.new_entity<AccountService>([&](ui::Context<AccountService>& cx) {
    AccountService service(core, device, app.now());
    ui::PostFn post = app.poster();
    ui::App* in = &app;
    ui::WeakEntity<AccountService> weak = cx.weak_entity();
    // Called on the worker or on a Google finish thread; it touches no service state itself and
    // only posts the reply to the UI thread.
    ReplyFn reply = [post, in, weak](Reply r) {
      post([in, weak, r = std::move(r)]() mutable {
        weak.update(*in, [&](AccountService& s, ui::Context<AccountService>& scx) {
          std::visit(
              [&]<typename T>(T& value) {
                if constexpr (std::is_same_v<T, AccountEvent>)
                  s.apply(std::move(value), scx);
                else if constexpr (std::is_same_v<T, UpdateStatus>)
                  s.set_update_status(std::move(value), scx);
                else
                  s.set_google_availability(value, scx);
              },
              r);
        });
      });
    };
    // Stored before the next line moves reply into the thread; carry_out copies it from here for
    // each Google finish.
    service.worker_->reply = reply;
    std::thread(run_worker, service.worker_, core, std::move(device), std::move(reply)).detach();
    service.version_timer_ = app.set_interval(kVersionCheckEvery, [weak](ui::App& a) {
      weak.update(a, [](AccountService& s, ui::Context<AccountService>& scx) {
        s.request_version_check(scx);
      });
    });
    return service;
  });
  entity.update(app, [](AccountService& s, ui::Context<AccountService>& cx) {
    // Sent directly, since google_check_running_ starts out true and request_google_check would
    // return early.
    s.worker_->send(CheckGoogle{});
    cx.notify();
    s.apply(AccountEvent::RefreshMachines{}, cx);
    if (!s.version_check_running_) {
      s.version_check_running_ = true;
      s.worker_->send(CheckVersion{});
      cx.notify();
    }
  });
  return entity;
}

AccountService::AccountService(std::shared_ptr<CoreApi> core, AccountDevice device,
                               ui::Duration started)
    : device_(std::move(device)),
      started_(started),
      worker_(std::make_shared<Worker>()),
      core_(std::move(core)),
      utc_offset_secs_(os::utc_offset_seconds()) {}

AccountService::~AccountService() {
  // The service built in create may be moved into its entity; a moved-from one has a null worker
  // and must not close the queue.
  if (worker_) worker_->close();
}

AccountService::AccountService(AccountService&&) noexcept = default;
AccountService& AccountService::operator=(AccountService&&) noexcept = default;

// Fractions are cut off, so 1500.7 ms gives 1500. An elapsed time below zero gives 0 instead of
// wrapping to a huge unsigned value.
std::uint64_t AccountService::now_ms(const ui::App& app) const {
  const auto elapsed = app.now() - started_;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void AccountService::apply(AccountEvent event, ui::Context<AccountService>& cx) {
  if (std::holds_alternative<AccountEvent::MachinesLoaded>(event.value))
    utc_offset_secs_ = os::utc_offset_seconds();
  const std::uint64_t now = now_ms(cx.app());
  // The outer optional says whether a registration succeeded, the inner is its slot. A
  // registration without a slot thus clears the old one, while other events leave it alone.
  std::optional<std::optional<std::string>> new_slot;
  // Read now, because the event is moved into the reducer below.
  if (const auto* r = std::get_if<AccountEvent::MachineRegistered>(&event.value); r && r->outcome)
    new_slot = r->outcome->link_slot;
  AccountCommands commands = model_.apply(std::move(event), now);
  if (new_slot) link_slot_ = std::move(*new_slot);
  // Comes after the new slot is stored, so being logged out wins.
  if (model_.state.is<AccountState::LoggedOut>()) link_slot_.reset();
  for (auto& command : commands) carry_out(std::move(command), cx);
  cx.notify();
}

void AccountService::carry_out(AccountCommand command, ui::Context<AccountService>& cx) {
  ui::App& app = cx.app();
  if (const auto* wake = std::get_if<AccountCommand::WakeAt>(&command.value)) {
    const std::uint64_t now = now_ms(app);
    const std::uint64_t at = wake->at_ms;
    // A wake at 5000 seen at 3200 waits 1800 ms; one already past waits 0 rather than wrapping.
    const std::uint64_t delay = at > now ? at - now : 0;
    // Never cancelled: every wake fires once unless the service is gone.
    app.set_timeout(std::chrono::milliseconds(delay),
                    [weak = cx.weak_entity(), at](ui::App& a) {
                      weak.update(a, [&](AccountService& s, ui::Context<AccountService>& scx) {
                        // The tick is never earlier than the wake asked for: if the clock reads
                        // 4999 for a wake at 5000, the model still gets 5000.
                        s.apply(AccountEvent::Tick{std::max(s.now_ms(a), at)}, scx);
                      });
                    })
        .detach();
    return;
  }
  if (const auto* open = std::get_if<AccountCommand::OpenUrl>(&command.value)) {
    // A URL that fails the check is dropped without an event to the model.
    if (urls::is_safe_https_url(open->url)) app.open_url(open->url);
    return;
  }
  if (std::holds_alternative<AccountCommand::GoogleFinish>(command.value)) {
    // Blocks up to the flow's deadline while the worker goes on, a cancel of this very
    // flow among what it serves meanwhile.
    std::thread([core = core_, device = device_, reply = worker_->reply,
                 command = std::move(command)]() mutable {
      // The core is called here alongside the worker's calls, so it must accept calls from several
      // threads at once.
      os::prepare_thread("google-finish");
      if (auto event = account::run_command(*core, device, std::move(command)))
        reply(std::move(*event));
    }).detach();
    return;
  }
  (void)worker_->send(std::move(command));
}

void AccountService::set_update_status(UpdateStatus status, ui::Context<AccountService>& cx) {
  // Only an Unrecognized status is held back by a stored Required one; any other result replaces
  // it.
  const bool keep_required = std::holds_alternative<UpdateStatus::Required>(update_status_.state) &&
                             std::holds_alternative<UpdateStatus::Unrecognized>(status.state);
  if (!keep_required) update_status_ = std::move(status);
  version_check_running_ = false;
  has_version_result_ = true;
  cx.notify();
}

void AccountService::request_version_check(ui::Context<AccountService>& cx) {
  // The flag is raised on queueing and lowered by set_update_status, so a timer firing during an
  // unfinished check adds no second one.
  if (version_check_running_) return;
  version_check_running_ = true;
  worker_->send(CheckVersion{});
  cx.notify();
}

void AccountService::request_google_check(ui::Context<AccountService>& cx) {
  // Tests whether an answer is known, not what it is: a known false is not asked again.
  if (google_available_ || google_check_running_) return;
  google_check_running_ = true;
  worker_->send(CheckGoogle{});
  cx.notify();
}

void AccountService::set_google_availability(std::optional<bool> value,
                                             ui::Context<AccountService>& cx) {
  if (value) google_available_ = value;
  // Lowered after a failure too, so the next opening of the dialog can ask again.
  google_check_running_ = false;
  cx.notify();
}

}  // namespace korvik
