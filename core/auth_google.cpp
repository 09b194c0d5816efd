/*
 * Signs in with Google, or links a Google account to the current session, by way of the system
 * browser. google_begin opens a loopback listener and returns the URL to visit; google_finish
 * waits on that listener for the redirect, trades its code for an ID token at Google and passes
 * the token to the account server, whose answer becomes the stored session. The flow table joins
 * the calls and is guarded by its own mutex, while each flow has a mutex for its listener and an
 * atomic flag for cancelling. Every successful begin cancels the flows before it, so the table
 * holds at most one that is not cancelled.
 */
#include "core/auth_google.h"

#include <fmt/format.h>

#include <thread>

#include "core/auth.h"
#include "core/core_service.h"
#include "core/params.h"
#include "core/server.h"
#include "model/text/unicode_text.h"
#include "platform/codec/base64.h"
#include "platform/codec/percent.h"
#include "platform/codec/utf8.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"

namespace korvik {

void GoogleFlow::cancel() {
  // The flag goes up before the listener is dropped: a finish_flow that then finds no listener
  // reads the flag to tell a cancelled flow from one already finishing. If finish_flow has taken
  // the listener out, the reset below closes nothing and the flag alone ends the wait.
  cancelled.store(true);
  std::lock_guard lock(listener_mutex);
  listener.reset();
}

namespace auth {

const std::string_view kSuccessPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Korvik</title></head>"
    "<body style=\"font-family:-apple-system,'Segoe UI',sans-serif;text-align:center;"
    "margin-top:20vh\"><p>You can close this tab and return to Korvik.</p><p lang=\"vi\">"
    "B\xe1\xba\xa1n c\xc3\xb3 th\xe1\xbb\x83 \xc4\x91\xc3\xb3ng tab n\xc3\xa0y v\xc3\xa0 quay "
    "l\xe1\xba\xa1i Korvik.</p></body></html>";
// The Vietnamese text is spelled as UTF-8 bytes. The letter a after \xb0 is written \x61 because a
// hex escape takes in every hex digit that follows, so "\xb0a" would be read as a single value too
// large for a char.
const std::string_view kUnfinishedPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Korvik</title></head>"
    "<body style=\"font-family:-apple-system,'Segoe UI',sans-serif;text-align:center;"
    "margin-top:20vh\"><p>Sign-in did not finish. Return to Korvik and try again.</p>"
    "<p lang=\"vi\">\xc4\x90\xc4\x83ng nh\xe1\xba\xadp ch\xc6\xb0\x61 ho\xc3\xa0n t\xe1\xba\xa5t. "
    "H\xc3\xa3y quay l\xe1\xba\xa1i Korvik v\xc3\xa0 th\xe1\xbb\xad l\xe1\xba\xa1i.</p></body>"
    "</html>";

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kNoncePath = "/v1/auth/nonce";
constexpr std::string_view kSignInPath = "/v1/auth/google";
constexpr std::string_view kLinkPath = "/v1/auth/google/link";
constexpr std::string_view kCallbackPath = "/oauth2/callback";
// Limits each accept, and with it how long an idle wait takes to notice a cancel or the deadline.
constexpr auto kPoll = 50ms;
// Applies separately to reading a request's head and to writing the page.
constexpr auto kHeadTime = 2s;
constexpr std::size_t kHeadLimit = 8192;

// Shared by google_cancel, a newer begin and a refusal in the browser, so callers see one code for
// all three.
CoreErr cancelled_error() { return CoreErr("google_cancelled", "Google sign-in was cancelled"); }
CoreErr flow_id_error() {
  return CoreErr("invalid_params", "flow_id is required and must be a string");
}

bool is_token_text(std::string_view text, std::size_t size) {
  if (text.size() != size) return false;
  // The cast is needed because std::isalnum is undefined for a negative char.
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

WipedText wiped(std::string&& text) {
  WipedText out;
  static_cast<std::string&>(out) = std::move(text);
  return out;
}

// Cancels every flow in the table; the caller holds its lock.
void cancel_all(GoogleFlowTable& table) {
  // The flows stay in the table, so a later finish of one reports "google_cancelled" instead of an
  // unknown id.
  for (auto& [id, flow] : table.flows) flow->cancel();
}

// The first two words of the request line, split at white space.
std::vector<std::string_view> first_words(std::string_view line) {
  // The words are views into line, which has to outlive them.
  std::vector<std::string_view> words;
  std::size_t pos = 0, start = 0;
  bool in_word = false;
  while (pos < line.size() && words.size() < 2) {
    const std::size_t at = pos;
    const bool space = unicode_text::is_white_space(unicode_text::next_code_point(line, pos));
    // In "GET /x HTTP/1.1" the space at 3 closes "GET" and the one at 6 closes "/x", which ends
    // the loop. Leading or repeated spaces add no empty words.
    if (space && in_word) words.push_back(line.substr(start, at - start));
    if (!space && !in_word) start = at;
    in_word = !space;
  }
  // Needed when the line ends inside a word, as "GET /x" does; the size test keeps a third word
  // out.
  if (in_word && words.size() < 2) words.push_back(line.substr(start));
  return words;
}

}  // namespace

// The argument counts random bytes, not characters; the text comes out longer. The raw bytes are
// wiped on both ways out, since the secret can be rebuilt from them.
std::expected<WipedText, CoreErr> random_token(std::size_t bytes) {
  crypto::Bytes raw(bytes);
  auto filled = crypto::random_bytes(raw);
  if (!filled) {
    crypto::wipe(raw);
    return std::unexpected(CoreErr("io", "the system random source failed"));
  }
  WipedText text = wiped(codec::base64url_encode(raw));
  crypto::wipe(raw);
  return text;
}

// Hashes the verifier's text, not the random bytes behind it, because that text is what
// finish_flow later sends as code_verifier for Google to hash and compare.
std::string pkce_challenge(std::string_view verifier) {
  const auto digest = crypto::sha256(
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(verifier.data()), verifier.size()));
  return codec::base64url_encode(digest);
}

// Plus signs must be replaced before percent-decoding: "a%2Bb+c" becomes "a+b c", while the other
// order would turn the encoded plus into a space too. The UTF-8 repair comes last, as decoding can
// produce arbitrary bytes.
std::string form_decode(std::string_view text) {
  std::string plus(text);
  for (char& c : plus)
    if (c == '+') c = ' ';
  return codec::to_valid_utf8(codec::percent_decode(plus));
}

// Splits first and decodes afterwards, so an encoded "&" or "=" stays inside its value.
// "a=1&&b&c=x=y" gives ("a", "1"), ("b", "") and ("c", "x=y"): empty pieces are skipped and only
// the first "=" divides.
QueryPairs parse_query(std::string_view query) {
  QueryPairs pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos)
      pairs.emplace_back(form_decode(piece), std::string());
    else
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
  }
  return pairs;
}

