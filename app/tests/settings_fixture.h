// The settings view's test set-up: the real settings service over a temporary data
// folder on the headless app, a view as a window's root, and a main window whose host
// shows the settings in a window or the panel.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/src/services/services.h"
#include "app/src/services/settings_service.h"
#include "app/src/settings/sections/sections.h"
#include "app/src/settings/settings_host.h"
#include "app/tests/held_core.h"
#include "model/core_api/typed_client.h"
#include "platform/os/monitors.h"
#include "platform/ui/scene.h"
#include "platform/ui/test_app.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace settings_testing {

namespace fs = std::filesystem;

// The main window's stand-in: owns the host and shows the panel while it is open.
struct SettingsMainRoot {
  // Optional because the host is created with the main window, after this object exists.
  std::optional<SettingsHost> host;
  ui::AnyElement render(ui::Window&, ui::Context<SettingsMainRoot>&) {
    ui::Div root = ui::div();
    root.size_full().relative_pos();
    if (host && host->panel_open()) root.child(SettingsHost::render_panel(host->view(), true));
    return root;
  }
};

// A base class, so the folder, the environment variables and the monitor table are in place before
// any member of the fixture below is built. The two KORVIK variables are removed so that the
// caller's shell cannot change a result.
struct SettingsEnv {
  testing::TempFolder dir{"korvik-settings"};
  SettingsEnv() {
    ::setenv("LOCALAPPDATA", dir.path().c_str(), 1);
    ::unsetenv("KORVIK_SETTINGS_HOST");
    ::unsetenv("KORVIK_LANG");
    // write_state opens its file in this folder, and an ofstream does not create folders.
    fs::create_directories(data());
    // One 1920x1080 display, as the default table has it.
    os::set_monitors({{"one", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true, 96}});
  }
  fs::path data() const { return dir.path() / "Korvik" / "native"; }
  void write_state(const std::string& text) const {
    std::ofstream(data() / "ui-state.json") << text;
  }
};

// The member order matters: make() uses t and core to build account, so account stays below both.
// Members are destroyed in reverse, so the window and the view go before the app they belong to.
struct SettingsFixture : SettingsEnv {
  ui::TestApp t;
  std::shared_ptr<HeldCore> core = std::make_shared<HeldCore>();
  ui::Entity<AccountService> account;
  std::optional<ui::Entity<SettingsView>> view_entity;
  std::optional<ui::TestWindow> w;

  explicit SettingsFixture(std::optional<std::string> state = std::nullopt,
                           ui::TestApp::Text text = ui::TestApp::Text::Fixed)
      : t(text), account(make(state)) {}

