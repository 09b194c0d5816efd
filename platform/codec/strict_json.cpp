/*
 * Builds a tree of Value nodes from JSON text or from an already parsed Json, then reads typed
 * fields out of it. The Parser walks the text with its own stack instead of recursion and keeps
 * numbers as literal text, so range and type are judged only when a reader asks for a C++ type.
 * convert produces the same tree from the lenient library's values. The readers work on that tree:
 * read_record hands each member or element to the FieldReader of its field, which stores the
 * result in the caller's variable. Errors travel as ReadError values.
 */
#include "platform/codec/strict_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "platform/codec/hex.h"
#include "platform/codec/utf8.h"

namespace korvik::codec {

std::string ReadError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// The factories start from a default Value and fill the payload that belongs to the kind they set.
// Numbers and strings share text_, so kind_ must be checked before text_ is given a meaning.
Value Value::boolean(bool b) {
  Value v;
  v.kind_ = ValueKind::Bool;
  v.bool_ = b;
  return v;
}

// The literal is not checked here, so it must already be valid JSON number text. Kept as text, 1
// and 1.0 stay different, and digits beyond 64 bits are not lost.
Value Value::number(std::string literal) {
  Value v;
  v.kind_ = ValueKind::Number;
  v.text_ = std::move(literal);
  return v;
}

Value Value::string(std::string text) {
  Value v;
  v.kind_ = ValueKind::String;
  v.text_ = std::move(text);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = ValueKind::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = ValueKind::Object;
  v.members_ = std::move(members);
  return v;
}

bool Value::is_integer_literal() const {
  // Judges the spelling, not the value: "1e3" and "1.0" are not integer literals, "-0" is one.
  return kind_ == ValueKind::Number && text_.find_first_of(".eE") == std::string::npos;
}

const Value* Value::find_last(std::string_view name) const {
  // The tree keeps repeated keys in input order, so searching from the back finds the last one.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->name == name) return &it->value;
  return nullptr;
}

Value* Value::find_last(std::string_view name) {
  // Casting const away is allowed here because this overload runs on a non-const object.
  return const_cast<Value*>(std::as_const(*this).find_last(name));
}

namespace {

// Errors quote found texts; a hostile megabyte string should not become a megabyte
// message.
std::string quoted_excerpt(std::string_view text) {
  constexpr std::size_t kMax = 64;
  if (text.size() <= kMax) return std::string(text);
  // Moves the cut back while it would fall inside a UTF-8 sequence. With a three-byte character at
  // bytes 62 to 64, the cut goes from 64 to 62 and the character is left out whole.
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

}  // namespace

// Describes the value found for the "invalid type" and "invalid value" messages. Scalars show
// their content; arrays and objects are only named, so the message does not grow with them.
std::string Value::unexpected() const {
  switch (kind_) {
    case ValueKind::Null:
      return "null";
    case ValueKind::Bool:
      return bool_ ? "boolean `true`" : "boolean `false`";
    case ValueKind::Number:
      return fmt::format("{} `{}`", is_integer_literal() ? "integer" : "floating point",
                         quoted_excerpt(text_));
    case ValueKind::String:
      return fmt::format("string \"{}\"", quoted_excerpt(text_));
    case ValueKind::Array:
      return "sequence";
    case ValueKind::Object:
      return "map";
  }
  return "value";
}

// For a value of the wrong kind, where invalid_value is for the right kind with unusable content:
// read_u64 answers 1.5 with this one and -1 with the other.
ReadError invalid_type(const Value& found, std::string_view expected) {
  return {ReadErrorKind::InvalidType,
          fmt::format("invalid type: {}, expected {}", found.unexpected(), expected)};
}

ReadError invalid_value(const Value& found, std::string_view expected) {
  return {ReadErrorKind::InvalidValue,
          fmt::format("invalid value: {}, expected {}", found.unexpected(), expected)};
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
  return {ReadErrorKind::InvalidLength,
          fmt::format("invalid length {}, expected {}", length, expected)};
}

ReadError missing_field(std::string_view name) {
  return {ReadErrorKind::MissingField, fmt::format("missing field `{}`", name)};
}

ReadError duplicate_field(std::string_view name) {
  return {ReadErrorKind::DuplicateField, fmt::format("duplicate field `{}`", name)};
}

ReadError unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The last separator is " or ": three names read "one of `a`, `b` or `c`", and a single name
    // stands alone without "one of".
    if (i != 0) list += i + 1 == names.size() ? " or " : ", ";
    list += fmt::format("`{}`", names[i]);
  }
  std::string expected = names.empty() ? "no variants" : names.size() > 1 ? "one of " + list : list;
  return {ReadErrorKind::UnknownVariant,
          fmt::format("unknown variant `{}`, expected {}", quoted_excerpt(found), expected)};
}

