/*
 * Converts UiState to and from one small JSON object in the data folder. load() passes the file's
 * bytes to parse(), and save() writes the two keys that parse() looks for, so the form of a field
 * has to change on both sides together. The fields are read independently: a bad frame does not
 * cost the section. save() never reads the old file, so other members in it are gone after the
 * next save.
 */
#include "model/settings/ui_state.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "model/data_folder.h"
#include "model/file_store.h"
#include "model/logger.h"
#include "model/text/utf8_text.h"
#include "platform/codec/json.h"
#include "platform/codec/utf8.h"

namespace korvik::ui_state {

namespace {

using codec::Json;

constexpr std::string_view kFileName = "ui-state.json";
constexpr std::string_view kFrameKey = "settingsFrame";
constexpr std::string_view kSectionKey = "settingsSection";

void warn_not_written(std::string_view reason) {
  log::warn("korvik_desktop::ui_state", "korvik: ui-state.json was not written ({})", reason);
}

// All four numbers or nothing: [10, 20, 800, 600] is a frame, [10, 20, 0, 600] is not. x and y may
// be negative.
std::optional<std::array<float, 4>> read_frame(const Json& value) {
  if (!value.is_array() || value.size() != 4) return std::nullopt;
  std::array<float, 4> frame{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!value[i].is_number()) return std::nullopt;
    frame[i] = static_cast<float>(value[i].get<double>());
    // Tested after the narrowing, since 1e39 is a finite double but lies beyond the float range.
    if (!std::isfinite(frame[i])) return std::nullopt;
  }
  if (!(frame[2] > 0.0f) || !(frame[3] > 0.0f)) return std::nullopt;
  return frame;
}

// The shortest decimal form of the single-precision value, so 0.1f is written 0.1.
Json frame_number(float value) {
  // Widening 0.1f directly gives 0.10000000149011612. Parsing the short text as a double gives
  // 0.1, which read_frame() narrows to 0.1f again.
  auto text = fmt::format("{}", value);
  double widened = value;
  std::from_chars(text.data(), text.data() + text.size(), widened);
  return widened;
}

}  // namespace

UiState load() {
  auto data = paths::data_dir();
  if (!data) return {};
  auto file = file_store::read_bounded(*data / kFileName, kMaxFileSize);
  if (file.status != file_store::FileRead::Status::Read) return {};
  return parse(file.bytes);
}

UiState parse(std::string_view text) {
  UiState state;
  if (text.size() > kMaxFileSize || !codec::is_valid_utf8(text)) return state;
  auto parsed = codec::parse_json(text, {.reject_duplicate_keys = false,
                                         .max_depth = file_store::kMaxJsonDepth,
                                         .allow_trailing_bom = false});
  if (!parsed || !parsed->is_object()) return state;

  if (auto it = parsed->find(std::string(kFrameKey)); it != parsed->end())
    state.settings_frame = read_frame(*it);
  // The id is not compared with the sections that exist, so the caller has to cope with an unknown
  // one.
  if (auto it = parsed->find(std::string(kSectionKey)); it != parsed->end() && it->is_string())
    state.settings_section = it->get<std::string>();
  return state;
}

void UiState::save() const {
  auto data = paths::data_dir();
  if (!data) {
    warn_not_written(data.error().text());
    return;
  }
  Json object = Json::object();
  // An absent field is left out instead of written as null; with both absent the file is an empty
  // object.
  if (settings_frame) {
    Json frame = Json::array();
    for (float v : *settings_frame) frame.push_back(frame_number(v));
    object[std::string(kFrameKey)] = std::move(frame);
  }
  if (settings_section) object[std::string(kSectionKey)] = *settings_section;

  std::string text = codec::to_compact(object);
  if (text.size() > kMaxFileSize) {
    warn_not_written("the state would be larger than 64 KiB");
    return;
  }
  auto written = file_store::write_atomically(*data / kFileName, text,
                                              file_store::TempName::pid_only(), false);
  if (!written) warn_not_written(written.error().text());
}

}  // namespace korvik::ui_state
