#include "link/codec.h"

#include <charconv>
#include <limits>

#include "platform/codec/base64.h"

namespace korvik::link {

// ---- Host frames ----

namespace {

using codec::Json;

Json string_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

Json entry_array(const std::vector<Json>& items) {
  Json out = Json::array();
  for (const auto& e : items) out.push_back(e);
  return out;
}

struct Builder {
  Json& o;
  std::string_view type;

  void operator()(const WelcomeFrame& f) {
    type = "welcome";
    o["protocol_version"] = f.protocol_version;
    o["host_version"] = f.host_version;
    o["machine_name"] = f.machine_name;
    if (!f.features.empty()) o["features"] = string_array(f.features);
  }
  void operator()(const ErrorFrame& f) {
    type = "error";
    o["code"] = f.code;
    o["message"] = f.message;
    if (f.call_id) o["call_id"] = *f.call_id;
  }
  void operator()(const WorkspaceListFrame& f) {
    type = "workspace.list";
    o["call_id"] = f.call_id;
    o["revision"] = f.revision;
    o["workspaces"] = entry_array(f.workspaces);
  }
  void operator()(const WorkspaceChangedFrame& f) {
    type = "workspace.changed";
    o["revision"] = f.revision;
    o["upserted"] = entry_array(f.upserted);
    o["removed"] = string_array(f.removed);
  }
  void operator()(const ResultFrame& f) {
    type = f.type;
    o["call_id"] = f.call_id;
    o["outcome"] = f.outcome;
    if (f.extra) o[f.extra->first] = f.extra->second;
  }
  void operator()(const ViewFrame& f) {
    type = "terminal.view.frame";
    o = f.payload.is_object() ? f.payload : Json::object();
  }
  void operator()(const ViewEndedFrame& f) {
    type = "terminal.view.ended";
    o["terminal_id"] = f.terminal_id;
    o["reason"] = f.reason;
  }
  void operator()(const HostPingFrame& f) {
    type = "ping";
    o["nonce"] = f.nonce;
  }
  void operator()(const HostPongFrame& f) {
    type = "pong";
    o["nonce"] = f.nonce;
  }
  void operator()(const AgentSnapshotFrame& f) {
    type = "agent.snapshot";
    o["call_id"] = f.call_id;
    o["revision"] = f.revision;
    o["pending"] = Json::array();
  }
  void operator()(const AgentSessionsFrame& f) {
    type = "agent.sessions";
    o["call_id"] = f.call_id;
    o["revision"] = f.revision;
    o["sessions"] = Json::array();
  }
  void operator()(const AgentReplyResultFrame& f) {
    type = "agent.reply.result";
    o["call_id"] = f.call_id;
    o["request_id"] = f.request_id;
    o["outcome"] = f.outcome;
  }
  void operator()(const ChatHistoryFrame& f) {
    type = "chat.history";
    o["call_id"] = f.call_id;
    o["session_id"] = f.session_id;
    o["entries"] = Json::array();
    o["has_more"] = false;
  }
  void operator()(const ChatSendResultFrame& f) {
    type = "chat.send.result";
    o["call_id"] = f.call_id;
    o["outcome"] = f.outcome;
  }
  void operator()(const ChatInterruptResultFrame& f) {
    type = "chat.interrupt.result";
    o["call_id"] = f.call_id;
    o["outcome"] = f.outcome;
  }
};

}  // namespace

std::string HostFrame::encode_unchecked() const {
  // A view frame is most of the traffic: write its payload and close it with the
  // envelope instead of copying the payload into a new object.
  if (const auto* view = std::get_if<ViewFrame>(&value);
      view && view->payload.is_object() && !view->payload.empty()) {
    std::string out = codec::to_compact(view->payload);
    out.pop_back();
    out += R"(,"v":1,"t":"terminal.view.frame"})";
    return out;
  }
  Json o = Json::object();
  Builder b{o, {}};
  std::visit(b, value);
  o["v"] = kProtocolVersion;
  o["t"] = std::string(b.type);
  std::string out;
  out.reserve(128);
  out = codec::to_compact(o);
  return out;
}

std::optional<std::string> HostFrame::encode() const {
  auto text = encode_unchecked();
  if (text.size() > kMaxFrame) return std::nullopt;
  return text;
}

// ---- Phone frames ----

namespace {

using codec::Value;

constexpr codec::ReadLimits kFrameLimits{.max_depth = 127};

bool is_call_id(const Value* v) {
  return v && v->is_string() && !v->string_value().empty() && v->string_value().size() <= 64;
}

std::optional<std::int64_t> as_i64(const Value* v) { return json_integer(v); }

std::optional<std::uint64_t> as_u64(const Value* v) {
  if (!v || !v->is_number() || !v->is_integer_literal()) return std::nullopt;
  auto t = v->number_text();
  if (t.empty() || t[0] == '-') return std::nullopt;
  std::uint64_t out = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc{} || p != t.data() + t.size()) return std::nullopt;
  return out;
}

bool is_lower_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Reads the fields of one alternative; any broken rule clears `ok`.
struct Fields {
  Value& obj;
  bool ok = true;

