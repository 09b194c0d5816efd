// Reads a box tree written with CSS property names and values (as the ui-layout tool
// and the layout tests take it) into layout styles. CSS initial values apply, so
// box-sizing starts as content-box, unlike the element builders.
#pragma once

#include <expected>
#include <string>

#include "platform/codec/json.h"
#include "platform/ui/layout.h"

namespace korvik::ui {

std::expected<LayoutStyle, std::string> parse_css_layout(const codec::Json& style);

// Adds {"style": {...}, "children": [...]} to the engine, returning the root's id.
std::expected<LayoutId, std::string> add_css_tree(LayoutEngine& engine, const codec::Json& tree);

}  // namespace korvik::ui
