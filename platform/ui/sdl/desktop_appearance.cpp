#include "platform/ui/sdl/desktop_appearance.h"

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "platform/os/thread.h"

namespace korvik::ui::sdl {

Appearance appearance_from_gtk_theme(const std::optional<std::string>& gtk_theme) {
  if (gtk_theme && std::string_view(*gtk_theme).ends_with(":dark")) return Appearance::Dark;
  return Appearance::Light;
}

std::optional<Appearance> appearance_from_color_scheme(uint32_t value) {
  if (value == 1) return Appearance::Dark;
  if (value == 2) return Appearance::Light;
  return std::nullopt;
}

namespace {
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
constexpr int kCallTimeoutMs = 300;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Unwraps variants (Read answers v(v(u)), ReadOne v(u)) down to the number.
std::optional<uint32_t> scheme_number(GVariant* v) {
  GVariant* cur = g_variant_ref(v);
  while (g_variant_is_of_type(cur, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(cur);
    g_variant_unref(cur);
    cur = inner;
  }
  std::optional<uint32_t> out;
  if (g_variant_is_of_type(cur, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(cur);
  g_variant_unref(cur);
  return out;
}
}  // namespace

struct DesktopAppearance::Watcher {
  std::function<void()> changed;
  std::atomic<Appearance> appearance{Appearance::Light};
  Appearance fallback = Appearance::Light;
  bool portal = false;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  std::thread thread;

  void set_scheme(std::optional<uint32_t> number) {
    const Appearance a =
        (number ? appearance_from_color_scheme(*number) : std::nullopt).value_or(fallback);
    if (appearance.exchange(a) != a && changed) changed();
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* params, gpointer self) {
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    if (ns && key && std::string_view(ns) == kNamespace && std::string_view(key) == kKey)
      static_cast<Watcher*>(self)->set_scheme(scheme_number(value));
    if (value) g_variant_unref(value);
  }

  std::optional<uint32_t> read_scheme() {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, kSettingsInterface, "ReadOne",
                                    g_variant_new("(ss)", kNamespace, kKey), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) {
      // Older portals have only Read.
      g_clear_error(&error);
      reply = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, kSettingsInterface, "Read",
                                          g_variant_new("(ss)", kNamespace, kKey), nullptr,
                                          G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    }
    if (!reply) {
      g_clear_error(&error);
      return std::nullopt;
    }
    GVariant* child = g_variant_get_child_value(reply, 0);
    auto n = scheme_number(child);
    g_variant_unref(child);
    g_variant_unref(reply);
    return n;
  }

  void start() {
    fallback = appearance_from_gtk_theme(env("GTK_THEME"));
    appearance = fallback;
    // Without a session bus address GIO would try to launch one; stay with the fallback.
    if (!env("DBUS_SESSION_BUS_ADDRESS")) return;
    context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) {
      bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    g_clear_error(&error);
    if (bus) {
      auto scheme = read_scheme();
      if (scheme) {
        portal = true;
        set_scheme(scheme);
        subscription = g_dbus_connection_signal_subscribe(
            bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kNamespace,
            G_DBUS_SIGNAL_FLAGS_NONE, &Watcher::on_signal, this, nullptr);
      }
    }
    g_main_context_pop_thread_default(context);
    if (!portal) return;
    loop = g_main_loop_new(context, FALSE);
    thread = std::thread([this] {
      os::prepare_thread("appearance");
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
  }

  ~Watcher() {
    if (loop) {
      g_main_loop_quit(loop);
      // Wake the loop so it sees the quit.
      g_main_context_wakeup(context);
    }
    if (thread.joinable()) thread.join();
    if (bus && subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }
};

DesktopAppearance::DesktopAppearance(std::function<void()> changed)
    : watcher_(std::make_unique<Watcher>()) {
  watcher_->changed = std::move(changed);
  watcher_->start();
}

DesktopAppearance::~DesktopAppearance() = default;

Appearance DesktopAppearance::current() const { return watcher_->appearance.load(); }
bool DesktopAppearance::from_portal() const { return watcher_->portal; }

}  // namespace korvik::ui::sdl