// The first of several equal names wins, and a name with an empty value is still found. The view
// points into pairs.
std::optional<std::string_view> query_value(const QueryPairs& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs)
    if (key == name) return value;
  return std::nullopt;
}

// A failed write is ignored on purpose: the page only informs the user, and the outcome of the
// sign-in does not depend on it.
void send_page(net::LoopbackConnection& connection, std::string_view status,
               std::string_view body) {
  const std::string answer = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}",
      status, body.size(), body);
  (void)connection.write_all(answer, kHeadTime);
}

std::expected<WipedText, CoreErr> wait_for_callback(net::LoopbackListener& listener,
                                                    std::string_view state,
                                                    Clock::time_point deadline,
                                                    const std::atomic<bool>& cancelled) {
  // Stray connections are turned away and the wait goes on; the first GET for the callback path
  // ends it, whatever it carries.
  for (;;) {
    // Tested before the deadline, so a flow that is both cancelled and expired reports the cancel.
    if (cancelled.load()) return std::unexpected(cancelled_error());
    if (Clock::now() >= deadline)
      return std::unexpected(CoreErr("google_timeout", "Google sign-in timed out"));
    auto connection = listener.accept(kPoll);
    if (!connection) {
      // Other errors may come back at once, and without this pause the loop would spin until the
      // deadline.
      if (connection.error().message != "timed out") std::this_thread::sleep_for(kPoll);
      continue;
    }
    // The limit covers the whole head: a client trickling bytes cannot hold the wait.
    auto raw = connection->read_head(kHeadTime, kHeadLimit);
    if (!raw) continue;
    // The words, path and query below are all views into head, so it has to live to the end of
    // this turn. The raw copy is wiped because the request line carries the code.
    const WipedText head = wiped(codec::to_valid_utf8(*raw));
    wipe_text(*raw);
    const auto words = first_words(net::request_line(head));
    if (words.size() < 2) continue;
    if (words[0] != "GET") {
      send_page(*connection, "405 Method Not Allowed", "");
      continue;
    }
    const std::string_view target = words[1];
    const auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    // A browser may also ask for something like "/favicon.ico"; that gets a 404 without using up
    // the flow.
    if (path != kCallbackPath) {
      send_page(*connection, "404 Not Found", "");
      continue;
    }
    QueryPairs pairs = parse_query(query);
    // Wipes the decoded names and values on each return below. The guard needs pairs to be mutable
    // and declared before it.
    struct WipePairs {
      QueryPairs& pairs;
      ~WipePairs() {
        for (auto& [k, v] : pairs) wipe_text(k), wipe_text(v);
      }
    } wipe_pairs{pairs};
    const auto given_state = query_value(pairs, "state");
    // The state is compared first, so "error" and "code" count only in a redirect that carries
    // this flow's state.
    if (!given_state || *given_state != state) {
      send_page(*connection, "200 OK", kUnfinishedPage);
      return std::unexpected(
          CoreErr("google_state_mismatch", "the sign-in response did not match this request"));
    }
    // The presence of "error" is enough, with any value: "error=access_denied" is reported as a
    // cancel.
    if (query_value(pairs, "error")) {
      send_page(*connection, "200 OK", kUnfinishedPage);
      return std::unexpected(cancelled_error());
    }
    const auto code = query_value(pairs, "code");
    if (!code || code->empty()) {
      send_page(*connection, "200 OK", kUnfinishedPage);
      return std::unexpected(CoreErr("google_state_mismatch", "the sign-in response had no code"));
    }
    // Sent before the code is exchanged, so the later steps can still fail; the page therefore
    // asks the user to return to the application and does not claim success.
    send_page(*connection, "200 OK", kSuccessPage);
    // Copied out while pairs is intact: code is a view into it, and the guard wipes it only after
    // the return value has been built.
    return wiped(std::string(*code));
  }
}

