/*
 * Reads, checks, changes and writes the list of paired machines as JSON. On the way in, load takes
 * bounded bytes from file_store, tests them for UTF-8 and has parse_links run a LinksReader over
 * them; on the way out, save hands the text of serialize_links to one atomic write. Unusable
 * content is quarantined before load answers with an empty list, so a later save has nothing to
 * destroy. The _locked functions share one process-wide mutex around load and save, and the two
 * that change a link hold it across both. poll_again at the end is plain arithmetic and touches
 * none of this state.
 */
#include "remote/links_store.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "model/data_folder.h"
#include "model/file_store.h"
#include "model/logger.h"
#include "platform/codec/strict_json.h"
#include "platform/codec/utf8.h"
#include "remote/utf8_error.h"

namespace korvik::remote {

namespace {

constexpr std::string_view kLogTarget = "korvik_desktop::links_store";
// Counts the containers open at once, the root object included. A value under an unknown root key
// starts at depth 1, so it may nest 127 of its own: 1 + 126 + 1 = 128 still passes, and the next
// bracket is a Syntax error.
constexpr std::size_t kMaxDepth = 128;

// Not recursive: the _locked functions take it and then call plain load and save, so those two
// must not lock it themselves.
std::mutex g_store_lock;
// Shared by the saves of the whole process, and atomic because plain save can run without the
// store lock.
std::atomic<std::uint64_t> g_temp_counter{0};

// Gives the text as a JSON string, quotes included. When append_json_string refuses it, the result
// is replaced as a whole, so nothing half written stays in front of the placeholder and the output
// is still valid JSON.
std::string json_quoted(std::string_view text) {
  std::string out;
  if (!codec::append_json_string(out, text)) out = "\"<not utf-8>\"";
  return out;
}

using Category = links::ParseError::Category;

// A reader of exactly the links file's shape that knows where it is, so every error
// names its line and column. One pass, no recursion: skipped values are walked with a
// depth counter bounded by the nesting cap.
class LinksReader {
 public:
  // Keeps a view, not a copy, so the caller's text must outlive the reader. pos_ only moves
  // forward, which makes a reader good for one read().
  explicit LinksReader(std::string_view text) : text_(text) {}

  // Parses one root object in which only "links" counts. Values of other keys are dropped but
  // still have to be valid JSON, and an object without "links", such as {}, gives an empty list.
  std::expected<Links, links::ParseError> read() {
    Links out;
    skip_ws();
    if (at_end()) return fail(Category::Eof);
    if (peek() != '{') return fail_value(Category::Data);
    ++pos_;
    bool seen_links = false;
    for (bool first = true;; first = false) {
      auto closed = next_element(first, '}');
      if (!closed) return std::unexpected(closed.error());
      if (*closed) break;
      auto key = read_key();
      if (!key) return std::unexpected(key.error());
      if (*key == "links") {
        // A repeated "links" is refused, neither merged nor replaced. read_key has consumed the
        // colon by now, so the error points at the start of the second value.
        if (seen_links) return fail(Category::Data);
        seen_links = true;
        auto list = read_links();
        if (!list) return std::unexpected(list.error());
        out.links = std::move(*list);
      } else if (auto skipped = skip_value(1); !skipped) {
        return std::unexpected(skipped.error());
      }
    }
    // Only white space may follow the root: {} x fails at column 4, the x counted as read.
    skip_ws();
    if (!at_end()) return fail_here(Category::Syntax);
    return out;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
      ++pos_;
  }

  links::ParseError error_at(Category category, std::size_t pos) const {
    links::ParseError e;
    e.category = category;
    pos = std::min(pos, text_.size());
    std::string_view before = text_.substr(0, pos);
    e.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    std::size_t nl = before.rfind('\n');
    e.column = nl == std::string_view::npos ? pos : pos - nl - 1;
    return e;
  }
  // At what was read so far.
  std::unexpected<links::ParseError> fail(Category category) const {
    return std::unexpected(error_at(category, pos_));
  }
  // At the offending byte, counted as read.
  std::unexpected<links::ParseError> fail_here(Category category) const {
    return std::unexpected(error_at(category, pos_ + 1));
  }
  // A value of the wrong type: skip it for its position, unless it is not JSON at all.
  std::unexpected<links::ParseError> fail_value(Category category, std::size_t depth = 0) {
    // Broken JSON takes precedence over the wrong type. After a clean skip pos_ stands behind the
    // value, which is where fail puts the error; `depth` counts the containers around the value,
    // as in skip_value.
    if (auto skipped = skip_value(depth); !skipped) return std::unexpected(skipped.error());
    return fail(category);
  }

