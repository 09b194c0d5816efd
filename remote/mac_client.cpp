/*
 * Connects to a paired Mac through the relay and offers the live connection as a RemoteClient with
 * blocking calls. connect_client starts a runtime and runs connect_flow on it, which loads the
 * identity, lets choose_road pick between invitation and stored key, has secure_connect open relay
 * and secure channel, compares the Mac's key and opens the terminal service. The resulting shared
 * state and the runtime pass to MacClient, whose requests block on that runtime until release
 * closes everything on a detached thread. One ticket cache runs through connecting, reconnecting
 * and the error texts.
 */
#include "remote/mac_client.h"

#include <ctime>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "model/text/utf8_text.h"
#include "mux/enrollment.h"
#include "mux/keys.h"
#include "mux/service_transport.h"
#include "platform/crypto/random.h"
#include "platform/os/thread.h"
#include "remote/attach_lines.h"
#include "remote/attach_stream.h"
#include "remote/relay_route.h"
#include "remote/remote_store.h"

namespace korvik::remote {

namespace {

using namespace std::chrono_literals;

// Limits one closing step, not the whole: release runs three in a row and so may take about 6 s.
constexpr auto kCloseStep = 2s;

// Adds the cache's last ticket error to a connect failure so that both causes show; without one
// the text comes back unchanged.
std::string with_ticket_note(std::string text, const ConnectTicketCache& tickets) {
  if (auto note = tickets.last_error()) text += fmt::format(" (connect ticket: {})", note->text());
  return text;
}

// The Mac may ask for a new access request in its own words (a refused device's
// reason); those words are the only sign of it that it gives.
bool asks_for_access(const mux::ConnectionError& error) {
  // Both lookups must succeed, so the same words in another kind of error do not count. The match
  // is a case-sensitive substring: if the Mac's wording changes, the failure is classed as Failed
  // and no longer as NeedsAccess.
  const auto* crypto = error.get<mux::ConnectionCrypto>();
  const auto* refused = crypto ? crypto->error.get<mux::HandshakeUnauthorized>() : nullptr;
  return refused && refused->message.find("request access again") != std::string::npos;
}

// Opens a fresh relay transport for a reconnect, its links through RemoteLinkProvider.
class RemoteLinkFactory final : public mux::TransportFactory {
 public:
  RemoteLinkFactory(net::Url route, mux::RelayTransportConfig config,
                    std::shared_ptr<ConnectTicketCache> tickets)
      : route_(std::move(route)), config_(std::move(config)), tickets_(std::move(tickets)) {}
  async::Task<std::expected<std::shared_ptr<mux::TransportProvider>, mux::TransportError>> open()
      override {
    return open_on(route_, config_, tickets_);
  }

 private:
  // Static with parameters by value, so the coroutine owns what it uses. A member coroutine would
  // hold only `this`, and the factory could be gone by the time it resumes.
  static async::Task<std::expected<std::shared_ptr<mux::TransportProvider>, mux::TransportError>>
  open_on(net::Url route, mux::RelayTransportConfig config,
          std::shared_ptr<ConnectTicketCache> tickets) {
    auto relay = co_await mux::RelayTransport::open_control(std::move(route), std::move(config));
    if (!relay) co_return std::unexpected(std::move(relay.error()));
    co_return std::make_shared<RemoteLinkProvider>(std::move(*relay), std::move(tickets));
  }
  net::Url route_;
  mux::RelayTransportConfig config_;
  std::shared_ptr<ConnectTicketCache> tickets_;
};

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + '"';
}

// Both members are set on construction and emptied by release in the destructor, so no call may
// overlap the destruction of the client.
class MacClient final : public RemoteClient {
 public:
  MacClient(std::unique_ptr<async::Runtime> runtime, std::shared_ptr<RemoteClientShared> shared)
      : runtime_(std::move(runtime)), shared_(std::move(shared)) {}
  ~MacClient() override { release(); }

  std::string name() const override { return shared_->name; }
  bool is_closed() const override { return shared_->is_closed(); }

  std::expected<std::vector<RemoteSurface>, RemoteError> list_workspaces() override {
    auto data = request(codec::Json{{"cmd", "list-workspaces"}});
    if (!data) return std::unexpected(std::move(data.error()));
    return parse_workspaces(*data);
  }

