// Flex layout cases checked against the boxes a browser computes for the same CSS
// (every expected box below was measured in Chromium).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/codec/json.h"
#include "platform/ui/css_layout.h"
#include "platform/ui/layout.h"

namespace korvik::ui {
namespace {

// One border box, filled positionally both by the literals in kCases and by collect(), so the
// order x, y, w, h must stay the same in all three places. Width and height include padding and
// border: in "column_gap_padding" a content width of 200 px with 10 px padding on each side is
// expected as 220.
struct Box {
  float x, y, w, h;
};

// One table row: a tree to lay out and the boxes it must produce. A new case needs just an entry
// in kCases, because MatchesBrowser walks the whole table and picks nothing by name or index.
struct LayoutCase {
  // Put into the failure trace by SCOPED_TRACE, which makes it the way to tell which row of the
  // table a failed expectation belongs to.
  const char* name;
  // JSON in which a node has a "style" object of CSS properties and an optional "children" array.
  // Nodes are flex containers that run as rows unless flex-direction says otherwise, and sizes are
  // content-box unless box-sizing is set.
  const char* tree;
  // Needs one entry per node, the root first and a parent ahead of its children, the order in
  // which collect() walks. A display:none node still takes a slot: "display_none" lists {0, 0, 0,
  // 0} for its second child, and leaving it out would fail the size check.
  std::vector<Box> boxes;  // document order, viewport coordinates
};

// Worked numbers: in "grow" 400 px minus 50, 50 and 100 leaves 200, split 1:3 into 50 and 150, so
// the items become 100 and 200 wide. In "shrink" 100 px are missing; the weights are shrink times
// base size, 150 and 450, so the items lose 25 and 75. Values such as 66.672 are multiples of 1/64
// px, the unit Chromium keeps lengths in: "auto_margins" shares 200 px among three auto margins,
// and a third of that is stored as 66 43/64.
const LayoutCase
    kCases
        [] =
            {
                {"row_fixed",
                 R"({"style":{"width":"300px","height":"100px"},"children":[{"style":{"width":"50px","height":"20px"}},{"style":{"width":"70px"}}]})",
                 {{0, 0, 300, 100}, {0, 0, 50, 20}, {50, 0, 70, 100}}},
                {"column_gap_padding",
                 R"({"style":{"flex-direction":"column","width":"200px","padding":"10px","gap":"4px"},"children":[{"style":{"height":"20px"}},{"style":{"height":"30px","margin":"5px"}},{"style":{"height":"10px","width":"50px"}}]})",
                 {{0, 0, 220, 98}, {10, 10, 200, 20}, {15, 39, 190, 30}, {10, 78, 50, 10}}},
                {"grow",
                 R"({"style":{"width":"400px","height":"50px"},"children":[{"style":{"flex-grow":"1","width":"50px"}},{"style":{"flex-grow":"3","width":"50px"}},{"style":{"width":"100px"}}]})",
                 {{0, 0, 400, 50}, {0, 0, 100, 50}, {100, 0, 200, 50}, {300, 0, 100, 50}}},
                {"grow_basis0_min",
                 R"({"style":{"width":"300px","height":"50px"},"children":[{"style":{"flex":"1","min-width":"200px"}},{"style":{"flex":"1"}},{"style":{"flex":"1"}}]})",
                 {{0, 0, 300, 50}, {0, 0, 200, 50}, {200, 0, 50, 50}, {250, 0, 50, 50}}},
                {"shrink",
                 R"({"style":{"width":"200px","height":"50px"},"children":[{"style":{"width":"150px"}},{"style":{"width":"150px","flex-shrink":"3"}}]})",
                 {{0, 0, 200, 50}, {0, 0, 125, 50}, {125, 0, 75, 50}}},
                {"shrink_padding",
                 R"({"style":{"width":"200px","height":"50px"},"children":[{"style":{"width":"150px","padding-left":"40px"}},{"style":{"width":"150px"}}]})",
                 {{0, 0, 200, 50}, {0, 0, 120, 50}, {120, 0, 80, 50}}},
                {"shrink_min_max",
                 R"({"style":{"width":"200px","height":"50px"},"children":[{"style":{"width":"150px","min-width":"140px"}},{"style":{"width":"150px"}},{"style":{"flex-grow":"1","max-width":"10px","flex-shrink":"0"}}]})",
                 {{0, 0, 200, 50}, {0, 0, 140, 50}, {140, 0, 60, 50}, {200, 0, 0, 50}}},
                {"basis_percent",
                 R"({"style":{"width":"400px","height":"50px"},"children":[{"style":{"flex-basis":"25%"}},{"style":{"flex-basis":"50px","flex-grow":"1","max-width":"120px"}},{"style":{"width":"10%","margin-left":"10%"}}]})",
                 {{0, 0, 400, 50}, {0, 0, 100, 50}, {100, 0, 120, 50}, {260, 0, 40, 50}}},
                {"negative_margin",
                 R"({"style":{"width":"300px","height":"80px","padding":"10px"},"children":[{"style":{"width":"100px","height":"40px","margin-left":"-20px","margin-top":"-5px"}},{"style":{"width":"100px","margin-left":"-30px"}}]})",
                 {{0, 0, 320, 100}, {-10, 5, 100, 40}, {60, 10, 100, 80}}},
                {"auto_margins",
                 R"({"style":{"width":"300px","height":"80px"},"children":[{"style":{"width":"50px","height":"20px","margin-left":"auto"}},{"style":{"width":"50px","height":"20px","margin":"auto"}}]})",
                 {{0, 0, 300, 80}, {66.672f, 0, 50, 20}, {183.328f, 30, 50, 20}}},
                {"justify_center_align_center",
                 R"({"style":{"width":"300px","height":"100px","justify-content":"center","align-items":"center","gap":"10px"},"children":[{"style":{"width":"50px","height":"20px"}},{"style":{"width":"60px","height":"40px"}}]})",
                 {{0, 0, 300, 100}, {90, 40, 50, 20}, {150, 30, 60, 40}}},
                {"justify_between",
                 R"({"style":{"width":"300px","height":"20px","justify-content":"space-between"},"children":[{"style":{"width":"50px"}},{"style":{"width":"50px"}},{"style":{"width":"50px"}}]})",
                 {{0, 0, 300, 20}, {0, 0, 50, 20}, {125, 0, 50, 20}, {250, 0, 50, 20}}},
                {"justify_around_evenly",
                 R"({"style":{"flex-direction":"column","width":"100px"},"children":[{"style":{"height":"100px","justify-content":"space-around"},"children":[{"style":{"width":"20px","height":"20px"}},{"style":{"width":"20px","height":"20px"}}]},{"style":{"height":"100px","justify-content":"space-evenly"},"children":[{"style":{"width":"20px","height":"20px"}},{"style":{"width":"20px","height":"20px"}}]}]})",
                 {{0, 0, 100, 200},
                  {0, 0, 100, 100},
                  {15, 0, 20, 20},
                  {65, 0, 20, 20},
                  {0, 100, 100, 100},
                  {20, 100, 20, 20},
                  {60, 100, 20, 20}}},
                {"justify_end_reverse",
                 R"({"style":{"width":"300px","height":"40px","flex-direction":"row-reverse","justify-content":"flex-end"},"children":[{"style":{"width":"50px"}},{"style":{"width":"60px","margin-right":"7px"}}]})",
                 {{0, 0, 300, 40}, {67, 0, 50, 40}, {0, 0, 60, 40}}},
                {"row_reverse",
                 R"({"style":{"width":"300px","height":"40px","flex-direction":"row-reverse","gap":"5px"},"children":[{"style":{"width":"50px"}},{"style":{"width":"60px"}}]})",
                 {{0, 0, 300, 40}, {250, 0, 50, 40}, {185, 0, 60, 40}}},
                {"column_reverse",
                 R"({"style":{"width":"100px","height":"200px","flex-direction":"column-reverse"},"children":[{"style":{"height":"50px"}},{"style":{"height":"60px","align-self":"flex-end","width":"30px"}}]})",
                 {{0, 0, 100, 200}, {0, 150, 100, 50}, {70, 90, 30, 60}}},
                {"align_self",
                 R"({"style":{"width":"300px","height":"100px","align-items":"flex-end"},"children":[{"style":{"width":"50px","height":"20px"}},{"style":{"width":"50px","align-self":"stretch"}},{"style":{"width":"50px","height":"30px","align-self":"center"}},{"style":{"width":"50px","height":"30px","align-self":"flex-start","margin-top":"5px"}}]})",
                 {{0, 0, 300, 100},
                  {0, 80, 50, 20},
                  {50, 0, 50, 100},
                  {100, 35, 50, 30},
                  {150, 5, 50, 30}}},
                {"auto_height_container", R"({"style":{"width":"300px","padding":"3px","border":"2px solid"},"children":[{"style":{"width":"50px","height":"20px"}},{"style":{"width":"50px","height":"45px","margin-bottom":"5px"}},{"style":{"width":"50px"}}]})", {{0, 0, 310, 60}, {5, 5, 50, 20}, {55, 5, 50, 45}, {105, 5, 50, 50}}},
                {"min_max_container", R"({"style":{"flex-direction":"column","width":"100px","max-height":"50px","min-width":"150px"},"children":[{"style":{"height":"30px"}},{"style":{"height":"40px"}}]})", {{0, 0, 150, 50}, {0, 0, 150, 21.422f}, {0, 21.422f, 150, 28.578f}}},
                {"column_shrink_overflow",
                 R"({"style":{"flex-direction":"column","width":"100px","height":"100px"},"children":[{"style":{"height":"80px","overflow":"hidden"}},{"style":{"height":"80px"},"children":[{"style":{"height":"60px"}}]}]})",
                 {{0, 0, 100, 100}, {0, 0, 100, 40}, {0, 40, 100, 60}, {0, 40, 0, 60}}},
                {"percent_sizes",
                 R"({"style":{"width":"400px","height":"200px"},"children":[{"style":{"width":"50%","height":"25%","padding":"5%"}},{"style":{"width":"25%","max-height":"50%"}}]})",
                 {{0, 0, 400, 200}, {0, 0, 240, 90}, {240, 0, 100, 100}}},
                {"absolute_insets",
                 R"({"style":{"width":"300px","height":"200px","padding":"10px","border":"5px solid"},"children":[{"style":{"position":"absolute","left":"10px","top":"20px","width":"50px","height":"30px"}},{"style":{"position":"absolute","right":"0","bottom":"10%","width":"40px","height":"40px"}},{"style":{"position":"absolute","left":"10px","right":"20px","top":"0","bottom":"0"}},{"style":{"width":"30px","height":"30px"}}]})",
                 {{0, 0, 330, 230},
                  {15, 25, 50, 30},
                  {285, 163, 40, 40},
                  {15, 5, 290, 220},
                  {15, 15, 30, 30}}},
                {"absolute_static_center",
                 R"({"style":{"width":"300px","height":"200px","justify-content":"center","align-items":"center"},"children":[{"style":{"position":"absolute","width":"50px","height":"30px"}}]})",
                 {{0, 0, 300, 200}, {125, 85, 50, 30}}},
                {"nested_content_size",
                 R"({"style":{"width":"500px"},"children":[{"style":{"padding":"5px","gap":"3px"},"children":[{"style":{"width":"40px","height":"10px"}},{"style":{"width":"60px","height":"20px"}}]},{"style":{"flex-direction":"column","padding":"2px"},"children":[{"style":{"width":"70px","height":"10px"}},{"style":{"width":"30px","height":"10px"}}]}]})",
                 {{0, 0, 500, 30},
                  {0, 0, 113, 30},
                  {5, 5, 40, 10},
                  {48, 5, 60, 20},
                  {113, 0, 74, 30},
                  {115, 2, 70, 10},
                  {115, 12, 30, 10}}},
                {"column_align_start_fit",
                 R"({"style":{"flex-direction":"column","width":"200px","align-items":"flex-start"},"children":[{"style":{"padding":"4px"},"children":[{"style":{"width":"90px","height":"10px"}},{"style":{"width":"90px","height":"10px"}},{"style":{"width":"90px","height":"10px"}}]},{"style":{"align-self":"center","width":"40px","height":"10px"}},{"style":{"align-self":"flex-end","height":"10px"},"children":[{"style":{"width":"30px"}}]}]})",
                 {{0, 0, 200, 38},
                  {0, 0, 278, 18},
                  {4, 4, 90, 10},
                  {94, 4, 90, 10},
                  {184, 4, 90, 10},
                  {80, 18, 40, 10},
                  {170, 28, 30, 10},
                  {170, 28, 30, 10}}},
                {"display_none",
                 R"({"style":{"width":"300px","height":"30px","gap":"10px"},"children":[{"style":{"width":"50px"}},{"style":{"display":"none","width":"50px"}},{"style":{"width":"50px"}}]})",
                 {{0, 0, 300, 30}, {0, 0, 50, 30}, {0, 0, 0, 0}, {60, 0, 50, 30}}},
                {"border_box",
                 R"({"style":{"width":"300px","height":"60px"},"children":[{"style":{"box-sizing":"border-box","width":"100px","padding":"10px","border":"5px solid"}},{"style":{"flex-grow":"1","padding":"0 10px","border":"1px solid"}}]})",
                 {{0, 0, 300, 60}, {0, 0, 100, 60}, {100, 0, 200, 60}}},
                {"grow_fractional",
                 R"({"style":{"width":"300px","height":"20px"},"children":[{"style":{"flex-grow":"0.25","width":"20px"}},{"style":{"flex-grow":"0.25","width":"20px"}}]})",
                 {{0, 0, 300, 20}, {0, 0, 85, 20}, {85, 0, 85, 20}}},
                {"shrink_fractional",
                 R"({"style":{"width":"100px","height":"20px"},"children":[{"style":{"flex-shrink":"0.5","width":"100px"}},{"style":{"flex-shrink":"0","width":"50px"}}]})",
                 {{0, 0, 100, 20}, {0, 0, 75, 20}, {75, 0, 50, 20}}},
                {"overflow_scroll_child",
                 R"({"style":{"width":"100px","height":"50px"},"children":[{"style":{"flex-direction":"column","overflow":"hidden","flex-grow":"1"},"children":[{"style":{"height":"200px","width":"300px","flex-shrink":"0"}}]}]})",
                 {{0, 0, 100, 50}, {0, 0, 100, 50}, {0, 0, 300, 200}}},
                {"grow_max_redistribute",
                 R"({"style":{"width":"300px","height":"20px"},"children":[{"style":{"flex-grow":"1","max-width":"50px"}},{"style":{"flex-grow":"1"}},{"style":{"flex-grow":"2"}}]})",
                 {{0, 0, 300, 20},
                  {0, 0, 50, 20},
                  {50, 0, 83.328f, 20},
                  {133.328f, 0, 166.672f, 20}}},
                {"column_grow_min", R"({"style":{"flex-direction":"column","width":"50px","height":"300px","padding-top":"10px"},"children":[{"style":{"flex-grow":"1","min-height":"200px"}},{"style":{"flex-grow":"1"}},{"style":{"height":"20px"}}]})", {{0, 0, 50, 310}, {0, 10, 50, 200}, {0, 210, 50, 80}, {0, 290, 50, 20}}},
                {"nested_stretch",
                 R"({"style":{"flex-direction":"column","width":"200px"},"children":[{"style":{"padding":"5px"},"children":[{"style":{"flex-direction":"column","flex-grow":"1"},"children":[{"style":{"height":"15px"}},{"style":{"height":"15px","margin":"0 -10px"}}]},{"style":{"width":"20px"}}]}]})",
                 {{0, 0, 200, 40},
                  {0, 0, 200, 40},
                  {5, 5, 170, 30},
                  {5, 5, 170, 15},
                  {-5, 20, 190, 15},
                  {175, 5, 20, 30}}},
                {"abs_static_column",
                 R"({"style":{"flex-direction":"column","width":"200px","height":"100px","padding":"7px","align-items":"flex-end"},"children":[{"style":{"position":"absolute","width":"20px","height":"20px"}},{"style":{"height":"10px"}}]})",
                 {{0, 0, 214, 114}, {187, 7, 20, 20}, {207, 7, 0, 10}}},
                {"abs_auto_size",
                 R"({"style":{"width":"200px","height":"100px"},"children":[{"style":{"position":"absolute","left":"10px","top":"10px","padding":"3px"},"children":[{"style":{"width":"40px","height":"10px"}},{"style":{"width":"30px","height":"25px"}}]}]})",
                 {{0, 0, 200, 100}, {10, 10, 76, 31}, {13, 13, 40, 10}, {53, 13, 30, 25}}},
                {"percent_margin_padding",
                 R"({"style":{"width":"200px","height":"100px"},"children":[{"style":{"width":"50px","height":"20px","margin-left":"10%","margin-top":"5%","padding":"0 0 0 10%"}}]})",
                 {{0, 0, 200, 100}, {20, 10, 70, 20}}},
                {"gap_percent",
                 R"({"style":{"width":"200px","height":"20px","column-gap":"10%"},"children":[{"style":{"width":"20px"}},{"style":{"width":"20px"}},{"style":{"width":"20px"}}]})",
                 {{0, 0, 200, 20}, {0, 0, 20, 20}, {40, 0, 20, 20}, {80, 0, 20, 20}}},
                {"space_between_single",
                 R"({"style":{"width":"200px","height":"20px","justify-content":"space-between"},"children":[{"style":{"width":"20px"}}]})",
                 {{0, 0, 200, 20}, {0, 0, 20, 20}}},
                {"negative_free_center",
                 R"({"style":{"width":"100px","height":"20px","justify-content":"center"},"children":[{"style":{"width":"80px","flex-shrink":"0"}},{"style":{"width":"80px","flex-shrink":"0"}}]})",
                 {{0, 0, 100, 20}, {-30, 0, 80, 20}, {50, 0, 80, 20}}},
                {"negative_free_space_around",
                 R"({"style":{"width":"100px","height":"20px","justify-content":"space-around"},"children":[{"style":{"width":"80px","flex-shrink":"0"}},{"style":{"width":"80px","flex-shrink":"0"}}]})",
                 {{0, 0, 100, 20}, {0, 0, 80, 20}, {80, 0, 80, 20}}},
                {"cross_auto_margin",
                 R"({"style":{"width":"100px","height":"100px"},"children":[{"style":{"width":"20px","height":"20px","margin-top":"auto"}},{"style":{"width":"20px","height":"20px","margin-bottom":"auto","margin-top":"auto"}},{"style":{"width":"20px","margin-top":"auto"},"children":[{"style":{"height":"30px","width":"5px"}}]}]})",
                 {{0, 0, 100, 100},
                  {0, 80, 20, 20},
                  {20, 40, 20, 20},
                  {40, 70, 20, 30},
                  {40, 70, 5, 30}}},
                {"min_width_auto_nested",
                 R"({"style":{"width":"100px","height":"20px"},"children":[{"style":{"flex":"1"},"children":[{"style":{"width":"150px","flex-shrink":"0"}}]},{"style":{"flex":"1","min-width":"0"},"children":[{"style":{"width":"150px","flex-shrink":"0"}}]}]})",
                 {{0, 0, 100, 20},
                  {0, 0, 150, 20},
                  {0, 0, 150, 20},
                  {150, 0, 0, 20},
                  {150, 0, 150, 20}}},
                {"max_width_percent",
                 R"({"style":{"width":"300px","height":"20px"},"children":[{"style":{"flex-grow":"1","max-width":"20%"}},{"style":{"width":"10px","min-width":"15%"}}]})",
                 {{0, 0, 300, 20}, {0, 0, 60, 20}, {60, 0, 45, 20}}},
                {"column_center",
                 R"({"style":{"flex-direction":"column","width":"200px","height":"100px","justify-content":"center","align-items":"center"},"children":[{"style":{"width":"40px","height":"10px"}},{"style":{"padding":"5px"},"children":[{"style":{"width":"30px","height":"10px"}}]}]})",
                 {{0, 0, 200, 100}, {80, 35, 40, 10}, {80, 45, 40, 20}, {85, 50, 30, 10}}},
                // A border whose style is none or hidden has a computed width of 0.
                {"border_style_none",
                 R"({"style":{"width":"200px","height":"50px","border":"4px none"},"children":[{"style":{"flex-grow":"1"}}]})",
                 {{0, 0, 200, 50}, {0, 0, 200, 50}}},
                {"border_side_styles",
                 R"({"style":{"width":"200px","height":"50px","border-width":"2px 4px","border-style":"solid hidden solid none"},"children":[{"style":{"flex-grow":"1"}}]})",
                 {{0, 0, 200, 54}, {0, 2, 200, 50}}},
                {"border_style_per_side",
                 R"({"style":{"width":"100px","height":"20px","border":"3px solid","border-top-style":"none","border-left":"thin dotted"},"children":[{"style":{"flex-grow":"1"}},{"style":{"width":"10px","border":"medium double"}}]})",
                 {{0, 0, 104, 23}, {1, 0, 84, 20}, {85, 0, 16, 20}}},
                {"border_sides",
                 R"({"style":{"width":"200px","height":"50px","border-left":"3px solid","border-top":"7px solid","padding":"2px"},"children":[{"style":{"flex-grow":"1","border-right":"4px solid"}}]})",
                 {{0, 0, 207, 61}, {5, 9, 200, 50}}},
                {"percent_height_indefinite",
                 R"({"style":{"flex-direction":"column","width":"200px"},"children":[{"style":{"height":"50%","width":"20px"}},{"style":{"height":"30px"},"children":[{"style":{"height":"50%","width":"10px"}}]}]})",
                 {{0, 0, 200, 30}, {0, 0, 20, 0}, {0, 0, 200, 30}, {0, 0, 10, 15}}},
                {"stretch_max_height",
                 R"({"style":{"width":"200px","height":"100px"},"children":[{"style":{"width":"20px","max-height":"40px"}},{"style":{"width":"20px","min-height":"120px"}}]})",
                 {{0, 0, 200, 100}, {0, 0, 20, 40}, {20, 0, 20, 120}}},
                {"column_item_percent_width",
                 R"({"style":{"flex-direction":"column","width":"200px","padding":"10px"},"children":[{"style":{"width":"50%","height":"10px"}},{"style":{"width":"50%","height":"10px","margin-left":"auto"}}]})",
                 {{0, 0, 220, 40}, {10, 10, 100, 10}, {110, 20, 100, 10}}},
                {"grow_with_padding_content_box",
                 R"({"style":{"width":"300px","height":"20px"},"children":[{"style":{"flex-grow":"1","padding":"0 20px"}},{"style":{"flex-grow":"1"}}]})",
                 {{0, 0, 300, 20}, {0, 0, 170, 20}, {170, 0, 130, 20}}},
                {"shrink_to_zero_hidden",
                 R"({"style":{"width":"100px","height":"20px"},"children":[{"style":{"width":"80px","overflow":"hidden"},"children":[{"style":{"width":"80px","flex-shrink":"0"}}]},{"style":{"width":"80px","overflow":"hidden"},"children":[{"style":{"width":"80px","flex-shrink":"0"}}]}]})",
                 {{0, 0, 100, 20},
                  {0, 0, 50, 20},
                  {0, 0, 80, 20},
                  {50, 0, 50, 20},
                  {50, 0, 80, 20}}},
                {"nested_column_in_row_heights",
                 R"({"style":{"width":"300px","align-items":"flex-start"},"children":[{"style":{"flex-direction":"column","gap":"2px","padding":"3px"},"children":[{"style":{"width":"30px","height":"10px"}},{"style":{"width":"50px","height":"10px"}}]},{"style":{"flex-grow":"1","height":"5px"}}]})",
                 {{0, 0, 300, 28},
                  {0, 0, 56, 28},
                  {3, 3, 30, 10},
                  {3, 15, 50, 10},
                  {56, 0, 244, 5}}},
                {"auto_margin_overflow",
                 R"({"style":{"width":"100px","height":"20px"},"children":[{"style":{"width":"150px","flex-shrink":"0","margin-left":"auto","margin-right":"auto"}}]})",
                 {{0, 0, 100, 20}, {0, 0, 150, 20}}},
                {"abs_percent_size",
                 R"({"style":{"width":"200px","height":"100px","padding":"10px"},"children":[{"style":{"position":"absolute","width":"50%","height":"50%","right":"10%","top":"0"}}]})",
                 {{0, 0, 220, 120}, {88, 0, 110, 60}}},
                {"abs_min_max",
                 R"({"style":{"width":"200px","height":"100px"},"children":[{"style":{"position":"absolute","left":"0","right":"0","max-width":"50px","height":"10px"}},{"style":{"position":"absolute","top":"0","bottom":"0","min-height":"150px","width":"10px"}}]})",
                 {{0, 0, 200, 100}, {0, 0, 50, 10}, {0, 0, 10, 150}}},
                {"row_reverse_auto_margin",
                 R"({"style":{"width":"200px","height":"20px","flex-direction":"row-reverse"},"children":[{"style":{"width":"20px","margin-right":"auto"}},{"style":{"width":"30px"}}]})",
                 {{0, 0, 200, 20}, {30, 0, 20, 20}, {0, 0, 30, 20}}},
                {"column_reverse_gap_justify",
                 R"({"style":{"width":"50px","height":"100px","flex-direction":"column-reverse","gap":"5px","justify-content":"center"},"children":[{"style":{"height":"20px"}},{"style":{"height":"10px"}}]})",
                 {{0, 0, 50, 100}, {0, 47.5f, 50, 20}, {0, 32.5f, 50, 10}}},
                {"deep_grow",
                 R"({"style":{"width":"400px","height":"100px"},"children":[{"style":{"flex-grow":"1","flex-direction":"column"},"children":[{"style":{"flex-grow":"1"},"children":[{"style":{"flex-grow":"1","height":"10px"}},{"style":{"width":"30px"}}]},{"style":{"height":"20px"}}]},{"style":{"width":"100px"}}]})",
                 {{0, 0, 400, 100},
                  {0, 0, 300, 100},
                  {0, 0, 300, 80},
                  {0, 0, 270, 10},
                  {270, 0, 30, 80},
                  {0, 80, 300, 20},
                  {300, 0, 100, 100}}},
                {"indefinite_percent_grandchild",
                 R"({"style":{"flex-direction":"column","width":"200px"},"children":[{"style":{"flex-direction":"column"},"children":[{"style":{"height":"40px"}},{"style":{"height":"50%","width":"10px"}}]}]})",
                 {{0, 0, 200, 40}, {0, 0, 200, 40}, {0, 0, 200, 40}, {0, 40, 10, 0}}},
                {"row_item_percent_height_in_auto_row",
                 R"({"style":{"width":"200px"},"children":[{"style":{"width":"50px","height":"80px"}},{"style":{"width":"50px"},"children":[{"style":{"height":"50%","width":"10px"}}]}]})",
                 {{0, 0, 200, 80}, {0, 0, 50, 80}, {50, 0, 50, 80}, {50, 0, 10, 40}}},
                {"definite_flexed_percent",
                 R"({"style":{"flex-direction":"column","width":"200px","height":"100px"},"children":[{"style":{"flex-grow":"1"},"children":[{"style":{"height":"50%","width":"10px"}}]}]})",
                 {{0, 0, 200, 100}, {0, 0, 200, 100}, {0, 0, 10, 50}}},
};

// Walks the tree depth first and appends a node before its children, which gives the order the
// expected boxes are written in. The engine keeps an origin relative to the parent's box, so the
// parent's absolute position is added on the way down. In "column_center" the inner leaf has
// origin {5, 5} inside a box at {80, 45} and comes out at {85, 50}.
void collect(const LayoutEngine& e, LayoutId id, Point parent, std::vector<Box>& out) {
  const auto& b = e.box(id).bounds;
  Point at{parent.x + b.origin.x, parent.y + b.origin.y};
  out.push_back({at.x, at.y, b.size.width, b.size.height});
  // Passes on `at`, the absolute position just computed, and not `parent`; otherwise offsets of
  // the levels in between would be lost from the second level down.
  for (LayoutId c : e.children(id)) collect(e, c, at, out);
}

// Runs each case through the whole path: JSON text, CSS tree, engine nodes, computed boxes, then a
// flat list compared entry by entry. The engine is created inside the loop, so no case can take
// over boxes or nodes from the one before it.
TEST(FlexLayout, MatchesBrowser) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto json = codec::parse_json(c.tree);
    // The ASSERT checks leave the test function on failure, so a case that does not parse also
    // ends the cases after it. They have to come before *json and *root are dereferenced.
    ASSERT_TRUE(json.has_value());
    LayoutEngine engine;
    auto root = add_css_tree(engine, *json);
    ASSERT_TRUE(root.has_value()) << root.error();
    // Each root in the table sets its own width, so 800 does not show up in the results. A root
    // without a height takes it from its content, not from the 600: "auto_height_container" is 60
    // high, from the tallest child with its margin (45 + 5), 6 of padding and 4 of border.
    engine.compute(*root, {800, 600});
    std::vector<Box> got;
    collect(engine, *root, {0, 0}, got);
    // Has to be an ASSERT, since the loop below indexes c.boxes with positions from `got` and
    // would read past its end if the case listed fewer boxes.
    ASSERT_EQ(got.size(), c.boxes.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // Adds the node's position in document order to the trace, beside the case name, so that a
      // failure points at one box of the tree.
      SCOPED_TRACE(i);
      // The tolerance is just above 1/64 px (0.015625), so a browser value rounded to that grid
      // still matches an engine that keeps plain floats: 66.6667 against 66.672 differs by about
      // 0.005. A wrong distribution of space is off by far more than this.
      EXPECT_NEAR(got[i].x, c.boxes[i].x, 0.02);
      EXPECT_NEAR(got[i].y, c.boxes[i].y, 0.02);
      EXPECT_NEAR(got[i].w, c.boxes[i].w, 0.02);
      EXPECT_NEAR(got[i].h, c.boxes[i].h, 0.02);
    }
  }
}

