/*
 * Checks how the links to remote machines turn into JSON text, into a file on disk and back, and
 * when an access request is polled next. The first tests work on strings alone and pin the exact
 * layout, the error positions and the limits of the reader. The store tests go through a location
 * inside a data folder of their own, which has to be set up before the location is asked for.
 * There a file that cannot be read as links is moved aside and logged, and the next save starts
 * afresh.
 */
#include "remote/links_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "model/tests/settings_test_support.h"
#include "testing/thread_cpu_clock.h"

namespace korvik::remote {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

RemoteLink link(std::string id, bool enrolled = false,
                std::optional<std::string> invite = std::nullopt) {
  // The initialisers must follow the declaration order of RemoteLink, as C++ requires. The JSON
  // order differs from it: there invite_path comes before daemon_fingerprint.
  return {.machine_id = id,
          .machine_name = "Mac " + id,
          .relay_route = "wss://relay.example/" + id,
          .relay_slot = "slot-" + id,
          .daemon_fingerprint = "fp-" + id,
          .invite_path = std::move(invite),
          .enrolled = enrolled};
}

// Matches on the prefix and leaves open what follows it. The folder must exist, since this form of
// directory_iterator throws otherwise, and the order of the result is unspecified.
std::vector<fs::path> quarantined(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with("links.json.bad-"))
      found.push_back(entry.path());
  return found;
}

