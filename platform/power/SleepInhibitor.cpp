#include "platform/power/SleepInhibitor.h"

#include <dbus/dbus.h>
#include <unistd.h>

namespace marovek {

std::unique_ptr<SleepInhibitor> SleepInhibitor::take(const std::string& what,
                                                     const std::string& who, const std::string& why,
                                                     const std::string& busAddress, int timeoutMs) {
  DBusError err;
  dbus_error_init(&err);
  // A private connection: closing it never touches a shared one of another library.
  DBusConnection* bus = nullptr;
  if (busAddress.empty()) {
    bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
  } else {
    bus = dbus_connection_open_private(busAddress.c_str(), &err);
    if (bus && !dbus_bus_register(bus, &err)) {
      dbus_connection_close(bus);
      dbus_connection_unref(bus);
      bus = nullptr;
    }
  }
  if (!bus) {
    dbus_error_free(&err);
    return nullptr;
  }
  dbus_connection_set_exit_on_disconnect(bus, false);
  int fd = -1;
  DBusMessage* call =
      dbus_message_new_method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", "Inhibit");
  const char* args[4] = {what.c_str(), who.c_str(), why.c_str(), "block"};
  if (call && dbus_message_append_args(call, DBUS_TYPE_STRING, &args[0], DBUS_TYPE_STRING, &args[1],
                                       DBUS_TYPE_STRING, &args[2], DBUS_TYPE_STRING, &args[3],
                                       DBUS_TYPE_INVALID)) {
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, timeoutMs, &err);
    if (reply) {
      if (!dbus_message_get_args(reply, &err, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID)) fd = -1;
      dbus_message_unref(reply);
    }
  }
  if (call) dbus_message_unref(call);
  dbus_error_free(&err);
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
  if (fd < 0) return nullptr;
  return std::unique_ptr<SleepInhibitor>(new SleepInhibitor(fd));
}

SleepInhibitor::~SleepInhibitor() { ::close(fd_); }

}  // namespace marovek
