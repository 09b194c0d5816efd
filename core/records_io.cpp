/*
 * Provides two special field readers and builds JSON bodies in a buffer that wipes the memory it
 * gives up. The writer's constructor opens the outer object and finish closes it; in between,
 * `first_` decides on commas and `depth_` counts open nested objects. finish moves the text out,
 * so it is the last call on a writer.
 */
#include "core/records_io.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/state_files.h"

namespace korvik {

namespace records {

codec::FieldReader into_literal_true(bool& out) {
  return [&out](codec::Value& v) -> RecordError {
    // The string "true" or the number 1 reads as false, without an error.
    out = v.is_bool() && v.bool_value();
    return std::nullopt;
  };
}

codec::FieldReader into_u32(std::uint32_t& out) {
  return [&out](codec::Value& v) -> RecordError {
    auto n = codec::read_u64(v);
    if (!n) return std::move(n.error());
    // Tested before narrowing: 4294967295 passes, while 4294967296 would otherwise turn into 0.
    if (*n > 0xFFFFFFFFu) return codec::invalid_value(v, "u32");
    out = static_cast<std::uint32_t>(*n);
    return std::nullopt;
  };
}

}  // namespace records

WipedText::~WipedText() { wipe_text(*this); }

WipingBuffer::WipingBuffer(std::size_t capacity) { text_.reserve(capacity); }

WipingBuffer::~WipingBuffer() { wipe_text(text_); }

void WipingBuffer::append(std::string_view bytes) {
  if (text_.size() + bytes.size() > text_.capacity()) {
    std::string bigger;
    // A full 128-byte buffer grows to 256, or to the exact need when that is more.
    bigger.reserve(std::max(text_.capacity() * 2, text_.size() + bytes.size()));
    bigger.append(text_);
    // Growing by hand lets the old bytes be wiped before their allocation is freed, which
    // std::string's own growth does not do.
    wipe_text(text_);
    text_.swap(bigger);
  }
  text_.append(bytes);
}

JsonBodyWriter::JsonBodyWriter(std::size_t capacity) : out_(capacity) { out_.append('{'); }

void JsonBodyWriter::json_string(std::string_view text) {
  // Escaping at most sextuples a byte, so this reservation never reallocates and the
  // scratch copy is the only one to wipe.
  std::string scratch;
  scratch.reserve(text.size() * 6 + 2);
  // The call stands left of && so that it runs even after an earlier failure, and `ok_` can never
  // turn true again.
  ok_ = codec::append_json_string(scratch, text) && ok_;
  out_.append(scratch);
  wipe_text(scratch);
}

void JsonBodyWriter::key(std::string_view name) {
  if (!first_) out_.append(',');
  first_ = false;
  json_string(name);
  out_.append(':');
}

void JsonBodyWriter::string(std::string_view name, std::string_view value) {
  key(name);
  json_string(value);
}

void JsonBodyWriter::boolean(std::string_view name, bool value) {
  key(name);
  out_.append(value ? "true" : "false");
}

void JsonBodyWriter::unsigned_number(std::string_view name, std::uint64_t value) {
  key(name);
  out_.append(fmt::format("{}", value));
}

void JsonBodyWriter::begin_object(std::string_view name) {
  key(name);
  out_.append('{');
  first_ = true;
  ++depth_;
}

void JsonBodyWriter::end_object() {
  out_.append('}');
  // The object just closed is itself a member of the outer one, so the next key there needs a
  // comma.
  first_ = false;
  --depth_;
}

std::optional<std::string> JsonBodyWriter::finish() {
  while (depth_ > 0) end_object();
  out_.append('}');
  if (!ok_) return std::nullopt;
  return out_.take();
}

}  // namespace korvik
