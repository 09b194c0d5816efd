// libFuzzer target for what the remote client reads from disk and from a Mac. Each input
// is taken as "links.json" (one that reads must write and read back unchanged), as each
// store file beside it (the daemons and slots files the same way, the identity file as
// the client loads it), as a reply carrying a workspace listing and as an attach line
// (read by the shipped reader and through the whole JSON tree, which must agree).
// A reader may refuse its input, never crash, hang or grow without bound on it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "model/file_store.h"
#include "platform/codec/json.h"
#include "remote/attach_lines.h"
#include "remote/links_store.h"
#include "remote/remote_store.h"

using namespace korvik;
using namespace korvik::remote;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::filesystem::path store_folder() {
  static const std::filesystem::path folder = [] {
    std::string base =
        (std::filesystem::temp_directory_path() / "korvik-remote-fuzz-XXXXXX").string();
    if (!mkdtemp(base.data())) std::abort();
    return std::filesystem::path(base);
  }();
  return folder;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(out.good());
}

void links_file(std::string_view text) {
  auto links = links::parse_links(text);
  if (!links) {
    check(!links.error().text().empty());
    return;
  }
  auto again = links::parse_links(links::serialize_links(*links));
  check(again && *again == *links);
}

// Each store file is read only when the input holds the members it requires: without
// them it can only be refused, and every read allocates the store's whole size cap,
// which would slow each input down to a few runs a second.
bool holds(std::string_view text, std::string_view member) {
  return text.find(member) != std::string_view::npos;
}

void store_files(std::string_view text) {
  if (!holds(text, "\"version\"")) return;
  const auto dir = store_folder();
  if (holds(text, "\"daemons\"")) {
    const auto path = dir / kDaemonsFile;
    write_file(path, text);
    if (auto daemons = remote_store::load_known_daemons(path)) {
      write_file(path, remote_store::serialize_daemons(*daemons));
      auto again = remote_store::load_known_daemons(path);
      check(again && again->version == daemons->version &&
            again->daemons.size() == daemons->daemons.size());
      for (const auto& [fingerprint, daemon] : daemons->daemons) {
        auto it = again->daemons.find(fingerprint);
        check(it != again->daemons.end() && it->second.name == daemon.name &&
              it->second.public_key == daemon.public_key);
        (void)remote_store::decode_key(daemon.public_key);
      }
    }
  }
  if (holds(text, "\"slots\"")) {
    const auto path = dir / kSlotsFile;
    write_file(path, text);
    if (auto slots = remote_store::load_slots(path)) {
      write_file(path, remote_store::serialize_slots(*slots));
      auto again = remote_store::load_slots(path);
      check(again && again->version == slots->version && again->slots == slots->slots);
    }
  }
  // The identity file is read as the client reads it; one with an empty key is replaced
  // by a fresh one, which must then load.
  if (holds(text, "\"private_key\"")) {
    write_file(dir / kIdentityFile, text);
    if (remote_store::load_or_create_identity(dir))
      check(remote_store::load_or_create_identity(dir).has_value());
  }
}

void listing(std::string_view text) {
  auto value = codec::parse_json(text, {.max_depth = file_store::kMaxJsonDepth});
  if (!value) return;
  auto data = parse_reply(*value);
  if (data) (void)parse_workspaces(*data);
  (void)parse_workspaces(*value);
}

// The event bytes of a line, or its error, to set the flat reader beside the tree.
std::string outcome(const std::expected<AttachLine, RemoteError>& line) {
  if (!line) return "error " + line.error().text();
  if (std::holds_alternative<AttachLine::Unrecognised>(line->value)) return "unrecognised";
  if (auto* reply = std::get_if<AttachLine::Reply>(&line->value))
    return std::to_string(reply->id) + (reply->result ? " " + codec::to_compact(*reply->result)
                                                      : " no " + reply->result.error().text());
  std::string out;
  for (const auto& event : std::get<AttachLine::Events>(line->value).events) {
    out += std::to_string(event.value.index()) + ":";
    if (auto* replay = std::get_if<AttachEvent::Replay>(&event.value))
      out.append(replay->bytes.begin(), replay->bytes.end());
    if (auto* output = std::get_if<AttachEvent::Output>(&event.value))
      out.append(output->bytes.begin(), output->bytes.end());
    if (auto* resize = std::get_if<AttachEvent::Resize>(&event.value))
      out += std::to_string(resize->cols) + "x" + std::to_string(resize->rows);
    if (auto* closed = std::get_if<AttachEvent::Closed>(&event.value)) out += closed->reason;
    out += ";";
  }
  return out;
}

void attach_line(std::span<const std::uint8_t> bytes) {
  auto line = parse_attach_line(bytes);
  // Lines the flat reader takes must read as through the JSON tree.
  check(outcome(line) == outcome(detail::parse_attach_line_tree(bytes)));
  if (!line) {
    check(!line.error().text().empty() && line.error().kind == RemoteError::Kind::Malformed);
    return;
  }
  // Each event holds no more bytes than the line carried.
  if (auto* events = std::get_if<AttachLine::Events>(&line->value)) {
    for (const auto& event : events->events) {
      if (auto* replay = std::get_if<AttachEvent::Replay>(&event.value))
        check(replay->bytes.size() <= bytes.size());
      if (auto* output = std::get_if<AttachEvent::Output>(&event.value))
        check(output->bytes.size() <= bytes.size());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  links_file(text);
  store_files(text);
  listing(text);
  attach_line(bytes);
  return 0;
}
