// Heap held for trusting the system's roots, measured with mallinfo2 in one
// process (so each figure is what one more holder costs once the libraries
// have run their own first-use set-up):
//  - OpenSSL: the process's shared store (tls::SystemRoots) once a chain
//    has been verified against it, beside a store given OpenSSL's default
//    set-up (the whole bundle parsed), and the time to build each.
//  - QUIC (GnuTLS): the heap each live connection holds, dialled to our own
//    server on loopback in the same process (so the figure includes the
//    server's side of it, the same in every case), for each way the client
//    checks the server: skipped, a verify function (the HTTP/3 pinger's
//    way), and GnuTLS's standard check against the system's trust plus the
//    test CA. The differences between the cases are the client's trust.
// Counters: heap_kib (per store or per connection), and for the stores
// build_ms.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "net/quic/client.h"
#include "net/quic/server.h"
#include "net/tls/chain_check.h"
#include "net/tls/system_roots.h"
#include "support/test_ca.h"

namespace {

using namespace qel;

size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Verifies the first root of the system bundle against `store` (as its own
// leaf, no purpose): what a handshake's lookup of its anchor loads.
void VerifyOneRoot(X509_STORE* store) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(X509_get_default_cert_file(), "r"),
                                                BIO_free);
  if (bio == nullptr) return;
  std::unique_ptr<X509, decltype(&X509_free)> root(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  if (root && X509_STORE_CTX_init(ctx.get(), store, root.get(), nullptr) == 1) {
    (void)X509_verify_cert(ctx.get());
  }
}

void BM_SystemRootStore(benchmark::State& state) {
  const bool default_setup = state.range(0) == 1;
  for (auto _ : state) {
    // The process's first use of the store's machinery, outside the figure.
    if (!default_setup) {
      static bool warmed = [] {
        X509_STORE* s = X509_STORE_new();
        VerifyOneRoot(s);
        X509_STORE_free(s);
        return true;
      }();
      (void)warmed;
    }
    const size_t before = HeapInUse();
    const auto start = std::chrono::steady_clock::now();
    X509_STORE* store = X509_STORE_new();
    if (default_setup) {
      X509_STORE_set_default_paths(store);
    } else {
      tls::AddSystemRoots(store);
    }
    const auto built = std::chrono::steady_clock::now();
    VerifyOneRoot(store);
    state.counters["heap_kib"] = double(HeapInUse() - before) / 1024;
    state.counters["build_ms"] = std::chrono::duration<double, std::milli>(built - start).count();
    X509_STORE_free(store);
  }
}
BENCHMARK(BM_SystemRootStore)->ArgName("openssl_default_setup")->Arg(0)->Arg(1)->Iterations(3);

void BM_QuicClientHeap(benchmark::State& state) {
  constexpr int kConnections = 4;
  testing::TestCa ca("qel trust bench");
  auto leaf = ca.IssueServer({.ip_addresses = {"127.0.0.1"}});
  auto server = quic::Server::Listen("127.0.0.1:0", quic::ServerConfig{leaf.chain_pem, leaf.key_pem});
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  const std::string address = "127.0.0.1:" + std::to_string((*server)->Port());
  quic::ClientConfig config;
  config.server_name = "127.0.0.1";
  switch (state.range(0)) {
    case 0:
      config.insecure_skip_verify = true;
      break;
    case 1: {
      auto check = std::make_shared<const tls::ServerChainCheck>(
          *tls::CaPool::FromPem(ca.RootPem()));
      config.verify_peer = [check](const std::vector<std::string>& chain, std::string_view name) {
        return check->VerifyDer(chain, name);
      };
      break;
    }
    default:
      config.extra_roots_pem = ca.RootPem();
      break;
  }
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::seconds(60),
                                            runtime::RealClock());
  // One connection first, so the figure leaves out the libraries' first use.
  (void)quic::Dial(ctx, address, config);
  for (auto _ : state) {
    const size_t before = HeapInUse();
    std::vector<std::shared_ptr<quic::Connection>> live;
    for (int i = 0; i < kConnections; ++i) {
      auto conn = quic::Dial(ctx, address, config);
      if (!conn) {
        state.SkipWithError(conn.error().Message().c_str());
        return;
      }
      live.push_back(*conn);
    }
    state.counters["heap_kib"] = double(HeapInUse() - before) / 1024 / kConnections;
  }
  cancel();
}
BENCHMARK(BM_QuicClientHeap)
    ->ArgName("check")  // 0 skipped, 1 verify function, 2 standard (system trust + test CA)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
