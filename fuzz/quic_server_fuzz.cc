// Fuzz target: the HTTP/3 server's packet path. The input is a run of
// datagrams, each prefixed by a two-byte big-endian length, fed to one server
// engine from a fixed peer address with its timers run between them. Nothing
// a peer sends may crash the server or make it read out of bounds.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/quic/server.h"
#include "probes/tls_testing.h"

namespace {

const qel::quic::ServerConfig& Config() {
  static const qel::quic::ServerConfig config = [] {
    auto ca = qel::anyping::testing::MakeCA("fuzz CA");
    auto leaf = qel::anyping::testing::MakeLeaf(ca, {"localhost"}, {"127.0.0.1"});
    qel::quic::ServerConfig c;
    c.cert_pem = leaf.cert_pem;
    c.key_pem = leaf.key_pem;
    return c;
  }();
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto engine = qel::quic::ServerEngine::New(
      Config(), [](const uint8_t*, size_t, const sockaddr*, socklen_t) {});
  if (!engine) return 0;
  sockaddr_in local{}, peer{};
  local.sin_family = peer.sin_family = AF_INET;
  local.sin_addr.s_addr = peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(443);
  peer.sin_port = htons(40000);
  size_t at = 0;
  while (at + 2 <= size) {
    size_t len = (size_t(data[at]) << 8) | data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    (*engine)->OnDatagram(data + at, len, reinterpret_cast<sockaddr*>(&local), sizeof local,
                          reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    (*engine)->Tick();
    at += len;
  }
  return 0;
}