  std::expected<std::string, RemoteError> new_terminal() override {
    auto data = request(codec::Json{{"cmd", "new-workspace"}, {"name", "Korvik"}});
    if (!data) return std::unexpected(std::move(data.error()));
    const codec::Json* surface = nullptr;
    if (data->is_object())
      if (auto it = data->find("surface"); it != data->end()) surface = &*it;
    // A negative number, a fraction or a string is refused. The id then leaves as decimal text,
    // the form that attach reads back with parse_terminal_id.
    if (!surface || !surface->is_number_unsigned())
      return std::unexpected(RemoteError::malformed("the Mac did not return the new terminal"));
    std::string id = std::to_string(surface->get<std::uint64_t>());
    // The rows are not looked at, but the call succeeds only if the Mac answers this second
    // request too.
    auto listed = list_workspaces();
    if (!listed) return std::unexpected(std::move(listed.error()));
    return id;
  }

  std::expected<AttachedTerminal, RemoteError> attach(const std::string& target, std::uint16_t cols,
                                                      std::uint16_t rows) override {
    // The arguments are tested before the connection, so a bad id or an empty grid is reported as
    // such even on a closed client.
    auto surface = remote_client::parse_terminal_id(target);
    if (!surface)
      return std::unexpected(RemoteError::bad_terminal(
          fmt::format("invalid terminal id {}: {}", quoted_text(target), surface.error().text())));
    if (cols == 0 || rows == 0)
      return std::unexpected(RemoteError::bad_terminal("attach needs a non-empty grid"));
    if (shared_->is_closed())
      return std::unexpected(RemoteError::closed(std::string(kClientClosed)));
    // Lets the lambda capture the shared state itself and not `this`, so the closure holds a
    // reference of its own.
    auto shared = shared_;
    auto result =
        runtime_->block_on([shared, id = *surface, cols,
                            rows]() -> async::Task<std::expected<AttachedTerminal, RemoteError>> {
          // An empty r means the time ran out, while *r carries the exchange's own terminal or
          // error. The result of block_on adds a third layer: empty there means the runtime gave
          // no answer, which is reported as closed.
          auto r = co_await async::timeout(kAttachLimit, attach_exchange(shared, id, cols, rows));
          if (!r)
            co_return std::unexpected(
                RemoteError::timed_out("attaching to the remote terminal timed out"));
          co_return std::move(*r);
        });
    if (!result) return std::unexpected(RemoteError::closed(std::string(kClientClosed)));
    return std::move(*result);
  }

 private:
  std::expected<codec::Json, RemoteError> request(codec::Json request) {
    // Spares a closed client the trip through the runtime. The client may still close while the
    // request runs, so the empty result below maps to the same error. No time limit is added here.
    if (shared_->is_closed())
      return std::unexpected(RemoteError::closed(std::string(kClientClosed)));
    auto shared = shared_;
    auto result = runtime_->block_on([shared, request = std::move(request)]() mutable {
      return mux_request(shared, std::move(request));
    });
    if (!result) return std::unexpected(RemoteError::closed(std::string(kClientClosed)));
    return std::move(*result);
  }

  // Closes on a thread of its own so the releasing thread never waits for the network.
  void release() {
    // Moving the runtime out makes a second call harmless: it finds null and returns before it
    // touches shared_, which has been moved away as well.
    auto runtime = std::move(runtime_);
    if (!runtime) return;
    // Set before the thread starts, so another holder of the shared state sees a closed client at
    // once and not only after the network steps.
    shared_->closed.store(true);
    auto shared = std::move(shared_);
    try {
      std::thread([runtime = std::move(runtime), shared]() mutable {
        // The steps run one after the other: mux client, connection, services. Their results are
        // dropped, so one that fails or times out does not keep the next from running.
        os::prepare_thread("korvik-remote-close");
        (void)runtime->block_on([shared]() -> async::Task<void> {
          (void)co_await async::timeout(kCloseStep, shared->mux_client->close());
          (void)co_await async::timeout(kCloseStep, shared->connection.shutdown());
          (void)co_await async::timeout(kCloseStep, shared->services->shutdown());
        });
        // Drops this thread's reference while the runtime still exists. In the other order the
        // connection could be destroyed after the runtime it was opened on.
        shared.reset();
        runtime.reset();
      }).detach();
    } catch (const std::system_error&) {
      // The thread did not start: the lambda and its runtime are gone already.
    }
  }

