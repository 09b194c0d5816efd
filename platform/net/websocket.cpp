#include "platform/net/websocket.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/net/http_client.h"

namespace korvik::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// The byte transport under the WebSocket: plain TCP or TLS behind one small virtual
// interface, so Beast's WebSocket code is compiled once rather than once per transport.
using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

class Transport {
 public:
  virtual ~Transport() = default;
  virtual tcp::socket& socket() = 0;
  virtual void read_some(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void write_some(asio::const_buffer buffer, IoHandler handler) = 0;
  // The end after the close frames: TLS close_notify, or our TCP half-close and a read
  // until the peer ends. Failures are ignored; the close frames already said why.
  virtual asio::awaitable<void> finish() = 0;
};

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(const Strand& strand) : socket_(strand) {}
  tcp::socket& socket() override { return socket_; }
  void read_some(asio::mutable_buffer b, IoHandler h) override {
    socket_.async_read_some(b, std::move(h));
  }
  void write_some(asio::const_buffer b, IoHandler h) override {
    socket_.async_write_some(b, std::move(h));
  }
  asio::awaitable<void> finish() override {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    char sink[4096];
    while (!ec)
      co_await socket_.async_read_some(asio::buffer(sink),
                                       asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  tcp::socket socket_;
};

class TlsTransport final : public Transport {
 public:
  TlsTransport(const Strand& strand, ssl::context& context) : stream_(strand, context) {}
  ssl::stream<tcp::socket>& stream() { return stream_; }
  tcp::socket& socket() override { return stream_.next_layer(); }
  void read_some(asio::mutable_buffer b, IoHandler h) override {
    stream_.async_read_some(b, std::move(h));
  }
  void write_some(asio::const_buffer b, IoHandler h) override {
    stream_.async_write_some(b, std::move(h));
  }
  asio::awaitable<void> finish() override {
    error_code ec;
    co_await stream_.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  ssl::stream<tcp::socket> stream_;
};

template <typename Buffer, typename Buffers>
Buffer first_buffer(const Buffers& buffers) {
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
       ++it) {
    Buffer b(*it);
    if (b.size() > 0) return b;
  }
  return Buffer();
}

// Tells when the Close frame of `WebSocket::send_close` has left: Beast's close waits for
// the peer's answer, which that operation must not. While armed, the next write that
// starts with a Close frame header (0x88) is followed to its last byte. No message write
// runs meanwhile (the writer lock is held), so only Beast's own control frames pass here.
struct CloseWatch {
  bool armed = false;
  bool started = false;
  std::size_t remaining = 0;
  std::function<void()> written;

  bool follows(asio::const_buffer b) {
    if (!armed) return false;
    if (started) return remaining > 0;
    if (b.size() < 2 || static_cast<const unsigned char*>(b.data())[0] != 0x88) return false;
    started = true;
    remaining = b.size();  // Beast writes a control frame from one flat buffer
    return true;
  }
  void wrote(std::size_t n) {
    remaining -= std::min(n, remaining);
    if (remaining == 0 && armed) {
      armed = false;
      if (written) written();
    }
  }
};

// What Beast sees as the next layer. A read or write of a buffer sequence moves only its
// first non-empty buffer, which the contract of read_some/write_some allows.
class Layer {
 public:
  using executor_type = asio::any_io_executor;

  Layer(std::unique_ptr<Transport> transport, executor_type executor, CloseWatch* watch)
      : transport_(std::move(transport)), executor_(std::move(executor)), watch_(watch) {}

  executor_type get_executor() const noexcept { return executor_; }
  Transport& transport() { return *transport_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) {
          transport_->read_some(b, std::move(handler));
        },
        token, first_buffer<asio::mutable_buffer>(buffers));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer b) {
          if (!watch_->follows(b)) return transport_->write_some(b, std::move(handler));
          transport_->write_some(
              b, [watch = watch_, h = std::move(handler)](error_code ec, std::size_t n) mutable {
                if (!ec) watch->wrote(n);
                std::move(h)(ec, n);
              });
        },
        token, first_buffer<asio::const_buffer>(buffers));
  }

 private:
  std::unique_ptr<Transport> transport_;
  executor_type executor_;
  CloseWatch* watch_;
};

