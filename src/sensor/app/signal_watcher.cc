/*
 * Turns process signals into calls of the given actions, one at a time, on a task of the group.
 * Start arms the first wait before the task runs the io_context, and each pause or resume arms the
 * next. A stop signal or the end of the group's context lets run() return.
 */
#include "sensor/app/signal_watcher.h"

#include <csignal>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "foundation/log/log.h"

namespace qel::app {

struct SignalWatcher::Impl {
  boost::asio::io_context io;
  boost::asio::signal_set signals{io, SIGTSTP, SIGCONT, SIGINT};
  Actions actions;
  // Declared last, so it is destroyed first, while the io it refers to still exists.
  runtime::CallbackRegistration on_group_end;

  void Wait() {
    signals.async_wait([this](const boost::system::error_code& ec, int signal) {
      if (ec) return;
      switch (signal) {
        case SIGTSTP:
          log::Info("Received SIGTSTP signal (pause)");
          if (actions.pause) actions.pause();
          break;
        case SIGCONT:
          log::Info("Received SIGCONT signal (resume)");
          if (actions.resume) actions.resume();
          break;
        default:
          log::Info("Received stop signal", {{"signal", signal == SIGINT ? "interrupt" : "terminated"}});
          if (actions.stop) actions.stop();
          return;  // no new wait: later signals are taken and dropped
      }
      Wait();
    });
  }
};

SignalWatcher::SignalWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SignalWatcher::~SignalWatcher() = default;

std::unique_ptr<SignalWatcher> SignalWatcher::Start(async::TaskGroup& group, Actions actions) {
  auto impl = std::make_unique<Impl>();
  // The signal_set constructor takes at most three signals, so the fourth is added here.
  impl->signals.add(SIGTERM);
  impl->actions = std::move(actions);
  Impl* raw = impl.get();
  // Must come before run(), which returns at once when nothing is pending.
  raw->Wait();
  raw->on_group_end = group.Context().OnDone([raw] { raw->io.stop(); });
  group.Run("signals", [raw]() -> Status {
    raw->io.run();
    return {};
  });
  return std::unique_ptr<SignalWatcher>(new SignalWatcher(std::move(impl)));
}

}  // namespace qel::app
