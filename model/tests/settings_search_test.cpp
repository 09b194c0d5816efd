/*
 * Checks the search over the settings page. Queries are folded to lower case without Vietnamese
 * accents, matched against a table of rows and sections, and returned as hits with the lowest rank
 * first. The flag given to search and result_labels is true for the English interface and false
 * for the Vietnamese one, though titles of the other language match as well. The rest covers when
 * a row is visible or enabled, the labels of a hit, and the limits of a scroll offset.
 */
#include "model/settings/settings_search.h"

#include <gtest/gtest.h>

namespace korvik::settings_search {
namespace {

// A hit without a row key stands for a whole section; it is written as the section's id in angle
// brackets so that it cannot be taken for a row.
std::vector<std::string> keys_of(const std::vector<SearchHit>& hits) {
  std::vector<std::string> keys;
  for (const auto& hit : hits)
    keys.push_back(hit.row_key.value_or("<" + std::string(section_id(hit.section)) + ">"));
  return keys;
}

TEST(SettingsSearch, Folding) {
  EXPECT_EQ(fold("Ngôn NGỮ"), "ngon ngu");
  EXPECT_EQ(fold("ĐẶNG Thị Ngọc Ánh ỷ"), "dang thi ngoc anh y");
  EXPECT_EQ(fold("Tự động"), "tu dong");
  EXPECT_EQ(fold("Straße ÄÖ"), "straße äö");  // only Vietnamese letters lose their marks
  EXPECT_EQ(fold("a\xCC\x80"), "a\xCC\x80");  // a base letter with a combining mark is kept
  EXPECT_EQ(fold("İ"), "i\xCC\x87");          // the full lower-case mapping
}

TEST(SettingsSearch, Catalogue) {
  ASSERT_EQ(rows().size(), 60u);
  EXPECT_EQ(rows().front().key, "account");
  EXPECT_EQ(rows().back().key, "about");
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.key);
    EXPECT_TRUE(row.searchable);
    // Compares addresses: the lookup returns the table's own entry, so if two rows had the same
    // key, one of them would fail here.
    EXPECT_EQ(row_entry(row.key), &row);
    // A row backed by a setting must use exactly that setting's key; others, such as "account",
    // have none.
    if (row.setting) {
      EXPECT_EQ(settings::setting_key(*row.setting), row.key);
    }
    for (char c : row.keywords)
      EXPECT_TRUE((c >= 'a' && c <= 'z') || c == ' ' || c == '-' || (c >= '0' && c <= '9'));
  }
  EXPECT_EQ(row_entry("APP.language"), nullptr);
  EXPECT_EQ(row_entry("app.language")->control.kind, ControlKind::Picker);
  EXPECT_EQ(row_entry("app.language")->control.options.size(), 3u);
  const auto& slider = row_entry("workspaceColors.unselectedFillOpacity")->control;
  EXPECT_EQ(slider.kind, ControlKind::Slider);
  EXPECT_EQ(slider.unit, ControlUnit::Percent);
  EXPECT_EQ(slider.flag, 0);
  EXPECT_FLOAT_EQ(slider.step, 0.05f);
  EXPECT_TRUE(row_entry("workspaceColors.selectionColor")->control.clearable);

  settings::Settings s;
  const auto* tint = row_entry("sidebarAppearance.tintColor");
  // This row depends on another setting: it shows once the sidebar background is Custom, and the
  // default background is not.
  EXPECT_FALSE(tint->is_visible(s));
  s.sidebar_background = settings::SidebarBackground::Custom;
  EXPECT_TRUE(tint->is_visible(s));
  EXPECT_TRUE(row_entry("workspaceColors.subtleSelection")->is_enabled(s));
  // Being enabled is separate from the value: this setting is on by default, yet its row is
  // disabled here.
  EXPECT_FALSE(row_entry("workspaceColors.brightenInDarkMode")->is_enabled(s));
  s.hide_all_details = true;
  EXPECT_FALSE(row_entry("sidebar.showBranchDirectory")->is_enabled(s));

  EXPECT_EQ(section_from_id("themes"), SettingsSection::Themes);
  EXPECT_FALSE(section_from_id("Themes"));
  EXPECT_EQ(section_id(SettingsSection::KeyboardShortcuts), "keyboardShortcuts");
}