  Value* get(std::string_view name) { return obj.find_last(name); }

  std::string call_id() {
    Value* v = get("call_id");
    if (!is_call_id(v)) return fail<std::string>();
    return v->string_value();
  }
  std::string str(std::string_view name) {
    Value* v = get(name);
    if (!v || !v->is_string()) return fail<std::string>();
    return v->string_value();
  }
  std::int64_t integer(std::string_view name) {
    auto n = as_i64(get(name));
    if (!n) return fail<std::int64_t>();
    return *n;
  }
  std::uint64_t unsigned_(std::string_view name) {
    auto n = as_u64(get(name));
    if (!n) return fail<std::uint64_t>();
    return *n;
  }
  std::uint32_t small_unsigned(std::string_view name) {
    auto n = as_u64(get(name));
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return fail<std::uint32_t>();
    return static_cast<std::uint32_t>(*n);
  }
  bool boolean(std::string_view name) {
    Value* v = get(name);
    if (!v || !v->is_bool()) return fail<bool>();
    return v->bool_value();
  }
  std::optional<std::uint64_t> optional_unsigned(std::string_view name) {
    Value* v = get(name);
    if (!v || v->is_null()) return std::nullopt;
    auto n = as_u64(v);
    if (!n) ok = false;
    return n;
  }
  std::vector<std::string> string_list(std::string_view name) {
    Value* v = get(name);
    std::vector<std::string> out;
    if (!v || v->is_null()) return out;
    if (!v->is_array()) return fail<std::vector<std::string>>();
    for (const auto& item : v->items()) {
      if (!item.is_string()) return fail<std::vector<std::string>>();
      out.push_back(item.string_value());
    }
    return out;
  }