  std::unique_ptr<async::Runtime> runtime_;
  std::shared_ptr<RemoteClientShared> shared_;
};

// What one connection attempt needs to know: how to authenticate, which key to expect and how long
// to wait. The defaults describe an enrolled PC, where only `expected` is filled in; an invitation
// sets all the fields.
struct Road {
  mux::LinkAuth auth = mux::LinkAuth::Enrolled;
  std::string invitation_id;
  std::optional<crypto::SecureKey> secret;
  remote_store::Key32 expected{};
  std::chrono::seconds limit = kEnrolledLimit;
  std::optional<mux::EnrollmentInvitation> invitation;
};

// Takes references, which is sound because connect_flow awaits it at once and owns both objects.
// An invite path wins over a stored pairing and has no fallback: an unreadable invitation ends the
// attempt even for an enrolled PC.
async::Task<std::expected<Road, ConnectError>> choose_road(const ConnectRequest& request,
                                                           const ClientIdentity& identity) {
  Road road;
  if (request.invite_path) {
    auto invitation = read_invitation(*request.invite_path);
    if (!invitation) {
      // Expiry alone becomes NeedsAccess, since a new request cures it; other faults of the
      // invitation are Failed.
      const bool expired = invitation.error().kind == InvitationError::Kind::Expired;
      co_return std::unexpected(
          ConnectError(expired ? ConnectError::Kind::NeedsAccess : ConnectError::Kind::Failed,
                       invitation.error().text()));
    }
    // std::time gives -1 on failure. Cast to unsigned, that would be a huge number and the
    // invitation would look expired, so it is raised to 0 first. The second of expiry itself
    // already counts as expired.
    const auto now = std::max<std::time_t>(std::time(nullptr), 0);
    if (invitation->expires_at_unix <= static_cast<std::uint64_t>(now))
      co_return std::unexpected(
          ConnectError::needs_access("the invitation has expired; request access again"));
    auto secret = enrollment::invitation_secret(*invitation);
    if (!secret) co_return std::unexpected(fmt::format("invitation: {}", secret.error().text()));
    auto key = remote_store::decode_key(invitation->daemon_public_key);
    if (!key) co_return std::unexpected(key.error().text());
    road.auth = mux::LinkAuth::Invitation;
    road.invitation_id = invitation->id;
    road.secret = std::move(*secret);
    road.expected = *key;
    road.limit = kInvitationLimit;
    // Moved last, because the id, the secret and the key above are taken from it. connect_flow
    // needs it later for the Mac's name.
    road.invitation = std::move(*invitation);
    co_return road;
  }
  constexpr std::string_view kNotEnrolled =
      "this PC is not enrolled with that Mac; request access again";
  // Two lookups lead from the slot to a fingerprint and from there to the full key to pin. A gap
  // in either means that this PC is not enrolled and must ask for access; a lookup that fails is
  // reported with its own text.
  auto fingerprint = remote_store::slot_fingerprint(identity.slot_store, request.relay_slot);
  if (!fingerprint) co_return std::unexpected(fingerprint.error().text());
  if (!*fingerprint)
    co_return std::unexpected(ConnectError::needs_access(std::string(kNotEnrolled)));
  auto key = remote_store::find_known_daemon(identity.daemon_store, **fingerprint);
  if (!key) co_return std::unexpected(key.error().text());
  if (!*key) co_return std::unexpected(ConnectError::needs_access(std::string(kNotEnrolled)));
  road.expected = **key;
  co_return road;
}

// Takes the request by value so that it lives in the coroutine's frame across the awaits. Cheap
// checks come first, and nothing about the Mac is stored before the connection stands and its key
// has been compared.
async::Task<std::expected<std::shared_ptr<RemoteClientShared>, ConnectError>> connect_flow(
    ConnectRequest request) {
  auto route = parse_relay_route(request.relay_route);
  if (!route) co_return std::unexpected(route.error().text());
  if (i18n::trim_white_space(request.relay_slot).empty())
    co_return std::unexpected(std::string("relay slot is empty"));

  // Starts as an error only so that it can be declared outside the try block; the awaited result
  // replaces it.
  std::expected<ClientIdentity, remote_store::StoreError> identity =
      std::unexpected(remote_store::StoreError{});
  try {
    // Named: g++ 12 may destroy a temporary of a co_await expression twice.
    auto load = [dir = request.store_dir] { return remote_store::load_or_create_identity(dir); };
    // Goes to the blocking pool so that slow storage does not hold up one of the runtime's two
    // threads. An exception from the load surfaces at the co_await and becomes an ordinary error
    // below.
    auto task = async::spawn_blocking(std::move(load));
    identity = co_await std::move(task);
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("client identity task failed: {}", e.what()));
  }
  if (!identity) co_return std::unexpected(identity.error().text());

  auto road = co_await choose_road(request, *identity);
  if (!road) co_return std::unexpected(std::move(road.error()));

