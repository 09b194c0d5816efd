// "--smoke-ui-assets": every icon embedded as an SVG with a viewBox, and a fixed list of
// user-interface messages non-blank in both languages. No window.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "model/chain_error.h"
#include "model/i18n/message_id.h"

namespace korvik::smoke {

struct IconEntry {
  std::string_view name;  // the icon's debug name
  std::string_view path;
};
// The 28 icons of the interface, in their fixed order.
extern const std::array<IconEntry, 28> kIcons;

struct MessageEntry {
  i18n::MessageId id;
  std::string_view name;
};
// The 73 messages under test, in test order.
extern const std::array<MessageEntry, 73> kCheckedMessages;

// What the check reads, so tests can take an icon or a text away.
struct UiAssetSources {
  std::function<std::optional<std::span<const std::uint8_t>>(std::string_view path)> asset;
  std::function<std::string_view(bool english, i18n::MessageId id)> text;
};
UiAssetSources embedded_ui_assets();

std::expected<void, ChainError> check_ui_assets_with(const UiAssetSources& sources, std::FILE* out);

}  // namespace korvik::smoke