  // Runs while account is being initialised, so it may touch only t, core and the base. The state
  // file is written before the services start, and the replies are set before the account service
  // gets the core; they describe a signed-out user with no update waiting.
  ui::Entity<AccountService> make(const std::optional<std::string>& state) {
    if (state) write_state(*state);
    app().set_global(Services{});
    SettingsService::init(app(), {data() / "settings.json", std::vector<ThemeEntry>{}});
    ui::set_asset_source(app(),
                         ui::directory_asset_source(std::string(KORVIK_SOURCE_DIR) + "/assets"));
    core->script.set_reply("machines.list",
                           std::unexpected(CoreErr("not_logged_in", "no session")));
    core->script.set_reply("version.check", codec::Json{{"status", "ok"}});
    core->script.set_reply("auth.google.available", codec::Json{{"available", false}});
    return AccountService::create(app(), core, {});
  }
  ui::App& app() { return t.app(); }
  // The view as the root of a 980 x 680 window.
  void open_view() {
    // The view is made apart from the window, so tests reach it through view_entity and the
    // window's closure only hands it over.
    view_entity = SettingsView::create(account, app());
    w.emplace(t.open_window({980, 680},
                            [this](ui::Window&, ui::App&) -> ui::AnyView { return *view_entity; }));
    view().set_host_window(w->window().handle());  // as the host sets it
    t.run_until_idle();
  }
  // Needs view_entity to be set. Code that needs a context or has to notify goes through act
  // instead.
  SettingsView& view() { return view_entity->get_unchecked(); }
  // Runs f as an update of the view and then lets the app work until idle, so a check after it
  // sees the outcome of what f queued.
  template <typename F>
  void act(F f) {
    view_entity->update(app(), [&](SettingsView& v, ui::Context<SettingsView>& cx) { f(v, cx); });
    t.run_until_idle();
  }
  void select(SettingsSection s) {
    act([s](SettingsView& v, auto& cx) { v.select_section(s, cx); });
  }
  // Shown means laid out under this id in w; an element that was not built has no bounds.
  bool shown(const std::string& id) { return w->bounds_of(id).has_value(); }
  const settings::Settings& settings() { return SettingsService::global(app()); }
  // Writes into the service's settings past its setters, then notifies. Use it to set up a state,
  // not to test how a change is stored.
  template <typename F>
  void setting(F f) {
    SettingsService::entity(app()).update(app(), [&](SettingsService& s, auto& cx) {
      f(const_cast<settings::Settings&>(s.settings()));
      cx.notify();
    });
    t.run_until_idle();
  }
  void type_search(const std::string& text) {
    view().search_field().update(app(), [&](TextField& f, auto& cx) { f.set_text(text, cx); });
    t.run_until_idle();
  }
  // The value waiting to be written for key. nullopt means no change is waiting; an entry without
  // a value comes back as a default Json, so the two cases stay apart.
  std::optional<codec::Json> pending(std::string_view key) {
    auto& p = *SettingsService::entity(app()).read(app()).pending();
    std::lock_guard lock(p.pending_lock);
    auto it = p.pending.find(std::string(key));
    if (it == p.pending.end()) return std::nullopt;
    return it->second.value_or(codec::Json());
  }
  size_t pending_count() {
    auto& p = *SettingsService::entity(app()).read(app()).pending();
    std::lock_guard lock(p.pending_lock);
    return p.pending.size();
  }
  // Throws for a key without a control, so the test fails with the key's name.
  const RowControlEntry& control(const std::string& key) {
    const RowControlEntry* entry = view().row_control(key);
    if (!entry) throw std::out_of_range("no control for " + key);
    return *entry;
  }
  // Every glyph drawn, as UTF-8 (the test text system's glyph ids are the code points).
  std::string drawn_text() {
    std::string out;
    for (const auto& p : w->window().scene().primitives())
      if (const auto* run = std::get_if<ui::GlyphRunPrim>(&p.kind)) {
        for (const auto& g : run->glyphs) {
          const std::uint32_t c = g.id;
          if (c < 0x80) {
            out += static_cast<char>(c);
          } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
          } else {
            // Three bytes carry 4, 6 and 6 bits: the ellipsis 0x2026 becomes E2 80 A6.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
          }
        }
        // The line end keeps a search from matching across two runs, and lets a test ask for text
        // that ends its run, as "Automatic\n" does.
        out += '\n';
      }
    return out;
  }
};

// Opens only the main window. view_entity and w of the base stay empty, so view(), act() and
// shown() are of no use here unless a test calls open_view.
struct SettingsHostFixture : SettingsFixture {
  std::optional<ui::Entity<SettingsMainRoot>> main;
  std::optional<ui::TestWindow> mw;

  explicit SettingsHostFixture(bool panel = false) {
    // Set only while the window and its host are created and removed right after, so it does not
    // reach later tests in the process.
    if (panel) ::setenv("KORVIK_SETTINGS_HOST", "panel", 1);
    mw.emplace(t.open_window({1200, 800}, [this](ui::Window& win, ui::App& a) -> ui::AnyView {
      main = a.new_entity<SettingsMainRoot>([&](ui::Context<SettingsMainRoot>&) {
        SettingsMainRoot r;
        r.host.emplace(SettingsHost::create(account, win, a));
        return r;
      });
      return *main;
    }));
    ::unsetenv("KORVIK_SETTINGS_HOST");
  }
  SettingsHost& host() { return *main->get_unchecked().host; }
  void open(std::optional<SettingsSection> s = std::nullopt) {
    host().open(s, mw->window(), app());
    // The root is notified as well, since its render decides whether the panel is drawn.
    main->update(app(), [](SettingsMainRoot&, auto& cx) { cx.notify(); });
    t.run_until_idle();
  }
  void close() {
    host().close(app());
    main->update(app(), [](SettingsMainRoot&, auto& cx) { cx.notify(); });
    t.run_until_idle();
  }
  size_t requests() { return t.platform().window_requests().size() - 1; }  // less the main one
  ui::Window* settings_window() {
    return host().window() ? app().window(*host().window()) : nullptr;
  }
};

}  // namespace settings_testing
}  // namespace korvik
