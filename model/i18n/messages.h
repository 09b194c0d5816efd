#pragma once

// The catalogue of fixed user texts. Every view, dialog and menu takes its words from
// here by `MessageId`; the language is a flag the caller passes (true for English), so
// nothing here keeps state. Texts are UTF-8 constants compiled into the program.

#include <span>
#include <string_view>

#include "model/i18n/message_id.h"

namespace korvik::i18n {

// One row of the catalogue; rows are stored in id order.
struct CatalogueEntry {
  MessageId id;
  std::string_view english;
  std::string_view vietnamese;
};

// The text of `id` in English (`english` true) or Vietnamese. The view points into
// static storage and is NUL-terminated. An id outside 0..325 gives an empty text.
std::string_view text(bool english, MessageId id);

// All 327 rows, for checks that walk the whole catalogue (asset self-test, tests).
std::span<const CatalogueEntry> catalogue();

// Host name of the relay service that `RelayUnreachable` and `PairPhoneUnreachable`
// name; it is part of the constant texts, so it is fixed at build time.
inline constexpr std::string_view kRelayHostName = "relay.korvik.app";

// The UI framework's environment switch for the compatible display mode, as named by
// `DisplayCompatibleByEnv`.
inline constexpr std::string_view kCompatibleDisplaySwitchName =
    "KORVIK_UI_DISABLE_DIRECT_COMPOSITION";

}  // namespace korvik::i18n