// A text-like leaf: `words` words of 10 px, wrapped to the room it is offered, each line
// `line` px high; as text is, one word wide at min-content.
MeasureFn words_leaf(int words, float line = 12) {
  // Both values are captured by copy because the function outlives this call: the engine runs it
  // later, during compute(). The known height and the available height are unnamed and ignored, so
  // the result is the natural height of the text for the width that was settled on.
  return [words, line](std::optional<float> kw, std::optional<float>, AvailableSpace aw,
                       AvailableSpace) {
    // Must agree with the 10 px words that the tests count with; the natural width, the
    // min-content width and the wrapping below all derive from it.
    const float word = 10;
    // Starts from everything on one line. This width stands when there is no known width and the
    // available space is neither min-content nor definite.
    float width = static_cast<float>(words) * word;
    // A known width wins over whatever space is on offer, even when it is wider than the text. A
    // definite offer just caps the natural width, so three words offered 800 px stay 30 px wide.
    if (kw)
      width = *kw;
    else if (aw.kind == AvailableSpace::Kind::MinContent)
      width = word;
    else if (aw.kind == AvailableSpace::Kind::Definite)
      width = std::min(width, aw.value);
    // At least one word goes on a line however narrow the box is. Without the lower bound a width
    // under 10 px would give zero words per line and a division by zero below.
    const float per_line = std::max(1.f, std::floor(width / word));
    // Rounds up so that a partly filled last line counts in full: eight words at three per line
    // make three lines. Zero words, which the random trees do produce, give a height of 0.
    return Size{width, std::ceil(static_cast<float>(words) / per_line) * line};
  };
}

