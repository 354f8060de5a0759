/*
 * Follows sleep and wake signals on a private D-Bus connection and writes them into the shared
 * SleepNotices, while keeping a sleep delay lock in step with them. WatchPrepareForSleep connects,
 * subscribes, then alternates between UpdateInhibitor and reading messages. The lock is touched
 * only by the watching thread; other threads influence it through the atomically loaded fields of
 * SleepNotices.
 */
#include "platform/hardware/linux/sleep_signal.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <chrono>

#include "foundation/log/log.h"

namespace qel::hardware::linux_backend {

namespace {

constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr int kReadTimeoutMs = 250;
// An Inhibit call that takes longer is given up (and tried again later).
constexpr int kCallTimeoutMs = 1000;

// Pairs dbus_error_init with dbus_error_free, so an error message is released on each return path.
struct ErrorGuard {
  DBusError err;
  ErrorGuard() { dbus_error_init(&err); }
  ~ErrorGuard() { dbus_error_free(&err); }
};

// Returns a private connection that the caller must close and then unref, or null. A connection
// opened by address has to be registered with the bus by hand; dbus_bus_get_private does that
// itself.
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

// The delay lock on sleep: a descriptor logind watches; closing it gives
// the lock back.
class Inhibitor {
 public:
  ~Inhibitor() { Release(); }
  bool Held() const { return fd_ >= 0; }

  // Asks logind for the lock unless a recent attempt failed.
  void Take(DBusConnection* c) {
    const auto now = std::chrono::steady_clock::now();
    // next_try_ starts at the clock's epoch, so the first attempt is not held back.
    if (Held() || now < next_try_) return;
    DBusMessage* call = dbus_message_new_method_call(kLogindName, kManagerPath, kManagerInterface,
                                                     "Inhibit");
    if (call == nullptr) return;
    dbus_message_set_auto_start(call, FALSE);  // where logind is not running, do not start it
    const char* what = "sleep";
    const char* who = "qel";
    const char* why = "Telling the sensor about sleep first";
    const char* mode = "delay";
    dbus_message_append_args(call, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who,
                             DBUS_TYPE_STRING, &why, DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);
    ErrorGuard e;
    // Blocks the watching thread; signals that arrive meanwhile stay queued on the connection for
    // the loop to pop.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, call, kCallTimeoutMs, &e.err);
    dbus_message_unref(call);
    int fd = -1;
    if (reply != nullptr) {
      // libdbus hands out a duplicate of the descriptor, so it outlives the reply and must be
      // closed by Release.
      dbus_message_get_args(reply, &e.err, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID);
      dbus_message_unref(reply);
    }
    if (fd < 0) {
      // Counted from before the call: an attempt that times out after 1 second is repeated about 9
      // seconds later.
      next_try_ = now + kInhibitRetry;
      // One log line per run of failures; a success clears the flag, so a later failure is told
      // again.
      if (!reported_) {
        reported_ = true;
        log::Debug("no sleep delay lock, sleep may come before the sensor sees it",
                   {{"error", dbus_error_is_set(&e.err) ? e.err.message : "no descriptor"}});
      }
      return;
    }
    reported_ = false;
    fd_ = fd;
  }

  void Release() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 makes a second Release, such as the destructor's, do nothing.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool reported_ = false;
  std::chrono::steady_clock::time_point next_try_{};
};

// Takes or gives back the lock as SleepNotices describes.
void UpdateInhibitor(DBusConnection* c, const SleepNotices& notices, Inhibitor& lock) {
  const bool listening = notices.listeners.load() > 0;
  const bool asleep = notices.asleep.load() == 1;
  // While asleep is 1 but the sleep has not been offered yet, neither branch runs: a held lock
  // keeps delaying sleep, and a missing one is not requested.
  if (lock.Held() && (!listening || (asleep && notices.SleepOffered()))) {
    lock.Release();
  } else if (!lock.Held() && listening && !asleep) {
    lock.Take(c);
  }
}

}  // namespace

int WatchPrepareForSleep(const std::string& address, const std::string& sender,
                         SleepNotices* notices, const runtime::Context& ctx) {
  // A function-local static is initialised once, even when several threads enter together.
  static const bool threads_ready = dbus_threads_init_default() != 0;
  (void)threads_ready;
  ErrorGuard e;
  DBusConnection* c = Connect(address, &e.err);
  if (c == nullptr) {
    log::Debug("no system bus, sleep and wake are not watched",
               {{"error", dbus_error_is_set(&e.err) ? e.err.message : "unknown"}});
    return -1;
  }
  // Otherwise libdbus would end the whole process when the bus disconnects.
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  std::string rule = std::string("type='signal',interface='") + kManagerInterface +
                     "',member='PrepareForSleep',path='" + kManagerPath + "'";
  if (!sender.empty()) rule += ",sender='" + sender + "'";
  // Passing an error makes this call wait for the bus's reply, so a refused rule is seen here.
  dbus_bus_add_match(c, rule.c_str(), &e.err);
  if (dbus_error_is_set(&e.err)) {
    log::Debug("cannot watch PrepareForSleep", {{"error", e.err.message}});
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return -1;
  }
  {
    // Scoped so that the descriptor is closed before the connection is.
    Inhibitor lock;
    while (!ctx.IsDone()) {
      UpdateInhibitor(c, *notices, lock);
      // A timeout also returns true, which brings the loop back to check ctx and the listeners.
      if (!dbus_connection_read_write(c, kReadTimeoutMs)) break;  // the bus went away
      while (DBusMessage* m = dbus_connection_pop_message(c)) {
        if (dbus_message_is_signal(m, kManagerInterface, "PrepareForSleep")) {
          ErrorGuard arg_err;
          dbus_bool_t start = FALSE;
          // A signal without a boolean argument leaves the notices as they were.
          if (dbus_message_get_args(m, &arg_err.err, DBUS_TYPE_BOOLEAN, &start, DBUS_TYPE_INVALID)) {
            if (start) ++notices->sleeps;  // counted first: see SleepNotices
            notices->asleep.store(start ? 1 : 0);
          }
        }
        dbus_message_unref(m);
      }
    }
  }
  dbus_connection_close(c);
  dbus_connection_unref(c);
  return 0;
}

}  // namespace qel::hardware::linux_backend
