/*
 * Checks the compact JSON that listing_json gives at detail levels 0 to 3, compared as text so
 * that the order of members counts. The levels are cast from the loop's number, so the tests rely
 * on ListingDetail running from fullest to barest.
 */
#include "link/surface.h"

#include <gtest/gtest.h>

namespace korvik::link {
namespace {

TEST(ListingJson, DetailLevelsShedFieldsInOrder) {
  SurfaceWorkspace w{"w1",      "Dev ✓", {{"t1", "vim", 0, true}, {"t2", "make", 1, false}},
                     "/home/a", "main",  3};
  // Each row loses one thing more: the directory, then the branch, then the terminal titles. The
  // titles become empty strings instead of vanishing, and ids, order and selected stay throughout.
  const char* want[] = {
      R"({"workspace_id":"w1","title":"Dev ✓","order":3,"terminals":[{"terminal_id":"t1","title":"vim","order":0,"selected":true},{"terminal_id":"t2","title":"make","order":1,"selected":false}],"directory":"/home/a","branch":"main"})",
      R"({"workspace_id":"w1","title":"Dev ✓","order":3,"terminals":[{"terminal_id":"t1","title":"vim","order":0,"selected":true},{"terminal_id":"t2","title":"make","order":1,"selected":false}],"branch":"main"})",
      R"({"workspace_id":"w1","title":"Dev ✓","order":3,"terminals":[{"terminal_id":"t1","title":"vim","order":0,"selected":true},{"terminal_id":"t2","title":"make","order":1,"selected":false}]})",
      R"({"workspace_id":"w1","title":"Dev ✓","order":3,"terminals":[{"terminal_id":"t1","title":"","order":0,"selected":true},{"terminal_id":"t2","title":"","order":1,"selected":false}]})",
  };
  for (int d = 0; d < 4; ++d)
    EXPECT_EQ(codec::to_compact(surface::listing_json(w, static_cast<ListingDetail>(d))), want[d])
        << d;
}

TEST(ListingJson, AbsentFieldsAndNoTerminals) {
  // An absent directory or branch leaves its member out instead of printing null, while an empty
  // terminal list stays as an array.
  SurfaceWorkspace w{"w9", "empty", {}, std::nullopt, std::nullopt, 0};
  for (int d = 0; d < 4; ++d)
    EXPECT_EQ(codec::to_compact(surface::listing_json(w, static_cast<ListingDetail>(d))),
              R"({"workspace_id":"w9","title":"empty","order":0,"terminals":[]})");
}

}  // namespace
}  // namespace korvik::link