// Checks that the height is measured for the width the leaf ends up with and not for its natural
// width. On one line the text would be 80 px wide and 10 px high; at 35 px, floor(35 / 10) = 3
// words fit on a line, ceil(8 / 3) = 3 lines are needed, and the height is 30.
TEST(FlexLayout, MeasuredLeafWrapsToItsRoom) {
  // A leaf of eight 10 px words; in a 35 px row it wraps to three lines of 10 px.
  LayoutEngine engine;
  LayoutStyle leaf_style;
  // The leaf is added first because the row is created from the ids of its children.
  LayoutId leaf = engine.add_leaf(leaf_style, words_leaf(8, 10));
  LayoutStyle row;
  row.width = Length::px(35);
  // Keeps the leaf at its own measured height instead of stretching it over the row, so the height
  // checked below is the one words_leaf returned.
  row.align_items = Align::FlexStart;
  LayoutId root = engine.add(row, std::vector<LayoutId>{leaf});
  engine.compute(root, {800, 600});
  // Exact comparison is fine here: 35 and 30 are whole numbers that a float holds without
  // rounding.
  EXPECT_EQ(engine.box(leaf).bounds.size.width, 35);
  EXPECT_EQ(engine.box(leaf).bounds.size.height, 30);
}

// A random tree of flex boxes and leaves, rebuilt into an engine the way a frame does.
struct RandomTree {
  // A plain description of one box, independent of an engine, so the same tree can be built into
  // two engines and edited between frames.
  struct Node {
    LayoutStyle style;
    // Indexes into `nodes`, not pointers, so they stay valid when the vector grows and when the
    // whole tree is copied or assigned.
    std::vector<std::size_t> children;
    int words = -1;     // a measured leaf when >= 0
    bool keyed = true;  // a measured leaf with a key
  };
  // The root is at index 0 and a child has a higher index than its parent, because grow() appends
  // a node before it descends. build() and the frame test both start from index 0.
  std::vector<Node> nodes;