void close_now(tcp::socket& socket) {
  error_code ignored;
  socket.close(ignored);
}

// Beast's hooks for a transport of our own: how its timers close it, and how the
// connection ends after the close frames (Beast's default waits on the peer and reports
// a failure of that wait in place of the real failure).
void beast_close_socket(Layer& layer) { close_now(layer.transport().socket()); }

asio::awaitable<void> finish_and_close(Layer& layer) {
  tcp::socket& socket = layer.transport().socket();
  asio::steady_timer limit(socket.get_executor(), std::chrono::seconds(2));
  limit.async_wait([&socket](error_code e) {
    if (!e) close_now(socket);
  });
  co_await layer.transport().finish();
  limit.cancel();
  close_now(socket);
}

template <typename Handler>
void async_teardown(beast::role_type, Layer& layer, Handler&& handler) {
  asio::co_spawn(
      layer.get_executor(), finish_and_close(layer),
      [h = std::forward<Handler>(handler)](std::exception_ptr) mutable { h(error_code{}); });
}

using Stream = ws::stream<Layer>;

WsError make_error(WsErrorKind kind, std::string detail = {}) {
  WsError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

std::size_t add_pem_file(X509_STORE* store, const std::filesystem::path& path) {
  std::size_t count = 0;
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) return 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++count;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the file reads as an error
  return count;
}

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using RootStore = std::unique_ptr<X509_STORE, StoreFree>;

// The roots of SSL_CERT_FILE and SSL_CERT_DIR when either is set (those only), else the
// system store.
std::expected<RootStore, std::string> read_trusted_roots(const std::string& file,
                                                         const std::string& dir) {
  RootStore store(X509_STORE_new());
  if (!store) return std::unexpected(std::string("certificate store could not be made"));
  if (file.empty() && dir.empty()) {
    if (X509_STORE_set_default_paths(store.get()) != 1) {
      const error_code ec(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
      ERR_clear_error();
      return std::unexpected("system certificate store could not be read: " + ec.message());
    }
    return store;
  }
  std::size_t count = 0;
  if (!file.empty()) count += add_pem_file(store.get(), file);
  if (!dir.empty()) {
    std::error_code fs_ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, fs_ec)) {
      if (entry.is_regular_file(fs_ec)) count += add_pem_file(store.get(), entry.path());
    }
  }
  if (count == 0) return std::unexpected(std::string("no trusted root certificates found"));
  return store;
}

// The roots are read once for each setting of the two variables, into a store that
// every connection's context shares by reference. The stores stay for the life of the
// process and the table is never destroyed: a connection that quitting abandons may
// still be setting up while the exit handlers run. A failed read is tried again next time.
std::expected<void, std::string> use_trusted_roots(ssl::context& context) {
  struct Table {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, RootStore> stores;
  };
  alignas(Table) static unsigned char storage[sizeof(Table)];
  static Table* const table = ::new (storage) Table();
  const char* file = env("SSL_CERT_FILE");
  const char* dir = env("SSL_CERT_DIR");
  std::pair<std::string, std::string> key(file ? file : "", dir ? dir : "");
  std::lock_guard lock(table->mutex);
  auto it = table->stores.find(key);
  if (it == table->stores.end()) {
    auto read = read_trusted_roots(key.first, key.second);
    if (!read) return std::unexpected(std::move(read.error()));
    it = table->stores.emplace(std::move(key), std::move(*read)).first;
  }
  SSL_CTX_set1_cert_store(context.native_handle(), it->second.get());
  return {};
}

