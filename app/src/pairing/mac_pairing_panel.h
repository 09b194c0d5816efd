// The pairing panel: the modal layer through which this PC asks a Mac of the account for
// access. It owns no pairing logic: requests go to the Mac pairing service, and the panel
// shows the snapshot the service sends back after every step. Every request and cancel
// carries a new generation; a snapshot made before the service saw the latest one is
// dropped, so a stale state never comes back. The panel also keeps the sidebar's
// request-access picker flag.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/src/pairing/mac_pairing_service.h"
#include "model/core_api/core_api.h"
#include "model/workspace/sidebar.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"
#include "platform/ui/focus.h"
#include "platform/ui/window.h"
#include "remote/links_store.h"

namespace korvik {

struct MacPairingPanelEvent {
  struct Closed {};
  struct Open {
    std::string machine_id;
  };
  std::variant<Closed, Open> value;
};

class MacPairingPanel {
 public:
  // Starts the service with "links.json" at `links_path` and asks it for the stored links.
  static ui::Entity<MacPairingPanel> create(ui::App& app, std::shared_ptr<CoreApi> core,
                                            remote::LinksLocation links_path);
  static ui::Entity<MacPairingPanel> create(ui::App& app, std::shared_ptr<CoreApi> core) {
    return create(app, std::move(core), remote::links_location());
  }

  bool is_open() const { return open_; }
  bool picker_open() const { return picker_open_; }
  void set_picker_open(bool open, ui::Context<MacPairingPanel>& cx);
  const ui::FocusHandle& focus_handle() const { return focus_; }
  // What is shown: the last snapshot taken (its generation is `applied_generation`).
  const MacPairingSnapshot& view() const { return view_; }
  const remote::Links& links() const { return view_.links; }
  std::uint64_t issued_generation() const { return issued_generation_; }
  std::uint64_t applied_generation() const { return view_.generation; }
  // Linked, pending with its code, or nothing.
  std::optional<MachineLinkState> machine_link_state(std::string_view machine_id) const;
  // "Open" is enabled once the target is in the links the service saved.
  bool can_open() const;

  // Asks the service to reload "links.json".
  void refresh();
  std::uint32_t refreshes() const { return refreshes_; }
  void request_access(const std::string& machine_id, const std::string& machine_name,
                      ui::Window& window, ui::Context<MacPairingPanel>& cx);
  // Cancels an active request and hides the panel; nothing when closed.
  void close(ui::Context<MacPairingPanel>& cx);
  void retry(ui::Window& window, ui::Context<MacPairingPanel>& cx);
  void open_target(ui::Context<MacPairingPanel>& cx);
  void apply_snapshot(MacPairingSnapshot snapshot, ui::Context<MacPairingPanel>& cx);
  ui::AnyElement render(ui::Window& window, ui::Context<MacPairingPanel>& cx);

 private:
  explicit MacPairingPanel(mac_pairing_service::Requests::Sender requests)
      : requests_(std::move(requests)) {}

  MacPairingSnapshot view_;  // its generation is the applied one
  ui::FocusHandle focus_;
  mac_pairing_service::Requests::Sender requests_;
  std::uint64_t issued_generation_ = 0;
  std::uint32_t refreshes_ = 0;
  bool open_ = false;
  bool picker_open_ = false;
  ui::Task<void> service_;
  ui::Task<void> snapshots_;
};

}  // namespace korvik
