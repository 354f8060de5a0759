#include "probes/anyping/pingers/https_round_tripper.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "foundation/text/format.h"
#include "foundation/version/version.h"
#include "probes/anyping/pingers/http1.h"
#include "probes/anyping/pingers/tls_conn.h"
#include "foundation/url/url_parse.h"

namespace qel::anyping {

namespace {
constexpr auto kIdleConnTimeout = std::chrono::seconds(30);

// A mutex whose lock can wait until a deadline, on a plain mutex and a
// condition variable: std::timed_mutex locks with a deadline through a call
// that ThreadSanitizer does not see, so it took every later unlock for the
// unlock of an unlocked mutex.
class TimedMutex {
 public:
  void lock() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard l(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  template <class C, class D>
  bool try_lock_until(const std::chrono::time_point<C, D>& deadline) {
    std::unique_lock l(mu_);
    if (!cv_.wait_until(l, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_
};

}  // namespace

struct HTTPSRoundTripper::Impl : std::enable_shared_from_this<HTTPSRoundTripper::Impl> {
  mutable std::shared_mutex mu;  // guards address
  std::string address;
  std::string host;  // to dial
  std::string port;
  std::unique_ptr<detail::TLSClient> tls;

  // The one connection, and the queue of pings waiting for it.
  TimedMutex conn_mu;
  std::unique_ptr<detail::TLSConn> conn;  // guarded by conn_mu
  detail::SteadyTime idle_since;          // guarded by conn_mu; on clock's monotonic time
  runtime::FuncTimer idle_timer;          // guarded by conn_mu
  std::atomic<int> opened{0};
  runtime::Clock clock;

  explicit Impl(const runtime::Clock& c) : clock(c) {}

  // Closes the kept connection once it has been idle for the whole timeout
  // (a ping using it meanwhile re-arms the timer). Runs on the clock's
  // executor: never waits for a ping that holds the connection.
  static void CloseIfIdle(const std::weak_ptr<Impl>& weak) {
    auto self = weak.lock();
    if (!self) return;
    std::unique_lock lock(self->conn_mu, std::try_to_lock);
    if (!lock.owns_lock() || !self->conn) return;
    if (self->clock.Steady() - self->idle_since >= kIdleConnTimeout) self->conn.reset();
  }

  // Under conn_mu: the connection is idle from now on.
  void MarkIdle() {
    idle_since = clock.Steady();
    idle_timer.Stop();
    idle_timer = clock.AfterFunc(kIdleConnTimeout,
                                 [weak = weak_from_this()] {
                                   CloseIfIdle(weak);
                                 });
  }
};

HTTPSRoundTripper::HTTPSRoundTripper(std::string address, const PingerOptions& options,
                                     const runtime::Clock& clock)
    : impl_(std::make_shared<Impl>(clock)) {
  impl_->address = address;
  detail::TLSConfig tls;
  auto split = url::SplitHostPort(address);
  if (split) {
    impl_->host = split->first;
    impl_->port = split->second;
    tls.server_name = split->first;
  } else {
    impl_->host = address;
    impl_->port = "443";
    tls.server_name = address;
  }
  tls.skip_verify = options.skip_tls_verification;
  if (!options.skip_tls_verification) tls.additional_roots = options.additional_root_cas;
  tls.control = netbind::BindControl(options.interface_name);
  impl_->tls = std::make_unique<detail::TLSClient>(std::move(tls));
}

HTTPSRoundTripper::~HTTPSRoundTripper() {
  std::lock_guard lock(impl_->conn_mu);
  impl_->idle_timer.Stop();
}

std::string HTTPSRoundTripper::Address() const {
  std::shared_lock lock(impl_->mu);
  return impl_->address;
}

int HTTPSRoundTripper::IPVersion() const {
  std::shared_lock lock(impl_->mu);
  return ipVersion(impl_->address);
}

int HTTPSRoundTripper::ConnectionsOpened() const { return impl_->opened.load(); }

Expected<std::chrono::nanoseconds> HTTPSRoundTripper::Ping(const runtime::Context& ctx,
                                                           std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string address;
  {
    std::shared_lock lock(impl_->mu);
    address = impl_->address;
  }
  const std::string url = "https://" + address;
  auto fail = [&url](const Error& cause) {
    return Unexpected(text::Errorf("Head %q: %w", url, cause));
  };
  if (auto e = ctx.Err()) return fail(*e);

  std::unique_lock conn_lock(impl_->conn_mu, std::defer_lock);
  if (!conn_lock.try_lock_until(deadline)) return fail(kPingerTimeout);
  detail::ContextWaker waker(ctx);
  const std::string request = http1::FormatHeadRequest(address, version::GetHTTPUserAgent());

  // A kept connection may have been closed by the peer while idle; like any
  // HTTP client, a request that fails on a reused connection before any
  // answer arrived is sent once more on a new one.
  for (int attempt = 0;; ++attempt) {
    auto& conn = impl_->conn;
    if (conn && (impl_->clock.Steady() - impl_->idle_since >= kIdleConnTimeout ||
                 !conn->DrainIdle())) {
      conn.reset();
    }
    const bool reused = conn != nullptr;
    if (!conn) {
      auto dialed = impl_->tls->Dial(waker, impl_->host, impl_->port, deadline);
      if (!dialed) return fail(dialed.error());
      conn = std::move(*dialed);
      impl_->opened.fetch_add(1);
    }

    // The round trip starts as the last request bytes go to the kernel, not
    // when the write call returns: by then the answer may be waiting.
    detail::SendStamp written_at{};
    Status written = conn->WriteAll(waker, request, deadline, &written_at);
    std::optional<detail::SteadyTime> first_byte_at;
    int64_t first_byte_kernel_ns = 0;
    std::string in;
    Expected<http1::ResponseHead> head = Unexpected("EOF");
    if (written) {
      head = http1::ReadResponseHead(
          [&](std::string& out) {
            detail::SteadyTime at;
            int64_t kernel_ns = 0;
            Status st = conn->ReadSome(waker, out, deadline, &at, &kernel_ns);
            if (st && !first_byte_at) {
              first_byte_at = at;
              first_byte_kernel_ns = kernel_ns;
            }
            return st;
          },
          in);
    }
    if (!written || !head) {
      Error cause = written ? head.error() : written.error();
      conn.reset();
      if (reused && attempt == 0 && !first_byte_at && !Is(cause, kPingerTimeout) &&
          !ctx.IsDone()) {
        continue;
      }
      return fail(cause);
    }
    // A HEAD response has no body; keep the connection only when the server
    // means to, and when nothing follows the head.
    if (!head->keep_alive || in.size() > head->head_size) {
      conn.reset();
    } else {
      impl_->MarkIdle();
    }
    if (head->status >= 500) return Unexpected(text::Errorf("http ping failure: %d", head->status));
    if (!first_byte_at || *first_byte_at < written_at.steady) {
      return Unexpected("invalid http ping timing");
    }
    // Up to the kernel's stamp of the answer's first bytes, checked against
    // the monotonic measure.
    return detail::RoundTrip(written_at, first_byte_kernel_ns, *first_byte_at);
  }
}

Expected<std::shared_ptr<RoundTripper>> NewHTTPSRoundTripper(std::string_view address,
                                                             const PingerOptions& options) {
  return std::shared_ptr<RoundTripper>(
      std::make_shared<HTTPSRoundTripper>(std::string(address), options));
}

}  // namespace qel::anyping
