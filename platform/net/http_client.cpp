/*
 * Sends blocking HTTP requests through libcurl and turns each outcome into a response or a typed
 * error. A call to send() checks the headers, builds curl's header list, borrows an easy handle
 * from the pool, sets its options and runs it. While curl runs, on_header and on_body fill a
 * Transfer on the caller's stack, which then becomes the response. Threads share the pool of idle
 * handles, guarded by its mutex, and the options, which send() only reads.
 */
#include "platform/net/http_client.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace korvik::net {
namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// Header list that wipes its strings before curl frees them: it may hold a bearer token.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() {
    // Only the strings are wiped here; the nodes must stay linked, because curl_slist_free_all
    // walks the same list to free them.
    for (curl_slist* n = list_; n; n = n->next) {
      if (n->data) explicit_bzero(n->data, std::strlen(n->data));
    }
    curl_slist_free_all(list_);
  }
  // curl copies the string, so the caller can wipe its own line right after. On failure curl
  // returns null and leaves the old list as it was, so list_ is replaced only on success and the
  // destructor still frees what was built.
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (!next) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

void wipe(std::string& s) {
  // explicit_bzero is used because the compiler may drop a plain memset on memory that is not read
  // again. It must come before clear(), which sets the size to 0.
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// The sizes are compared first, so std::equal cannot read past the end of b. The casts matter
// because tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct Transfer {
  std::size_t max_body = 0;
  bool too_large = false;
  std::string body;
  std::vector<HttpHeader> headers;
};

// Grows the body by doubling into a fresh buffer and wipes the old one, so no stray copy
// of a secret answer stays behind in freed memory.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Checked before anything is stored, so the body never passes max_body. With a limit of 1024 and
  // 1000 bytes held, 24 more are accepted and 25 abort the transfer.
  if (t->body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  if (t->body.size() + n > t->body.capacity()) {
    std::string bigger;
    // With 900 bytes held in a capacity of 1000, a chunk of 200 reserves max(2000, 1100) = 2000
    // bytes. The second operand covers a chunk too big for doubling alone.
    bigger.reserve(std::max(t->body.capacity() * 2, t->body.size() + n));
    bigger.append(t->body);
    wipe(t->body);
    t->body.swap(bigger);
  }
  t->body.append(data, n);
  return n;
}

// curl calls this once per header line, including the status line and the closing blank line.
// Returning anything but n would abort the transfer, so lines without a usable name are skipped by
// returning n as well.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new answer (after 100 Continue): keep only the final one's
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // The line "X-A:  yes " is stored as name "X-A" and value "yes". Repeated names are kept as
  // separate entries, in the order they arrive.
  t->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return n;
}

// Codes not listed count as Transfer. That includes CURLE_WRITE_ERROR, which on_body causes for an
// oversized body, so send() must look at too_large before it asks here.
HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return HttpErrorKind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
      return HttpErrorKind::Resolve;
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpErrorKind::BodyTooLarge;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return HttpErrorKind::Tls;
    default:
      return HttpErrorKind::Transfer;
  }
}

void global_init() {
  static std::once_flag once;
  // curl's global setup has to happen before handles are used. call_once also makes clients built
  // at the same time on other threads wait until it is finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset, so it does not replace curl's default
  // certificate location.
  return v && *v ? v : nullptr;
}

}  // namespace

void HttpRequest::set_json_body(std::string json) {
  headers.push_back({"Content-Type", "application/json"});
  body = std::move(json);
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    // The view points into this response's own storage, so it is valid only while the response
    // lives and its headers stay unchanged.
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string_view text(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::InvalidRequest:
      return "invalid request";
    case HttpErrorKind::Resolve:
      return "could not resolve host";
    case HttpErrorKind::Connect:
      return "connection failed";
    case HttpErrorKind::Tls:
      return "tls failed";
    case HttpErrorKind::Timeout:
      return "timed out";
    case HttpErrorKind::BodyTooLarge:
      return "response body too large";
    case HttpErrorKind::Transfer:
      return "transfer failed";
  }
  // Reached only for a value outside the enumerators, since the switch returns for each of them.
  return "transfer failed";
}

std::string HttpError::text() const {
  if (detail.empty()) return std::string(net::text(kind));
  return fmt::format("{}: {}", net::text(kind), detail);
}

