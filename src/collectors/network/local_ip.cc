/*
 * Lets the kernel choose the route: connecting the socket fixes a source address, which is then
 * read back and turned into text. A failed step ends the function with that step's name and the
 * system's error text.
 */
#include "collectors/network/local_ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel::collectors::network {
namespace {

// Closes the descriptor on every return path. It cannot be copied, since two owners would close
// the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads errno, so call it directly after the failing call, before another one can overwrite it.
Error SystemError(const char* op) { return Error(std::string(op) + ": " + std::strerror(errno)); }

}  // namespace

Expected<std::string> LocalIPForInternet() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Unexpected(SystemError("socket"));
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    return Unexpected(SystemError("dial udp 8.8.8.8:80"));
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return Unexpected(SystemError("getsockname"));
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) {
    return Unexpected(SystemError("inet_ntop"));
  }
  return std::string(text);
}

}  // namespace qel::collectors::network
