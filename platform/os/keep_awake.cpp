/*
 * A started guard owns a thread that takes the hold, sleeps on a condition variable and lets go
 * when the guard closes. Guard and thread share a Channel through a shared_ptr, so moving the
 * guard leaves the thread's mutex and flag in place. Closing sets the flag, wakes the thread and
 * joins it, so the hold is gone once close returns.
 */
#include "platform/os/keep_awake.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "platform/os/thread.h"

namespace korvik::os {

namespace {

std::mutex g_hook_mutex;
KeepAwakeHook g_hook;

KeepAwakeHook current_hook() {
  std::lock_guard lock(g_hook_mutex);
  return g_hook;
}

// Asks logind for a "sleep" block; the returned descriptor holds it until closed. -1 when
// there is no bus, no logind or no permission.
int take_inhibitor() {
  DBusError error;
  dbus_error_init(&error);
  // A private connection can be closed below without disturbing other users of a shared one.
  DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
  if (!bus) {
    dbus_error_free(&error);
    return -1;
  }
  // libdbus would otherwise end the whole process when the bus connection drops.
  dbus_connection_set_exit_on_disconnect(bus, false);
  int fd = -1;
  DBusMessage* call =
      dbus_message_new_method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", "Inhibit");
  if (call) {
    const char* what = "sleep";
    const char* who = "Korvik";
    const char* why = "A phone is linked to this computer";
    const char* mode = "block";
    dbus_message_append_args(call, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who,
                             DBUS_TYPE_STRING, &why, DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);
    // The wait of up to 5000 ms falls on the guard's thread, not on start; closing the guard
    // meanwhile waits for it too.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, 5000, &error);
    if (reply) {
      int got = -1;
      if (dbus_message_get_args(reply, &error, DBUS_TYPE_UNIX_FD, &got, DBUS_TYPE_INVALID))
        fd = got;
      dbus_message_unref(reply);
    }
    dbus_message_unref(call);
  }
  dbus_error_free(&error);
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
  return fd;
}

}  // namespace

void set_keep_awake_hook(KeepAwakeHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

KeepAwake KeepAwake::start() {
  KeepAwake guard;
  guard.channel_ = std::make_shared<Channel>();
  try {
    // The hook is copied once, so true and false reach the same hook even if another is set in
    // between.
    guard.thread_ = std::thread([channel = guard.channel_, hook = current_hook()] {
      prepare_thread("link-wake");
      int fd = -1;
      if (hook)
        hook(true);
      else
        fd = take_inhibitor();
      {
        std::unique_lock lock(channel->mutex);
        // The flag covers a close that came before this thread began to wait, as well as spurious
        // wakeups.
        channel->cv.wait(lock, [&] { return channel->closed; });
      }
      if (hook) hook(false);
      if (fd >= 0) ::close(fd);
    });
  } catch (const std::system_error&) {
    // The host runs without keeping the machine awake.
  }
  return guard;
}

KeepAwake& KeepAwake::operator=(KeepAwake&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread would terminate the process, so the old thread is
    // joined first.
    close();
    channel_ = std::move(other.channel_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

KeepAwake::~KeepAwake() { close(); }

void KeepAwake::close() {
  if (channel_) {
    {
      std::lock_guard lock(channel_->mutex);
      channel_->closed = true;
    }
    channel_->cv.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  channel_.reset();
}

}  // namespace korvik::os
