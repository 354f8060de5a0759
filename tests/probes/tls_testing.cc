/*
 * Makes throwaway certificates and serves them over TLS on loopback. Make builds and signs both
 * kinds of certificate; MakeCA and MakeLeaf choose its inputs, and certificates travel between
 * calls as PEM text, so callers hold no OpenSSL objects. The server's constructor parses that text
 * into an SSL_CTX, binds a socket and starts Serve on its own thread. From then on the test and
 * Serve share atomics for status, delay, stop flag and counters, and the destructor stops and
 * joins the thread.
 */
#include "probes/tls_testing.h"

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

std::string ToPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so the bytes are copied out before the BIO is freed.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string KeyToPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher writes the key unencrypted, which lets ReadKey load it without a passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// Reads the first certificate of the text and gives null if there is none. The caller owns the
// result.
X509* ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return c;
}

EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return k;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // The context names issuer and subject for extension values that are derived from them; a
  // self-signed certificate passes itself as both.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Builds a fresh P-256 key and a certificate for it. A null `issuer` and `issuer_key` make it
// self-signed: it is then its own signer, and its own key signs it. `dns` and `ips` are used for
// leaves and ignored when `ca` is true.
TestCert Make(const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
              const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert, 2);
  // Shared by all calls in the process, so two certificates from one CA differ in serial number
  // even when made on different threads.
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Valid from an hour ago until a day from now, so a small clock difference doesn't make a new
  // certificate "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (ca) {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, signer, NID_ext_key_usage, "serverAuth");
    std::string san;
    for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
    if (!san.empty()) AddExt(cert, signer, NID_subject_alt_name, san);
  }
  // Signing comes after all fields and extensions are set, since the signature covers them and a
  // later change would break it.
  X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  TestCert out{ToPEM(cert), KeyToPEM(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

TestCert MakeCA(const std::string& common_name) {
  return Make(common_name, nullptr, nullptr, true, {}, {});
}

TestCert MakeLeaf(const TestCert& ca, const std::vector<std::string>& dns_names,
                  const std::vector<std::string>& ips) {
  X509* issuer = ReadCert(ca.cert_pem);
  EVP_PKEY* key = ReadKey(ca.key_pem);
  // The common name is fixed; the hosts a leaf stands for go into its subject alternative names.
  TestCert out = Make("qel test leaf", issuer, key, false, dns_names, ips);
  X509_free(issuer);
  EVP_PKEY_free(key);
  return out;
}

std::string PEMToDER(const std::string& pem) {
  X509* c = ReadCert(pem);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free. `pem` must hold a certificate, as the parse isn't checked.
  int len = i2d_X509(c, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  X509_free(c);
  return out;
}

// Owns the context and the listening socket. The -1 marks a socket not yet opened, and
// SSL_CTX_free accepts null, so a partly built State can be destroyed.
struct TestHTTPSServer::State {
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  ~State() {
    if (listen_fd >= 0) close(listen_fd);
    SSL_CTX_free(ctx);
  }
};

TestHTTPSServer::TestHTTPSServer(const TestCert& leaf, const TestCert* chain)
    : s_(std::make_unique<State>()) {
  // A client that gives up closes its end; our late answer must not end the
  // test program.
  signal(SIGPIPE, SIG_IGN);
  s_->ctx = SSL_CTX_new(TLS_server_method());
  X509* cert = ReadCert(leaf.cert_pem);
  EVP_PKEY* key = ReadKey(leaf.key_pem);
  SSL_CTX_use_certificate(s_->ctx, cert);
  SSL_CTX_use_PrivateKey(s_->ctx, key);
  // The add0 call takes over the parsed certificate, so it isn't freed here, unlike `cert` and
  // `key`, of which the context holds its own references.
  if (chain != nullptr) SSL_CTX_add0_chain_cert(s_->ctx, ReadCert(chain->cert_pem));  // takes it
  X509_free(cert);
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
  // The bind left the port at zero, so the kernel picked one; it is read back here for port() and
  // address().
  getsockname(s_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

TestHTTPSServer::~TestHTTPSServer() {
  stop_ = true;
  thread_.join();
}

// One connection at a time: enough for a pinger, which keeps one.
void TestHTTPSServer::Serve() {
  while (!stop_) {
    pollfd p{s_->listen_fd, POLLIN, 0};
    // Waits at most 20 ms, so an idle server sees `stop_` soon after the destructor sets it.
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept4(s_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_++;
    // 20000 µs, or 20 ms: a quiet client makes SSL_read return, and the loop below gets to check
    // `stop_`.
    timeval tv{0, 20000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(s_->ctx);
    SSL_set_fd(ssl, fd);
    int hs = 0;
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
    // A failed handshake skips this loop but still goes through the cleanup, so it counts in
    // `closed_` as well as in `accepted_`.
    while (hs == 1 && !stop_) {
      char buf[4096];
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        int err = SSL_get_error(ssl, n);
        ERR_clear_error();
        if (err == SSL_ERROR_WANT_READ ||
            (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) {
          // A timeout isn't the end of the connection: it stays open, with any partial request
          // kept in `in`.
          continue;
        }
        break;
      }
      in.append(buf, static_cast<size_t>(n));
      size_t end;
      while ((end = in.find("\r\n\r\n")) != std::string::npos) {
        in.erase(0, end + 4);
        requests_++;
        // The sleep isn't cut short by `stop_`, so the destructor may have to wait out a long
        // delay.
        if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
        std::string reply = "HTTP/1.1 " + std::to_string(status_.load()) +
                            " Test\r\nContent-Length: 0\r\n\r\n";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      }
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    // Counted after close(), so a test that sees the count rise knows the descriptor is already
    // released.
    closed_++;
    ERR_clear_error();
  }
}

}  // namespace qel::anyping::testing
