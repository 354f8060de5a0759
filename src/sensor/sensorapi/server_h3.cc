// The sensor port's HTTP/3 listener, and Start, which runs it beside the
// HTTPS listener.
#include "foundation/async/group.h"
#include "foundation/log/log.h"
#include "net/quic/server.h"
#include "sensor/sensorapi/middleware.h"
#include "sensor/sensorapi/server.h"

namespace qel::sensorapi {
namespace {

// Handed to each server's Stop in turn, so it bounds one server and not the whole list.
constexpr auto kH3StopGrace = std::chrono::seconds(5);

// "::" bound as "[::]:P"; an IPv4 address as "A:P".
std::string ListenAddress(const std::string& address, uint16_t port) {
  // A colon marks an IPv6 address; the brackets keep its own colons apart from the port's, so
  // "::1" with port 8443 gives "[::1]:8443".
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
  return address + ":" + std::to_string(port);
}

void StopAll(std::vector<std::unique_ptr<quic::Server>>& servers) {
  for (auto& s : servers) {
    // A failed stop is only logged, so the servers after it are still stopped before clear()
    // destroys them.
    if (auto st = s->Stop(kH3StopGrace); !st) {
      log::Warn("sensor API h3 listener stopped with requests unfinished", {log::Attr("error", st.error())});
    }
  }
  servers.clear();
}

}  // namespace

quic::ServerConfig Server::H3Config() const {
  quic::ServerConfig config;
  const std::vector<Middleware> transport = {MiddlewareCORS()};
  config.serve = Adapt(options_.routes(transport, NewRouteAuth()), false);
  config.certificate = tls::FromSource(cert_);
  if (options_.client_roots && !options_.client_roots->Empty()) {
    config.client_auth = tls::ClientAuth::kRequest;
    config.client_roots = *options_.client_roots;
  }
  config.max_udp_payload = kH3InitialPacketSize;
  config.never_blocks = NeverBlocks();
  return config;
}

Status Server::StartH3(const runtime::Context& ctx, uint16_t port) {
  // Built before the loop, so the route table builder runs once however many addresses there are.
  quic::ServerConfig config = H3Config();
  std::vector<std::unique_ptr<quic::Server>> servers;
  for (const std::string& address : options_.sensor_addresses) {
    auto s = quic::Server::Listen(ListenAddress(address, port), config);
    // "::" (every interface, both families) falls back to "0.0.0.0" on a
    // machine without IPv6.
    if (!s && address == "::" && s.error().Message().find("in use") == std::string::npos) {
      // An "in use" error does not get here: the port is taken, and binding IPv4 alone could hide
      // that. If this bind fails too, s keeps the error from "::", which the caller then sees.
      if (auto v4 = quic::Server::Listen(ListenAddress("0.0.0.0", port), config)) s = std::move(v4);
    }
    if (!s) {
      // One address that cannot be bound fails the whole listener, so those already listening are
      // stopped first.
      StopAll(servers);
      return Unexpected(s.error());
    }
    servers.push_back(std::move(*s));
  }
  ctx.Wait();
  log::Info("shutting down h3 server");
  StopAll(servers);
  return {};
}

Status Server::Start(const runtime::Context& ctx, uint16_t port) {
  log::Info("Starting sensor server", {log::Attr("port", unsigned{port})});
  // Capturing ctx by reference holds because Parallel returns only after both listeners have.
  return async::Parallel({
      [this, &ctx, port]() -> Status {
        Status st = StartH3(ctx, port);
        // Reported at once: the HTTPS listener goes on until the end.
        if (!st) log::Error("h3 server failed", {log::Attr("error", st.error())});
        return st;
      },
      [this, &ctx, port]() { return StartH2(ctx, port, /*alt_svc=*/true); },
  });
}

}  // namespace qel::sensorapi
