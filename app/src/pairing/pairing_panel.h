// The panel for pairing this PC with a Mac, as the main window uses it: its open flag,
// the request-access picker flag (a popover of the sidebar), its focus handle, its copy
// of the links store and the pending access requests, and its events. The pairing
// service comes with its subsystem; until then the panel stays closed and knows no Mac.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/core_api/core_api.h"
#include "model/workspace/sidebar.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"
#include "platform/ui/focus.h"
#include "platform/ui/window.h"

namespace korvik {

// One paired Mac of the links store.
struct RemoteLink {
  std::string machine_id;
  std::optional<std::string> machine_name;
  bool enrolled = true;
  std::optional<std::string> invitation_path;
};

namespace links {
const RemoteLink* find(const std::vector<RemoteLink>& links, std::string_view machine_id);
}  // namespace links

struct PairingPanelEvent {
  struct Closed {};
  struct OpenMachine {
    std::string machine_id;
  };
  std::variant<Closed, OpenMachine> value;
};

class PairingPanel {
 public:
  static ui::Entity<PairingPanel> create(ui::App& app, std::shared_ptr<CoreApi> core);

  bool is_open() const { return open_; }
  bool picker_open() const { return picker_open_; }
  void set_picker_open(bool open, ui::Context<PairingPanel>& cx);
  const ui::FocusHandle& focus_handle() const { return focus_; }
  const std::vector<RemoteLink>& links() const { return links_; }
  // Pending access requests: machine id to the text shown for it.
  const std::map<std::string, std::string>& pending() const { return pending_; }
  // Linked, pending with its text, or nothing.
  std::optional<MachineLinkState> machine_link_state(std::string_view machine_id) const;

  void close(ui::Context<PairingPanel>& cx);
  void request_access(const std::string& machine_id, const std::string& machine_name,
                      ui::Window& window, ui::Context<PairingPanel>& cx);
  // Asks the background task to reload the paired Macs; counted until that task exists.
  void refresh() { ++refreshes_; }
  std::uint32_t refreshes() const { return refreshes_; }
  ui::AnyElement render(ui::Window& window, ui::Context<PairingPanel>& cx);

 private:
  explicit PairingPanel(std::shared_ptr<CoreApi> core) : core_(std::move(core)) {}

  std::shared_ptr<CoreApi> core_;
  ui::FocusHandle focus_;
  bool open_ = false;
  bool picker_open_ = false;
  std::vector<RemoteLink> links_;
  std::map<std::string, std::string> pending_;
  std::uint32_t refreshes_ = 0;
};

}  // namespace korvik
