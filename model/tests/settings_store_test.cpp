/*
 * Runs the settings store on real files in a data folder set up by each test. read sorts
 * settings.json into absent, a document, invalid or an I/O error; write merges a list of dotted
 * keys into what is there, where a change without a value removes its key. Because write starts
 * from the current file, members it does not know survive, an unusable file is moved aside first,
 * and a read error stops it. path() depends on the folder that ScopedDataFolder sets up, so that
 * object has to come first.
 */
#include "model/settings/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "model/settings/settings.h"
#include "model/tests/settings_test_support.h"

namespace korvik::settings_store {
namespace {

namespace fs = std::filesystem;

Json json(std::string_view text) { return codec::parse_json(text).value(); }

// Goes by the fixed start of the name; the tests do not rely on what follows "bad-".
std::vector<fs::path> quarantined(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with("settings.json.bad-"))
      found.push_back(entry.path());
  return found;
}

// Putting a new file in the old one's place changes the inode, so an equal number before and after
// shows that write left the file alone.
ino_t inode(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

TEST(SettingsStore, WritesOnlyTheChangesInTheirFirstOrder) {
  testing::ScopedDataFolder data;
  auto file = path();
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, data.data() / "settings.json");
  EXPECT_TRUE(std::holds_alternative<Absent>(read(*file)));

  settings::Settings s;
  s.set_from_json(settings::SettingId::Language, Json("vi"));
  s.set_from_json(settings::SettingId::FontSize, Json(14));
  // A null inside the bindings is a value of its own and must reach the file; removing a key is
  // expressed by an empty optional in the change instead.
  s.set_from_json(settings::SettingId::ShortcutBindings, json(R"({"copy": null})"));
  std::vector<Change> changes;
  for (auto id : {settings::SettingId::Language, settings::SettingId::FontSize,
                  settings::SettingId::ShortcutBindings})
    changes.emplace_back(std::string(settings::setting_key(id)), s.stored_value(id));
  ASSERT_TRUE(write(file, changes));
  // Pins the exact text: two spaces of indent, groups in the order in which the changes first name
  // them, and no newline at the end. The font size was given as 14 but is held as a float, so it
  // is written as 14.0.
  EXPECT_EQ(testing::read_file(*file),
            "{\n"
            "  \"app\": {\n"
            "    \"language\": \"vi\"\n"
            "  },\n"
            "  \"terminalConfig\": {\n"
            "    \"font-size\": 14.0\n"
            "  },\n"
            "  \"shortcuts\": {\n"
            "    \"bindings\": {\n"
            "      \"copy\": null\n"
            "    }\n"
            "  }\n"
            "}");
  auto back = read(*file);
  ASSERT_TRUE(std::holds_alternative<Document>(back));
  EXPECT_EQ(settings::Settings::from_document(std::get<Document>(back).object), s);

  // Back to the default: the key goes, and so does its emptied group.
  ASSERT_TRUE(write(file, {{"app.language", std::nullopt}}));
  EXPECT_FALSE(json(testing::read_file(*file)).contains("app"));
  ASSERT_TRUE(write(
      file, {{"terminalConfig.font-size", std::nullopt}, {"shortcuts.bindings", std::nullopt}}));
  // With its last group gone the file stays, holding an empty object.
  EXPECT_EQ(testing::read_file(*file), "{}");
}

TEST(SettingsStore, KeepsUnknownMembersAndTheShell) {
  testing::ScopedDataFolder data;
  auto file = *path();
  fs::create_directories(file.parent_path());
  const std::string original =
      R"({"future": [1, 2], "app": {"language": "en", "beta": true}, "shell": {"kind": "custom", "line": "bash -l"}})";
  testing::write_file(file, original);

  ASSERT_TRUE(write(file, {{"app.language", Json("vi")}, {"terminal.scrollSpeed", Json(1.5)}}));
  auto doc = json(testing::read_file(file));
  // A known member is replaced where it stands and a new group goes to the end, so the order the
  // user had is kept.
  EXPECT_EQ(
      codec::to_compact(doc),
      R"({"future":[1,2],"app":{"language":"vi","beta":true},"shell":{"kind":"custom","line":"bash -l"},"terminal":{"scrollSpeed":1.5}})");
  ASSERT_TRUE(write(file, {{"app.language", std::nullopt}}));
  doc = json(testing::read_file(file));
  // The group stays this time because "beta" is still in it; a group goes only when the removal
  // empties it.
  EXPECT_EQ(codec::to_compact(doc["app"]), R"({"beta":true})");
  EXPECT_EQ(codec::to_compact(doc["shell"]), R"({"kind":"custom","line":"bash -l"})");

  // The shell state writes its member through the same merge.
  ASSERT_TRUE(write(file, {{"shell", json(R"({"kind":"auto"})")}}));
  EXPECT_EQ(codec::to_compact(json(testing::read_file(file))["future"]), "[1,2]");
}

TEST(SettingsStore, UnchangedDocumentIsNotRewritten) {
  testing::ScopedDataFolder data;
  auto file = *path();
  fs::create_directories(file.parent_path());
  testing::write_file(file, R"({"terminalConfig": {"font-size": 14.0, "window-padding-x": 4}})");
  const auto before = inode(file);
  // Neither change has an effect: 14.0 is already stored, and there is no app.language to remove.
  // The merged document equals the one read, so nothing is written.
  ASSERT_TRUE(
      write(file, {{"terminalConfig.font-size", Json(14.0)}, {"app.language", std::nullopt}}));
  EXPECT_EQ(inode(file), before);
  // 14 (a whole number) is not the same JSON as 14.0: the file is rewritten.
  ASSERT_TRUE(write(file, {{"terminalConfig.window-padding-x", Json(4.0)}}));
  EXPECT_NE(inode(file), before);
}

TEST(SettingsStore, ReplacesANonObjectGroup) {
  testing::ScopedDataFolder data;
  auto file = *path();
  fs::create_directories(file.parent_path());
  testing::write_file(file, R"({"terminalConfig": 5})");
  // The number 5 cannot hold a member, so an object takes its place and the rest of the write goes
  // on as usual.
  ASSERT_TRUE(write(file, {{"terminalConfig.font-size", Json(15.0)}}));
  EXPECT_EQ(codec::to_compact(json(testing::read_file(file))),
            R"({"terminalConfig":{"font-size":15.0}})");
}

TEST(SettingsStore, SizeLimitAndBlankFiles) {
  testing::ScopedDataFolder data;
  auto file = *path();
  fs::create_directories(file.parent_path());
  // Exactly 64 KiB of valid JSON is read.
  std::string padded = R"({"app": {"language": "vi"}})";
  // The spaces go in after the opening brace, where JSON allows them, and fill the text to exactly
  // the limit. The one space added below then makes it too large.
  padded.insert(1, std::string(kMaxFileSize - padded.size(), ' '));
  ASSERT_EQ(padded.size(), kMaxFileSize);
  testing::write_file(file, padded);
  EXPECT_TRUE(std::holds_alternative<Document>(read(file)));
  testing::write_file(file, padded + " ");
  ASSERT_TRUE(std::holds_alternative<Invalid>(read(file)));
  EXPECT_EQ(std::get<Invalid>(read(file)).kind, InvalidKind::TooLarge);

  // A byte-order mark and blank lines only: absent, replaced by the first write.
  testing::write_file(file, "\xEF\xBB\xBF\r\n \t\n");
  EXPECT_TRUE(std::holds_alternative<Absent>(read(file)));
  ASSERT_TRUE(write(file, {{"app.language", Json("vi")}}));
  // A blank file holds nothing of the user's, so no copy is set aside.
  EXPECT_TRUE(quarantined(file.parent_path()).empty());
  EXPECT_EQ(codec::to_compact(json(testing::read_file(file))), R"({"app":{"language":"vi"}})");

  // A byte-order mark before an object is fine.
  testing::write_file(file, "\xEF\xBB\xBF{\"app\": {}}");
  EXPECT_TRUE(std::holds_alternative<Document>(read(file)));
}

TEST(SettingsStore, UnusableFilesAreMovedAsideWithAWarning) {
  struct Case {
    std::string content;
    InvalidKind kind;
    std::string_view text;
  };
  // The last file is blank as well as one byte over the limit: size is judged first, or it would
  // count as absent. The byte \xff is not valid UTF-8, which makes the text not JSON rather than a
  // string with an odd character.
  const Case cases[] = {
      {"[1, 2, 3]", InvalidKind::NotObject, "is JSON but not an object"},
      {R"({"app": {"language": )", InvalidKind::NotJson, "is not JSON"},
      {"\"just text\"", InvalidKind::NotObject, "is JSON but not an object"},
      {"{\"a\": \"\xff\"}", InvalidKind::NotJson, "is not JSON"},
      {std::string(kMaxFileSize + 1, ' '), InvalidKind::TooLarge, "is larger than 64 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::ScopedDataFolder data;
    // Capturing has to begin before the write, or its warning would be missing from the text
    // checked below.
    data.capture_log();
    auto file = *path();
    fs::create_directories(file.parent_path());
    testing::write_file(file, c.content);
    ASSERT_TRUE(std::holds_alternative<Invalid>(read(file)));
    // The second read finds the same file, since reading only classifies it; it is moved once
    // write needs its place.
    EXPECT_EQ(std::get<Invalid>(read(file)).kind, c.kind);
    EXPECT_EQ(invalid_text(c.kind), c.text);

    ASSERT_TRUE(write(file, {{"app.language", Json("vi")}}));
    auto moved = quarantined(file.parent_path());
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(testing::read_file(moved[0]), c.content);  // nothing the user had is lost
    EXPECT_EQ(codec::to_compact(json(testing::read_file(file))), R"({"app":{"language":"vi"}})");
    auto log = data.log_text();
    // The message names the file's new place, so the expected text can be built only after that
    // file has been found.
    EXPECT_NE(log.find(" WARN korvik_desktop::settings_store: korvik: settings.json " +
                       std::string(c.text) + "; moved it to " + moved[0].string() +
                       " and started from the defaults"),
              std::string::npos)
        << log;
  }
}

TEST(SettingsStore, ReadErrorsWriteNothing) {
  testing::ScopedDataFolder data;
  auto file = *path();
  fs::create_directories(file);  // a folder where the file should be cannot be read
  EXPECT_TRUE(std::holds_alternative<IoError>(read(file)));
  // Whatever is at the path could not be read, so replacing it might destroy settings. The write
  // fails instead, and the folder is neither replaced nor moved aside.
  auto result = write(file, {{"app.language", Json("vi")}});
  ASSERT_FALSE(result);
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_TRUE(quarantined(file.parent_path()).empty());
}

TEST(SettingsStore, NoDataFolder) {
  // With false there is no data folder, so path() is empty; write accepts the empty path and
  // reports it as not found instead of choosing another place.
  testing::ScopedDataFolder none(false);
  EXPECT_FALSE(path());
  auto result = write(path(), {{"app.language", Json("vi")}});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_not_found());
  EXPECT_EQ(result.error().text(), "LOCALAPPDATA is not set");
}

}  // namespace
}  // namespace korvik::settings_store
