/*
 * Runs a small TLS server on one background thread. The constructor loads the leaf and its key
 * into an SSL_CTX, binds a loopback socket and then starts Serve, which takes a connection through
 * handshake, requests and teardown before it polls for the next. The test's thread and Serve share
 * atomics: status, delay and stop flag go in, counters come out. The destructor sets the flag and
 * joins, and the short socket waits let Serve notice it.
 */
#include "probes/test_https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace qel::anyping::testing {
namespace {

// Every certificate of a PEM text, in order.
std::vector<X509*> ReadCerts(const std::string& pem) {
  std::vector<X509*> out;
  // The BIO reads the string's own bytes without a copy, so `pem` has to outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(c);
  ERR_clear_error();  // the end of the text
  BIO_free(bio);
  return out;
}

EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return k;
}

}  // namespace

struct TestHTTPSServer::State {
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  ~State() {
    if (listen_fd >= 0) close(listen_fd);
    SSL_CTX_free(ctx);
  }
};

TestHTTPSServer::TestHTTPSServer(const qel::testing::IssuedLeaf& leaf, bool send_intermediate)
    : s_(std::make_unique<State>()) {
  // A client that gives up closes its end; our late answer must not end the
  // test program.
  signal(SIGPIPE, SIG_IGN);
  s_->ctx = SSL_CTX_new(TLS_server_method());
  std::vector<X509*> chain = ReadCerts(leaf.chain_pem);
  EVP_PKEY* key = ReadKey(leaf.key_pem);
  // The context takes its own references to the leaf and the key, so ours are freed below; at(0)
  // throws if the PEM text held no certificate.
  SSL_CTX_use_certificate(s_->ctx, chain.at(0));
  SSL_CTX_use_PrivateKey(s_->ctx, key);
  X509_free(chain[0]);
  for (size_t i = 1; i < chain.size(); ++i) {
    if (send_intermediate) {
      SSL_CTX_add0_chain_cert(s_->ctx, chain[i]);  // takes it
    } else {
      X509_free(chain[i]);
    }
  }
  EVP_PKEY_free(key);

  s_->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(s_->listen_fd, 16);
  socklen_t len = sizeof addr;
  getsockname(s_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because Serve uses the context and the listening socket at once.
  thread_ = std::thread([this] { Serve(); });
}

TestHTTPSServer::~TestHTTPSServer() {
  stop_ = true;
  // The join comes before the members are destroyed, so Serve can't touch a freed context or a
  // closed listening socket.
  thread_.join();
}

// One connection at a time: enough for a pinger, which keeps one.
void TestHTTPSServer::Serve() {
  while (!stop_) {
    pollfd p{s_->listen_fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept4(s_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_++;
    timeval tv{0, 20000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(s_->ctx);
    SSL_set_fd(ssl, fd);
    int hs = 0;
    // With the 20 ms receive timeout, 100 tries give a silent client about 2 s before the
    // handshake is given up.
    for (int tries = 0; tries < 100 && !stop_; ++tries) {
      hs = SSL_accept(ssl);
      if (hs == 1) break;
      int err = SSL_get_error(ssl, hs);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE &&
          !(err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) {
        break;
      }
    }
    std::string in;
    while (hs == 1 && !stop_) {
      char buf[4096];
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        int err = SSL_get_error(ssl, n);
        ERR_clear_error();
        if (err == SSL_ERROR_WANT_READ ||
            (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) {
          continue;
        }
        break;
      }
      in.append(buf, static_cast<size_t>(n));
      size_t end;
      // A read may end inside a request or hold several. With "A\r\n\r\nB" in the buffer, one
      // answer goes out and "B" waits for more bytes. Bodies aren't parsed: a request ends at its
      // blank line.
      while ((end = in.find("\r\n\r\n")) != std::string::npos) {
        in.erase(0, end + 4);
        requests_++;
        // The request is already counted here, so a test can see it while its answer is pending.
        // The status is read after the sleep, so a SetStatus made meanwhile applies to this
        // answer.
        if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
        std::string reply = "HTTP/1.1 " + std::to_string(status_.load()) +
                            " Test\r\nContent-Length: 0\r\n\r\n";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      }
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    closed_++;
    // SSL_get_error looks at this thread's error queue, so leftovers from this connection would
    // distort the verdict on the next.
    ERR_clear_error();
  }
}

}  // namespace qel::anyping::testing