TEST(LinksFile, WritesTheFixedLayoutAndReadsItBack) {
  EXPECT_EQ(links::serialize_links({}), "{\n  \"links\": []\n}");
  // The second id holds a quote and a two-byte accented letter. The writer must escape the quote
  // but leave the letter as raw UTF-8, in each field built from the id.
  Links two{{link("a", true, "/t/invite-a.uri"), link("b\"\xC3\xA9")}};
  std::string text = links::serialize_links(two);
  EXPECT_EQ(text,
            "{\n"
            "  \"links\": [\n"
            "    {\n"
            "      \"machine_id\": \"a\",\n"
            "      \"machine_name\": \"Mac a\",\n"
            "      \"relay_route\": \"wss://relay.example/a\",\n"
            "      \"relay_slot\": \"slot-a\",\n"
            "      \"invite_path\": \"/t/invite-a.uri\",\n"
            "      \"daemon_fingerprint\": \"fp-a\",\n"
            "      \"enrolled\": true\n"
            "    },\n"
            "    {\n"
            "      \"machine_id\": \"b\\\"\xC3\xA9\",\n"
            "      \"machine_name\": \"Mac b\\\"\xC3\xA9\",\n"
            "      \"relay_route\": \"wss://relay.example/b\\\"\xC3\xA9\",\n"
            "      \"relay_slot\": \"slot-b\\\"\xC3\xA9\",\n"
            "      \"invite_path\": null,\n"
            "      \"daemon_fingerprint\": \"fp-b\\\"\xC3\xA9\",\n"
            "      \"enrolled\": false\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(links::parse_links(text), two);
}

TEST(LinksFile, ReadsLenientlyWhereTheFormatAllows) {
  struct Case {
    std::string text;
    std::size_t count;
  };
  // The checks after the loop pick entries 3 and 4 by index, so a new case belongs at the end.
  const Case cases[] = {
      {"{}", 0},
      {" \t\r\n{\"other\": [1, {\"x\": null}], \"z\": -1.5e3} \n", 0},
      {"{\"links\": []}", 0},
      // No invitation, not enrolled; unknown members anywhere; escapes resolved.
      {R"({"v":1,"links":[{"machine_id":"m\u00e9\ud83d\ude00","extra":{"a":[true,false]},
          "machine_name":"n","relay_route":"r","relay_slot":"s","daemon_fingerprint":"f"}],"w":"x"})",
       1},
      {R"({"links":[{"machine_id":"m","machine_name":"n","relay_route":"r","relay_slot":"s",
          "daemon_fingerprint":"f","invite_path":null,"enrolled":true}]})",
       1},
  };
  for (const Case& c : cases) {
    auto parsed = links::parse_links(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
    EXPECT_EQ(parsed->links.size(), c.count) << c.text;
  }
  auto one = links::parse_links(cases[3].text).value().links.at(0);
  EXPECT_EQ(one.machine_id, "m\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_FALSE(one.invite_path);
  EXPECT_FALSE(one.enrolled);
  EXPECT_TRUE(links::parse_links(cases[4].text).value().links.at(0).enrolled);
}

TEST(LinksFile, RefusesEveryBadShapeWithItsCategoryAndPosition) {
  // This text is 70 bytes long and lacks just the fingerprint. Behind the 12 bytes of {"links": [{
  // the next comma is therefore column 83, from which the columns of the last four cases follow.
  const std::string ok_link =
      R"("machine_id":"m","machine_name":"n","relay_route":"r","relay_slot":"s")";
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1. A value of the wrong type is reported at its last byte: the 7 in column
  // 12, or the closing quote of "yes" in column 99 (comma 83, key 84 to 93, colon 94, value 95 to
  // 99). A repeated key is reported once its colon and blanks are passed, which gives 96 for
  // machine_id and 23 for links, where a space follows the colon. At the end of input the column
  // is the length of the last line.
  const Case cases[] = {
      {"", "Eof error at line 1 column 0"},
      {"{\"links\": [", "Eof error at line 1 column 11"},
      {"nope", "Syntax error at line 1 column 2"},
      {"{}\n x", "Syntax error at line 2 column 2"},
      {"{\"a\":1,}", "Syntax error at line 1 column 8"},
      {"{\"a\":01}", "Syntax error at line 1 column 7"},
      {"{\"a\":\"\x01\"}", "Syntax error at line 1 column 7"},
      {"{\"a\":\"\\ud800x\"}", "Syntax error at line 1 column 13"},
      {"[]", "Data error at line 1 column 2"},
      {"{\"links\": {}}", "Data error at line 1 column 12"},
      {"{\"links\": [], \"links\": []}", "Data error at line 1 column 23"},
      {"{\"links\": [7]}", "Data error at line 1 column 12"},
      // A link without its fingerprint: at the link's closing brace.
      {"{\"links\": [\n{" + ok_link + "}]}", "Data error at line 2 column 72"},
      {"{\"links\": [{" + ok_link + ",\"daemon_fingerprint\":1}]}",
       "Data error at line 1 column 105"},
      {"{\"links\": [{" + ok_link + ",\"enrolled\":\"yes\",\"daemon_fingerprint\":\"f\"}]}",
       "Data error at line 1 column 99"},
      {"{\"links\": [{" + ok_link + ",\"machine_id\":\"m\",\"daemon_fingerprint\":\"f\"}]}",
       "Data error at line 1 column 96"},
      {"{\"links\": [{" + ok_link + ",\"invite_path\":3,\"daemon_fingerprint\":\"f\"}]}",
       "Data error at line 1 column 98"},
  };
  for (const Case& c : cases) {
    auto parsed = links::parse_links(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().text(), c.error) << c.text;
  }
}

TEST(LinksFile, NestingIsCappedAt128AndLargeInputsReadInLinearTime) {
  // The object is a level of its own, so depth 128 means one brace with 127 brackets inside it.
  auto nested = [](std::size_t depth) {
    return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(links::parse_links(nested(128)));
  EXPECT_EQ(links::parse_links(nested(129)).error().category, links::ParseError::Category::Syntax);

  // 4 MiB of brackets that never close, and as many tiny unknown members.
  std::string open = "{\"x\":" + std::string(4 << 20, '[');
  // A member takes 9 bytes, so this makes about 466,000 of them, all under the same key. Unknown
  // keys may repeat, unlike links or machine_id.
  std::string members = "{";
  while (members.size() < (4u << 20)) members += "\"k\":[{}],";
  members += "\"k\":0}";
  auto start = testing::ThreadCpuClock::now();
  EXPECT_FALSE(links::parse_links(open));
  EXPECT_TRUE(links::parse_links(members));
  // The bound covers both parses together. A reader that went over its input again for each
  // bracket or member would need time growing with the square of 4 MiB.
  EXPECT_LT(testing::ThreadCpuClock::now() - start, std::chrono::seconds(3));
}

TEST(LinksFile, AnyBytesGiveLinksOrAnError) {
  std::string base = links::serialize_links({{link("a", true, "/i"), link("b")}});
  // The fixed seed gives the same 3000 texts on each run, so a failing round can be repeated.
  std::mt19937 rng(43);
  for (int round = 0; round < 3000; ++round) {
    std::string text = base;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text[at] = static_cast<char>(rng() % 256);
          break;
        case 1:
          text.erase(at, 1 + rng() % 8);
          break;
        default:
          text.insert(at, 1, "{}[]\",:\\0tn"[rng() % 11]);
          break;
      }
      // The next edit draws its place modulo the length, so the text must not stay empty.
      if (text.empty()) text = "{";
    }
    auto parsed = links::parse_links(text);
    // Four edits insert at most four characters, too few to build a third link with its five
    // required strings. An error is just as good a result here; what counts is that the call
    // returns.
    if (parsed) EXPECT_LE(parsed->links.size(), 2u);
  }
}

