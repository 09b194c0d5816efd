// ui-layout: lays out a JSON tree of boxes written with CSS flexbox properties and
// prints every box's x, y, width and height in viewport coordinates.
//
//   ui-layout [--viewport WxH] [FILE]     (reads standard input without FILE)
//
// A box is {"id": optional name, "style": {"display": "flex", "width": "200px", ...},
// "children": [...]}. Every box is a flex container; box-sizing starts as content-box
// as in a browser. Borders take width, style and per-side forms; a style of none or
// hidden makes that border's width 0, as CSS computes it. Output: one line per box in document
// order: id (or its path of child indices), x, y, width, height.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <fmt/core.h>

#include "platform/codec/json.h"
#include "platform/ui/css_layout.h"

namespace {

void print(const korvik::ui::LayoutEngine& engine, const korvik::codec::Json& tree,
           korvik::ui::LayoutId id, korvik::ui::Point parent, const std::string& path) {
  const auto& b = engine.box(id).bounds;
  const korvik::ui::Point at{parent.x + b.origin.x, parent.y + b.origin.y};
  std::string name = path;
  if (tree.contains("id") && tree["id"].is_string()) name = tree["id"].get<std::string>();
  fmt::print("{} {:g} {:g} {:g} {:g}\n", name, at.x, at.y, b.size.width, b.size.height);
  auto kids = engine.children(id);
  if (!tree.contains("children")) return;
  for (size_t i = 0; i < kids.size(); ++i)
    print(engine, tree["children"][i], kids[i], at, path + "." + std::to_string(i));
}

}  // namespace

int main(int argc, char** argv) {
  korvik::ui::Size viewport{800, 600};
  std::string file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--viewport" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%fx%f", &viewport.width, &viewport.height) != 2) {
        fmt::print(stderr, "ui-layout: bad viewport \"{}\" (want WxH)\n", argv[i]);
        return 2;
      }
    } else if (a == "-h" || a == "--help") {
      fmt::print("usage: ui-layout [--viewport WxH] [FILE]\n");
      return 0;
    } else {
      file = a;
    }
  }
  std::stringstream text;
  if (file.empty()) {
    text << std::cin.rdbuf();
  } else {
    std::ifstream in(file);
    if (!in) {
      fmt::print(stderr, "ui-layout: cannot open {}\n", file);
      return 1;
    }
    text << in.rdbuf();
  }
  auto json = korvik::codec::parse_json(text.str());
  if (!json) {
    fmt::print(stderr, "ui-layout: {}\n", json.error().message);
    return 1;
  }
  korvik::ui::LayoutEngine engine;
  auto root = korvik::ui::add_css_tree(engine, *json);
  if (!root) {
    fmt::print(stderr, "ui-layout: {}\n", root.error());
    return 1;
  }
  engine.compute(*root, viewport);
  print(engine, *json, *root, {0, 0}, "0");
  return 0;
}