  // One draw in four gives pixels from 0 to 119, one in four a percentage passed as a fraction
  // from 0 to 0.99, and the remaining two cases give auto. Zero lengths are possible and wanted.
  static Length random_length(std::mt19937& rng) {
    switch (rng() % 4) {
      case 0:
        return Length::px(static_cast<float>(rng() % 120));
      case 1:
        return Length::percent(static_cast<float>(rng() % 100) / 100.f);
      default:
        return Length::auto_();
    }
  }
  // Used both to create nodes and to edit them later. The draws come from one shared generator, so
  // adding, removing or reordering a draw here shifts everything after it and yields other trees
  // for the same seed.
  static LayoutStyle random_style(std::mt19937& rng) {
    LayoutStyle s;
    s.direction = rng() % 2 ? FlexDirection::Row : FlexDirection::Column;
    s.grow = static_cast<float>(rng() % 3);
    s.shrink = static_cast<float>(rng() % 2);
    s.width = random_length(rng);
    // Draws a height just half of the time, so with the auto results of random_length three boxes
    // in four get no explicit height and must be sized by content or by their parent.
    if (rng() % 2) s.height = random_length(rng);
    s.padding = Edges<Length>::all(Length::px(static_cast<float>(rng() % 6)));
    s.column_gap = s.row_gap = Length::px(static_cast<float>(rng() % 5));
    s.align_items = rng() % 2 ? Align::Stretch : Align::Center;
    s.justify = rng() % 2 ? Justify::FlexStart : Justify::SpaceBetween;
    if (rng() % 9 == 0) {
      s.position = Position::Absolute;
      s.inset = {Length::px(3), Length::auto_(), Length::auto_(), Length::px(5)};
    }
    // A node that is not displayed, and what lies below it, still gets ids from build(), so the
    // frame test compares its boxes too.
    if (rng() % 15 == 0) s.display = Display::None;
    return s;
  }
  // Appends a subtree and returns the index of its top node. Depth starts at 0 and nodes at depth
  // 3 are leaves, which with at most four children per box limits a tree to 1 + 4 + 16 + 64 = 85
  // nodes. The root itself may come out as a leaf.
  std::size_t grow(std::mt19937& rng, int depth) {
    // The index is noted rather than a reference to the new node, because the recursive calls push
    // to the same vector and may move its elements.
    const std::size_t id = nodes.size();
    nodes.push_back({random_style(rng), {}, -1, true});
    // At depth 3 the first condition decides alone and no number is drawn, so the generator
    // advances differently there than at the levels above.
    if (depth >= 3 || rng() % 4 == 0) {
      nodes[id].words = static_cast<int>(rng() % 12);
      // About one leaf in forty goes without a key. A single one in the tree rules out reuse for
      // the whole frame, so a much higher share would leave few frames in which reuse can be
      // tested.
      nodes[id].keyed = rng() % 40 != 0;
      return id;
    }
    // At least one child, so a node that is not a leaf is a real container; words stays at -1 for
    // it, which is how add() tells the two apart.
    const int kids = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < kids; ++k) {
      // The result goes into a local first. Written as one expression with the push_back,
      // nodes[id].children could be evaluated before the recursive call, and that reference would
      // dangle once the vector reallocates.
      const std::size_t child = grow(rng, depth + 1);
      nodes[id].children.push_back(child);
    }
    return id;
  }
  // Adds the tree in document order; returns the ids of the nodes by index.
  std::vector<LayoutId> build(LayoutEngine& e) const {
    // Sized in advance because add() stores ids by node index, and a parent's slot is filled after
    // those of its children.
    std::vector<LayoutId> ids(nodes.size());
    add(e, 0, ids);
    return ids;
  }
  // Adds the children of a box before the box itself, since e.add() needs their ids. The same
  // nodes lead to the same sequence of engine calls, so an unchanged tree is rebuilt identically
  // in the next frame.
  void add(LayoutEngine& e, std::size_t at, std::vector<LayoutId>& ids) const {
    const Node& n = nodes[at];
    if (n.words >= 0) {
      // The key spells out the word count, the one input of words_leaf that varies here, so leaves
      // with equal keys measure alike. If the line height were varied as well, it would have to go
      // into the key, or a changed leaf would look unchanged.
      ids[at] = e.add_leaf(n.style, words_leaf(n.words),
                           n.keyed ? "words " + std::to_string(n.words) : std::string());
      return;
    }
    std::vector<LayoutId> kids;
    for (std::size_t c : n.children) {
      add(e, c, ids);
      kids.push_back(ids[c]);
    }
    ids[at] = e.add(n.style, kids);
  }
};