// ---- parsing ----

namespace {

// Reads one document in a single run(); pos_ and stack_ are not reset, so a second document needs
// a new Parser. On success the reading methods leave pos_ just past what they consumed. On failure
// it stands where the error is reported. The input is only viewed and must outlive the run.
class Parser {
 public:
  Parser(std::string_view in, std::size_t max_depth)
      : in_(in), max_depth_(std::min(max_depth, kMaxDepthLimit)) {}

  std::expected<Value, ReadError> run();

 private:
  // An open container. The pointer leads into the unfinished tree and stays valid because a
  // parent's vector gets no new element until the child is closed and popped; only then may it
  // reallocate and move the child.
  struct Frame {
    Value* container;
    bool object;
  };

  ReadError fail(ReadErrorKind kind, std::string message) const;
  ReadError eof(std::string_view what) const {
    return fail(ReadErrorKind::EndOfInput, fmt::format("EOF while parsing {}", what));
  }
  void skip_ws() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      // Only the four white space characters of JSON are skipped; others end up as a syntax error.
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= in_.size(); }
  // Needs at_end() to be false, as there is no bounds check.
  char peek() const { return in_[pos_]; }

  // Reads a scalar or opens a container at pos_ into `out`; sets `opened` for a container.
  std::optional<ReadError> value(Value& out, bool& opened);
  std::optional<ReadError> literal(std::string_view word, Value&& v, Value& out);
  std::optional<ReadError> number(Value& out);
  std::expected<std::string, ReadError> string();

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
  // Its size is the current nesting depth, which value() compares with max_depth_.
  std::vector<Frame> stack_;
};

