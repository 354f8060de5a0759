// The tests' one port finder: a port nobody holds at this moment, found by
// binding port 0 and releasing it. Nothing reserves the port afterwards, so a
// test that needs a port nobody listens on (a refused connection) or one to
// hand to a server about to start uses it straight away.
// Fails by returning 0 (no socket, or `address` not an IPv4 address of this
// host); callers check for 0 where it matters. Safe from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace qel::testing {

// A free port of `type` (SOCK_STREAM or SOCK_DGRAM) on `address`.
inline uint16_t FreePort(int type = SOCK_STREAM, const std::string& address = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return 0;
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// A port of `address` free for both TCP and UDP at once (for servers that
// open both on one number); a few tries, then 0.
inline uint16_t FreeTcpUdpPort(const std::string& address = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    sockaddr_in bound = a;
    const int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (t < 0) return 0;
    socklen_t len = sizeof bound;
    bool ok = bind(t, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 &&
              getsockname(t, reinterpret_cast<sockaddr*>(&bound), &len) == 0;
    if (ok) {
      const int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ok = u >= 0 && bind(u, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0;
      if (u >= 0) close(u);
    }
    close(t);
    if (ok) return ntohs(bound.sin_port);
  }
  return 0;
}

}  // namespace qel::testing