TEST(Links, FindAndUpsertKeepOneLinkPerMachineInPlace) {
  Links links{{link("a"), link("b")}};
  EXPECT_EQ(links.find("b")->machine_name, "Mac b");
  // The lookup is case-sensitive, and an id without a link gives a null pointer.
  EXPECT_EQ(links.find("B"), nullptr);
  RemoteLink changed = link("a", true);
  changed.machine_name = "Renamed";
  links.upsert(changed);
  ASSERT_EQ(links.links.size(), 2u);
  // A known id is replaced where it stands, so a keeps index 0, while the unknown c below goes to
  // the end.
  EXPECT_EQ(links.links[0], changed);
  links.upsert(link("c"));
  ASSERT_EQ(links.links.size(), 3u);
  EXPECT_EQ(links.links[2].machine_id, "c");
}

TEST(Links, LinkStateAndDebugTextHideNothingButTheName) {
  Links links{{link("a")}};
  // Here a is both stored and pending, and the stored link wins. b is found in the pending map
  // alone, and c in neither, which yields no state.
  std::map<std::string, std::string, std::less<>> pending{{"a", "waiting"}, {"b", "waiting b"}};
  EXPECT_EQ(links::machine_link_state(links, "a", pending)->kind, MachineLinkState::Kind::Linked);
  auto b = links::machine_link_state(links, "b", pending);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, MachineLinkState::Kind::Pending);
  EXPECT_EQ(b->pending_text, "waiting b");
  EXPECT_FALSE(links::machine_link_state(links, "c", pending));

  RemoteLink l = link("a", true, "/t/i.uri");
  // The name has 9 characters but 10 bytes, as the accented letter takes two, so the debug text
  // counts characters.
  l.machine_name = "Lan's M\xC3\xA1y";
  EXPECT_EQ(debug_text(l),
            "RemoteLink { machine_id: \"a\", machine_name: \"<9 chars>\", relay_route: "
            "\"wss://relay.example/a\", relay_slot: \"slot-a\", invite_path: Some(\"/t/i.uri\"), "
            "daemon_fingerprint: \"fp-a\", enrolled: true }");
}

TEST(LinksStore, MissingFileAndUnavailableFolderReadAsNoLinks) {
  testing::ScopedDataFolder data;
  data.capture_log();
  auto location = links_location();
  auto* path = std::get_if<fs::path>(&location.value);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, data.data() / "remote" / "links.json");
  EXPECT_EQ(links_store::load(location).value(), Links{});
  EXPECT_EQ(links_store::load(LinksLocation::unavailable("LOCALAPPDATA is not set")).value(),
            Links{});
  // Loading from an unavailable location gives no links, but saving has to fail with the
  // location's reason, or the caller would take the links as written.
  auto save = links_store::save(LinksLocation::unavailable("LOCALAPPDATA is not set"), {});
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().text(), "LOCALAPPDATA is not set");

  ASSERT_TRUE(links_store::save(location, {}));
  EXPECT_EQ(read_file(*path), "{\n  \"links\": []\n}");
  // Valid JSON without a links member counts as an empty list and not as damage: the file stays in
  // place and nothing is logged about it.
  write_file(*path, "{\"note\": 1}");
  EXPECT_EQ(links_store::load(location).value(), Links{});
  EXPECT_TRUE(fs::exists(*path));
  EXPECT_EQ(data.log_text().find("links_store"), std::string::npos);
}

