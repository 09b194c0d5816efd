// The built-in terminal themes, compiled into the program from assets/themes at build
// time: (name, theme text) pairs already in catalogue order.
#pragma once

#include <span>
#include <string_view>

namespace korvik::assets {

struct BuiltinTheme {
  std::string_view name;
  std::string_view text;
};

std::span<const BuiltinTheme> builtin_themes();

}  // namespace korvik::assets