bool is_header_safe(std::string_view value) {
  return std::ranges::all_of(value,
                             [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

constexpr std::string_view kEndedWithoutClose = "connection ended without a closing handshake";

bool is_eof(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated ||
         ec == beast::http::error::end_of_stream;
}

}  // namespace

std::string_view text(WsErrorKind kind) {
  switch (kind) {
    case WsErrorKind::InvalidUrl:
      return "url error";
    case WsErrorKind::InvalidHeader:
      return "header value is not valid";
    case WsErrorKind::Io:
      return "i/o error";
    case WsErrorKind::Tls:
      return "tls error";
    case WsErrorKind::Timeout:
      return "timed out";
    case WsErrorKind::UpgradeRefused:
      return "upgrade refused";
    case WsErrorKind::Handshake:
      return "invalid http handshake";
    case WsErrorKind::Closed:
      return "connection closed";
    case WsErrorKind::AlreadyClosed:
      return "connection was already closed";
    case WsErrorKind::Capacity:
      return "capacity error";
    case WsErrorKind::Protocol:
      return "protocol error";
    case WsErrorKind::InvalidUtf8:
      return "invalid utf-8";
    case WsErrorKind::Cancelled:
      return "operation cancelled";
  }
  return "i/o error";
}

std::string WsError::text() const {
  if (kind == WsErrorKind::UpgradeRefused) return fmt::format("http status {}", status);
  if (detail.empty()) return std::string(net::text(kind));
  return fmt::format("{}: {}", net::text(kind), detail);
}

bool WsError::is_stream_end() const {
  return kind == WsErrorKind::Protocol && detail == kEndedWithoutClose;
}

namespace {

// The executor under a runtime task's strand: a socket's strand made over the connecting
// task's own would pass every handler through both.
asio::any_io_executor unstranded(const asio::any_io_executor& executor) {
  if (const auto* s = executor.target<asio::strand<asio::io_context::executor_type>>())
    return s->get_inner_executor();
  if (const auto* s = executor.target<Strand>()) return unstranded(s->get_inner_executor());
  return executor;
}

}  // namespace

// One connection. Every member is touched only on `strand`.
struct WebSocket::Impl {
  explicit Impl(Executor executor) : strand(asio::make_strand(unstranded(executor))) {}

  Strand strand;
  std::unique_ptr<ssl::context> tls_context;
  std::unique_ptr<Stream> stream;
  TlsTransport* tls = nullptr;        // inside `stream`, for wss
  std::optional<WsClose> peer_close;  // guarded by close_mutex: read from any thread
  mutable std::mutex close_mutex;
  std::atomic<bool> open = false;
  bool cancelled = false;
  bool receiving = false;
  CloseWatch close_watch;

  // Writers queue here: Beast allows one write at a time.
  struct Waiter {
    asio::steady_timer timer;
    bool woken = false;
  };
  bool writing = false;
  std::list<Waiter*> writers;

  template <typename F>
  decltype(auto) with_stream(F&& f) {
    return f(*stream);
  }

  void close_socket() {
    if (stream) close_now(stream->next_layer().transport().socket());
  }

  WsError not_open() const {
    return make_error(cancelled ? WsErrorKind::Cancelled : WsErrorKind::AlreadyClosed);
  }

  // Held while one writer owns the stream.
  class WriteLock {
   public:
    explicit WriteLock(Impl* impl) : impl_(impl) {}
    WriteLock(WriteLock&& o) noexcept : impl_(std::exchange(o.impl_, nullptr)) {}
    WriteLock& operator=(WriteLock&&) = delete;
    ~WriteLock() {
      if (impl_) impl_->unlock_write();
    }

   private:
    Impl* impl_;
  };

  asio::awaitable<WriteLock> lock_write() {
    while (writing) {
      Waiter waiter{asio::steady_timer(strand, asio::steady_timer::time_point::max())};
      struct Leave {  // also when a cancelled task unwinds through the wait
        std::list<Waiter*>& list;
        std::list<Waiter*>::iterator it;
        const Waiter& waiter;
        ~Leave() {
          if (!waiter.woken) list.erase(it);  // a woken waiter was already taken off
        }
      } leave{writers, writers.insert(writers.end(), &waiter), waiter};
      error_code ec;
      co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    writing = true;
    co_return WriteLock(this);
  }

  void unlock_write() {
    writing = false;
    if (!writers.empty()) {
      Waiter* next = writers.front();
      writers.pop_front();
      next->woken = true;
      next->timer.cancel();
    }
  }

  // Maps a failure of an open connection; the connection is then finished.
  WsError fail(const error_code& ec) {
    const bool was_open = open;
    open = false;
    if (cancelled || ec == asio::error::operation_aborted) {
      cancelled = true;
      close_socket();
      return make_error(WsErrorKind::Cancelled);
    }
    if (!was_open) return make_error(WsErrorKind::AlreadyClosed);
    close_socket();
    if (ec == ws::error::closed) {
      WsError e = make_error(WsErrorKind::Closed);
      e.close = peer_close;
      return e;
    }
    if (ec == ws::error::message_too_big || ec == ws::error::buffer_overflow)
      return make_error(WsErrorKind::Capacity, ec.message());
    if (ec == ws::error::bad_frame_payload) return make_error(WsErrorKind::InvalidUtf8);
    if (ec == ws::condition::protocol_violation)
      return make_error(WsErrorKind::Protocol, ec.message());
    if (ec == beast::error::timeout) return make_error(WsErrorKind::Timeout, "closing handshake");
    if (is_eof(ec)) return make_error(WsErrorKind::Protocol, std::string(kEndedWithoutClose));
    if (ec.category() == asio::error::get_ssl_category())
      return make_error(WsErrorKind::Tls, ec.message());
    return make_error(WsErrorKind::Io, ec.message());
  }

  void record_peer_close() {
    const auto& r = with_stream([](auto& s) -> const ws::close_reason& { return s.reason(); });
    std::lock_guard lock(close_mutex);
    if (r.code != ws::close_code::none || !r.reason.empty()) {
      peer_close = WsClose{static_cast<std::uint16_t>(r.code),
                           std::string(r.reason.data(), r.reason.size())};
    } else {
      peer_close = WsClose{};
    }
  }
};

namespace {

using Impl = WebSocket::Impl;

// Beast's dynamic buffer model over the string a message is handed up in: the message
// is read into it, not copied out of a buffer of the library's, and room is not zeroed
// before the read writes it.
class StringBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  std::size_t size() const { return size_; }
  std::size_t max_size() const { return bytes_.max_size(); }
  std::size_t capacity() const { return bytes_.capacity(); }
  const_buffers_type data() const { return {bytes_.data(), size_}; }
  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_size() - size_) throw std::length_error("websocket message buffer");
    if (size_ + n > bytes_.size()) {
      const std::size_t room = std::max(size_ + n, std::min(2 * bytes_.size(), max_size()));
      bytes_.resize_and_overwrite(room, [](char*, std::size_t all) { return all; });
    }
    return {bytes_.data() + size_, n};
  }
  void commit(std::size_t n) { size_ += std::min(n, bytes_.size() - size_); }
  void consume(std::size_t n) {
    n = std::min(n, size_);
    bytes_.erase(0, n);
    size_ -= n;
  }
  std::string take() && {
    bytes_.resize(size_);
    return std::move(bytes_);
  }

 private:
  std::string bytes_;
  std::size_t size_ = 0;
};

// The connect attempt's deadline: when it passes, the socket is closed (which ends the
// pending step) and `expired` tells that step's failure apart from a real one.
struct Deadline {
  std::shared_ptr<Impl> impl;
  tcp::resolver resolver;
  asio::steady_timer timer;
  bool expired = false;

  Deadline(std::shared_ptr<Impl> i, std::chrono::milliseconds after)
      : impl(std::move(i)), resolver(impl->strand), timer(impl->strand, after) {}
};

void arm(const std::shared_ptr<Deadline>& d) {
  d->timer.async_wait([d](error_code ec) {
    if (ec) return;
    d->expired = true;
    d->resolver.cancel();
    d->impl->close_socket();
  });
}

asio::awaitable<std::expected<void, WsError>> connect_on_strand(std::shared_ptr<Impl> impl, Url url,
                                                                WsConnectOptions options) {
  const std::string scheme = url.scheme();
  const bool secure = scheme == "wss";
  if (!secure && scheme != "ws")
    co_return std::unexpected(make_error(WsErrorKind::InvalidUrl, "scheme is not ws or wss"));
  if (url.host_kind() == HostKind::None)
    co_return std::unexpected(make_error(WsErrorKind::InvalidUrl, "url has no host"));
  for (const auto& [name, value] : options.headers) {
    if (!is_valid_header_name(name))
      co_return std::unexpected(make_error(WsErrorKind::InvalidHeader, "bad header name"));
    if (!is_header_safe(value))
      co_return std::unexpected(make_error(WsErrorKind::InvalidHeader, name));
  }

  if (secure) {
    try {
      impl->tls_context = std::make_unique<ssl::context>(ssl::context::tls_client);
    } catch (const std::exception& e) {
      co_return std::unexpected(make_error(WsErrorKind::Tls, e.what()));
    }
    if (auto roots = use_trusted_roots(*impl->tls_context); !roots)
      co_return std::unexpected(make_error(WsErrorKind::Tls, roots.error()));
    impl->tls_context->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(impl->tls_context->native_handle(), TLS1_2_VERSION);
    auto transport = std::make_unique<TlsTransport>(impl->strand, *impl->tls_context);
    impl->tls = transport.get();
    impl->stream = std::make_unique<Stream>(std::move(transport), impl->strand, &impl->close_watch);
  } else {
    impl->stream = std::make_unique<Stream>(std::make_unique<PlainTransport>(impl->strand),
                                            impl->strand, &impl->close_watch);
  }

  auto deadline = std::make_shared<Deadline>(impl, options.connect_timeout);
  arm(deadline);
  struct Disarm {
    Deadline& d;
    ~Disarm() { d.timer.cancel(); }
  } disarm{*deadline};
  auto failed = [&](WsErrorKind kind, const error_code& ec, std::string_view step) {
    impl->close_socket();
    if (impl->cancelled) return make_error(WsErrorKind::Cancelled);
    if (deadline->expired) return make_error(WsErrorKind::Timeout, std::string(step));
    if (is_eof(ec))
      return make_error(WsErrorKind::Closed, fmt::format("{}: connection closed", step));
    return make_error(kind, fmt::format("{}: {}", step, ec.message()));
  };

  error_code ec;
  const std::string host = url.host();
  const std::string port = std::to_string(url.effective_port().value_or(secure ? 443 : 80));
  auto endpoints = co_await deadline->resolver.async_resolve(
      host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(failed(WsErrorKind::Io, ec, "resolve"));
  if (endpoints.empty())
    co_return std::unexpected(make_error(WsErrorKind::Io, "could not resolve to any address"));
  if (deadline->expired) co_return std::unexpected(make_error(WsErrorKind::Timeout, "resolve"));

  tcp::socket& socket = impl->stream->next_layer().transport().socket();
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(failed(WsErrorKind::Io, ec, "connect"));
  if (options.tcp_nodelay) socket.set_option(tcp::no_delay(true), ec);

  if (secure) {
    SSL* ssl_handle = impl->tls->stream().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool set = false;
    if (url.host_kind() == HostKind::Name) {
      set = SSL_set_tlsext_host_name(ssl_handle, host.c_str()) == 1 &&
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
    } else {
      set = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    }
    if (!set) {
      impl->close_socket();
      co_return std::unexpected(make_error(WsErrorKind::Tls, "server name is not valid for tls"));
    }
    co_await impl->tls->stream().async_handshake(ssl::stream_base::client,
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      std::string step = "handshake";
      if (long verify = SSL_get_verify_result(ssl_handle); verify != X509_V_OK)
        step = X509_verify_cert_error_string(verify);
      co_return std::unexpected(failed(WsErrorKind::Tls, ec, step));
    }
  }

  impl->with_stream([&](auto& s) {
    s.read_message_max(options.max_message_bytes);
    s.auto_fragment(false);  // one frame per message, as peers with frame limits expect
    s.write_buffer_bytes(128 * 1024);
    s.set_option(ws::stream_base::decorator([headers = options.headers](ws::request_type& req) {
      // The opening request's standard headers in the order and spelling peers are
      // written against: Host, "Connection: Upgrade", Upgrade, version, then key (the
      // library's own order and "upgrade" differ); the caller's headers follow.
      namespace http = beast::http;
      const std::string host(req[http::field::host]);
      const std::string key(req[http::field::sec_websocket_key]);
      for (http::field f : {http::field::host, http::field::upgrade, http::field::connection,
                            http::field::sec_websocket_key, http::field::sec_websocket_version})
        req.erase(f);
      req.insert(http::field::host, host);
      req.insert(http::field::connection, "Upgrade");
      req.insert(http::field::upgrade, "websocket");
      req.insert(http::field::sec_websocket_version, "13");
      req.insert(http::field::sec_websocket_key, key);
      for (const auto& [name, value] : headers) req.insert(name, value);
    }));
  });
  ws::response_type response;
  const std::string host_header = url.host_header();
  const std::string target = url.target();
  co_await impl->with_stream([&](auto& s) {
    return s.async_handshake(response, host_header, target,
                             asio::redirect_error(asio::use_awaitable, ec));
  });
  if (ec == ws::error::upgrade_declined && !deadline->expired && !impl->cancelled) {
    impl->close_socket();
    WsError e = make_error(WsErrorKind::UpgradeRefused);
    e.status = static_cast<std::uint16_t>(response.result_int());
    co_return std::unexpected(std::move(e));
  }
  if (ec) {
    const bool handshake =
        ec == ws::condition::handshake_failed ||
        ec.category() == beast::http::make_error_code(beast::http::error::bad_version).category();
    co_return std::unexpected(
        failed(handshake && !is_eof(ec) ? WsErrorKind::Handshake : WsErrorKind::Io, ec, "upgrade"));
  }
  if (response.count(beast::http::field::sec_websocket_protocol) > 0) {
    impl->close_socket();
    co_return std::unexpected(
        make_error(WsErrorKind::Handshake, "server chose a sub-protocol that was not asked for"));
  }
  if (deadline->expired || impl->cancelled) {
    co_return std::unexpected(failed(WsErrorKind::Io, ec, "upgrade"));
  }

  impl->with_stream([&](auto& s) {
    ws::stream_base::timeout t{};
    t.handshake_timeout = options.close_timeout;  // bounds the closing handshake from now on
    t.idle_timeout = ws::stream_base::none();
    t.keep_alive_pings = false;
    s.set_option(t);
  });
  impl->open = true;
  co_return std::expected<void, WsError>{};
}

// Sends `view` when it has bytes, else `owned` (the caller's span stays valid until the
// send is done, since the caller awaits it).
asio::awaitable<std::expected<void, WsError>> send_on_strand(std::shared_ptr<Impl> impl,
                                                             std::string owned,
                                                             std::span<const std::uint8_t> view,
                                                             bool text) {
  if (!impl->open) co_return std::unexpected(impl->not_open());
  auto lock = co_await impl->lock_write();
  if (!impl->open) co_return std::unexpected(impl->not_open());  // it ended while we waited
  const asio::const_buffer data = view.empty() ? asio::const_buffer(owned.data(), owned.size())
                                               : asio::const_buffer(view.data(), view.size());
  error_code ec;
  co_await impl->with_stream([&](auto& s) {
    s.text(text);
    return s.async_write(data, asio::redirect_error(asio::use_awaitable, ec));
  });
  if (ec) co_return std::unexpected(impl->fail(ec));
  co_return std::expected<void, WsError>{};
}

asio::awaitable<std::expected<WsMessage, WsError>> receive_on_strand(std::shared_ptr<Impl> impl) {
  if (!impl->open) co_return std::unexpected(impl->not_open());
  if (impl->receiving)
    co_return std::unexpected(make_error(WsErrorKind::Io, "another receive is in progress"));
  impl->receiving = true;
  StringBuffer buffer;
  error_code ec;
  co_await impl->with_stream(
      [&](auto& s) { return s.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec)); });
  impl->receiving = false;
  if (ec == ws::error::closed) impl->record_peer_close();
  if (ec) co_return std::unexpected(impl->fail(ec));
  WsMessage message;
  message.type = impl->with_stream([](auto& s) { return s.got_text(); }) ? WsMessage::Type::Text
                                                                         : WsMessage::Type::Binary;
  message.data = std::move(buffer).take();
  co_return message;
}

