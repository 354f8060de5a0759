// Fuzz target: the HTTP/3 server past its handshake, driven through the
// operations of quic_fuzz_session.h with a handler that reads the request
// body and echoes it. Nothing a peer sends may crash the server or make it
// read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "quic_fuzz_session.h"
#include "support/test_ca.h"

namespace {

const qel::quic::ServerConfig& Config() {
  static const qel::quic::ServerConfig config = [] {
    qel::testing::TestCa ca("fuzz CA");
    auto leaf = ca.IssueServer({.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
    qel::quic::ServerConfig c;
    c.cert_pem = leaf.chain_pem;
    c.key_pem = leaf.key_pem;
    // Requests go through the handler path the API uses: the body read (as
    // far as it has come) and echoed after a header.
    c.serve = [](qel::http::ServerRequest& r, qel::http::ResponseWriter& w) {
      auto body = r.ReadAll(64 * 1024);
      w.header().Set("X-Path", std::string(r.Path()));
      if (!body) {
        w.WriteHeader(400);
        return;
      }
      (void)w.Write(*body);
    };
    return c;
  }();
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qel::quic::fuzzing::RunOperations(Config(), data, size);
}