ReadError Parser::fail(ReadErrorKind kind, std::string message) const {
  // Position computed once, at the failure, so the happy path does not count lines.
  std::size_t at = std::min(pos_, in_.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at; ++i) {
    if (in_[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {kind, std::move(message), line, column};
}

// Stops at the first wrong byte, so "nul" is an unexpected end and "nulx" a syntax error at the x.
// What follows the word is left to run(), which refuses "nullx" as trailing characters.
std::optional<ReadError> Parser::literal(std::string_view word, Value&& v, Value& out) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (pos_ >= in_.size()) return eof("a value");
    if (in_[pos_] != word[i]) return fail(ReadErrorKind::Syntax, "expected value");
    ++pos_;
  }
  out = std::move(v);
  return std::nullopt;
}

// Follows the JSON grammar without converting anything, so nothing can overflow or round here. The
// caller has seen '-' or a digit at pos_. Input that ends where a digit is due ("5.") is reported
// as an unexpected end, a wrong character there as an invalid number.
std::optional<ReadError> Parser::number(Value& out) {
  std::size_t start = pos_;
  auto digit = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
  if (in_[pos_] == '-') {
    ++pos_;
    if (at_end()) return eof("a number");
  }
  if (!digit()) return fail(ReadErrorKind::Syntax, "invalid number");
  // A leading zero must stand alone: "0", "-0" and "0.5" pass, "01" does not.
  if (in_[pos_] == '0') {
    ++pos_;
    if (digit()) return fail(ReadErrorKind::Syntax, "invalid number");
  } else {
    while (digit()) ++pos_;
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    if (at_end()) return eof("a number");
    if (!digit()) return fail(ReadErrorKind::Syntax, "invalid number");
    while (digit()) ++pos_;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (at_end()) return eof("a number");
    if (!digit()) return fail(ReadErrorKind::Syntax, "invalid number");
    while (digit()) ++pos_;
  }
  out = Value::number(std::string(in_.substr(start, pos_ - start)));
  return std::nullopt;
}

// Called with pos_ on the opening quote; returns the decoded text. Plain stretches are copied in
// one piece: for ab\ncd, "ab" is flushed at the backslash, the newline is appended, run restarts
// behind the escape, and "cd" is flushed at the closing quote.
std::expected<std::string, ReadError> Parser::string() {
  ++pos_;  // opening quote
  std::string out;
  std::size_t run = pos_;  // start of the unescaped run not yet copied
  auto flush = [&] { out.append(in_.substr(run, pos_ - run)); };
  while (true) {
    if (at_end()) return std::unexpected(eof("a string"));
    auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      flush();
      ++pos_;
      break;
    }
    if (c < 0x20) {
      return std::unexpected(
          fail(ReadErrorKind::Syntax, "control character (\\u0000-\\u001F) found in a string"));
    }
    if (c == '\\') {
      flush();
      ++pos_;
      if (at_end()) return std::unexpected(eof("a string"));
      // Steps past the escape letter; the default case steps back so that the error position is
      // the letter itself.
      char e = in_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          // Reads the four digits at pos_ and leaves pos_ behind them. With fewer than four bytes
          // left the string counts as unfinished, whatever those bytes are.
          auto hex4 = [&]() -> std::expected<char32_t, ReadError> {
            if (in_.size() - pos_ < 4) {
              pos_ = in_.size();
              return std::unexpected(eof("a string"));
            }
            char32_t v = 0;
            for (int i = 0; i < 4; ++i) {
              int d = hex_digit_value(in_[pos_]);
              if (d < 0) return std::unexpected(fail(ReadErrorKind::Syntax, "invalid escape"));
              v = v * 16 + static_cast<char32_t>(d);
              ++pos_;
            }
            return v;
          };
          auto first = hex4();
          if (!first) return std::unexpected(first.error());
          char32_t cp = *first;
          // A trailing surrogate is valid only as the second half of a pair, which is read below.
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::unexpected(
                fail(ReadErrorKind::Syntax, "lone trailing surrogate in hex escape"));
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            bool backslash = pos_ < in_.size() && in_[pos_] == '\\';
            // Input that stops between the two halves is an unfinished string, not a malformed
            // one. This check also makes the read of in_[pos_ + 1] below stay in range.
            if (pos_ == in_.size() || (backslash && pos_ + 1 == in_.size())) {
              pos_ = in_.size();
              return std::unexpected(eof("a string"));
            }
            if (!backslash || in_[pos_ + 1] != 'u') {
              return std::unexpected(
                  fail(ReadErrorKind::Syntax, "lone leading surrogate in hex escape"));
            }
            pos_ += 2;
            auto second = hex4();
            if (!second) return std::unexpected(second.error());
            if (*second < 0xDC00 || *second > 0xDFFF) {
              return std::unexpected(
                  fail(ReadErrorKind::Syntax, "lone leading surrogate in hex escape"));
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          --pos_;
          return std::unexpected(fail(ReadErrorKind::Syntax, "invalid escape"));
      }
      // The escape has been appended in decoded form, so the next run must begin after it.
      run = pos_;
      continue;
    }
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    // One UTF-8 sequence, checked here so strings in the tree are always valid.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // A length of 0 marks bytes that cannot start a sequence: continuation bytes, and 0xC0 and
    // 0xC1, which would only begin overlong forms. Lead bytes above 0xF4 would exceed U+10FFFF.
    if (len == 0 || c > 0xF4 || in_.size() - pos_ < len || !is_valid_utf8(in_.substr(pos_, len))) {
      if (len != 0 && in_.size() - pos_ < len) {
        // A cut sequence at the very end is an unfinished string.
        bool continuation = true;
        // E2 82 at the end of the input could still become a character, so it is an unexpected
        // end. E2 followed by a quote never could, so it is invalid UTF-8.
        for (std::size_t i = pos_ + 1; i < in_.size(); ++i)
          continuation = continuation && (static_cast<unsigned char>(in_[i]) & 0xC0) == 0x80;
        if (continuation) {
          pos_ = in_.size();
          return std::unexpected(eof("a string"));
        }
      }
      return std::unexpected(fail(ReadErrorKind::Syntax, "invalid UTF-8 in a string"));
    }
    pos_ += len;
  }
  return out;
}

