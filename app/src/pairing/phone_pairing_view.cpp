// The phone pairing dialog's drawing: a dimmed layer below the title bar with one centred
// card (title, then the sign-in hint, the not-ready hint or the pairing view, then
// Close). The QR code is encoded once per link text and painted as one white quad and
// one quad per dark module.
#include "app/src/pairing/phone_pairing_dialog.h"
#include "app/src/services/services.h"
#include "app/src/widgets/button.h"
#include "app/src/widgets/layer_frame.h"
#include "app/src/widgets/theme_colors.h"
#include "model/i18n/formatting.h"
#include "model/i18n/messages.h"
#include "model/text/shown_name.h"
#include "platform/ui/scene.h"

namespace korvik {

namespace {

using MessageId = i18n::MessageId;

std::string msg(bool english, MessageId id) { return std::string(i18n::text(english, id)); }

// Without a Services global the text is English; the short circuit keeps global<Services>() from
// being reached then.
bool english_of(ui::App& app) {
  return !app.has_global<Services>() || app.global<Services>().english;
}

ui::AnyElement small_line(std::string text, ui::Hsla colour) {
  return ui::div().text_size(11).text_color(colour).child(std::move(text));
}

ui::AnyElement strong_line(std::string text) {
  return ui::div().font_weight(600).text_color(theme::text_strong()).child(std::move(text));
}

// What the drawing closure shares with the dialog: the grid itself, not a copy.
struct QrPaint {
  // Shared ownership keeps this grid alive for the drawing closure, even if update_qr swaps
  // qr_modules_ for a new link in between.
  std::shared_ptr<const codec::QrGrid> grid;
  phone_pairing::QrPlacement placement;
};

// Builds a fixed kQrBox square whose canvas draws the grid through a closure that owns its
// QrPaint, so nothing in it points back to the dialog. Module corners are computed inside the
// closure because the box position arrives there as an argument.
ui::AnyElement qr_block(QrPaint paint) {
  auto draw = [paint = std::move(paint)](ui::Bounds box, ui::Window& w, ui::App&) {
    // Goes first, as the dark quads must land on top; it also supplies the light modules and the
    // quiet zone, for which the loop paints nothing.
    w.paint_quad(ui::QuadPrim{box, ui::rgb(0xFFFFFF), {}, {}, {}});
    const ui::Hsla dark = ui::rgb(0x0B0F14);
    const std::size_t n = paint.grid->width;
    const float m = static_cast<float>(paint.placement.module);
    const float o = static_cast<float>(paint.placement.offset);
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t c = 0; c < n; ++c) {
        if (!paint.grid->at(c, r)) continue;
        // The 4 skips the quiet zone. For width 29, m is 4 and o is 18, so column 0 starts at 4 *
        // 4 + 18 = 34 px and column 28 ends at 33 * 4 + 18 = 150 px, which leaves 34 px on the
        // right too.
        const ui::Point corner{box.origin.x + static_cast<float>(c + 4) * m + o,
                               box.origin.y + static_cast<float>(r + 4) * m + o};
        w.paint_quad(ui::QuadPrim{{corner, {m, m}}, dark, {}, {}, {}});
      }
  };
  return ui::div().flex().flex_row().justify_center().child(
      ui::div()
          .id("phone-pairing-qr")
          .w(ui::px(phone_pairing::kQrBox))
          .h(ui::px(phone_pairing::kQrBox))
          .flex_none()
          .rounded(ui::px(6))
          .overflow_hidden()
          .child(
              ui::canvas([](ui::Bounds, ui::Window&, ui::App&) {}, std::move(draw)).size_full()));
}

MessageId status_message(PhonePairingStatusKind kind) {
  switch (kind) {
    case PhonePairingStatusKind::AllowFailed:
      return MessageId::PairPhoneFailed;
    case PhonePairingStatusKind::RemoveFailed:
      return MessageId::PairPhoneRemoveFailed;
    case PhonePairingStatusKind::Unreachable:
      break;
  }
  return MessageId::PairPhoneUnreachable;
}

}  // namespace

