#include "platform/power/SleepInhibitor.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace marovek {

std::unique_ptr<SleepInhibitor> SleepInhibitor::take(const std::string& what,
                                                     const std::string& who, const std::string& why,
                                                     const std::string& busAddress, int timeoutMs) {
  DBusError err;
  dbus_error_init(&err);
  // One time limit for the whole: the connection's greeting is asked for here rather than by
  // dbus_bus_register, whose wait is D-Bus's own 25 s, on a bus that is stuck too.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto left = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
    return static_cast<int>(std::max<long long>(ms, 1));
  };
  std::string address = busAddress;
  if (address.empty()) {
    const char* system = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    address = system && *system ? system : "unix:path=/var/run/dbus/system_bus_socket";
  }
  // A private connection: closing it never touches a shared one of another library.
  DBusConnection* bus = dbus_connection_open_private(address.c_str(), &err);
  // D-Bus waits without a limit for a bus that never completes the authentication: a blocking
  // call flushes its message first, and the message goes only once authenticated. So the
  // authentication is waited for here, within the time limit.
  while (bus && !dbus_connection_get_is_authenticated(bus) &&
         std::chrono::steady_clock::now() < end && dbus_connection_get_is_connected(bus))
    dbus_connection_read_write(bus, left());
  if (bus && !dbus_connection_get_is_authenticated(bus)) {
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    bus = nullptr;
  }
  if (bus) {
    DBusMessage* hello = dbus_message_new_method_call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello");
    DBusMessage* welcome =
        hello ? dbus_connection_send_with_reply_and_block(bus, hello, left(), &err) : nullptr;
    if (hello) dbus_message_unref(hello);
    if (welcome) {
      dbus_message_unref(welcome);
    } else {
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
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, left(), &err);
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