// An engine that lays out frame after frame takes the boxes of the frame before only
// when nothing that shapes them changed: through random edits of styles, leaves and
// their keys, viewports and a detached second layout, its boxes equal those of an
// engine that computes every frame from scratch.
TEST(FlexLayout, AFrameLaidOutAgainEqualsOneFromScratch) {
  // The fixed seed makes the run repeatable: the output of mt19937 is defined by the standard, and
  // the code takes remainders of it instead of using the library's distributions, whose results
  // differ between implementations. A failing frame number can therefore be reproduced.
  std::mt19937 rng(11);
  // Lives through all frames, unlike `fresh` below. It is cleared and refilled for each one, so
  // anything it reuses has to survive clear().
  LayoutEngine kept;
  RandomTree tree;
  tree.grow(rng, 0);
  Size viewport{640, 480};
  int reused = 0;
  for (int frame = 0; frame < 400; ++frame) {
    SCOPED_TRACE(frame);
    // Records whether this frame's input differs from that of the frame before. The first frame
    // counts as changed because there is nothing yet to reuse, and the cases below can set the
    // flag but not reset it.
    bool changed = frame == 0;
    // Four of the eight outcomes edit nothing, and case 3 edits just one time in four, so at least
    // 1/2 + 3/32, about 59 percent of frames on average, repeat the previous input.
    switch (rng() % 8) {
      case 0: {  // one style
        auto& n = tree.nodes[rng() % tree.nodes.size()];
        const LayoutStyle before = n.style;
        n.style = RandomTree::random_style(rng);
        // The old and new styles are compared because a random draw may repeat the old one, and
        // then the frame must count as unchanged.
        changed = changed || !(n.style == before);
        break;
      }
      case 1: {  // one leaf's content, and with it its key
        auto& n = tree.nodes[rng() % tree.nodes.size()];
        const int before = n.words;
        // The picked node may be a container, whose -1 has to stay or add() would treat it as a
        // leaf and drop its children. A leaf may also draw the count it already had, hence the
        // comparison below.
        if (n.words >= 0) n.words = static_cast<int>(rng() % 12);
        changed = changed || n.words != before;
        break;
      }
      case 2: {
        const Size before = viewport;
        // Gives widths from 300 to 699 and heights from 200 to 499. Inside braces the two draws
        // are evaluated from left to right, so the width gets the first number with any compiler.
        viewport = {static_cast<float>(300 + rng() % 400), static_cast<float>(200 + rng() % 300)};
        changed = changed || !(viewport == before);
        break;
      }
      case 3:
        if (rng() % 4 == 0) {
          // The old nodes have to go first: grow() appends, and build() would otherwise still
          // start from the old root at index 0.
          tree = {};
          tree.grow(rng, 0);
          changed = true;
        }
        break;
      default:
        break;
    }
    // Worked out anew in each frame, because a rebuilt tree may gain or lose leaves without a key.
    // Such a leaf gives the engine no way to know that its content is the same, so its presence
    // alone must prevent reuse.
    bool keyless = false;
    for (const auto& n : tree.nodes) keyless |= n.words >= 0 && !n.keyed;

    // Rebuilds the frame in full even when nothing changed; reuse concerns the computation, not
    // the building of nodes. Ids are taken again after each clear() and none is carried over to
    // the next frame.
    kept.clear();
    const auto kept_ids = tree.build(kept);
    kept.compute(kept_ids[0], viewport);
    // Has to be read before the popup is computed, since reused() reports on the latest compute()
    // call.
    if (kept.reused()) ++reused;
    // The two checks pin reuse from both sides: the first fails if an unchanged frame is computed
    // again, the second if a changed one is taken from the old boxes. An edit counts even where it
    // cannot move a box, such as below a node that is not displayed.
    if (!changed && !keyless) EXPECT_TRUE(kept.reused());
    if (changed || keyless) EXPECT_FALSE(kept.reused());
    // A popup laid out after the tree, as a tooltip is: its own computation.
    LayoutStyle pop;
    pop.width = Length::px(40);
    // Added as a root of its own, not as a child of the tree, after the tree has been computed in
    // the same engine.
    const LayoutId popup = kept.add_leaf(pop, words_leaf(3), "popup");
    // This second computation must not disturb the first. The tree's boxes are read after it,
    // further down, and the next unchanged frame is still expected to reuse the tree although the
    // popup was laid out last.
    kept.compute(popup, viewport);
    // Holds although the popup has the same style and key in each frame: a detached layout is not
    // expected to be taken from an earlier one.
    EXPECT_FALSE(kept.reused());

    // The reference result: a new engine has no earlier frame to draw on, so it computes
    // everything from the current tree and viewport.
    LayoutEngine fresh;
    const auto fresh_ids = tree.build(fresh);
    fresh.compute(fresh_ids[0], viewport);
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
      // Nodes are matched by their index in the tree, which makes the comparison independent of
      // the ids either engine hands out.
      const Bounds a = kept.box(kept_ids[i]).bounds, b = fresh.box(fresh_ids[i]).bounds;
      // Exact equality, without the tolerance used against the browser: both engines run the same
      // arithmetic on the same input, so any difference means that a stale box was kept. The
      // ASSERT stops at the first such node.
      ASSERT_EQ(a, b) << "node " << i;
      // Compared separately because the bounds alone would not reveal an outdated content size.
      ASSERT_EQ(kept.box(kept_ids[i]).content_size, fresh.box(fresh_ids[i]).content_size);
    }
  }
  // Keeps the test from passing without exercising reuse. If leaves without a key ruled it out in
  // nearly all frames, the checks in the loop would still hold but would compare two full
  // computations.
  EXPECT_GT(reused, 100);
}

// Unsupported input must be reported as an error and not skipped, so that a style is never laid
// out with part of it silently ignored. Here parse_css_layout gets a bare style object, not a tree
// with "style" and "children".
TEST(FlexLayout, RejectsUnsupportedCss) {
  // Each string has a single fault: a value, unit or property that is not supported, an unknown
  // property name, an unknown border style, or two styles in one border shorthand. With two faults
  // in one string, a check that stopped working could stay hidden behind the other.
  for (const char* bad : {R"({"display":"grid"})", R"({"width":"10em"})", R"({"flex-wrap":"wrap"})",
                          R"({"colour":"red"})", R"({"border-style":"wavy"})",
                          R"({"border":"1px solid dashed"})", R"({"border-width":"1em"})"}) {
    auto json = codec::parse_json(bad);
    // Makes sure the text is valid JSON, so that the failure expected next can come only from the
    // CSS parser.
    ASSERT_TRUE(json.has_value());
    EXPECT_FALSE(parse_css_layout(*json).has_value()) << bad;
  }
}

}  // namespace
}  // namespace korvik::ui