  // Before an element of a container: true when `close` ends it, else past the comma
  // that the elements after the first need.
  std::expected<bool, links::ParseError> next_element(bool first, char close) {
    // `first` only decides whether a comma is due. The closing byte is not tested again after a
    // comma, so a trailing comma leaves it to the element's reader, which refuses it.
    skip_ws();
    if (at_end()) return fail(Category::Eof);
    if (peek() == close) {
      ++pos_;
      return true;
    }
    if (!first) {
      if (peek() != ',') return fail_here(Category::Syntax);
      ++pos_;
      skip_ws();
      if (at_end()) return fail(Category::Eof);
    }
    // False promises that a byte is there to peek at; read_link relies on that and does not test
    // for the end.
    return false;
  }

  // Consumes the key, the colon and the white space around it, and leaves pos_ on the value. The
  // text may end right there, so a caller must test at_end before it peeks.
  std::expected<std::string, links::ParseError> read_key() {
    if (at_end()) return fail(Category::Eof);
    if (peek() != '"') return fail_here(Category::Syntax);
    auto key = read_string();
    if (!key) return key;
    skip_ws();
    if (at_end()) return fail(Category::Eof);
    if (peek() != ':') return fail_here(Category::Syntax);
    ++pos_;
    skip_ws();
    return key;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Takes exactly four digits of either case and stops behind the fourth. For 00e9 the value runs
  // 0, 0, 14, 233.
  std::expected<std::uint32_t, links::ParseError> read_hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail(Category::Eof);
      int d = hex_digit(peek());
      if (d < 0) return fail_here(Category::Syntax);
      v = v * 16 + static_cast<std::uint32_t>(d);
      ++pos_;
    }
    return v;
  }