namespace phone_pairing {

// Picks the largest whole-pixel module that fits the box and centres the result. Width 29 gives
// total 37, module 184 / 37 = 4, used 148 and offset (184 - 148) / 2 = 18. Width 177 gives total
// 185, more than the box, so the module is 1 and the offset 0.
QrPlacement qr_placement(std::size_t width) {
  const std::size_t total = width + 8;  // a quiet zone of 4 modules on every side
  std::size_t module = total <= kQrBox ? kQrBox / total : 0;
  if (module == 0) module = 1;
  const std::size_t used = module * total;
  // The subtraction is unsigned, so the test must come first: with used at 185 it would wrap.
  const std::size_t offset = used > kQrBox ? 0 : (kQrBox - used) / 2;
  return {static_cast<int>(module), static_cast<int>(offset)};
}

}  // namespace phone_pairing

// render calls this on each draw that shows a pairing view, so the text comparison is what keeps
// repeated redraws from encoding again. qr_modules_ and qr_width_ change together: a grid with its
// width, or null with 0.
void PhonePairingDialog::update_qr(const std::string& link) {
  if (qr_text_ && *qr_text_ == link) return;
  ++qr_encodings_;
  qr_text_ = link;
  // A failed encoding is cached too: the same text is not tried again.
  if (auto grid = codec::encode_qr(link)) {
    qr_width_ = grid->width;
    qr_modules_ = std::make_shared<const codec::QrGrid>(std::move(*grid));
  } else {
    qr_width_ = 0;
    qr_modules_.reset();
  }
}