// Scalars are read completely. For a container only the bracket is consumed and a frame pushed;
// its content is left to run(). The frame keeps the address of `out`, so the caller must pass a
// slot that does not move while the container is open.
std::optional<ReadError> Parser::value(Value& out, bool& opened) {
  opened = false;
  if (at_end()) return eof("a value");
  switch (peek()) {
    case 'n':
      return literal("null", Value::null(), out);
    case 't':
      return literal("true", Value::boolean(true), out);
    case 'f':
      return literal("false", Value::boolean(false), out);
    case '"': {
      auto s = string();
      if (!s) return s.error();
      out = Value::string(std::move(*s));
      return std::nullopt;
    }
    case '[':
    case '{': {
      // Checked before the push: a limit of 1 allows "[1]" but not "[[1]]", and a limit of 0
      // allows only scalars.
      if (stack_.size() + 1 > max_depth_)
        return fail(ReadErrorKind::TooDeep, "recursion limit exceeded");
      bool object = peek() == '{';
      ++pos_;
      out = object ? Value::object() : Value::array();
      stack_.push_back({&out, object});
      opened = true;
      return std::nullopt;
    }
    default:
      if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
      return fail(ReadErrorKind::Syntax, "expected value");
  }
}

std::expected<Value, ReadError> Parser::run() {
  Value root;
  skip_ws();
  bool opened = false;
  if (auto err = value(root, opened)) return std::unexpected(std::move(*err));
  // `first` marks a container just opened: its first element or member comes without a
  // comma and may be the closing bracket instead.
  bool first = opened;
  // Each turn closes the innermost container or reads one element of it. For [1,[]]: the first
  // turn reads 1, the second takes the comma and opens the inner array, the third closes that, and
  // the fourth closes the outer one.
  while (!stack_.empty()) {
    Frame frame = stack_.back();
    skip_ws();
    if (at_end()) return std::unexpected(eof(frame.object ? "an object" : "a list"));
    char c = peek();
    char close = frame.object ? '}' : ']';
    if (first) {
      if (c == close) {
        ++pos_;
        stack_.pop_back();
        // The parent now has an element, so it must see a comma or its closing bracket next. Left
        // at true, [[]1] would be accepted.
        first = false;
        continue;
      }
    } else {
      if (c == close) {
        ++pos_;
        stack_.pop_back();
        continue;
      }
      if (c != ',') {
        return std::unexpected(fail(ReadErrorKind::Syntax,
                                    frame.object ? "expected `,` or `}`" : "expected `,` or `]`"));
      }
      ++pos_;
      skip_ws();
      if (at_end()) return std::unexpected(eof(frame.object ? "an object" : "a list"));
      // The closing bracket was accepted above only without a comma before it, so "[1,]" is
      // refused here.
      if (peek() == close) return std::unexpected(fail(ReadErrorKind::Syntax, "trailing comma"));
    }
    first = false;
    Value* slot = nullptr;
    if (frame.object) {
      if (peek() != '"')
        return std::unexpected(fail(ReadErrorKind::Syntax, "key must be a string"));
      auto name = string();
      if (!name) return std::unexpected(name.error());
      skip_ws();
      if (at_end()) return std::unexpected(eof("an object"));
      if (peek() != ':') return std::unexpected(fail(ReadErrorKind::Syntax, "expected `:`"));
      ++pos_;
      skip_ws();
      auto& members = frame.container->members();
      // Repeated names are kept as separate members; read_record refuses them for known fields,
      // and find_last picks the last.
      members.push_back(Member{std::move(*name), Value()});
      slot = &members.back().value;
    } else {
      auto& items = frame.container->items();
      items.emplace_back();
      slot = &items.back();
    }
    // The slot is already in its final place in the tree, so a container opened here can be filled
    // through its frame.
    if (auto err = value(*slot, opened)) return std::unexpected(std::move(*err));
    first = opened;
  }
  skip_ws();
  if (!at_end())
    return std::unexpected(fail(ReadErrorKind::TrailingCharacters, "trailing characters"));
  return root;
}

