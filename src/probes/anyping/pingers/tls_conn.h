// One TLS client connection on a TCP socket of our own, with every blocking
// step bounded by a deadline and the caller's context. Internal to the HTTPS
// round tripper; OpenSSL stays inside the .cc files.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/netbind/netbind.h"
#include "probes/anyping/pingers/socket_wait.h"

namespace qel::tls {
class CaPool;
}  // namespace qel::tls

namespace qel::anyping::detail {

struct TLSConfig {
  std::string server_name;  // SNI (not sent for IP literals) and the name checked
  bool skip_verify = false;
  // Set: the server may also chain to these roots, whatever its names
  // (tls::ServerChainCheck).
  std::shared_ptr<const tls::CaPool> additional_roots;
  netbind::ControlFunc control;
};

class TLSConn;

// The TLS settings of one round tripper, turned into a context by
// tls::NewClientContext once (on the first dial: loading the system roots is
// not cheap) and shared by every connection it dials. Dial may be called
// from any thread.
class TLSClient {
 public:
  explicit TLSClient(TLSConfig config);
  ~TLSClient();
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  // Connects to host:port and completes the handshake before `deadline`
  // (kPingerTimeout after it) or the waker's context ends.
  Expected<std::unique_ptr<TLSConn>> Dial(const ContextWaker& waker, std::string_view host,
                                          std::string_view port, SteadyTime deadline);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// One connection; one user at a time.
class TLSConn {
 public:
  ~TLSConn();

  // Writes all of `data`. `last_send_at` (when given) receives the moment
  // just before the last bytes were handed to the kernel: the start of a
  // round trip, which may end before this call returns.
  Status WriteAll(const ContextWaker& waker, std::string_view data, SteadyTime deadline,
                  SendStamp* last_send_at = nullptr);

  // Reads at least one byte of application data into `out` (appending).
  // `first_byte_at` receives the moment the socket turned readable for the
  // read that produced the data; `first_byte_kernel_ns` (when given) the
  // kernel's receive stamp (wall nanoseconds) of the first bytes that
  // arrived since the last WriteAll, 0 when there is none. Fails with "EOF"
  // when the peer closed.
  Status ReadSome(const ContextWaker& waker, std::string& out, SteadyTime deadline,
                  SteadyTime* first_byte_at, int64_t* first_byte_kernel_ns = nullptr);

  // Without waiting: processes whatever the peer sent while idle (such as
  // TLS session tickets). False when the connection is closed, broken, or
  // holds unexpected application data: it must not be reused.
  bool DrainIdle();

  struct State;

 private:
  friend class TLSClient;
  TLSConn() = default;
  std::unique_ptr<State> s_;
};

}  // namespace qel::anyping::detail