  template <typename T>
  T fail() {
    ok = false;
    return T{};
  }
};

bool is_string_member(const Value& obj, std::string_view name) {
  const Value* v = obj.find_last(name);
  return v && v->is_string();
}

bool unit_passes(const Value& unit) {
  if (!unit.is_object() || !is_string_member(unit, "k")) return false;
  const auto& k = unit.find_last("k")->string_value();
  if (k == "key") {
    if (!is_string_member(unit, "key")) return false;
    const Value* mods = unit.find_last("mods");
    if (!mods || mods->is_null()) return true;
    if (!mods->is_array()) return false;
    for (const auto& m : mods->items())
      if (!m.is_string()) return false;
    return true;
  }
  if (k == "text" || k == "paste") return is_string_member(unit, "text");
  if (k == "scroll") return as_i64(unit.find_last("lines")).has_value();
  return true;
}

bool decision_passes(const Value* d) {
  if (!d || !d->is_object() || !is_string_member(*d, "kind")) return false;
  const auto& kind = d->find_last("kind")->string_value();
  if (kind == "question") {
    const Value* s = d->find_last("selections");
    if (!s || !s->is_array()) return false;
    for (const auto& item : s->items())
      if (!item.is_string()) return false;
    return true;
  }
  if (kind == "exit_plan") {
    if (!is_string_member(*d, "mode")) return false;
    const Value* f = d->find_last("feedback");
    return !f || f->is_null() || f->is_string();
  }
  if (kind == "permission") return is_string_member(*d, "mode");
  return true;
}

std::optional<PhoneFrame> read_alternative(const std::string& t, Value& obj) {
  Fields f{obj};
  PhoneFrame out;
  auto done = [&](auto alt) -> std::optional<PhoneFrame> {
    if (!f.ok) return std::nullopt;
    out.value = std::move(alt);
    return out;
  };
  if (t == "hello") {
    phone::Hello a;
    a.client_version = f.str("client_version");
    a.device_name = f.str("device_name");
    return done(std::move(a));
  }
  if (t == "agent.snapshot.get") return done(phone::AgentSnapshotGet{f.call_id()});
  if (t == "agent.sessions.get") return done(phone::AgentSessionsGet{f.call_id()});
  if (t == "agent.reply") {
    phone::AgentReply a;
    a.call_id = f.call_id();
    a.request_id = f.str("request_id");
    Value* d = f.get("decision");
    if (!decision_passes(d)) return std::nullopt;
    a.decision = std::move(*d);
    return done(std::move(a));
  }
  if (t == "chat.history.get") {
    phone::ChatHistoryGet a;
    a.call_id = f.call_id();
    a.session_id = f.str("session_id");
    a.before_seq = f.optional_unsigned("before_seq");
    a.limit = f.small_unsigned("limit");
    return done(std::move(a));
  }
  if (t == "chat.send") {
    phone::ChatSend a;
    a.call_id = f.call_id();
    a.session_id = f.str("session_id");
    a.text = f.str("text");
    a.attachments = f.string_list("attachments");
    return done(std::move(a));
  }
  if (t == "chat.interrupt") {
    phone::ChatInterrupt a;
    a.call_id = f.call_id();
    a.session_id = f.str("session_id");
    a.hard = f.boolean("hard");
    return done(std::move(a));
  }
  if (t == "attach.begin") {
    phone::AttachBegin a{f.call_id()};
    f.str("kind");
    f.str("name");
    f.unsigned_("size");
    return done(std::move(a));
  }
  if (t == "attach.chunk") {
    phone::AttachChunk a{f.call_id()};
    f.str("attachment_id");
    f.unsigned_("offset");
    auto data = f.str("data");
    if (f.ok && !codec::base64_decode(data)) return std::nullopt;
    return done(std::move(a));
  }
  if (t == "attach.end") {
    phone::AttachEnd a{f.call_id()};
    f.str("attachment_id");
    if (f.ok && !is_lower_hex64(f.str("sha256"))) return std::nullopt;
    return done(std::move(a));
  }
  if (t == "workspace.list.get") return done(phone::WorkspaceListGet{f.call_id()});
  if (t == "workspace.create") return done(phone::WorkspaceCreate{f.call_id()});
  if (t == "workspace.rename") {
    phone::WorkspaceRename a;
    a.call_id = f.call_id();
    a.workspace_id = f.str("workspace_id");
    a.title = f.str("title");
    return done(std::move(a));
  }
  if (t == "workspace.close") {
    phone::WorkspaceClose a;
    a.call_id = f.call_id();
    a.workspace_id = f.str("workspace_id");
    return done(std::move(a));
  }
  if (t == "agent.close") {
    phone::AgentClose a;
    a.call_id = f.call_id();
    a.session_id = f.str("session_id");
    return done(std::move(a));
  }
  if (t == "terminal.close") {
    phone::TerminalClose a;
    a.call_id = f.call_id();
    a.workspace_id = f.str("workspace_id");
    a.terminal_id = f.str("terminal_id");
    return done(std::move(a));
  }
  if (t == "terminal.create") {
    phone::TerminalCreate a;
    a.call_id = f.call_id();
    a.workspace_id = f.str("workspace_id");
    return done(std::move(a));
  }
  if (t == "terminal.view.open") {
    phone::ViewOpen a;
    a.call_id = f.call_id();
    a.terminal_id = f.str("terminal_id");
    a.cols = f.integer("cols");
    a.rows = f.integer("rows");
    return done(std::move(a));
  }
  if (t == "terminal.view.input") {
    phone::ViewInput a;
    a.terminal_id = f.str("terminal_id");
    Value* units = f.get("units");
    if (!units || !units->is_array()) return std::nullopt;
    for (const auto& u : units->items())
      if (!unit_passes(u)) return std::nullopt;
    a.units = std::move(units->items());
    return done(std::move(a));
  }
  if (t == "terminal.view.resize") {
    phone::ViewResize a;
    a.terminal_id = f.str("terminal_id");
    a.cols = f.integer("cols");
    a.rows = f.integer("rows");
    return done(std::move(a));
  }
  if (t == "terminal.view.resync") return done(phone::ViewResync{f.str("terminal_id")});
  if (t == "terminal.view.close") return done(phone::ViewClose{f.str("terminal_id")});
  if (t == "ping") return done(phone::Ping{f.unsigned_("nonce")});
  if (t == "pong") return done(phone::Pong{f.unsigned_("nonce")});
  if (t == "error") {
    phone::Error a;
    a.code = f.str("code");
    a.message = f.str("message");
    Value* id = f.get("call_id");
    if (id && !id->is_null()) {
      if (!is_call_id(id)) return std::nullopt;
      a.call_id = id->string_value();
    }
    return done(std::move(a));
  }
  phone::Other a;
  a.type = t;
  Value* id = f.get("call_id");
  if (is_call_id(id)) a.call_id = id->string_value();
  out.value = std::move(a);
  return out;
}

}  // namespace

std::optional<std::int64_t> json_integer(const codec::Value* v) {
  if (!v || !v->is_number() || !v->is_integer_literal()) return std::nullopt;
  auto t = v->number_text();
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc{} || p != t.data() + t.size()) return std::nullopt;
  return out;
}

std::expected<PhoneFrame, DecodeError> PhoneFrame::decode(std::string_view bytes) {
  if (bytes.size() > kMaxFrame) return std::unexpected(DecodeError::TooLarge);
  auto parsed = codec::parse_strict(bytes, kFrameLimits);
  if (!parsed || !parsed->is_object()) return std::unexpected(DecodeError::Malformed);
  Value& obj = *parsed;
  const Value* v = obj.find_last("v");
  const Value* t = obj.find_last("t");
  if (!v || !v->is_number() || !v->is_integer_literal() || !t || !t->is_string())
    return std::unexpected(DecodeError::Malformed);
  // An integer too large for 64 bits is still some other version.
  if (as_i64(v) != kProtocolVersion) return std::unexpected(DecodeError::Version);
  auto frame = read_alternative(t->string_value(), obj);
  if (!frame) return std::unexpected(DecodeError::Malformed);
  return std::move(*frame);
}

std::optional<std::string> recover_call_id(std::string_view bytes) {
  auto parsed = codec::parse_strict(bytes, kFrameLimits);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Value* id = parsed->find_last("call_id");
  if (!is_call_id(id)) return std::nullopt;
  return id->string_value();
}

}  // namespace korvik::link