// Recursive, with the depth cap bounding the recursion; the root is called with depth 0, so limits
// count as they do in Parser. Strings are moved out of the source tree. Errors from here have no
// line, as there is no text to point into.
std::expected<Value, ReadError> convert(Json&& json, std::size_t depth, std::size_t max_depth) {
  switch (json.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return Value::null();
    case Json::value_t::boolean:
      return Value::boolean(json.get<bool>());
    case Json::value_t::number_unsigned:
      // Integers are written without a point or exponent, so is_integer_literal() holds for them
      // and the integer readers accept them.
      return Value::number(std::to_string(json.get<std::uint64_t>()));
    case Json::value_t::number_integer:
      return Value::number(std::to_string(json.get<std::int64_t>()));
    case Json::value_t::number_float: {
      // The lenient writer always marks a float ("30.0", "1e+20"); non-finite becomes null.
      std::string text = json.dump();
      if (text == "null") return Value::null();
      return Value::number(std::move(text));
    }
    case Json::value_t::string:
      return Value::string(std::move(json.get_ref<std::string&>()));
    case Json::value_t::binary:
      // Binary values have no form in JSON text; they become an empty array.
      return Value::array();
    case Json::value_t::array:
    case Json::value_t::object: {
      if (depth + 1 > max_depth)
        return std::unexpected(ReadError{ReadErrorKind::TooDeep, "recursion limit exceeded"});
      bool object = json.is_object();
      Value out = object ? Value::object() : Value::array();
      if (object) {
        out.members().reserve(json.size());
        // Walks the members in the order the Json object holds them, so the Value keeps the same
        // order.
        for (auto it = json.begin(); it != json.end(); ++it) {
          auto v = convert(std::move(it.value()), depth + 1, max_depth);
          if (!v) return v;
          out.members().push_back(Member{it.key(), std::move(*v)});
        }
      } else {
        out.items().reserve(json.size());
        for (auto& item : json) {
          auto v = convert(std::move(item), depth + 1, max_depth);
          if (!v) return v;
          out.items().push_back(std::move(*v));
        }
      }
      return out;
    }
  }
  return Value::null();
}

}  // namespace

std::expected<Value, ReadError> parse_strict(std::string_view bytes, const ReadLimits& limits) {
  return Parser(bytes, limits.max_depth).run();
}

// Moves out of `json`, so the caller must not rely on its content afterwards, even when an error
// is returned.
std::expected<Value, ReadError> from_json(Json&& json, const ReadLimits& limits) {
  return convert(std::move(json), 0, std::min(limits.max_depth, kMaxDepthLimit));
}

// ---- field readers ----

std::expected<std::string, ReadError> read_string(Value& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.take_string();
}

std::expected<bool, ReadError> read_bool(Value& value) {
  if (!value.is_bool()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.bool_value();
}

std::expected<std::uint64_t, ReadError> read_u64(Value& value) {
  // 1.0 and 1e3 fail here as the wrong type, even though their values are whole.
  if (!value.is_integer_literal()) return std::unexpected(invalid_type(value, "u64"));
  std::string_view text = value.number_text();
  if (text.starts_with('-')) return std::unexpected(invalid_value(value, "u64"));
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Besides failed conversions this catches overflow: 18446744073709551616, one above the maximum,
  // is an invalid value and is not wrapped.
  if (ec != std::errc() || end != text.data() + text.size())
    return std::unexpected(invalid_value(value, "u64"));
  return out;
}

std::expected<std::int64_t, ReadError> read_i64(Value& value) {
  if (!value.is_integer_literal()) return std::unexpected(invalid_type(value, "i64"));
  std::string_view text = value.number_text();
  std::int64_t out = 0;
  // from_chars takes the leading '-' itself; a number outside the signed 64-bit range sets ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::unexpected(invalid_value(value, "i64"));
  return out;
}

// Accepts a variant as "name" or as {"name": payload} and returns its position in `names`, so the
// order of that list matters to the caller. The payload is null for the plain string form;
// otherwise it points into `value` and is valid only as long as that stays unchanged.
std::expected<VariantForm, ReadError> read_variant(Value& value,
                                                   std::span<const std::string_view> names) {
  auto lookup = [&](const std::string& name) -> std::expected<std::size_t, ReadError> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::unexpected(unknown_variant(name, names));
  };
  if (value.is_string()) {
    auto index = lookup(value.string_value());
    if (!index) return std::unexpected(std::move(index.error()));
    return VariantForm{*index, nullptr};
  }
  if (value.is_object()) {
    // An empty object names no variant and one with several keys is ambiguous.
    if (value.members().size() != 1)
      return std::unexpected(invalid_value(value, "map with a single key"));
    auto& member = value.members().front();
    auto index = lookup(member.name);
    if (!index) return std::unexpected(std::move(index.error()));
    return VariantForm{*index, &member.value};
  }
  return std::unexpected(invalid_type(value, "string or map"));
}

