/*
 * Runs the modal panel that asks another machine for access, and draws each stage of that request.
 * `create` joins the panel to its service by two channels: messages go out through `requests_`,
 * and snapshots come back through `receive_snapshots` into `apply_snapshot`. User actions change
 * `view_` at once, so the screen doesn't wait for the service, and the next accepted snapshot then
 * replaces `view_` whole. `issued_generation_` ties the two directions together: it must be raised
 * before the message that carries it is sent. `render` reads `view_` and leads its buttons back to
 * the same public methods.
 */
#include "app/src/pairing/mac_pairing_panel.h"

#include "app/src/services/services.h"
#include "app/src/widgets/button.h"
#include "app/src/widgets/layer_frame.h"
#include "app/src/widgets/theme_colors.h"
#include "model/i18n/error_text.h"
#include "model/i18n/formatting.h"
#include "model/i18n/messages.h"
#include "model/text/shown_name.h"
#include "platform/codec/utf8.h"

namespace korvik {

namespace {

using MessageId = i18n::MessageId;

std::string msg(bool english, MessageId id) { return std::string(i18n::text(english, id)); }

// Falls back to English when no `Services` global is set, so the panel can be drawn without one.
bool english_of(ui::App& app) {
  return !app.has_global<Services>() || app.global<Services>().english;
}

// Ends when the channel closes or when the panel is gone. The panel owns this task, so the task
// holds only a weak handle; a strong one would make the two keep each other alive.
ui::Task<void> receive_snapshots(ui::WeakEntity<MacPairingPanel> panel, ui::App& app,
                                 mac_pairing_service::Snapshots::Receiver snapshots) {
  for (;;) {
    std::optional<MacPairingSnapshot> snapshot = co_await snapshots.recv();
    if (!snapshot) co_return;
    if (!panel.update(app, [&](MacPairingPanel& p, ui::Context<MacPairingPanel>& cx) {
          p.apply_snapshot(std::move(*snapshot), cx);
        }))
      co_return;
  }
}

ui::AnyElement status_line(ui::Hsla dot, std::string text, ui::Hsla text_colour) {
  return ui::div()
      .flex()
      .flex_row()
      .items_center()
      .gap(ui::px(8))
      .child(ui::div().w(ui::px(8)).h(ui::px(8)).rounded(ui::px(9999)).bg(dot).flex_none())
      .child(ui::div().min_w(ui::px(0)).text_color(text_colour).child(std::move(text)));
}

// One cell per character; the gap of a split six-character code is 10 px of nothing.
ui::AnyElement code_row(std::string_view code) {
  ui::Div row = std::move(ui::div()
                              .id("pairing-code")
                              .flex()
                              .flex_row()
                              .items_center()
                              .gap(ui::px(4))
                              .font_family("Space Grotesk")
                              .font_weight(700)
                              .text_size(32)
                              .text_color(theme::text_strong()));
  // Decoded to code points first, so that a character of several UTF-8 bytes stays in one cell.
  // Each one is encoded again on its own below.
  const std::u32string chars = codec::decode_utf8_lossy(i18n::split_six_char_code(code));
  for (char32_t c : chars) {
    if (c == U' ')
      row.child(ui::div().w(ui::px(10)));
    else
      row.child(ui::div().child(codec::encode_utf8(std::u32string(1, c))));
  }
  return row;
}

}  // namespace

ui::Entity<MacPairingPanel> MacPairingPanel::create(ui::App& app, std::shared_ptr<CoreApi> core,
                                                    remote::LinksLocation links_path) {
  // `requests` is used twice: the panel keeps one sender, and the service gets another so that its
  // own jobs and timers can post to the same queue as the panel.
  auto [requests, receiver] = mac_pairing_service::Requests::create();
  auto [snapshots, snapshot_receiver] = mac_pairing_service::Snapshots::create();
  return app.new_entity<MacPairingPanel>([&](ui::Context<MacPairingPanel>& cx) {
    MacPairingPanel panel(requests);
    panel.service_ = app.spawn([&](ui::App& a) {
      return mac_pairing_service::run(a, std::move(receiver), std::move(core), requests,
                                      std::move(snapshots), std::move(links_path));
    });
    panel.snapshots_ = cx.spawn([&](ui::WeakEntity<MacPairingPanel> weak, ui::App& a) {
      return receive_snapshots(std::move(weak), a, std::move(snapshot_receiver));
    });
    // The first message makes the service read the stored links. Its snapshot carries generation
    // 0, equal to the panel's starting `issued_generation_`, so it is accepted.
    panel.requests_.send(mac_pairing_message::Refresh{});
    return panel;
  });
}

void MacPairingPanel::set_picker_open(bool open, ui::Context<MacPairingPanel>& cx) {
  // An unchanged flag causes no redraw.
  if (picker_open_ == open) return;
  picker_open_ = open;
  cx.notify();
}

std::optional<MachineLinkState> MacPairingPanel::machine_link_state(
    std::string_view machine_id) const {
  // Both inputs come from the same `view_`, so the answer changes as soon as `request_access` or
  // `close` clears the pending codes, before the service replies.
  return remote::links::machine_link_state(view_.links, machine_id, view_.pending_codes);
}

bool MacPairingPanel::can_open() const {
  return view_.target && view_.links.find(view_.target->machine_id);
}

// Leaves the generation alone: a reload replaces no request, so snapshots already on their way
// stay valid.
void MacPairingPanel::refresh() {
  ++refreshes_;
  requests_.send(mac_pairing_message::Refresh{});
}

void MacPairingPanel::request_access(const std::string& machine_id, const std::string& machine_name,
                                     ui::Window& window, ui::Context<MacPairingPanel>& cx) {
  // Raised before sending, so that snapshots of the previous request are refused from here on.
  // With 4 issued, this request is 5: a late snapshot of generation 4 is dropped, and the first
  // one of generation 5 is taken.
  ++issued_generation_;
  requests_.send(mac_pairing_message::RequestAccess{machine_id, machine_name, issued_generation_});
  // Shows the new request at once. Fingerprint, save error and codes belong to the previous
  // request and must not appear under the new name; `view_.links` stays, because the stored links
  // don't depend on the request.
  view_.target = remote::PairingTarget{machine_id, machine_name};
  view_.fingerprint.reset();
  view_.save_error.reset();
  view_.access = remote::access::Requesting{};
  view_.pending_codes.clear();
  view_.generation = issued_generation_;
  open_ = true;
  picker_open_ = false;
  // `render` tracks this handle on the overlay, whose key handler closes the panel on Escape.
  window.focus(focus_);
  cx.notify();
}

void MacPairingPanel::close(ui::Context<MacPairingPanel>& cx) {
  if (!open_) return;
  // Only a request still under way is cancelled. After an approval, denial, expiry or failure
  // there is nothing to stop, so the generation and the shown result stay as they are.
  if (std::holds_alternative<remote::access::Requesting>(view_.access) ||
      std::holds_alternative<remote::AccessWaiting>(view_.access)) {
    // The cancel takes a generation of its own, so a snapshot that still says "waiting" can't
    // bring the request back. `view_.generation` is set to match, since the local state is now the
    // newest.
    ++issued_generation_;
    requests_.send(mac_pairing_message::Cancel{issued_generation_});
    view_.access = remote::access::Idle{};
    view_.pending_codes.clear();
    view_.generation = issued_generation_;
  }
  open_ = false;
  cx.emit(MacPairingPanelEvent{MacPairingPanelEvent::Closed{}});
  cx.notify();
}

void MacPairingPanel::retry(ui::Window& window, ui::Context<MacPairingPanel>& cx) {
  if (!view_.target) return;
  // A copy, because `request_access` takes its strings by reference and assigns `view_.target`
  // while it runs.
  const remote::PairingTarget target = *view_.target;
  request_access(target.machine_id, target.machine_name, window, cx);
}

void MacPairingPanel::open_target(ui::Context<MacPairingPanel>& cx) {
  // Also guards the dereference of `view_.target` below: `can_open` is false without a target.
  if (!can_open()) return;
  // Hides the panel without going through `close`, so listeners get `Open` with the machine id and
  // no `Closed` event.
  open_ = false;
  cx.emit(MacPairingPanelEvent{MacPairingPanelEvent::Open{view_.target->machine_id}});
  cx.notify();
}

void MacPairingPanel::apply_snapshot(MacPairingSnapshot snapshot,
                                     ui::Context<MacPairingPanel>& cx) {
  // Equal generations pass, because one request yields many snapshots as it moves from sending to
  // waiting to its result. Only older ones are dropped. The open flag isn't checked, so links keep
  // updating while the panel is hidden.
  if (snapshot.generation < issued_generation_) return;
  view_ = std::move(snapshot);
  cx.notify();
}

// Builds the card from `view_.access`: each state adds its own lines to `card` and its buttons to
// `buttons`, and the button row is appended after the visit so that it comes last in every state.
ui::AnyElement MacPairingPanel::render(ui::Window&, ui::Context<MacPairingPanel>& cx) {
  const bool english = english_of(cx.app());
  ui::Div card = std::move(layers::dialog_card(400).id("pairing-card"));
  card.child(layers::dialog_heading(i18n::request_access_to_text(
      english, view_.target ? shown_name(view_.target->machine_name) : "")));

  // Wraps a `(panel, window, context)` action as a click listener on the button, so that the
  // factories below differ only in id, label and action.
  auto on_click = [&](ui::Div button, auto action) {
    button.on_click(cx.listener<ui::ClickEvent>(
        [action](MacPairingPanel& p, const ui::ClickEvent&, ui::Window& w,
                 ui::Context<MacPairingPanel>& c) { action(p, w, c); }));
    return button;
  };
  // Cancel and Close both call `close`, which decides from the current state whether the service
  // has to be told.
  auto cancel = [&] {
    return on_click(button::button("pairing-cancel", msg(english, MessageId::Cancel), true, false),
                    [](MacPairingPanel& p, ui::Window&, auto& c) { p.close(c); });
  };
  auto close = [&] {
    return on_click(button::button("pairing-close", msg(english, MessageId::Close), true, false),
                    [](MacPairingPanel& p, ui::Window&, auto& c) { p.close(c); });
  };
  auto retry = [&] {
    return on_click(button::button("pairing-retry", msg(english, MessageId::Retry), false, false),
                    [](MacPairingPanel& p, ui::Window& w, auto& c) { p.retry(w, c); });
  };

  std::vector<ui::AnyElement> buttons;
  std::visit(
      [&]<typename S>(const S& state) {
        if constexpr (std::is_same_v<S, remote::AccessWaiting>) {
          card.child(code_row(state.code));
          card.child(ui::div()
                         .text_color(theme::text_muted())
                         .child(msg(english, MessageId::PairingCodeHint)));
          // The device code is optional. `request_access` clears it, so the line is missing until
          // a snapshot supplies it.
          if (view_.fingerprint)
            card.child(ui::div()
                           .font_family("JetBrains Mono")
                           .text_size(11)
                           .text_color(theme::text_muted())
                           .child(i18n::device_code_text(english, *view_.fingerprint)));
          card.child(status_line(theme::warning(), msg(english, MessageId::WaitingApproval),
                                 theme::text()));
          buttons.push_back(cancel());
        } else if constexpr (std::is_same_v<S, remote::access::Approved>) {
          card.child(status_line(theme::success(), msg(english, MessageId::Approved),
                                 theme::success_text()));
          // An approval can arrive while saving the link failed. The text shown is fixed; the
          // stored error itself isn't displayed. Open depends on the links alone, through
          // `can_open`.
          if (view_.save_error)
            card.child(ui::div()
                           .text_size(11)
                           .text_color(theme::danger_text())
                           .child(std::string(i18n::save_access_failed_text(english))));
          buttons.push_back(close());
          // Clicks on a disabled Open do nothing: `open_target` checks again.
          buttons.push_back(on_click(
              button::button("pairing-open", msg(english, MessageId::Open), false, !can_open()),
              [](MacPairingPanel& p, ui::Window&, auto& c) { p.open_target(c); }));
        } else if constexpr (std::is_same_v<S, remote::access::Denied>) {
          card.child(
              status_line(theme::danger(), msg(english, MessageId::Denied), theme::danger_text()));
          buttons.push_back(close());
          buttons.push_back(retry());
        } else if constexpr (std::is_same_v<S, remote::access::Expired>) {
          card.child(
              status_line(theme::text_muted(), msg(english, MessageId::Expired), theme::text()));
          buttons.push_back(close());
          buttons.push_back(retry());
        } else if constexpr (std::is_same_v<S, remote::access::Failed>) {
          card.child(
              status_line(theme::danger(),
                          std::string(i18n::access_request_error_text(english, state.error.code)),
                          theme::danger_text()));
          buttons.push_back(close());
          buttons.push_back(retry());
        } else {  // Idle, Requesting
          card.child(status_line(theme::warning(), msg(english, MessageId::SendingRequest),
                                 theme::text()));
          // When the state is Idle, this button just hides the panel, since `close` sends no
          // cancel then.
          buttons.push_back(cancel());
        }
      },
      view_.access);
  ui::Div row = std::move(ui::div().flex().flex_row().justify_end().gap(ui::px(8)).pt(ui::px(4)));
  for (auto& b : buttons) row.child(std::move(b));
  card.child(std::move(row));

  return ui::div()
      .id("pairing-overlay")
      .track_focus(focus_)
      .on_key_down([weak = cx.weak_entity()](const ui::KeyDownEvent& e, ui::Window& w,
                                             ui::App& app) {
        // Other keys pass on untouched. Escape is stopped here, so that the same key press isn't
        // handled further along as well.
        if (e.keystroke.key != "escape") return;
        w.stop_propagation();
        weak.update(app, [](MacPairingPanel& p, ui::Context<MacPairingPanel>& c) { p.close(c); });
      })
      .absolute()
      .inset(ui::px(0))
      .flex()
      .items_center()
      .justify_center()
      .occlude()
      .bg(theme::background().with_alpha(theme::background().a * 0.6f))
      .child(std::move(card));
}

}  // namespace korvik
