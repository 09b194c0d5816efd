// The settings cards: a rounded frame of rows, the title above a card and the row
// (label, optional description, control at the end).
#pragma once

#include <optional>
#include <string>

#include "platform/ui/element.h"

namespace korvik::card {

ui::Div card();
ui::Div section_title(std::string title);
// disabled dims the texts only; controls dim themselves.
ui::Div row(std::string label, std::optional<std::string> description, ui::AnyElement control,
            bool disabled = false);

}  // namespace korvik::card