TEST(SettingsSearch, RankingInEnglish) {
  EXPECT_TRUE(search("", true).empty());
  EXPECT_TRUE(search("  \t ", true).empty());

  auto font = search("font", true);
  ASSERT_GE(font.size(), 4u);
  EXPECT_EQ(keys_of(font).at(0), "terminalConfig.font-family");
  EXPECT_EQ(font[0].rank, 0);
  EXPECT_EQ(keys_of(font).at(1), "terminalConfig.font-size");
  EXPECT_EQ(font[1].rank, 1);
  EXPECT_EQ(keys_of(font).at(2), "terminalConfig.surface-tab-bar-font-size");
  // These two hits share rank 2 and their order is still fixed, so a change to the sorting must
  // not swap ties.
  EXPECT_EQ(keys_of(font).at(3), "terminalConfig.sidebar-font-size");
  EXPECT_EQ(font[2].rank, 2);
  EXPECT_EQ(font[3].rank, 2);
  // Past the fourth hit only the order of ranks is checked, not which rows come.
  for (std::size_t i = 1; i < font.size(); ++i) EXPECT_LE(font[i - 1].rank, font[i].rank);

  // The table also has a row keyed "account", but the section hit stands for both, so only one
  // result comes back.
  EXPECT_EQ(search("account", true),
            (std::vector<SearchHit>{{SettingsSection::Account, std::nullopt, 0}}));
  EXPECT_EQ(search("FONT", true), font);
  EXPECT_EQ(search("  font  ", true), font);

  // One word in the row's title, the other only in its section's title.
  auto hits = search("sidebar wrap", true);
  auto it = std::find_if(hits.begin(), hits.end(),
                         [](auto& h) { return h.row_key == "sidebar.wrapWorkspaceTitles"; });
  ASSERT_NE(it, hits.end());
  // A word that only the section's title supplies puts the hit at rank 8 or later, behind the
  // ranks 0 to 2 of the title matches above.
  EXPECT_GE(it->rank, 8);

  // Hidden rows are found too.
  auto tint = search("sidebar color", true);
  EXPECT_NE(std::find_if(tint.begin(), tint.end(),
                         [](auto& h) { return h.row_key == "sidebarAppearance.tintColor"; }),
            tint.end());
}

TEST(SettingsSearch, VietnameseWithAndWithoutAccents) {
  auto accented = search("ngôn ngữ", false);
  ASSERT_FALSE(accented.empty());
  EXPECT_EQ(accented[0], (SearchHit{SettingsSection::App, std::string("app.language"), 0}));
  EXPECT_EQ(search("NGON NGU", false), accented);
  // The English interface finds it through the other language's title.
  auto english = search("ngon ngu", true);
  ASSERT_FALSE(english.empty());
  // The same row has rank 0 when its title is in the interface's language and rank 4 when only the
  // other language's title matches.
  EXPECT_EQ(english[0], (SearchHit{SettingsSection::App, std::string("app.language"), 4}));
  // The other language's section title and the unaccented Vietnamese keywords; the
  // shortcut list, named like its section, is represented by the section hit.
  EXPECT_EQ(keys_of(search("phim tat", true)),
            (std::vector<std::string>{"<keyboardShortcuts>", "resetShortcuts"}));
}

TEST(SettingsSearch, ResultLabels) {
  auto [row_label, parent] = result_labels(
      {SettingsSection::Terminal, std::string("terminalConfig.font-family"), 0}, true);
  EXPECT_EQ(row_label, "Font");
  EXPECT_EQ(parent, "Terminal");
  auto [vi_label, vi_parent] = result_labels(
      {SettingsSection::Terminal, std::string("terminalConfig.font-family"), 0}, false);
  EXPECT_EQ(vi_label, "Phông chữ");
  EXPECT_TRUE(vi_parent.has_value());
  // An unknown row key falls back to the section's own title, with no parent to show.
  auto [section_label, none] =
      result_labels({SettingsSection::Sidebar, std::string("no.such.row"), 3}, true);
  EXPECT_EQ(section_label, "Sidebar");
  EXPECT_FALSE(none.has_value());
}

// When the third value is larger than the second, half the difference comes off the first: 300 -
// (700 - 500) / 2 = 200. Otherwise the first value stands. The result is then kept between 0 and
// the fourth value, and a negative fourth value gives 0.
TEST(SettingsLayout, ClampOffset) {
  EXPECT_FLOAT_EQ(settings_layout::clamp_offset(100, 500, 300, 1000), 100);
  EXPECT_FLOAT_EQ(settings_layout::clamp_offset(100, 500, 700, 1000),
                  0);  // centred, then kept at 0
  EXPECT_FLOAT_EQ(settings_layout::clamp_offset(300, 500, 700, 1000), 200);
  EXPECT_FLOAT_EQ(settings_layout::clamp_offset(300, 500, 300, 120), 120);
  EXPECT_FLOAT_EQ(settings_layout::clamp_offset(300, 500, 300, -5), 0);
}

}  // namespace
}  // namespace korvik::settings_search