asio::awaitable<std::expected<void, WsError>> close_on_strand(std::shared_ptr<Impl> impl,
                                                              std::uint16_t code,
                                                              std::string reason) {
  if (!impl->open) co_return std::unexpected(impl->not_open());
  auto lock = co_await impl->lock_write();
  if (!impl->open) co_return std::unexpected(impl->not_open());  // it ended while we waited
  error_code ec;
  ws::close_reason why(static_cast<ws::close_code>(code), beast::string_view(reason));
  co_await impl->with_stream(
      [&](auto& s) { return s.async_close(why, asio::redirect_error(asio::use_awaitable, ec)); });
  if (!ec) {
    impl->record_peer_close();
    impl->open = false;
    impl->close_socket();
    co_return std::expected<void, WsError>{};
  }
  co_return std::unexpected(impl->fail(ec));
}

asio::awaitable<void> send_close_on_strand(std::shared_ptr<Impl> impl,
                                           std::chrono::milliseconds limit) {
  if (!impl->open) co_return;
  auto lock = co_await impl->lock_write();
  if (!impl->open) co_return;
  auto waiter = std::make_shared<asio::steady_timer>(impl->strand, limit);
  impl->close_watch = CloseWatch{};
  impl->close_watch.armed = true;
  impl->close_watch.written = [waiter] { waiter->cancel(); };
  // Beast goes on to wait for the answer; closing the socket below ends that wait.
  impl->with_stream([&](auto& s) {
    s.async_close(ws::close_reason(ws::close_code::none),
                  [impl, waiter](error_code) { waiter->cancel(); });
  });
  error_code ec;
  co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  impl->close_watch.armed = false;
  impl->close_watch.written = nullptr;
  impl->open = false;
  impl->close_socket();
}