  // At the opening quote; the text is valid UTF-8 already.
  std::expected<std::string, links::ParseError> read_string() {
    // Steps over the opening quote without testing it; the callers have already seen it.
    ++pos_;
    std::string out;
    for (;;) {
      // Copies everything up to the next quote, backslash or control character in one append.
      // Bytes of multi-byte characters are 0x80 and above, and without the unsigned cast they
      // would count as control characters where char is signed.
      std::size_t run = pos_;
      while (!at_end() && peek() != '"' && peek() != '\\' &&
             static_cast<unsigned char>(peek()) >= 0x20)
        ++pos_;
      out.append(text_.substr(run, pos_ - run));
      if (at_end()) return fail(Category::Eof);
      char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c != '\\') return fail_here(Category::Syntax);  // a raw control character
      ++pos_;
      if (at_end()) return fail(Category::Eof);
      c = peek();
      // The escape letter is consumed before it is judged, so the plain fail in the default case
      // already counts it as read.
      ++pos_;
      switch (c) {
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
          auto cp = read_hex4();
          if (!cp) return std::unexpected(cp.error());
          std::uint32_t code = *cp;
          // A low surrogate cannot come first. Its four digits are consumed, so fail and not
          // fail_here gives the position behind them.
          if (code >= 0xDC00 && code <= 0xDFFF) return fail(Category::Syntax);
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (at_end()) return fail(Category::Eof);
            if (peek() != '\\') return fail_here(Category::Syntax);
            ++pos_;
            if (at_end()) return fail(Category::Eof);
            if (peek() != 'u') return fail_here(Category::Syntax);
            ++pos_;
            auto low = read_hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return fail(Category::Syntax);
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          }
          codec::append_utf8(out, static_cast<char32_t>(code));
          break;
        }
        default:
          return fail(Category::Syntax);
      }
    }
  }

  // Compares letter by letter, so the error lands on the first wrong one: tru ends in Eof, trux in
  // Syntax at its fourth byte. What follows the word is not looked at; inside a container the
  // search for a comma or closing byte refuses truex.
  std::expected<void, links::ParseError> skip_literal(std::string_view word) {
    for (char w : word) {
      if (at_end()) return fail(Category::Eof);
      if (peek() != w) return fail_here(Category::Syntax);
      ++pos_;
    }
    return {};
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Checks the JSON number grammar without converting, so size and precision do not matter. A
  // leading 0 ends the integer part, which leaves the 1 of 01 for the container to refuse. A point
  // or an exponent needs a digit after it: 1. and 1e+ both fail.
  std::expected<void, links::ParseError> skip_number() {
    if (peek() == '-') {
      ++pos_;
      if (at_end()) return fail(Category::Eof);
    }
    if (peek() == '0') {
      ++pos_;
    } else if (is_digit(peek())) {
      while (!at_end() && is_digit(peek())) ++pos_;
    } else {
      return fail_here(Category::Syntax);
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (at_end()) return fail(Category::Eof);
      if (!is_digit(peek())) return fail_here(Category::Syntax);
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return fail(Category::Eof);
      if (!is_digit(peek())) return fail_here(Category::Syntax);
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    return {};
  }

  // Peeks at once, so the caller must have ruled out the end of the text. A skipped string still
  // goes through read_string, and a bad escape in an ignored value fails the file.
  std::expected<void, links::ParseError> skip_scalar() {
    switch (peek()) {
      case '"': {
        auto s = read_string();
        if (!s) return std::unexpected(s.error());
        return {};
      }
      case 't':
        return skip_literal("true");
      case 'f':
        return skip_literal("false");
      case 'n':
        return skip_literal("null");
      default:
        if (peek() == '-' || is_digit(peek())) return skip_number();
        return fail_here(Category::Syntax);
    }
  }

  // Skips one value that starts at pos_ inside `depth` open containers. Containers are
  // tracked by a stack of their closing bytes, never deeper than the cap.
  std::expected<void, links::ParseError> skip_value(std::size_t depth) {
    // Holds the closing byte of each container opened in this call, innermost last. Containers
    // already open around the value are not in it and enter only through `depth` when the cap is
    // tested.
    std::vector<char> open;
    // Set after an opening bracket: the container may close at once.
    bool just_opened = false;
    // Each turn takes one element: its key if the innermost container is an object, then an
    // opening bracket or a scalar. For {"a":[1]} the stack grows to } and then }], the 1 is
    // skipped, and the inner loop takes both closing bytes.
    for (;;) {
      skip_ws();
      if (at_end()) return fail(Category::Eof);
      char c = peek();
      // A container may close here only straight after it was opened. Behind a comma just_opened
      // is false, so a closing byte falls through to the key or scalar check and fails.
      if (just_opened && (c == ']' || c == '}') && c == open.back()) {
        ++pos_;
        open.pop_back();
      } else {
        if (!open.empty() && open.back() == '}') {
          if (c != '"') return fail_here(Category::Syntax);
          auto key = read_key();
          if (!key) return std::unexpected(key.error());
          if (at_end()) return fail(Category::Eof);
          // c still holds the quote of the key; from here on it must be the first byte of the
          // value.
          c = peek();
        }
        if (c == '{' || c == '[') {
          if (depth + open.size() + 1 > kMaxDepth) return fail_here(Category::Syntax);
          ++pos_;
          open.push_back(c == '{' ? '}' : ']');
          just_opened = true;
          continue;
        }
        if (auto s = skip_scalar(); !s) return s;
      }
      just_opened = false;
      // After a value: close containers or move to the next element.
      for (;;) {
        // The outermost value is complete. pos_ is directly behind it with no white space
        // consumed, the position fail_value reports.
        if (open.empty()) return {};
        skip_ws();
        if (at_end()) return fail(Category::Eof);
        c = peek();
        if (c == open.back()) {
          ++pos_;
          open.pop_back();
          continue;
        }
        if (c != ',') return fail_here(Category::Syntax);
        ++pos_;
        break;
      }
    }
  }

  // Keeps file order and does not compare machine ids, so two entries with one id both stay in the
  // list.
  std::expected<std::vector<RemoteLink>, links::ParseError> read_links() {
    if (at_end()) return fail(Category::Eof);
    // null is refused like other non-arrays. The 1 is the root object, open around this value.
    if (peek() != '[') return fail_value(Category::Data, 1);
    ++pos_;
    std::vector<RemoteLink> out;
    for (bool first = true;; first = false) {
      auto closed = next_element(first, ']');
      if (!closed) return std::unexpected(closed.error());
      if (*closed) return out;
      auto link = read_link();
      if (!link) return std::unexpected(link.error());
      out.push_back(std::move(*link));
    }
  }

  // Indexes kNames, seen and texts alike, so the order here has to match both tables. kCount only
  // sizes them.
  enum Field { kMachineId, kMachineName, kRoute, kSlot, kInvite, kFingerprint, kEnrolled, kCount };

  std::expected<RemoteLink, links::ParseError> read_link() {
    if (peek() != '{') return fail_value(Category::Data, 2);
    ++pos_;
    static constexpr std::string_view kNames[kCount] = {
        "machine_id",  "machine_name",       "relay_route", "relay_slot",
        "invite_path", "daemon_fingerprint", "enrolled"};
    bool seen[kCount] = {};
    RemoteLink link;
    // The target of each plain string field. The two null entries are not dereferenced, because
    // invite_path and enrolled are stored by branches of their own below.
    std::string* texts[kCount] = {&link.machine_id,
                                  &link.machine_name,
                                  &link.relay_route,
                                  &link.relay_slot,
                                  nullptr,
                                  &link.daemon_fingerprint,
                                  nullptr};
    for (bool first = true;; first = false) {
      auto closed = next_element(first, '}');
      if (!closed) return std::unexpected(closed.error());
      if (*closed) break;
      auto key = read_key();
      if (!key) return std::unexpected(key.error());
      if (at_end()) return fail(Category::Eof);
      auto known = std::find(std::begin(kNames), std::end(kNames), *key);
      if (known == std::end(kNames)) {
        // Root object, array and entry are open here, hence 3. Unknown members are tolerated but
        // not kept, so the next save writes the file without them.
        if (auto s = skip_value(3); !s) return std::unexpected(s.error());
        continue;
      }
      auto field = static_cast<std::size_t>(known - std::begin(kNames));
      if (seen[field]) return fail(Category::Data);
      seen[field] = true;
      char c = peek();
      if (field == kEnrolled) {
        // The first letter picks the word to expect: tree is a Syntax error at its third letter,
        // while 1 or null is a Data error behind the value.
        if (c != 't' && c != 'f') return fail_value(Category::Data, 3);
        if (auto s = skip_literal(c == 't' ? "true" : "false"); !s)
          return std::unexpected(s.error());
        link.enrolled = c == 't';
      } else if (field == kInvite && c == 'n') {
        // The one field that accepts null, which means the same as leaving the key out.
        if (auto s = skip_literal("null"); !s) return std::unexpected(s.error());
        link.invite_path.reset();
      } else {
        if (c != '"') return fail_value(Category::Data, 3);
        auto s = read_string();
        if (!s) return std::unexpected(s.error());
        if (field == kInvite)
          link.invite_path = std::move(*s);
        else
          *texts[field] = std::move(*s);
      }
    }
    // Runs after the closing brace, so a missing key is reported behind the entry. invite_path and
    // enrolled are not required and keep their defaults, no path and false.
    for (std::size_t f : {kMachineId, kMachineName, kRoute, kSlot, kFingerprint})
      if (!seen[f]) return fail(Category::Data);
    return link;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// LinksReader itself produces Syntax, Eof and Data, not Io.
std::string_view category_name(Category c) {
  switch (c) {
    case Category::Syntax:
      return "Syntax";
    case Category::Eof:
      return "Eof";
    case Category::Data:
      return "Data";
    case Category::Io:
      return "Io";
  }
  return "Syntax";
}

// Null when the location carries a reason instead of a path. The pointer goes into `location`,
// which must outlive it.
const std::filesystem::path* path_of(const LinksLocation& location) {
  return std::get_if<std::filesystem::path>(&location.value);
}

}  // namespace

std::string debug_text(const RemoteLink& link) {
  std::string invite = link.invite_path ? "Some(" + json_quoted(*link.invite_path) + ")" : "None";
  std::size_t chars = 0;
  // Counts characters, not bytes, by leaving out UTF-8 continuation bytes (10xxxxxx): é is C3 A9
  // and counts as 1.
  for (unsigned char c : link.machine_name) chars += (c & 0xC0) != 0x80;
  return fmt::format(
      "RemoteLink {{ machine_id: {}, machine_name: \"<{} chars>\", relay_route: {}, relay_slot: "
      "{}, invite_path: {}, daemon_fingerprint: {}, enrolled: {} }}",
      json_quoted(link.machine_id), chars, json_quoted(link.relay_route),
      json_quoted(link.relay_slot), invite, json_quoted(link.daemon_fingerprint), link.enrolled);
}

// The pointer goes into the vector, so an upsert may overwrite the record or move it; copy what
// has to survive one.
const RemoteLink* Links::find(std::string_view machine_id) const {
  for (const RemoteLink& l : links)
    if (l.machine_id == machine_id) return &l;
  return nullptr;
}

void Links::upsert(RemoteLink link) {
  for (RemoteLink& l : links) {
    if (l.machine_id == link.machine_id) {
      l = std::move(link);
      return;
    }
  }
  links.push_back(std::move(link));
}

LinksLocation links_location() {
  auto dir = paths::remote_dir();
  // No error is raised here. The reason travels inside the location until save turns it into an
  // IoError; load ignores it and gives no links.
  if (!dir) return LinksLocation::unavailable(dir.error().text());
  return LinksLocation::at(*dir / "links.json");
}

namespace links {

std::string ParseError::text() const {
  return fmt::format("{} error at line {} column {}", category_name(category), line, column);
}

// Cutting the text keeps the first bad byte and nothing behind it: 10 valid bytes leave 11. An
// earlier grammar error is still found first; otherwise the reader refuses that byte or runs out
// of text right after it.
std::expected<Links, ParseError> parse_links(std::string_view text) {
  // Texts are UTF-8; other bytes fail where they start.
  if (auto bad = utf8_error(text)) text = text.substr(0, bad->valid_up_to + 1);
  return LinksReader(text).read();
}

std::string serialize_links(const Links& links) {
  // The general path would put a line break between the brackets of an empty list.
  if (links.links.empty()) return "{\n  \"links\": []\n}";
  std::string out = "{\n  \"links\": [\n";
  for (std::size_t i = 0; i < links.links.size(); ++i) {
    const RemoteLink& l = links.links[i];
    out += "    {\n";
    // `value` must be finished JSON, already quoted if it is a string. `last` leaves out the comma
    // and belongs to the final member only.
    auto member = [&out](std::string_view name, std::string_view value, bool last = false) {
      out += "      \"";
      out += name;
      out += "\": ";
      out += value;
      out += last ? "\n" : ",\n";
    };
    // These names must equal kNames in LinksReader. One changed on this side alone would be
    // skipped as unknown on the next load, and if it is a required one the whole file would be
    // refused.
    member("machine_id", json_quoted(l.machine_id));
    member("machine_name", json_quoted(l.machine_name));
    member("relay_route", json_quoted(l.relay_route));
    member("relay_slot", json_quoted(l.relay_slot));
    member("invite_path", l.invite_path ? json_quoted(*l.invite_path) : "null");
    member("daemon_fingerprint", json_quoted(l.daemon_fingerprint));
    member("enrolled", l.enrolled ? "true" : "false", true);
    out += i + 1 < links.links.size() ? "    },\n" : "    }\n";
  }
  out += "  ]\n}";
  return out;
}

std::optional<MachineLinkState> machine_link_state(
    const Links& links, std::string_view machine_id,
    const std::map<std::string, std::string, std::less<>>& pending) {
  if (links.find(machine_id)) return MachineLinkState{MachineLinkState::Kind::Linked, {}};
  if (auto it = pending.find(machine_id); it != pending.end())
    return MachineLinkState{MachineLinkState::Kind::Pending, it->second};
  return std::nullopt;
}

}  // namespace links

namespace links_store {

// Separates a file that cannot be read, which is an error, from one whose content is unusable,
// which is moved away and reads as empty. A missing file or an unavailable folder gives no links
// and no error.
std::expected<Links, IoError> load(const LinksLocation& location) {
  const std::filesystem::path* path = path_of(location);
  if (!path) return Links{};
  auto file = file_store::read_bounded(*path, kMaxLinksFileSize);
  std::string reason;
  switch (file.status) {
    case file_store::FileRead::Status::Missing:
      return Links{};
    case file_store::FileRead::Status::Failed:
      // A failed read says nothing about the content, so the file stays in place, and the error
      // stops upsert_locked and replace_locked before they save over it.
      return std::unexpected(file.error);
    case file_store::FileRead::Status::NotRegular:
      reason = "not a regular file";
      break;
    case file_store::FileRead::Status::TooLarge:
      reason = fmt::format("larger than {} bytes", kMaxLinksFileSize);
      break;
    case file_store::FileRead::Status::Read:
      // Tested ahead of parse_links so that the log names the encoding fault itself; parse_links
      // would report it as a JSON error.
      if (auto bad = utf8_error(file.bytes)) {
        reason = bad->text();
      } else {
        auto parsed = links::parse_links(file.bytes);
        if (parsed) return std::move(*parsed);
        reason = parsed.error().text();
      }
      break;
  }
  auto moved = file_store::quarantine(*path);
  // The file is still in place if it could not be moved. Answering with no links here would let
  // the next save replace it.
  if (!moved) return std::unexpected(moved.error());
  log::warn(kLogTarget, "korvik: {} is not valid ({}); moved it to {} and starting with no links",
            path->string(), reason, moved->string());
  return Links{};
}

std::expected<void, IoError> save(const LinksLocation& location, const Links& links) {
  const std::filesystem::path* path = path_of(location);
  // Unlike load, an unavailable folder is an error here, because the caller would otherwise take
  // the links for stored.
  if (!path) {
    return std::unexpected(
        IoError{std::make_error_code(std::errc::io_error), std::get<std::string>(location.value)});
  }
  return file_store::write_atomically(*path, links::serialize_links(links),
                                      file_store::TempName::pid_and_counter(g_temp_counter), false);
}

std::expected<Links, IoError> load_locked(const LinksLocation& location) {
  std::lock_guard lock(g_store_lock);
  return load(location);
}

std::expected<void, IoError> save_locked(const LinksLocation& location, const Links& links) {
  std::lock_guard lock(g_store_lock);
  return save(location, links);
}

std::expected<Links, IoError> upsert_locked(const LinksLocation& location, const RemoteLink& link,
                                            bool enrolled) {
  // Held until the return, so no other locked change can slip in between load and save and be
  // lost.
  std::lock_guard lock(g_store_lock);
  auto links = load(location);
  if (!links) return links;
  const RemoteLink* stored = links->find(link.machine_id);
  // A copy, since `stored` points into the list that upsert is about to overwrite. For a known
  // machine nothing but the id of `link` is used.
  RemoteLink record = stored ? *stored : link;
  // Goes from false to true but not back: a stored enrolled link stays enrolled when the flag is
  // false.
  record.enrolled = record.enrolled || enrolled;
  record.invite_path.reset();
  links->upsert(std::move(record));
  if (auto saved = save(location, *links); !saved) return std::unexpected(saved.error());
  return links;
}

std::expected<Links, IoError> replace_locked(const LinksLocation& location,
                                             const RemoteLink& link) {
  std::lock_guard lock(g_store_lock);
  auto links = load(location);
  if (!links) return links;
  // Nothing of the stored entry survives, in contrast to upsert_locked: a `link` with enrolled
  // false and an invite path turns an enrolled entry back into one that still has to enroll.
  links->upsert(link);
  if (auto saved = save(location, *links); !saved) return std::unexpected(saved.error());
  return links;
}

}  // namespace links_store

namespace access_request {

// With a deadline of 10000, a poll at 9000 is followed by one at min(11000, 10000) = 10000, so the
// last poll falls on the deadline. From 10000 on the answer is Done and at_ms is 0.
PollAgain poll_again(std::int64_t now_ms, std::int64_t deadline_ms) {
  if (now_ms < deadline_ms)
    return {PollAgain::Kind::PollAt, std::min(now_ms + kPollIntervalMs, deadline_ms)};
  return {PollAgain::Kind::Done, 0};
}

}  // namespace access_request

}  // namespace korvik::remote
