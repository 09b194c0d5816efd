// The sidebar: the 290 px left column with the product header, "YOUR MACHINES" with
// the add-machine button and the Mac picker, the machine rows each followed by the
// cards of its workspaces, the expired-session notice and the footer with the help
// menu, the version and the update pill. It keeps no state: the root view passes what
// it shows and carries out the actions it reports.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/core_api/update_status.h"
#include "model/i18n/message_id.h"
#include "model/keymap/keymap.h"
#include "model/settings/settings.h"
#include "model/workspace/ids.h"
#include "model/workspace/sidebar.h"
#include "platform/ui/element.h"

namespace korvik {

// A workspace's status label: waiting, running, done, error, or none.
enum class WorkspaceStatus : std::uint8_t { Waiting, Running, Done, Error, None };

// One workspace's card, in workspace order.
struct WorkspaceCard {
  std::string machine;  // the machine row it is shown under
  std::string title;
  std::optional<std::string> dir;
  std::optional<std::string> branch;
  std::optional<std::string> color;  // a workspace colour name
  TabId tab;
  bool active = false;
  WorkspaceStatus status = WorkspaceStatus::None;  // no card shows a label yet
};

struct MacPickerEntry {
  std::string machine_id;
  std::string name;
  bool online = false;
};

// The pairing panel's request-access picker, present while it is open.
struct MacPicker {
  std::vector<MacPickerEntry> macs;
  std::vector<i18n::MessageId> notices;
};

// What the sidebar reads of the account service.
struct SidebarAccount {
  bool logged_in = false;
  bool session_expired = false;
  UpdateStatus update;
};

struct SidebarInput {
  std::vector<MachineRow> machines;  // in display order
  std::vector<WorkspaceCard> cards;
  std::string local_machine = "local";  // this PC's machine id
  std::optional<MacPicker> picker;
  SidebarAccount account;
  bool help_menu_open = false;
  bool english = true;
};

struct SidebarAction {
  enum class Kind : std::uint8_t {
    OpenSignIn,       // add-machine signed out, "Sign in again"
    OpenMac,          // machine_id
    RequestAccess,    // machine_id, name
    ToggleMacPicker,  // add-machine signed in
    CloseMacPicker,   // a press outside the open picker or on the add-machine button
    SelectWorkspace,  // tab
    OpenColorMenu,    // tab, at (window position of the right-button press)
    ToggleHelpMenu,
    CloseHelpMenu,  // a press on the help button while open, a row's click, a press outside
    OpenSettings,
    CheckForUpdates,
    CreateDiagnosticsReport,
  };
  Kind kind = Kind::OpenSignIn;
  std::string machine_id;
  std::string name;
  TabId tab;
  ui::Point at;

  static SidebarAction of(Kind kind) { return {kind, {}, {}, {}, {}}; }
};

using SidebarHandler = std::function<void(const SidebarAction&, ui::Window&, ui::App&)>;

namespace sidebar {
inline constexpr float kWidth = 290;
inline constexpr std::string_view kDocsUrl = "https://korvik.app/docs";
inline constexpr std::string_view kSourceUrl = "https://github.com/korvik-app/korvik";

// The characters a card's directory line keeps when cut from the start: the text room
// (251 px, 250 with the solid-fill border) over 0.52 of the secondary text size.
std::size_t path_budget(const settings::Settings& settings);
// Opens the address in the browser only when it is a safe https address.
void open_link(ui::App& app, std::string_view url);
}  // namespace sidebar

// The keymap gives the help menu's "Settings…" shortcut. The docs and source links and
// the update pill open their addresses themselves.
ui::AnyElement sidebar_render(const SidebarInput& input, const settings::Settings& settings,
                              const Keymap& keymap, SidebarHandler on_action);

}  // namespace korvik