// The caller's cancellation on its way to an operation on the strand. Asio's own
// forwarding for a co_spawn onto another executor posts a pointer into the caller's
// cancellation slot, which the caller frees as soon as the result reaches it; a
// cancellation that crossed the result then wrote freed memory. Here the slot posts a
// shared hop instead, and the strand emits only while the operation still runs.
struct Hop {
  asio::cancellation_signal signal;  // the operation's slot; strand only
  bool done = false;                 // strand only
};

struct ForwardCancel {
  std::shared_ptr<Hop> hop;
  Strand strand;
  void operator()(asio::cancellation_type type) const {
    asio::post(strand, [hop = hop, type] {
      if (!hop->done) hop->signal.emit(type);
    });
  }
};

template <typename T>
struct HopResult {
  using Signature = void(std::exception_ptr, T);
};
template <>
struct HopResult<void> {
  using Signature = void(std::exception_ptr);
};

// Runs an operation on the socket's strand and resumes the caller on its own executor.
template <typename T>
asio::awaitable<T> hop_to_strand(const std::shared_ptr<Impl>& impl, asio::awaitable<T> op) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, typename HopResult<T>::Signature>(
      [](auto handler, Strand strand, asio::awaitable<T> op) {
        auto hop = std::make_shared<Hop>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<ForwardCancel>(hop, strand);
        // Keeps the caller's executor busy until the result is back, as co_spawn does.
        auto caller = asio::prefer(asio::get_associated_executor(handler),
                                   asio::execution::outstanding_work.tracked);
        auto done = [hop, strand, caller, handler = std::move(handler)](std::exception_ptr e,
                                                                        auto... value) mutable {
          hop->done = true;
          // The spawned frame still points into the hop's signal; it goes after the frame.
          asio::post(strand, [keep = std::move(hop)] {});
          asio::dispatch(caller, [h = std::move(handler), e, ... v = std::move(value)]() mutable {
            std::move(h)(e, std::move(v)...);
          });
        };
        asio::co_spawn(strand, std::move(op),
                       asio::bind_cancellation_slot(hop->signal.slot(), std::move(done)));
      },
      asio::use_awaitable, impl->strand, std::move(op));
}