  // Captured on its own and not through `request`: the relay configuration is kept for reconnects
  // and may ask for a ticket long after this coroutine has ended.
  auto source = request.ticket_source;
  auto ticket = std::make_shared<ConnectTicket>([source]() { return source->mint(); });
  auto tickets = ticket->cache();
  auto config = mux::RelayTransportConfig::make(request.relay_slot, kRequestLimit, 65535,
                                                ConnectTicket::credential_source(ticket));
  if (!config)
    co_return std::unexpected(fmt::format("relay configuration: {}", config.error().text()));

  const auto policy = mux::desktop_connection_policy();
  mux::ConnectOptions options;
  options.device_name = request.device_name;
  options.auth = road->auth;
  options.invitation_id = road->invitation_id;
  options.invitation_secret = std::move(road->secret);
  options.config = policy.config;
  options.identity = std::move(identity->keypair);
  // Without random bytes the attempt ends here and does not go on with whatever session_id held
  // before.
  if (!crypto::random_bytes(options.session_id))
    co_return std::unexpected(std::string("could not draw a session id"));
  options.limits = policy.limits;
  // Given to the handshake as the key to insist on, and compared once more after connecting.
  options.pinned_daemon_key = road->expected;
  options.lane_layout = policy.layout;

  const bool inviting = road->invitation.has_value();
  // One limit covers relay and handshake together. With an invitation that includes the wait for
  // approval on the Mac, hence the two wordings of the timeout.
  auto connected = co_await async::timeout(
      road->limit, secure_connect(*route, std::move(*config), std::move(options), tickets));
  if (!connected)
    co_return std::unexpected(
        inviting ? fmt::format("the Mac did not approve this PC within {}s", road->limit.count())
                 : fmt::format("connecting to the Mac timed out after {}s", road->limit.count()));
  if (!*connected) co_return std::unexpected(std::move(connected->error()));
  mux::MuxConnection connection = std::move(**connected);

  // The last gate before anything is stored or a service is opened: the key the connection reports
  // must equal the one choose_road expected.
  if (connection.daemon_key() != road->expected) {
    (void)co_await connection.shutdown();
    co_return std::unexpected(std::string("the Mac's key does not match the paired key"));
  }
  const std::string fingerprint = mux::mux_key_fingerprint(connection.daemon_key());
  // Only an invitation writes here, since an enrolled PC was found through these very records. The
  // next connect goes from slot to fingerprint to key, so both are needed. The key is stored
  // first, and a failure in between leaves no slot that points to an unknown key.
  if (inviting) {
    auto remembered = remote_store::remember_daemon(
        identity->daemon_store, road->invitation->daemon_name, connection.daemon_key());
    if (!remembered) co_return std::unexpected(remembered.error().text());
    auto recorded =
        remote_store::record_slot(identity->slot_store, request.relay_slot, fingerprint);
    if (!recorded) co_return std::unexpected(recorded.error().text());
  }

  auto services = mux::ServiceMux::start(mux::connection_service_transport(connection));
  auto end_watch = services->stop_watch();
  auto control = co_await async::timeout(kServiceOpenLimit, mux_bridge::open_mux_control(services));
  // An empty control is a timeout, an empty *control the service's own error. No
  // RemoteClientShared holds the parts yet, so connection and services are shut down by hand.
  if (!control || !*control) {
    const std::string why =
        control ? control->error().text()
                : fmt::format("the Mac did not answer in {}s", kServiceOpenLimit.count());
    (void)co_await connection.shutdown();
    co_await services->shutdown();
    co_return std::unexpected(fmt::format("could not open the Mac's terminal service: {}", why));
  }
  auto shared = std::make_shared<RemoteClientShared>(fingerprint, std::move(connection), services,
                                                     std::move(**control), std::move(end_watch));
  codec::Json ask = codec::Json::object();
  ask["cmd"] = "identify";
  // The Mac must answer both requests before the client is handed out. Only their success counts;
  // the contents of the answers are not used.
  auto identify = co_await mux_request(shared, std::move(ask));
  if (!identify) co_return std::unexpected(ConnectError::failed(identify.error().text()));
  codec::Json introduce = codec::Json::object();
  introduce["cmd"] = "set-client-info";
  introduce["name"] = request.device_name;
  introduce["kind"] = "korvik-windows";
  auto info = co_await mux_request(shared, std::move(introduce));
  if (!info) co_return std::unexpected(ConnectError::failed(info.error().text()));
  co_return shared;
}

}  // namespace

async::Task<std::expected<std::unique_ptr<mux::PhysicalLink>, mux::TransportError>>
RemoteLinkProvider::open(std::uint64_t generation, mux::Lane lane) {
  // Hands copies of both pointers to a static coroutine, so an open in progress does not depend on
  // the provider still being there.
  return open_on(relay_, tickets_, generation, lane);
}

