/*
 * Builds the whole layer as one element tree and returns it, keeping no state: a card of fixed
 * width, centred on a translucent fill below the title bar. The caller decides when to show it and
 * owns the focus handle through which the layer takes part in keyboard focus.
 */
#include "app/src/settings/update_banner.h"

#include "app/src/widgets/button.h"
#include "app/src/widgets/layer_frame.h"
#include "app/src/widgets/theme_colors.h"
#include "model/core_api/update_status.h"
#include "model/i18n/formatting.h"
#include "model/i18n/messages.h"
#include "model/keymap/keymap.h"
#include "platform/ui/app.h"
#include "platform/ui/window.h"

namespace korvik::update_banner {

ui::AnyElement render_required_overlay(bool english, const std::string& min_version,
                                       const std::optional<std::string>& download_url,
                                       const ui::FocusHandle& focus) {
  ui::Div card = std::move(ui::div()
                               .flex()
                               .flex_col()
                               .gap(ui::px(12))
                               .w(ui::px(380))
                               .p(ui::px(20))
                               .rounded(ui::px(10))
                               .border_1()
                               .border_color(theme::border())
                               .bg(theme::surface_raised()));
  card.child(ui::div()
                 .text_size(16)
                 .font_weight(600)
                 .text_color(theme::text_strong())
                 .child(std::string(i18n::text(english, i18n::MessageId::UpdateRequired))));
  card.child(
      ui::div().text_color(theme::text()).child(i18n::min_version_text(english, min_version)));
  if (download_url) {
    ui::Div download =
        button::button("update-required-download",
                       std::string(i18n::text(english, i18n::MessageId::Download)), false, false);
    // The handler runs long after this call has returned, so it holds its own copy of the address
    // rather than the reference. The check is made at the click: an address that fails it opens
    // nothing.
    download.on_click([url = *download_url](const ui::ClickEvent&, ui::Window&, ui::App& app) {
      if (urls::is_safe_https_url(url)) app.open_url(url);
    });
    card.child(ui::div().flex().flex_row().child(std::move(download)));
  }
  ui::Hsla fill = theme::background();
  // Scales the alpha instead of setting it, so an opaque background ends at 0.85 and one already
  // at 0.5 at 0.425. The fill is a local copy.
  fill.a *= 0.85f;
  ui::Div layer = ui::div();
  return layers::below_title_bar(layer.id("update-required-overlay").track_focus(focus).occlude())
      .flex()
      .items_center()
      .justify_center()
      .bg(fill)
      .on_key_down([](const ui::KeyDownEvent& e, ui::Window& window, ui::App&) {
        const auto& m = e.keystroke.modifiers;
        // Returning before stop_propagation lets the window manager's keys travel on; every other
        // key pressed in the layer ends here.
        if (keymap::is_window_manager_key({e.keystroke.key, m.control, m.alt, m.shift, m.platform}))
          return;
        window.stop_propagation();
      })
      .child(std::move(card));
}

}  // namespace korvik::update_banner