// Builds the whole card anew from a snapshot of the model. Besides the QR cache it changes no
// dialog state itself; the buttons do that later through their listeners.
ui::AnyElement PhonePairingDialog::render(ui::Window&, ui::Context<PhonePairingDialog>& cx) {
  const bool english = english_of(cx.app());
  const DialogSnapshot snapshot = phone_pairing::dialog_snapshot(model_);

  ui::Div card = layers::dialog_card(360);
  card.child(layers::dialog_heading(msg(english, MessageId::PairPhoneTitle)));

  if (std::holds_alternative<dialog_snapshot_kind::SignedOut>(snapshot)) {
    card.child(ui::div()
                   .text_color(theme::text_muted())
                   .child(msg(english, MessageId::PairPhoneSignedOut)));
  } else if (std::holds_alternative<dialog_snapshot_kind::NotReady>(snapshot)) {
    card.child(ui::div()
                   .text_color(theme::text_muted())
                   .child(msg(english, MessageId::PairPhoneNotReady)));
  } else {
    const PhonePairingView& view = std::get<PhonePairingView>(snapshot);
    update_qr(view.link);
    // After a failed encoding there is no grid to paint; the rest of the pairing view is still
    // drawn.
    if (qr_modules_) card.child(qr_block({qr_modules_, phone_pairing::qr_placement(qr_width_)}));
    card.child(ui::div().flex().flex_row().justify_center().child(
        ui::div().text_color(theme::text_muted()).child(msg(english, MessageId::PairPhoneScan))));
    // The CoreErr code itself is not shown; its presence brings up the line and the kind picks the
    // text.
    if (view.status)
      card.child(small_line(msg(english, status_message(view.status_kind)), theme::danger_text()));
    // One request is shown at a time, the front of model_.pending; the next takes its place once
    // this one leaves the list.
    if (view.pending) {
      ui::Div pending = std::move(ui::div()
                                      .id("phone-pairing-pending")
                                      .flex()
                                      .flex_col()
                                      .gap(ui::px(8))
                                      .p(ui::px(12))
                                      .bg(theme::surface())
                                      .border(1)
                                      .border_color(theme::border())
                                      .rounded(ui::px(8)));
      pending.child(
          strong_line(i18n::wants_control_text(english, shown_name(view.pending->device_name))));
      if (view.pending->links_apple_id)
        pending.child(small_line(msg(english, MessageId::PairPhoneAppleId), theme::text_muted()));
      // Deny and Allow both take busy_, so an approval in flight affects the two alike.
      ui::Div deny =
          button::button("phone-pairing-deny", msg(english, MessageId::PairPhoneDeny), true, busy_);
      deny.on_click(cx.listener<ui::ClickEvent>(
          [](PhonePairingDialog& d, const ui::ClickEvent&, ui::Window&, auto& c) { d.deny(c); }));
      ui::Div allow = button::button("phone-pairing-allow", msg(english, MessageId::PairPhoneAllow),
                                     false, busy_);
      allow.on_click(cx.listener<ui::ClickEvent>(
          [](PhonePairingDialog& d, const ui::ClickEvent&, ui::Window&, auto& c) { d.allow(c); }));
      pending.child(ui::div()
                        .flex()
                        .flex_row()
                        .justify_end()
                        .gap(ui::px(8))
                        .child(std::move(deny))
                        .child(std::move(allow)));
      card.child(std::move(pending));
    }
    ui::Div phones = std::move(ui::div().flex().flex_col().gap(ui::px(6)));
    phones.child(strong_line(msg(english, MessageId::PairPhonePaired)));
    if (view.phones.empty())
      phones.child(small_line(msg(english, MessageId::PairPhoneNone), theme::text_muted()));
    for (const PhoneGrant& grant : view.phones) {
      // The grant id gives each grant's button its own element id and is also the key in
      // removing_, so a removal in flight marks just that button.
      ui::Div remove = button::button(ui::ElementId("phone-pairing-remove-" + grant.grant_id),
                                      msg(english, MessageId::PairPhoneRemove), true,
                                      removing_.contains(grant.grant_id));
      // The closure copies the grant, because view lives in the local snapshot, which is gone by
      // the time of a click.
      remove.on_click(
          cx.listener<ui::ClickEvent>([grant](PhonePairingDialog& d, const ui::ClickEvent&,
                                              ui::Window&, auto& c) { d.remove(grant, c); }));
      phones.child(ui::div()
                       .flex()
                       .flex_row()
                       .items_center()
                       .gap(ui::px(8))
                       .child(ui::div()
                                  .flex_grow(1)
                                  .flex_shrink(1)
                                  .flex_basis(ui::px(0))
                                  .min_w(ui::px(0))
                                  .overflow_hidden()
                                  .truncate()
                                  .text_color(theme::text())
                                  .child(shown_name(grant.device_name)))
                       .child(std::move(remove)));
    }
    card.child(std::move(phones));
  }

  // Drawn in all three states and, unlike the other buttons, with a fixed false as the last
  // argument, so an Allow in flight does not change it.
  ui::Div close =
      button::button("phone-pairing-close", msg(english, MessageId::Close), true, false);
  close.on_click(cx.listener<ui::ClickEvent>(
      [](PhonePairingDialog& d, const ui::ClickEvent&, ui::Window&, auto& c) { d.close(c); }));
  card.child(ui::div().flex().flex_row().justify_end().child(std::move(close)));

  ui::Div root = ui::div();
  root.id("phone-pairing-dialog").track_focus(focus_);
  layers::below_title_bar(root)
      .flex()
      .items_center()
      .justify_center()
      .occlude()
      .bg(theme::background().with_alpha(theme::background().a * 0.6f))
      .on_key_down(
          [weak = cx.weak_entity()](const ui::KeyDownEvent& e, ui::Window& w, ui::App& app) {
            // The key handler holds just a weak handle, so the element tree does not extend the
            // dialog's life.
            weak.update(app, [&](PhonePairingDialog& d, auto& c) { d.on_key_down(e, w, c); });
          })
      .child(std::move(card));
  return root;
}

}  // namespace korvik