// Refusing CR and LF keeps a value from starting a header line of its own. The unsigned char
// parameter matters: as negative chars, bytes from 0x80 up would compare below 0x20 and be
// refused. An empty value passes.
bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value,
                              [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// Colon, space and line breaks are outside the accepted set, so a name cannot end early or run
// into a second header.
bool is_valid_header_name(std::string_view name) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
    return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Idle easy handles; each keeps its own connection cache, so reuse follows the handle.
struct HttpClient::Pool {
  std::mutex mutex;
  std::vector<Easy> idle;

  // Returns the handle given back last, or a new one when none is idle. The lock covers only the
  // list, so creating a handle does not hold up other threads. The result is null if curl cannot
  // create one, which send() checks.
  Easy take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        Easy e = std::move(idle.back());
        idle.pop_back();
        // Clears the options of the previous request but keeps the handle's live connections,
        // which is what makes pooling worthwhile.
        curl_easy_reset(e.get());
        return e;
      }
    }
    return Easy(curl_easy_init());
  }
  void give(Easy e) {
    std::lock_guard lock(mutex);
    // New handles are made only when none is idle, so the pool never grows beyond the largest
    // number of sends that ran at once.
    idle.push_back(std::move(e));
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(options), pool_(std::make_unique<Pool>()) {
  global_init();
}

// Defined here and not in the header because unique_ptr needs the complete Pool type to destroy
// it.
HttpClient::~HttpClient() = default;

// The checks and the header list come before the pool, so a request refused for a bad header or
// token returns without touching a handle. Later steps use locals of this call, which works
// because curl_easy_perform blocks until the transfer is over.
std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) {
  auto invalid = [](std::string detail) {
    return std::unexpected(HttpError{HttpErrorKind::InvalidRequest, std::move(detail)});
  };
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    if (!is_valid_header_name(h.name)) return invalid("header name is not valid");
    if (!is_valid_header_value(h.value))
      return invalid(fmt::format("value of header {} is not valid", h.name));
    has_content_type = has_content_type || iequals(h.name, "Content-Type");
  }
  if (request.bearer && !is_valid_header_value(*request.bearer))
    return invalid("bearer token is not a valid header");

  HeaderList headers;
  bool built = true;
  for (const auto& h : request.headers) {
    // "Name;" is curl's form for a header with an empty value ("Name:" would remove it).
    // The line is wiped: a caller may put a credential into any header.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    // After one failed append the rest are skipped through the short circuit, but each line is
    // still wiped.
    built = built && headers.append(line);
    wipe(line);
  }
  if (request.bearer) {
    std::string line = "Authorization: Bearer " + *request.bearer;
    built = built && headers.append(line);
    wipe(line);
  }
  // curl's own additions we do not want: a default Accept, Expect: 100-continue, and a
  // form Content-Type on bodies the caller did not label.
  built = built && headers.append("Accept:") && headers.append("Expect:");
  // Post and Put count as having a body even when none is given, so they go out with a length of 0
  // instead of none at all.
  const bool sends_body =
      request.body || request.method == HttpMethod::Post || request.method == HttpMethod::Put;
  if (sends_body && !has_content_type) built = built && headers.append("Content-Type:");
  if (!built) return invalid("out of memory");

  Easy easy = pool_->take();
  if (!easy) return invalid("could not create a transfer");
  CURL* c = easy.get();

  Transfer transfer;
  transfer.max_body = options_.max_body_bytes;
  char error_text[CURL_ERROR_SIZE] = {};
  const auto overall = request.timeout.value_or(options_.overall_timeout);

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // curl sends a request again, unasked, when a kept-alive connection closes before any
  // answer; a POST may already have acted (a code mailed, a challenge spent), so it goes
  // on a connection of its own, which is never retried, and a lost answer is an error.
  if (request.method == HttpMethod::Post) curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its time limits, which would not work in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy string turns proxies off even if the environment names one, where leaving the
  // option unset would let curl read those variables.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Covers the whole transfer, connecting included. curl takes 0 as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(overall.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name; VERIFYPEER alone checks only the
  // chain of trust.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (const char* file = env("SSL_CERT_FILE")) curl_easy_setopt(c, CURLOPT_CAINFO, file);
  if (const char* dir = env("SSL_CERT_DIR")) curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  // Lets curl stop early when the announced length is over the limit. on_body enforces the same
  // limit on the bytes that really arrive, so an answer without a length is covered too.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  // Static, so the reference below has something lasting to bind to when the request has no body.
  static const std::string empty;
  const std::string& body = request.body ? *request.body : empty;
  switch (request.method) {
    case HttpMethod::Get:
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::Post:
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      break;
    case HttpMethod::Put:
      // Replaces only the method word; the body still goes through the POSTFIELDS options below.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case HttpMethod::Delete:
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }
  if (sends_body) {
    // curl keeps this pointer and does not copy the bytes, so the body must outlive the transfer.
    // The explicit size lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }

  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  // Must be read before the handle is given back, since another thread may then take and reset it.
  // It stays 0 if no answer arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Detach everything that points into this call's stack before the handle is pooled.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  pool_->give(std::move(easy));

  if (code != CURLE_OK) {
    // The flag wins over the code, because an abort from on_body shows up only as a general write
    // error.
    HttpErrorKind kind = transfer.too_large ? HttpErrorKind::BodyTooLarge : kind_of(code);
    std::string detail = kind == HttpErrorKind::BodyTooLarge
                             ? fmt::format("more than {} bytes", options_.max_body_bytes)
                             : std::string(error_text[0] ? error_text : curl_easy_strerror(code));
    // A partly received body may already hold a secret, so it is wiped before the error is
    // returned.
    wipe(transfer.body);
    return std::unexpected(HttpError{kind, std::move(detail)});
  }
  HttpResponse response;
  response.status = static_cast<std::uint16_t>(status);
  response.headers = std::move(transfer.headers);
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace korvik::net