async::Task<std::expected<std::unique_ptr<mux::PhysicalLink>, mux::TransportError>>
RemoteLinkProvider::open_on(std::shared_ptr<mux::RelayTransport> relay,
                            std::shared_ptr<ConnectTicketCache> tickets, std::uint64_t generation,
                            mux::Lane lane) {
  // Emptied before each link, so that none starts on a ticket cached for an earlier one.
  tickets->clear();
  auto link = co_await relay->connect(generation, lane);
  // A ticket obtained during a failed attempt is not left for the next one either.
  if (!link) tickets->clear();
  co_return link;
}

async::Task<std::expected<mux::MuxConnection, ConnectError>> secure_connect(
    net::Url route, mux::RelayTransportConfig config, mux::ConnectOptions options,
    std::shared_ptr<ConnectTicketCache> tickets) {
  // Copies route and config, because the factory below needs them intact to open a new relay on a
  // reconnect.
  auto relay = co_await mux::RelayTransport::open_control(route, config);
  if (!relay)
    co_return std::unexpected(
        with_ticket_note(fmt::format("relay connect failed: {}", relay.error().text()), *tickets));
  // The provider opens links on the relay that is up now, the factory opens a new relay later;
  // both work on the same ticket cache.
  auto provider = std::make_shared<RemoteLinkProvider>(std::move(*relay), tickets);
  auto factory = std::make_shared<RemoteLinkFactory>(std::move(route), std::move(config), tickets);
  auto connection = co_await mux::MuxConnection::connect(std::move(options), provider, factory);
  // The relay is still open when the secure connect fails. The bounded close keeps an unresponsive
  // one from delaying the error by more than about 2 s.
  if (!connection) {
    (void)co_await async::timeout(kCloseStep, provider->close());
    co_return std::unexpected(ConnectError(
        asks_for_access(connection.error()) ? ConnectError::Kind::NeedsAccess
                                            : ConnectError::Kind::Failed,
        with_ticket_note(
            fmt::format("secure connect to the Mac failed: {}", connection.error().text()),
            *tickets)));
  }
  co_return std::move(*connection);
}

std::expected<std::shared_ptr<RemoteClient>, ConnectError> connect_client(ConnectRequest request) {
  std::unique_ptr<async::Runtime> runtime;
  // A runtime that cannot start becomes a ConnectError, so the caller handles it like other
  // connect failures.
  try {
    runtime = std::make_unique<async::Runtime>("korvik-remote", 2,
                                               async::BlockingOptions{"korvik-remote", 4});
  } catch (const std::system_error& e) {
    return std::unexpected(
        fmt::format("could not start the remote client runtime: {}", e.code().message()));
  }
  auto shared = runtime->block_on(
      [request = std::move(request)]() mutable { return connect_flow(std::move(request)); });
  // An empty outer result means the runtime stopped, an empty inner one that connect_flow failed.
  // No MacClient takes over the runtime in either case, so it is shut down here.
  if (!shared || !*shared) {
    runtime->shutdown();
    if (!shared) return std::unexpected(std::string("the remote client runtime stopped"));
    return std::unexpected(std::move(shared->error()));
  }
  // The client gets the runtime the connection was opened on, which has to keep running for as
  // long as the connection is used.
  return std::make_shared<MacClient>(std::move(runtime), std::move(**shared));
}

bool MacConnector::slot_is_known(const std::filesystem::path& store_dir,
                                 const std::string& daemon_fingerprint) {
  return remote_store::slot_is_known(store_dir, daemon_fingerprint);
}

namespace remote_client {

// Accepts decimal digits with one optional leading plus, so +7 and 007 both give 7. White space
// and a minus sign are refused as invalid digits, and so is a plus with nothing behind it.
std::expected<std::uint64_t, RemoteError> parse_terminal_id(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (text.empty())
    return std::unexpected(RemoteError::bad_terminal("cannot parse integer from empty string"));
  if (digits.empty())
    return std::unexpected(RemoteError::bad_terminal("invalid digit found in string"));
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return std::unexpected(RemoteError::bad_terminal("invalid digit found in string"));
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap unnoticed. At value
    // 1844674407370955161 a last digit 5 gives the same number as bound and passes, the largest
    // 64-bit value; a 6 lowers the bound to 1844674407370955160 and fails.
    if (value > (UINT64_MAX - d) / 10)
      return std::unexpected(RemoteError::bad_terminal("number too large to fit in target type"));
    value = value * 10 + d;
  }
  return value;
}

}  // namespace remote_client

}  // namespace korvik::remote