std::expected<std::size_t, ReadError> read_unit_variant(Value& value,
                                                        std::span<const std::string_view> names) {
  auto form = read_variant(value, names);
  if (!form) return std::unexpected(std::move(form.error()));
  // For variants without data, "a" and {"a": null} mean the same; another payload is an error.
  if (form->payload != nullptr && !form->payload->is_null())
    return std::unexpected(invalid_type(*form->payload, "unit"));
  return form->index;
}

// Reads a record from an object by member name or from an array by position. Field readers run as
// the input is walked, so after an error some targets may already hold new values. A field that
// may be absent, and is, keeps what its target held before.
std::optional<ReadError> read_record(Value& value, std::string_view name,
                                     std::span<RecordField> fields) {
  if (value.is_object()) {
    // Records have a handful of fields; a flag per field beats a set.
    std::vector<bool> seen(fields.size(), false);
    for (auto& member : value.members()) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].name != member.name) ++i;
      // Unknown members are skipped, even when they repeat; only known names are checked for
      // duplicates.
      if (i == fields.size()) continue;
      if (seen[i]) return duplicate_field(fields[i].name);
      seen[i] = true;
      if (auto err = fields[i].read(member.value)) return err;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].presence == Presence::Required)
        return missing_field(fields[i].name);
    return std::nullopt;
  }
  if (value.is_array()) {
    auto& items = value.items();
    auto length_text = [&] {
      return fmt::format("struct {} with {} element{}", name, fields.size(),
                         fields.size() == 1 ? "" : "s");
    };
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < items.size()) {
        if (auto err = fields[i].read(items[i])) return err;
      } else if (fields[i].presence != Presence::Defaulted) {
        return invalid_length(i, length_text());
      }
    }
    if (items.size() > fields.size())
      return invalid_length(items.size(), "fewer elements in array");
    return std::nullopt;
  }
  return invalid_type(value, fmt::format("struct {}", name));
}

namespace {

// Binds a reader to a target variable. The target is held by reference and must outlive the
// returned FieldReader; it is assigned only when the read succeeds.
template <typename T, typename Read>
FieldReader store(T& out, Read read) {
  return [&out, read](Value& v) -> std::optional<ReadError> {
    auto r = read(v);
    if (!r) return std::move(r.error());
    out = std::move(*r);
    return std::nullopt;
  };
}

}  // namespace

// The target's type selects the overload and so decides which JSON values are accepted.
FieldReader into(std::string& out) { return store(out, read_string); }
FieldReader into(bool& out) { return store(out, read_bool); }
FieldReader into(std::uint64_t& out) { return store(out, read_u64); }
FieldReader into_i64(std::int64_t& out) { return store(out, read_i64); }
FieldReader into(std::optional<std::string>& out) {
  return store(out, [](Value& v) { return read_optional<std::string>(v, read_string); });
}
FieldReader into(std::optional<std::uint64_t>& out) {
  return store(out, [](Value& v) { return read_optional<std::uint64_t>(v, read_u64); });
}

bool append_json_string(std::string& out, std::string_view text) {
  // Checked before anything is appended, so `out` is unchanged when this returns false.
  if (!is_valid_utf8(text)) return false;
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return true;
}

}  // namespace korvik::codec
