/*
 * Checks that assets load by exact path, that a listing by prefix gives the icons in order, and
 * that the view box check accepts and refuses the right texts. The two halves meet in the first
 * test: each path listed under the empty prefix is loaded and its bytes go through that same
 * check.
 */
#include "app/src/services/embedded_assets.h"

#include <gtest/gtest.h>

#include <string>

namespace korvik {
namespace {

// A view into the string's own bytes, so the string must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(EmbeddedAssets, LoadsByExactPathAndListsIconsInOrder) {
  EmbeddedAssets assets;
  auto all = assets.list("");
  ASSERT_EQ(all.size(), 28u);
  EXPECT_EQ(*all.front(), "icons/add_plus.svg");
  EXPECT_EQ(*all.back(), "icons/logo.svg");
  EXPECT_EQ(assets.list("icons/").size(), 28u);
  std::vector<std::string> s;
  for (const auto& p : assets.list("icons/s")) s.push_back(*p);
  EXPECT_EQ(s, (std::vector<std::string>{"icons/search.svg", "icons/settings.svg",
                                         "icons/share.svg", "icons/shield_check.svg"}));
  EXPECT_TRUE(assets.list("google/").empty());

  EXPECT_FALSE(assets.load("icons/Add_Plus.svg"));
  EXPECT_FALSE(assets.load("/icons/add_plus.svg"));
  // Loads although the empty prefix listed nothing but icons, so an asset can be loadable without
  // being listed.
  auto png = assets.load("google/google-g.png");
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(png->data()) + 1, 3), "PNG");
  // 80 x 80, 8-bit RGBA.
  auto be32 = [&](std::size_t at) {
    // PNG numbers have their high byte first: 0, 0, 0, 80 reads as 80. The width sits at offset
    // 16, the height at 20.
    return (std::uint32_t{(*png)[at]} << 24) | ((*png)[at + 1] << 16) | ((*png)[at + 2] << 8) |
           (*png)[at + 3];
  };
  EXPECT_EQ(be32(16), 80u);
  EXPECT_EQ(be32(20), 80u);
  EXPECT_EQ((*png)[24], 8);
  EXPECT_EQ((*png)[25], 6);

  for (const auto& path : all) {
    auto icon = assets.load(*path);
    ASSERT_TRUE(icon) << *path;
    EXPECT_TRUE(icons::svg_has_view_box(*icon)) << *path;
    std::string_view text(reinterpret_cast<const char*>(icon->data()), icon->size());
    // The logo is drawn on a grid of its own, so it needs a view box but not this one.
    if (*path != "icons/logo.svg") {
      EXPECT_NE(text.find("viewBox=\"0 0 24 24\""), std::string_view::npos) << *path;
    }
  }
}

TEST(EmbeddedAssets, SvgViewBoxTest) {
  struct Case {
    std::string text;
    bool result;
  };
  // A byte order mark, a declaration and comments may precede the root; another root, an open
  // comment or bad UTF-8 refuses the text.
  const Case cases[] = {
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- a --> <!-- b -->\n<svg viewBox=\"0 0 1 1\"/>",
       true},
      {"<svg width=\"1\"/>", false},
      {"<html><svg viewBox=\"0 0 1 1\"/></html>", false},
      {"<!-- never closed <svg viewBox=\"0 0 1 1\"/>", false},
      {"<svg viewBox=\"0 0 1 1\"/>\xFF", false},
      {"<sv", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(icons::svg_has_view_box(bytes_of(c.text)), c.result) << c.text;
}

}  // namespace
}  // namespace korvik