CoreResult google_begin(CoreCall& call) {
  const auto& p = call.params;
  if (auto ok = params::require_object(p); !ok) return std::unexpected(ok.error());
  const auto* purpose = params::member(p, "purpose");
  if (!purpose || !purpose->is_string() || (*purpose != "sign_in" && *purpose != "link"))
    return std::unexpected(CoreErr("invalid_params", "purpose must be \"sign_in\" or \"link\""));
  const bool link = *purpose == "link";
  // Linking needs a session, and testing for it here spares the user a pointless trip to the
  // browser. finish_flow tests again, since the session can go away meanwhile.
  if (link) {
    auto loaded = SessionFile::load(*call.dir);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded)
      return std::unexpected(CoreErr("not_logged_in", "auth.login has not been called"));
  }
  if (call.config.google_client_id.empty())
    return std::unexpected(CoreErr("not_configured", "this build has no Google desktop client id"));

  GoogleFlowTable& table = call.core.google_flows();
  {
    // Held for the table work only and released before the nonce request, so a slow server does
    // not block a cancel or a finish.
    std::lock_guard lock(table.mutex);
    const auto now = Clock::now();
    // Erasing drops just the table's share of an expired flow; a finish still running on it holds
    // its own pointer.
    std::erase_if(table.flows, [&](const auto& entry) { return entry.second->deadline <= now; });
    cancel_all(table);
  }

  auto answer = server::request(call.core.http_client(), call.config, std::nullopt,
                                HttpMethod::Post, kNoncePath);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto nonce = server::decode_nonce_response(kNoncePath, *answer);
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  WipedText nonce_text = wiped(std::move(nonce->nonce));
  if (!is_token_text(nonce_text, 43))
    return std::unexpected(
        CoreErr::with_message("server", fmt::format("{}: unexpected nonce", kNoncePath)));

  // Bound before the URL is built, because the redirect address has to name the port the listener
  // received.
  auto listener = net::LoopbackListener::bind();
  if (!listener)
    return std::unexpected(CoreErr::with_message(
        "io", fmt::format("loopback listener: {}", listener.error().message)));
  auto flow = std::make_shared<GoogleFlow>();
  flow->redirect_uri = fmt::format("http://127.0.0.1:{}{}", listener->port(), kCallbackPath);
  // The state ties the redirect to this flow and the verifier stays here until the exchange, with
  // only its hash in the URL; the id is what the caller uses to name the flow.
  auto state = random_token(32);
  auto verifier = random_token(32);
  auto flow_id = random_token(16);
  if (!state || !verifier || !flow_id)
    return std::unexpected(CoreErr("io", "the system random source failed"));
  flow->state = std::move(*state);
  flow->verifier = std::move(*verifier);
  // Used twice: in the URL below, and beside the ID token in the request finish_flow makes to the
  // account server.
  flow->nonce = std::move(nonce_text);
  flow->link = link;
  flow->listener.emplace(std::move(*listener));

  // The parameters start with "?", so the configured address must not have a query of its own.
  std::string url = call.config.google_auth_url;
  url += "?client_id=";
  codec::append_percent_encoded(url, call.config.google_client_id);
  url += "&redirect_uri=";
  codec::append_percent_encoded(url, flow->redirect_uri);
  url += "&response_type=code&scope=openid%20email%20profile&state=";
  codec::append_percent_encoded(url, flow->state);
  url += "&nonce=";
  codec::append_percent_encoded(url, flow->nonce);
  url += "&code_challenge=";
  url += pkce_challenge(flow->verifier);
  url += "&code_challenge_method=S256&prompt=select_account";
  // The time runs from here, not from google_finish, so a late finish has less of it left. It is
  // set before the flow enters the table, where other calls read it under the table's lock alone.
  flow->deadline = Clock::now() + call.core.limits().google_flow;

  std::string id(*flow_id);
  {
    std::lock_guard lock(table.mutex);
    cancel_all(table);  // flows begun by a concurrent call meanwhile
    table.flows[id] = std::move(flow);
  }
  codec::Json result = codec::Json::object();
  result["flow_id"] = std::move(id);
  result["auth_url"] = std::move(url);
  return result;
}

