#include "platform/hardware/linux/sleep_signal.h"

#include <dbus/dbus.h>

#include "foundation/log/log.h"

namespace qel::hardware::linux_backend {

namespace {

constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr int kReadTimeoutMs = 250;

struct ErrorGuard {
  DBusError err;
  ErrorGuard() { dbus_error_init(&err); }
  ~ErrorGuard() { dbus_error_free(&err); }
};

DBusConnection* Connect(const std::string& address, DBusError* err) {
  if (address.empty()) return dbus_bus_get_private(DBUS_BUS_SYSTEM, err);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), err);
  if (c == nullptr) return nullptr;
  if (!dbus_bus_register(c, err)) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return nullptr;
  }
  return c;
}

}  // namespace

int WatchPrepareForSleep(const std::string& address, const std::string& sender,
                         std::atomic<int32_t>* flag, const runtime::Context& ctx) {
  static const bool threads_ready = dbus_threads_init_default() != 0;
  (void)threads_ready;
  ErrorGuard e;
  DBusConnection* c = Connect(address, &e.err);
  if (c == nullptr) {
    log::Debug("no system bus, sleep and wake are not watched",
               {{"error", dbus_error_is_set(&e.err) ? e.err.message : "unknown"}});
    return -1;
  }
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  std::string rule = std::string("type='signal',interface='") + kManagerInterface +
                     "',member='PrepareForSleep',path='" + kManagerPath + "'";
  if (!sender.empty()) rule += ",sender='" + sender + "'";
  dbus_bus_add_match(c, rule.c_str(), &e.err);
  if (dbus_error_is_set(&e.err)) {
    log::Debug("cannot watch PrepareForSleep", {{"error", e.err.message}});
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return -1;
  }
  while (!ctx.IsDone()) {
    if (!dbus_connection_read_write(c, kReadTimeoutMs)) break;  // the bus went away
    while (DBusMessage* m = dbus_connection_pop_message(c)) {
      if (dbus_message_is_signal(m, kManagerInterface, "PrepareForSleep")) {
        ErrorGuard arg_err;
        dbus_bool_t start = FALSE;
        if (dbus_message_get_args(m, &arg_err.err, DBUS_TYPE_BOOLEAN, &start, DBUS_TYPE_INVALID)) {
          flag->store(start ? 1 : 0);
        }
      }
      dbus_message_unref(m);
    }
  }
  dbus_connection_close(c);
  dbus_connection_unref(c);
  return 0;
}

}  // namespace qel::hardware::linux_backend