// The same, or for a caller whose own executor is the socket's strand, the operation run
// there and then. Being on the strand's thread is not enough: a caller on another
// executor may be resumed inline within the strand's turn.
template <typename T>
asio::awaitable<T> on_strand(std::shared_ptr<Impl> impl, asio::awaitable<T> op) {
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  const bool here = caller == asio::any_io_executor(impl->strand);
  if constexpr (std::is_void_v<T>) {
    if (here) {
      co_await std::move(op);
    } else {
      co_await hop_to_strand(impl, std::move(op));
    }
  } else {
    // Named, not a conditional over two awaits: g++ 12 mishandles that.
    if (here) {
      T result = co_await std::move(op);
      co_return result;
    }
    T result = co_await hop_to_strand(impl, std::move(op));
    co_return result;
  }
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
  if (this != &other) {
    cancel();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
WebSocket::~WebSocket() { cancel(); }

WebSocket::Task<std::expected<WebSocket, WsError>> WebSocket::connect(Executor executor, Url url,
                                                                      WsConnectOptions options) {
  auto impl = std::make_shared<Impl>(executor);
  std::expected<void, WsError> result = std::unexpected(make_error(WsErrorKind::Io));
  try {
    result = co_await on_strand(impl, connect_on_strand(impl, std::move(url), std::move(options)));
  } catch (const std::exception& e) {
    result = std::unexpected(make_error(WsErrorKind::Io, e.what()));
  }
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return WebSocket(std::move(impl));
}

WebSocket::Task<std::expected<WebSocket, WsError>> WebSocket::connect(Executor executor,
                                                                      std::string_view url,
                                                                      WsConnectOptions options) {
  auto parsed = Url::parse(url);
  if (!parsed)
    co_return std::unexpected(make_error(WsErrorKind::InvalidUrl, parsed.error().message));
  co_return co_await connect(std::move(executor), std::move(*parsed), std::move(options));
}

WebSocket::Task<std::expected<void, WsError>> WebSocket::send_text(std::string text) {
  if (!impl_) co_return std::unexpected(make_error(WsErrorKind::AlreadyClosed));
  co_return co_await on_strand(impl_, send_on_strand(impl_, std::move(text), {}, true));
}

WebSocket::Task<std::expected<void, WsError>> WebSocket::send_binary(std::string bytes) {
  if (!impl_) co_return std::unexpected(make_error(WsErrorKind::AlreadyClosed));
  co_return co_await on_strand(impl_, send_on_strand(impl_, std::move(bytes), {}, false));
}

WebSocket::Task<std::expected<void, WsError>> WebSocket::send_binary(
    std::span<const std::uint8_t> bytes) {
  if (!impl_) co_return std::unexpected(make_error(WsErrorKind::AlreadyClosed));
  co_return co_await on_strand(impl_, send_on_strand(impl_, {}, bytes, false));
}

WebSocket::Task<std::expected<WsMessage, WsError>> WebSocket::receive() {
  if (!impl_) co_return std::unexpected(make_error(WsErrorKind::AlreadyClosed));
  co_return co_await on_strand(impl_, receive_on_strand(impl_));
}

WebSocket::Task<std::expected<void, WsError>> WebSocket::close(std::uint16_t code,
                                                               std::string reason) {
  if (!impl_) co_return std::unexpected(make_error(WsErrorKind::AlreadyClosed));
  co_return co_await on_strand(impl_, close_on_strand(impl_, code, std::move(reason)));
}

WebSocket::Task<void> WebSocket::send_close(std::chrono::milliseconds limit) {
  if (!impl_) co_return;
  co_await on_strand(impl_, send_close_on_strand(impl_, limit));
}

void WebSocket::cancel() {
  if (!impl_) return;
  asio::post(impl_->strand, [impl = impl_] {
    if (!impl->open) return;
    impl->cancelled = true;
    impl->open = false;
    impl->close_socket();
  });
}

bool WebSocket::is_open() const { return impl_ && impl_->open; }

WebSocket::Executor WebSocket::executor() const {
  return impl_ ? Executor(impl_->strand) : Executor();
}

std::optional<WsClose> WebSocket::peer_close() const {
  if (!impl_) return std::nullopt;
  std::lock_guard lock(impl_->close_mutex);
  return impl_->peer_close;
}

}  // namespace korvik::net
