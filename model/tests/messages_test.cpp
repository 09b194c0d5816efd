/*
 * Guards the table of English and Vietnamese interface texts. Walking the catalogue checks that
 * each row sits at the index of its id and has non-empty, valid UTF-8 in both languages. Further
 * tests pin a few exact texts and catch rows where both languages read the same without being
 * listed as intended. The first argument of text() picks the language: true is English, false is
 * Vietnamese.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "model/i18n/messages.h"
#include "model/text/utf8_text.h"
#include "platform/codec/utf8.h"

namespace korvik::i18n {
namespace {

TEST(I18nCatalogue, EveryIdHasBothTextsInIdOrder) {
  const auto rows = catalogue();
  ASSERT_EQ(rows.size(), kMessageCount);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const auto id = static_cast<MessageId>(i);
    EXPECT_EQ(rows[i].id, id);
    EXPECT_FALSE(text(true, id).empty());
    EXPECT_FALSE(text(false, id).empty());
    EXPECT_TRUE(codec::is_valid_utf8(text(true, id)));
    EXPECT_TRUE(codec::is_valid_utf8(text(false, id)));
    // Texts are NUL-terminated so callers may hand them to C APIs.
    EXPECT_EQ(text(false, id).data()[text(false, id).size()], '\0');
  }
  // An id outside the table yields an empty text.
  EXPECT_TRUE(text(true, static_cast<MessageId>(kNoMessage)).empty());
}

TEST(I18nCatalogue, TextsThatReadTheSameOrDifferByDesign) {
  EXPECT_EQ(text(true, MessageId::LanguageName), "English");
  EXPECT_EQ(text(false, MessageId::LanguageName), "Tiếng Việt");
  for (const MessageId id :
       {MessageId::SettingsLanguageEnglish, MessageId::SettingsLanguageVietnamese,
        MessageId::AppName, MessageId::LocalShell, MessageId::IconCredits,
        MessageId::FontCredits}) {
    // These ids are also listed in same_by_design below; an id whose two texts become equal has to
    // be added there.
    EXPECT_EQ(text(true, id), text(false, id)) << static_cast<int>(id);
  }
  EXPECT_EQ(text(false, MessageId::NewWorkspace), "Phiên mới");
  EXPECT_EQ(text(true, MessageId::PairPhoneUnreachable), text(true, MessageId::RelayUnreachable));
  // The expected text is built from the host constant, so changing the host in only one of the two
  // places fails here.
  EXPECT_EQ(std::string(text(true, MessageId::RelayUnreachable)),
            "Can't reach " + std::string(kRelayHostName));
  EXPECT_EQ(std::string(text(false, MessageId::PairPhoneUnreachable)),
            "Không kết nối được " + std::string(kRelayHostName));
  // Both languages must quote the switch name unchanged.
  EXPECT_NE(text(true, MessageId::DisplayCompatibleByEnv).find(kCompatibleDisplaySwitchName),
            std::string_view::npos);
  EXPECT_NE(text(false, MessageId::DisplayCompatibleByEnv).find(kCompatibleDisplaySwitchName),
            std::string_view::npos);
}

// An English text left standing in the Vietnamese table is a missed translation. Names,
// codes and words that Vietnamese keeps as they are may match.
TEST(I18nCatalogue, VietnameseTableIsTranslated) {
  const std::set<MessageId> same_by_design = {
      MessageId::AppName,
      MessageId::Email,
      MessageId::IconCredits,
      MessageId::LocalShell,
      MessageId::FontCredits,
      MessageId::GitHub,
      MessageId::Terminal,
      MessageId::AppleId,
      MessageId::SettingsLanguageEnglish,
      MessageId::SettingsLanguageVietnamese,
      MessageId::SettingsShell,
  };
  for (const auto& row : catalogue()) {
    // Listed ids are skipped, not required to match, so translating one of them later breaks
    // nothing here.
    if (same_by_design.contains(row.id)) continue;
    EXPECT_NE(row.english, row.vietnamese) << static_cast<int>(row.id) << " " << row.english;
  }
}

}  // namespace
}  // namespace korvik::i18n