TEST(LinksStore, DamagedFilesAreMovedAsideWithTheirReason) {
  struct Case {
    std::string bytes;
    std::string reason;
  };
  // The UTF-8 reasons count bytes from 0, the JSON reasons columns from 1. In the third text C3 at
  // index 6 needs a continuation byte but meets a quote, so it is invalid. The fourth ends after
  // two bytes of a three-byte sequence, so that one is incomplete.
  const Case cases[] = {
      {"", "Eof error at line 1 column 0"},
      {"{\"links\":[{\"machine_id\":\"m\"}]}", "Data error at line 1 column 28"},
      {"{\"a\":\"\xC3\"}", "invalid utf-8 sequence of 1 bytes from index 6"},
      {"{\"a\":\"\xE2\x82", "incomplete utf-8 byte sequence from index 6"},
  };
  for (const Case& c : cases) {
    testing::ScopedDataFolder data;
    data.capture_log();
    auto location = links_location();
    fs::path path = std::get<fs::path>(location.value);
    write_file(path, c.bytes);
    EXPECT_EQ(links_store::load(location).value(), Links{}) << c.reason;
    EXPECT_FALSE(fs::exists(path));
    auto moved = quarantined(path.parent_path());
    ASSERT_EQ(moved.size(), 1u) << c.reason;
    EXPECT_EQ(read_file(moved[0]), c.bytes);
    std::string log = data.log_text();
    EXPECT_NE(log.find("korvik: " + path.string() + " is not valid (" + c.reason +
                       "); moved it to " + moved[0].string() + " and starting with no links"),
              std::string::npos)
        << log;
    // The next save writes a fresh file beside the quarantined one.
    ASSERT_TRUE(links_store::save(location, {{link("a")}}));
    EXPECT_EQ(links_store::load(location).value().links.size(), 1u);
  }
}

TEST(LinksStore, UpsertLockedKeepsStoredFieldsAndClearsTheInvitation) {
  testing::ScopedDataFolder data;
  auto location = links_location();
  RemoteLink stored = link("a", true, "/t/invite-a.uri");
  ASSERT_TRUE(links_store::save_locked(location, {{stored, link("b", false, "/t/invite-b.uri")}}));

  RemoteLink given = link("a", false, "/elsewhere");
  given.machine_name = "Other";
  given.relay_route = "wss://other";
  given.daemon_fingerprint = "fp-other";
  // For a known machine the stored name, route, fingerprint and enrolled flag win over the given
  // ones, and the invitation is cleared. The last argument can switch enrolled on, as for b below,
  // but false leaves a stored true as it is.
  auto saved = links_store::upsert_locked(location, given, false).value();
  RemoteLink expect = stored;
  expect.invite_path.reset();
  EXPECT_EQ(saved.links.at(0), expect);
  EXPECT_EQ(saved.links.at(1).invite_path, "/t/invite-b.uri");

  saved = links_store::upsert_locked(location, link("b", false, "/x"), true).value();
  EXPECT_TRUE(saved.links.at(1).enrolled);
  EXPECT_FALSE(saved.links.at(1).invite_path);
  // An unknown machine is appended, and its given invitation is dropped as well.
  saved = links_store::upsert_locked(location, link("c", false, "/x"), false).value();
  ASSERT_EQ(saved.links.size(), 3u);
  EXPECT_FALSE(saved.links[2].invite_path);
  EXPECT_EQ(links_store::load_locked(location).value(), saved);
}

TEST(LinksStore, ConcurrentUpsertsLoseNoLink) {
  testing::ScopedDataFolder data;
  auto location = links_location();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&location, t] {
      // An upsert reads the list, changes it and writes it back. Unless one lock spans all of
      // this, two threads can start from the same list and a link vanishes. The ids 0-0 to 3-9 are
      // distinct, which makes 4 times 10 links.
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(links_store::upsert_locked(location, link(fmt::format("{}-{}", t, i)), true));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(links_store::load(location).value().links.size(), 40u);
  // No helper file of a save or a lock may stay behind in this folder.
  for (const auto& entry : fs::directory_iterator(data.data() / "remote"))
    EXPECT_EQ(entry.path().filename(), "links.json");
}

TEST(AccessRequest, PollsEveryTwoSecondsUntilTheDeadline) {
  using access_request::PollAgain;
  struct Case {
    std::int64_t now;
    PollAgain step;
  };
  // Times are in milliseconds. The next poll is due 2,000 later, but not past the deadline: at
  // 299,500 that would be 301,500, which is cut to 300,000. From the deadline on polling is done,
  // and the step's time is 0.
  const std::int64_t deadline = 300'000;
  const Case cases[] = {
      {0, {PollAgain::Kind::PollAt, 2'000}},
      {deadline - 2'000, {PollAgain::Kind::PollAt, deadline}},
      {deadline - 500, {PollAgain::Kind::PollAt, deadline}},
      {deadline, {PollAgain::Kind::Done, 0}},
      {deadline + 1, {PollAgain::Kind::Done, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(access_request::poll_again(c.now, deadline), c.step) << c.now;
}

}  // namespace
}  // namespace korvik::remote
