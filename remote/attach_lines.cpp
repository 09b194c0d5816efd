#include "remote/attach_lines.h"

#include <fmt/format.h>

#include "model/file_store.h"
#include "platform/codec/base64.h"

namespace korvik::remote {

namespace {

using codec::Json;

const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const Json* array_member(const Json& object, const char* name) {
  const Json* m = member(object, name);
  return m && m->is_array() ? m : nullptr;
}

std::optional<std::string> text_member(const Json& object, const char* name) {
  const Json* m = member(object, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// A non-negative whole number of at most `max`.
std::optional<std::uint64_t> whole(const Json* value, std::uint64_t max) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto v = value->get<std::uint64_t>();
    return v <= max ? std::optional(v) : std::nullopt;
  }
  auto v = value->get<std::int64_t>();
  if (v < 0 || static_cast<std::uint64_t>(v) > max) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::vector<std::uint8_t> concat(std::optional<std::vector<std::uint8_t>> a,
                                 std::optional<std::vector<std::uint8_t>> b) {
  std::vector<std::uint8_t> out = a ? std::move(*a) : std::vector<std::uint8_t>{};
  if (b) out.insert(out.end(), b->begin(), b->end());
  return out;
}

}  // namespace

std::vector<RemoteSurface> parse_workspaces(const Json& data) {
  std::vector<RemoteSurface> out;
  const Json* workspaces = array_member(data, "workspaces");
  if (!workspaces) return out;
  for (const Json& workspace : *workspaces) {
    std::string workspace_name = text_member(workspace, "name").value_or("");
    const Json* screens = array_member(workspace, "screens");
    if (!screens) continue;
    for (const Json& screen : *screens) {
      const Json* panes = array_member(screen, "panes");
      if (!panes) continue;
      for (const Json& pane : *panes) {
        const Json* tabs = array_member(pane, "tabs");
        if (!tabs) continue;
        for (const Json& tab : *tabs) {
          if (text_member(tab, "kind") != "pty") continue;
          const Json* dead = member(tab, "dead");
          if (dead && dead->is_boolean() && dead->get<bool>()) continue;
          auto surface = whole(member(tab, "surface"), kMaxU64);
          if (!surface) continue;
          RemoteSurface entry;
          entry.id = std::to_string(*surface);
          auto name = text_member(tab, "name");
          auto title = text_member(tab, "title");
          if (name && !name->empty())
            entry.title = *name;
          else if (title && !title->empty())
            entry.title = *title;
          else
            entry.title = workspace_name;
          if (const Json* size = member(tab, "size"); size && size->is_object()) {
            entry.cols =
                static_cast<std::uint16_t>(whole(member(*size, "cols"), 65'535).value_or(0));
            entry.rows =
                static_cast<std::uint16_t>(whole(member(*size, "rows"), 65'535).value_or(0));
          }
          out.push_back(std::move(entry));
        }
      }
    }
  }
  return out;
}

std::expected<Json, std::string> parse_reply(const Json& reply) {
  const Json* ok = member(reply, "ok");
  if (ok && ok->is_boolean() && ok->get<bool>()) {
    const Json* data = member(reply, "data");
    return data ? *data : Json(nullptr);
  }
  const Json* error = member(reply, "error");
  if (!error) return std::unexpected(std::string("daemon rejected the request"));
  if (error->is_string()) return std::unexpected(error->get<std::string>());
  if (error->is_object()) {
    if (auto message = text_member(*error, "message")) return std::unexpected(*message);
  }
  return std::unexpected(codec::to_compact(*error));
}

std::expected<std::optional<std::vector<std::uint8_t>>, std::string> optional_base64_field(
    const Json& event, const char* name) {
  const Json* value = member(event, name);
  if (!value || value->is_null()) return std::optional<std::vector<std::uint8_t>>{};
  if (!value->is_string())
    return std::unexpected(fmt::format("attach event field {} is not a string", name));
  auto bytes = codec::base64_decode(value->get_ref<const std::string&>());
  if (!bytes)
    return std::unexpected(
        fmt::format("attach event field {} is not base64: {}", name, codec::text(bytes.error())));
  return std::optional(std::move(*bytes));
}

std::expected<std::pair<std::uint16_t, std::uint16_t>, std::string> parse_size(const Json& event) {
  auto cols = whole(member(event, "cols"), 65'535);
  if (!cols) return std::unexpected(std::string("attach event has no valid cols"));
  auto rows = whole(member(event, "rows"), 65'535);
  if (!rows) return std::unexpected(std::string("attach event has no valid rows"));
  return std::pair{static_cast<std::uint16_t>(*cols), static_cast<std::uint16_t>(*rows)};
}

std::expected<AttachLine, std::string> parse_attach_line(std::span<const std::uint8_t> line) {
  std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
  auto parsed = codec::parse_json(text, {.max_depth = file_store::kMaxJsonDepth});
  if (!parsed) return std::unexpected("daemon sent a non-JSON mux line: " + parsed.error().message);
  const Json& value = *parsed;
  if (auto event = text_member(value, "event")) {
    AttachLine::Events out;
    auto& events = out.events;
    if (*event == "output") {
      auto data = optional_base64_field(value, "data");
      if (!data) return std::unexpected(data.error());
      events.push_back({AttachEvent::Output{concat(std::move(*data), std::nullopt)}});
    } else if (*event == "resized" || *event == "vt-state") {
      auto size = parse_size(value);
      if (!size) return std::unexpected(size.error());
      std::optional<std::vector<std::uint8_t>> body;
      if (*event == "resized") {
        auto replay = optional_base64_field(value, "replay");
        if (!replay) return std::unexpected(replay.error());
        body = std::move(*replay);
      }
      if (!body) {
        auto data = optional_base64_field(value, "data");
        if (!data) return std::unexpected(data.error());
        body = std::move(*data);
      }
      auto pending = optional_base64_field(value, "pending");
      if (!pending) return std::unexpected(pending.error());
      events.push_back({AttachEvent::Resize{size->first, size->second}});
      events.push_back({AttachEvent::Replay{concat(std::move(body), std::move(*pending))}});
    } else if (*event == "detached") {
      events.push_back({AttachEvent::Detached{}});
    } else if (*event == "overflow") {
      events.push_back({AttachEvent::Closed{"attach stream overflowed"}});
    }
    return AttachLine{std::move(out)};
  }
  if (auto id = whole(member(value, "id"), kMaxU64))
    return AttachLine{AttachLine::Reply{*id, parse_reply(value)}};
  return AttachLine{AttachLine::Unrecognised{}};
}

}  // namespace korvik::remote