namespace {

// Returns a shared pointer, so the flow survives being erased by another call. The lock ends with
// the lookup; holding it through the wait would keep google_cancel out.
std::shared_ptr<GoogleFlow> find_flow(GoogleFlowTable& table, std::string_view id) {
  std::lock_guard lock(table.mutex);
  auto it = table.flows.find(id);
  return it == table.flows.end() ? nullptr : it->second;
}

// From the redirect's code to the account server's answer, for a flow taken from the table.
CoreResult finish_flow(CoreCall& call, GoogleFlow& flow) {
  if (flow.cancelled.load()) return std::unexpected(cancelled_error());
  std::optional<net::LoopbackListener> listener;
  {
    // Taking the listener out under the lock lets only one finish wait on a flow; a second finds
    // it empty and is refused.
    std::lock_guard lock(flow.listener_mutex);
    listener.swap(flow.listener);
  }
  if (!listener) {
    if (flow.cancelled.load()) return std::unexpected(cancelled_error());
    return std::unexpected(CoreErr("invalid_params", "this flow is already finishing"));
  }
  auto code = wait_for_callback(*listener, flow.state, flow.deadline, flow.cancelled);
  // Closed before the network calls, since the port has no further use once the wait is over.
  listener.reset();
  if (!code) return std::unexpected(std::move(code.error()));

  const server::FormPair form[] = {
      {"code", *code},
      {"client_id", call.config.google_client_id},
      {"client_secret", call.config.google_client_secret},
      {"redirect_uri", flow.redirect_uri},
      {"grant_type", "authorization_code"},
      {"code_verifier", flow.verifier},
  };
  auto exchanged =
      server::form_post(call.core.http_client(), call.config, call.config.google_token_url, form);
  if (!exchanged) return std::unexpected(std::move(exchanged.error()));
  // The status is tested before the body is parsed, so a 400 gives "invalid_credentials" with
  // "(400)" in its message and not a parse error.
  if (exchanged->status < 200 || exchanged->status > 299)
    return std::unexpected(
        CoreErr::with_message("invalid_credentials",
                              fmt::format("Google token exchange failed ({})", exchanged->status)));
  auto token_answer = records::parse<GoogleTokenResponse>(exchanged->body);
  if (!token_answer)
    return std::unexpected(CoreErr("server", "Google token endpoint: unexpected response"));
  if (token_answer->id_token.empty())
    return std::unexpected(CoreErr("server", "Google token endpoint: no id_token"));

  // Loaded after the wait, as the session may have changed while the user was in the browser. A
  // failed load counts as no session, which matters only for linking.
  std::optional<SessionFile> stored;
  if (auto loaded = SessionFile::load(*call.dir); loaded && *loaded) stored = std::move(**loaded);
  auto public_key = CoreService::device_public_key(*call.dir);
  if (!public_key) return std::unexpected(public_key.error());
  const std::string key_text = codec::base64url_encode(*public_key);

  // Starts out as an empty success value, so each branch must assign it or return before it is
  // read.
  std::expected<GoogleAuthResponse, CoreErr> signed_in;
  if (!flow.link) {
    const std::string name = CoreService::device_name(call.config);
    auto written = write_body(GoogleSignInRequest{
        token_answer->id_token,
        flow.nonce,
        {.name = name, .platform = call.config.platform, .public_key = key_text}});
    if (!written) return std::unexpected(CoreErr("io", "sign-in body is not serializable"));
    const WipedText body = wiped(std::move(*written));
    auto answer = server::request(call.core.http_client(), call.config, std::nullopt,
                                  HttpMethod::Post, kSignInPath, body);
    if (!answer) return std::unexpected(std::move(answer.error()));
    signed_in = server::decode_google_auth_response(kSignInPath, *answer);
  } else {
    // The stored session's token goes along as the bearer, so the link request, unlike the
    // sign-in, carries no device description.
    if (!stored) return std::unexpected(CoreErr("not_logged_in", "auth.login has not been called"));
    auto written = write_body(GoogleLinkRequest{token_answer->id_token, flow.nonce});
    if (!written) return std::unexpected(CoreErr("io", "link body is not serializable"));
    const WipedText body = wiped(std::move(*written));
    auto answer = server::request(call.core.http_client(), call.config, stored->token,
                                  HttpMethod::Post, kLinkPath, body);
    // A failed request and a failed decode end up in the same variable, so the test for a refused
    // session below covers both.
    if (answer)
      signed_in = server::decode_google_auth_response(kLinkPath, *answer);
    else
      signed_in = std::unexpected(std::move(answer.error()));
    // The server no longer accepts the session. The token that was sent goes with the call because
    // another sign-in may have replaced the stored one since.
    if (!signed_in &&
        (signed_in.error().code == "http_401" || signed_in.error().code == "unauthorized"))
      call.core.forget_session_if_token(*call.dir, stored->token);
  }
  if (!signed_in) return std::unexpected(std::move(signed_in.error()));
  if (signed_in->token.empty() || signed_in->user_id.empty() || signed_in->device_id.empty() ||
      signed_in->email.empty())
    return std::unexpected(
        CoreErr("server", "Google sign-in response is missing token, user_id, device_id or email"));

  // Linking also stores the answer, so a session begun with a password continues with the new
  // token and "google" as its method.
  if (auto saved = keep_session(call, *signed_in, "google"); !saved)
    return std::unexpected(saved.error());
  codec::Json result = signed_in_result(signed_in->user_id, signed_in->device_id, *public_key);
  result["email"] = signed_in->email;
  result["auth_method"] = "google";
  return result;
}

}  // namespace

