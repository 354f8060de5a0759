#include "cli/apphost/stop_signals.h"

#include <csignal>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "foundation/log/log.h"

namespace qel::apphost {

struct StopSignals::Impl {
  boost::asio::io_context io;
  boost::asio::signal_set signals{io, SIGINT, SIGTERM};
};

StopSignals::StopSignals() : impl_(std::make_unique<Impl>()) {
  std::tie(ctx_, cancel_) = runtime::WithCancel(runtime::Background());
  Impl* impl = impl_.get();
  runtime::CancelFunc cancel = cancel_;
  impl->signals.async_wait([cancel](const boost::system::error_code& ec, int signal) {
    if (ec) return;  // the subscription was dropped
    log::Info("Received stop signal", {{"signal", signal == SIGINT ? "interrupt" : "terminated"}});
    cancel();
  });
  // The context's end (by a signal or a Stop call) drops the subscription on
  // the watching task; the pending wait then completes and io.run returns.
  ctx_.OnDone([impl] {
    boost::asio::post(impl->io, [impl] {
      boost::system::error_code ignored;
      impl->signals.cancel(ignored);  // clear alone leaves the wait pending
      impl->signals.clear(ignored);
    });
  });
  group_.Run("signals", [impl]() -> Status {
    impl->io.run();
    boost::system::error_code ignored;
    impl->signals.clear(ignored);  // after a signal: no work was left to run the post
    return {};
  });
}

StopSignals::~StopSignals() {
  cancel_();
  group_.StopAndWait();
}

}  // namespace qel::apphost
