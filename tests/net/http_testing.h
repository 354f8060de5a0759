// Shared pieces of the HTTP tests: certificates from a test CA, servers on
// loopback, and child processes (curl, nghttpd, h2load) run and stopped by pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string_view>
#include <memory>
#include <string>
#include <vector>

#include "net/http/server.h"
#include "net/tls/certificate.h"
#include "support/free_port.h"
#include "support/test_ca.h"

namespace qel::http::testing {

// A CA with a server leaf for "localhost"/127.0.0.1 and two client leaves
// ("sensor-01", "sensor-02").
struct Pki {
  Pki();
  qel::testing::TestCa ca;
  qel::testing::IssuedLeaf server;
  qel::testing::IssuedLeaf client1;
  qel::testing::IssuedLeaf client2;
  std::shared_ptr<const tls::Certificate> server_cert;
  std::shared_ptr<const tls::Certificate> client1_cert;
  std::shared_ptr<const tls::Certificate> client2_cert;
  tls::CaPool roots;
};

// Server options for TLS on 127.0.0.1 with `pki`'s server certificate.
ServerOptions TlsServerOptions(const Pki& pki);

std::unique_ptr<Server> MustStart(ServerOptions options, Handler handler);

struct ProcessResult {
  int exit_code = -1;  // -1 when killed at the time limit
  std::string out;
  std::string err;
};

// Runs argv[0] with its arguments to completion (killed after `limit`),
// collecting its output.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

// A long-running child (a server), stopped with SIGTERM by pid when dropped.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits until 127.0.0.1:`port` accepts connections; false after `limit`.
bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(5));

// A free TCP port on 127.0.0.1 (bound and released): the tests' one finder.
using qel::testing::FreePort;

// A raw TCP connection to 127.0.0.1:port whose reads give up after `recv_limit`.
class RawConn {
 public:
  explicit RawConn(int port, int rcvbuf = 0,
                   std::chrono::milliseconds recv_limit = std::chrono::seconds(5));
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool Send(std::string_view data);
  // Everything until the peer closes (or the time limit).
  std::string ReadAll();
  // What arrives until it holds `marker` (or the peer closes, or the time
  // limit passes).
  std::string ReadUntil(std::string_view marker);
  // True once the peer has closed (reads what is left first).
  bool PeerClosed();
  bool connected() const { return connected_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A plain GET of http://127.0.0.1:port/ by curl (HTTP/2 with prior
// knowledge when `h2`), given up after 5 s; the body, or "" with curl's error.
std::string CurlGet(int port, bool h2 = false);

}  // namespace qel::http::testing
