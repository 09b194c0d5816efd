/*
 * Adapts EmbeddedAssets to the framework's asset source interface, and connects that source and
 * the embedded fonts to the app at start.
 */
#include "app/src/services/ui_assets.h"

#include "app/src/services/embedded_assets.h"
#include "app/src/widgets/fonts.h"

namespace korvik::ui_assets {

namespace {
class EmbeddedSource final : public ui::AssetSource {
 public:
  std::optional<std::vector<uint8_t>> load(const std::string& path) override {
    // A missing path stays distinct from an empty file: nullopt against an empty vector. Found
    // bytes are copied, because the interface returns a vector the caller owns.
    auto bytes = assets_.load(path);
    if (!bytes) return std::nullopt;
    return std::vector<uint8_t>(bytes->begin(), bytes->end());
  }
  std::vector<std::string> list(const std::string& prefix) override {
    std::vector<std::string> out;
    for (const auto& p : assets_.list(prefix)) out.push_back(*p);
    return out;
  }

 private:
  EmbeddedAssets assets_;
};
}  // namespace

std::shared_ptr<ui::AssetSource> embedded_source() { return std::make_shared<EmbeddedSource>(); }

void install(ui::App& app) {
  ui::set_asset_source(app, embedded_source());
  fonts::register_embedded_fonts(app.text_system());
}

}  // namespace korvik::ui_assets
