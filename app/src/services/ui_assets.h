// Hands the program's embedded icons, images and fonts to the UI framework when the app
// starts: the asset source views load SVGs and images from, and the font files the
// text system registers.
#pragma once

#include <memory>

#include "platform/ui/app.h"
#include "platform/ui/window.h"

namespace korvik::ui_assets {

// The embedded assets as the framework's asset source.
std::shared_ptr<ui::AssetSource> embedded_source();
// Sets the asset source and registers the embedded fonts (a font failure is logged and
// the start goes on).
void install(ui::App& app);

}  // namespace korvik::ui_assets
