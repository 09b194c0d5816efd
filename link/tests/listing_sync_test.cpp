#include <gtest/gtest.h>

#include "link/session.h"

namespace korvik::link {
namespace {

using codec::Json;

SurfaceWorkspace ws(std::string id, std::string title, std::uint32_t order) {
  return {id, std::move(title), {{"t" + id, "sh", 0, true}}, "/home", "main", order};
}

class ListingSyncTest : public ::testing::Test {
 protected:
  std::vector<Json> drain() {
    std::vector<Json> out;
    while (auto m = rx_.try_recv()) out.push_back(Json::parse(*m));
    return out;
  }
  std::pair<async::mpsc::UnboundedSender<std::string>, async::mpsc::Receiver<std::string>> ch_ =
      async::mpsc::unbounded_channel<std::string>();
  async::mpsc::UnboundedSender<std::string>& tx_ = ch_.first;
  async::mpsc::Receiver<std::string>& rx_ = ch_.second;
  ListingSync sync_;
};

TEST_F(ListingSyncTest, RevisionsAndNotices) {
  EXPECT_EQ(sync_.update(tx_, {ws("w1", "a", 0)}), ListingSync::Change::Unchanged);  // no hello
  sync_.start({ws("w1", "a", 0), ws("w2", "b", 1)});
  sync_.answer_list(tx_, "c1");
  auto first = drain();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["t"], "workspace.list");
  EXPECT_EQ(first[0]["revision"], 1);
  EXPECT_EQ(first[0]["call_id"], "c1");
  EXPECT_EQ(first[0]["workspaces"].size(), 2u);

  // A swap of order sends both, nothing removed.
  EXPECT_EQ(sync_.update(tx_, {ws("w2", "b", 0), ws("w1", "a", 1)}), ListingSync::Change::Sent);
  auto swap = drain();
  ASSERT_EQ(swap.size(), 1u);
  EXPECT_EQ(swap[0]["revision"], 2);
  EXPECT_EQ(swap[0]["upserted"].size(), 2u);
  EXPECT_EQ(swap[0]["removed"], Json::array());

  // The same listing again sends nothing and keeps the revision.
  EXPECT_EQ(sync_.update(tx_, {ws("w2", "b", 0), ws("w1", "a", 1)}),
            ListingSync::Change::Unchanged);
  EXPECT_TRUE(drain().empty());

  // A terminal rename sends its whole workspace; a close only the id.
  auto renamed = ws("w2", "b", 0);
  renamed.terminals[0].title = "vim";
  sync_.update(tx_, {renamed, ws("w1", "a", 1)});
  auto rename = drain();
  ASSERT_EQ(rename[0]["upserted"].size(), 1u);
  EXPECT_EQ(rename[0]["upserted"][0]["terminals"][0]["title"], "vim");
  sync_.update(tx_, {renamed});
  auto closed = drain();
  EXPECT_EQ(closed[0]["upserted"], Json::array());
  EXPECT_EQ(closed[0]["removed"], Json::parse(R"(["w1"])"));
  EXPECT_EQ(sync_.revision(), 4u);
}

TEST_F(ListingSyncTest, TooLargeAtEveryLevel) {
  // Directories alone overflow: the list falls back to a level without them.
  std::vector<SurfaceWorkspace> big;
  for (int i = 0; i < 40; ++i) {
    auto w = ws("w" + std::to_string(i), "t", static_cast<std::uint32_t>(i));
    w.directory = std::string(2000, 'd');
    big.push_back(std::move(w));
  }
  sync_.start(big);
  sync_.answer_list(tx_, "c");
  auto fallback = drain();
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_FALSE(fallback[0]["workspaces"][0].contains("directory"));
  EXPECT_EQ(fallback[0]["workspaces"][0]["branch"], "main");

  // Workspace titles are kept at every level, so these never fit.
  for (auto& w : big) w.title = std::string(2000, 'T');
  EXPECT_EQ(sync_.update(tx_, big), ListingSync::Change::TooLarge);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(sync_.revision(), 2u);
  sync_.answer_list(tx_, "c2");
  auto err = drain();
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0]["t"], "error");
  EXPECT_EQ(err[0]["code"], "too_large");
  EXPECT_EQ(err[0]["call_id"], "c2");
  // The dropped notice still counted: the next one is revision 3.
  big.resize(2);
  sync_.update(tx_, big);
  drain();
  sync_.answer_list(tx_, "c3");
  EXPECT_EQ(drain()[0]["revision"], 3);
}

}  // namespace
}  // namespace korvik::link