CoreResult google_finish(CoreCall& call) {
  const auto* id = params::member(call.params, "flow_id");
  if (!id || !id->is_string()) return std::unexpected(flow_id_error());
  const std::string flow_id = id->get<std::string>();
  GoogleFlowTable& table = call.core.google_flows();
  auto flow = find_flow(table, flow_id);
  if (!flow) return std::unexpected(CoreErr("invalid_params", "unknown flow_id"));
  // Blocks until the redirect, the deadline or a cancel. Whatever the result, the flow is then
  // removed, so another attempt needs a new google_begin.
  auto result = finish_flow(call, *flow);
  {
    std::lock_guard lock(table.mutex);
    // A later begin may have put another record under an equal id; only ours goes.
    if (auto it = table.flows.find(flow_id); it != table.flows.end() && it->second == flow)
      table.flows.erase(it);
  }
  return result;
}

CoreResult google_cancel(CoreCall& call) {
  const auto* id = params::member(call.params, "flow_id");
  if (!id || !id->is_string()) return std::unexpected(flow_id_error());
  GoogleFlowTable& table = call.core.google_flows();
  // The table's lock is taken before the listener's, here and in google_begin; finish_flow takes
  // the listener's without the table's, so the two cannot deadlock.
  std::lock_guard lock(table.mutex);
  // An unknown id is no error, since the flow may have finished just before. The entry is left for
  // google_finish to remove, or for a later begin once it has expired.
  if (auto it = table.flows.find(id->get_ref<const std::string&>()); it != table.flows.end())
    it->second->cancel();
  return codec::Json::object();
}

}  // namespace auth
}  // namespace korvik
