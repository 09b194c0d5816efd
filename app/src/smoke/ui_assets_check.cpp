/*
 * Walks two fixed tables, icons first and then messages, and looks each entry up through the two
 * functions in UiAssetSources. The first failure ends the check and goes back to the caller as a
 * ChainError, so table order decides which problem is reported. Only a full pass writes to the
 * output stream. The production entry point passes the embedded assets and standard output, while
 * a test can pass its own sources and file.
 */
#include "app/src/smoke/ui_assets_check.h"

#include <fmt/format.h>

#include "app/src/console_modes.h"
#include "app/src/services/embedded_assets.h"
#include "model/i18n/messages.h"
#include "model/text/utf8_text.h"

namespace korvik::smoke {

// The size is part of the type and is repeated in the header, so change both with the list. Too
// many entries do not compile, but too few do: the rest would be entries with an empty name and
// path.
const std::array<IconEntry, 28> kIcons = {{
    {"AddPlus", "icons/add_plus.svg"},
    {"ArrowLeftMd", "icons/arrow_left_md.svg"},
    {"ArrowRightMd", "icons/arrow_right_md.svg"},
    {"BellRing", "icons/bell_ring.svg"},
    {"ChevronDown", "icons/chevron_down.svg"},
    {"CircleCheck", "icons/circle_check.svg"},
    {"CircleHelp", "icons/circle_help.svg"},
    {"CloseSm", "icons/close_sm.svg"},
    {"Cloud", "icons/cloud.svg"},
    {"Columns", "icons/columns.svg"},
    {"Command", "icons/command.svg"},
    {"Data", "icons/data.svg"},
    {"Desktop", "icons/desktop.svg"},
    {"Folder", "icons/folder.svg"},
    {"Laptop", "icons/laptop.svg"},
    {"Link", "icons/link.svg"},
    {"Mobile", "icons/mobile.svg"},
    {"MoreHorizontal", "icons/more_horizontal.svg"},
    {"QrCode", "icons/qr_code.svg"},
    {"Rows", "icons/rows.svg"},
    {"Search", "icons/search.svg"},
    {"Settings", "icons/settings.svg"},
    {"Share", "icons/share.svg"},
    {"ShieldCheck", "icons/shield_check.svg"},
    {"Terminal", "icons/terminal.svg"},
    {"Users", "icons/users.svg"},
    {"WindowSidebar", "icons/window_sidebar.svg"},
    {"Logo", "icons/logo.svg"},
}};

// One token gives both the enum value and its printed name, so the name in a failure cannot drift
// from the id, and a misspelled id does not compile.
#define KORVIK_MESSAGE(name) \
  MessageEntry { i18n::MessageId::name, #name }
// As with the icons, the size must follow the list: a missing line would leave a zero-valued id
// with an empty name at the end, and that id would be tested in its place.
const std::array<MessageEntry, 73> kCheckedMessages = {{
    KORVIK_MESSAGE(AppName),
    KORVIK_MESSAGE(SearchPlaceholder),
    KORVIK_MESSAGE(MachinesHeader),
    KORVIK_MESSAGE(ThisMachine),
    KORVIK_MESSAGE(Offline),
    KORVIK_MESSAGE(LocalShell),
    KORVIK_MESSAGE(NewWorkspace),
    KORVIK_MESSAGE(NewWorkspaceOptions),
    KORVIK_MESSAGE(NewTerminalTab),
    KORVIK_MESSAGE(FocusBack),
    KORVIK_MESSAGE(FocusForward),
    KORVIK_MESSAGE(ShowHideSidebar),
    KORVIK_MESSAGE(ShowNotifications),
    KORVIK_MESSAGE(Help),
    KORVIK_MESSAGE(SettingsEllipsis),
    KORVIK_MESSAGE(CheckForUpdates),
    KORVIK_MESSAGE(Docs),
    KORVIK_MESSAGE(GitHub),
    KORVIK_MESSAGE(NotLoggedIn),
    KORVIK_MESSAGE(Login),
    KORVIK_MESSAGE(Email),
    KORVIK_MESSAGE(Password),
    KORVIK_MESSAGE(LoginFailed),
    KORVIK_MESSAGE(SigningIn),
    KORVIK_MESSAGE(Cancel),
    KORVIK_MESSAGE(RequestAccess),
    KORVIK_MESSAGE(Error),
    KORVIK_MESSAGE(Settings),
    KORVIK_MESSAGE(About),
    KORVIK_MESSAGE(Version),
    KORVIK_MESSAGE(IconCredits),
    KORVIK_MESSAGE(QernCredits),
    KORVIK_MESSAGE(FontCredits),
    KORVIK_MESSAGE(Account),
    KORVIK_MESSAGE(Updates),
    KORVIK_MESSAGE(Language),
    KORVIK_MESSAGE(LanguageHint),
    KORVIK_MESSAGE(LanguageName),
    KORVIK_MESSAGE(CheckUpdate),
    KORVIK_MESSAGE(Checking),
    KORVIK_MESSAGE(SignedIn),
    KORVIK_MESSAGE(Close),
    KORVIK_MESSAGE(CheckFailed),
    KORVIK_MESSAGE(Logout),
    KORVIK_MESSAGE(UpdateAvailable),
    KORVIK_MESSAGE(UpdateRequired),
    KORVIK_MESSAGE(UpToDate),
    KORVIK_MESSAGE(Download),
    KORVIK_MESSAGE(PairingCodeHint),
    KORVIK_MESSAGE(WaitingApproval),
    KORVIK_MESSAGE(Approved),
    KORVIK_MESSAGE(Denied),
    KORVIK_MESSAGE(Expired),
    KORVIK_MESSAGE(Open),
    KORVIK_MESSAGE(Retry),
    KORVIK_MESSAGE(ComingSoon),
    KORVIK_MESSAGE(YourDeviceCode),
    KORVIK_MESSAGE(SaveLinkFailed),
    KORVIK_MESSAGE(SendingRequest),
    KORVIK_MESSAGE(NoOtherMachines),
    KORVIK_MESSAGE(AddMachine),
    KORVIK_MESSAGE(MacCannotHostYet),
    KORVIK_MESSAGE(SignInOnYourMac),
    KORVIK_MESSAGE(SessionExpired),
    KORVIK_MESSAGE(SignInAgain),
    KORVIK_MESSAGE(Connecting),
    KORVIK_MESSAGE(Reconnecting),
    KORVIK_MESSAGE(RemoteEnded),
    KORVIK_MESSAGE(InputPaused),
    KORVIK_MESSAGE(PasteTooLarge),
    KORVIK_MESSAGE(FingerprintMismatch),
    KORVIK_MESSAGE(NeedsPairing),
    KORVIK_MESSAGE(RemoteAttachFailed),
}};
#undef KORVIK_MESSAGE

// Both functions return views, not copies, so whatever a replacement source returns must stay
// alive until the check has finished with that item.
UiAssetSources embedded_ui_assets() { return {icons::embedded_asset, i18n::text}; }

std::expected<void, ChainError> check_ui_assets_with(const UiAssetSources& sources,
                                                     std::FILE* out) {
  // Wraps a message as the error result, with the second field of ChainError left empty.
  auto fail = [](std::string text) { return std::unexpected(ChainError{std::move(text), {}}); };
  for (const auto& icon : kIcons) {
    auto bytes = sources.asset(icon.path);
    if (!bytes) return fail(fmt::format("{}: {} is not embedded", icon.name, icon.path));
    // Reached only when the bytes exist, so the dereference holds; a missing icon and an unusable
    // one get different messages.
    if (!icons::svg_has_view_box(*bytes)) {
      return fail(fmt::format("{}: {} is not an SVG with a viewBox", icon.name, icon.path));
    }
  }
  // Every Vietnamese text before any English one.
  for (bool english : {false, true}) {
    for (const auto& message : kCheckedMessages) {
      // Trimmed first, so a text made only of white space fails like an empty one. A blank
      // Vietnamese Login text gives "Login is empty in Vi".
      if (i18n::trim_white_space(sources.text(english, message.id)).empty()) {
        return fail(fmt::format("{} is empty in {}", message.name, english ? "En" : "Vi"));
      }
    }
  }
  // With the present tables the line reads "smoke-ui-assets: 28 icons, 73 strings x 2 languages".
  // The counts follow the tables, but the 2 is fixed text and must change together with the
  // language loop.
  std::fputs(fmt::format("smoke-ui-assets: {} icons, {} strings x 2 languages\n", kIcons.size(),
                         kCheckedMessages.size())
                 .c_str(),
             out);
  std::fputs("smoke-ui-assets: PASS\n", out);
  std::fflush(out);
  return {};
}

// Prints nothing on failure; the caller has to report the returned error.
std::expected<void, ChainError> check_ui_assets() {
  return check_ui_assets_with(embedded_ui_assets(), stdout);
}

}  // namespace korvik::smoke
