// A lean HTTPS/1.1 client for the speed-route bench, so that the figures are
// the server's rather than the client's: curl reads 16 KiB at a time and
// writes it out again, which on this loopback keeps curl's own core busy
// before the server's is.
//
//   speed_client down|up <port> <path> <bytes> <ca-file>
//
// "down" sends GET <path> and reads the body (its Content-Length) away;
// "up" posts <bytes> zero bytes to <path> and reads the answer. Reads take
// every record the kernel holds (read-ahead into a 256 KiB buffer); writes
// leave in 256 KiB batches of records. Exits 0 when the whole body went
// through and the status was 200, printing the answer's head line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kBuffer = 256 * 1024;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "speed_client: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

void WriteAll(SSL* ssl, const char* data, size_t n) {
  size_t written = 0;
  if (n > 0 && SSL_write_ex(ssl, data, n, &written) != 1) Die("write");
}

// Reads the response head; leaves any body bytes read with it in `rest`.
std::string ReadHead(SSL* ssl, std::string& rest) {
  std::string got;
  std::vector<char> buf(kBuffer);
  while (true) {
    size_t n = 0;
    if (SSL_read_ex(ssl, buf.data(), buf.size(), &n) != 1) Die("read head");
    got.append(buf.data(), n);
    auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      rest = got.substr(end + 4);
      return got.substr(0, end + 2);
    }
  }
}

long long ContentLength(const std::string& head) {
  for (const char* name : {"Content-Length: ", "content-length: "}) {
    auto at = head.find(name);
    if (at != std::string::npos) return std::atoll(head.c_str() + at + std::strlen(name));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) Die("usage: speed_client down|up <port> <path> <bytes> <ca-file>");
  const std::string mode = argv[1];
  const int port = std::atoi(argv[2]);
  const std::string path = argv[3];
  const long long bytes = std::atoll(argv[4]);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr || SSL_CTX_load_verify_locations(ctx, argv[5], nullptr) != 1) Die("CA");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  SSL* ssl = SSL_new(ctx);
  BIO* socket_bio = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO* buffered = BIO_new(BIO_f_buffer());
  if (ssl == nullptr || socket_bio == nullptr || buffered == nullptr ||
      BIO_set_write_buffer_size(buffered, kBuffer) != 1) {
    Die("TLS stream");
  }
  BIO_up_ref(socket_bio);
  SSL_set_bio(ssl, socket_bio, BIO_push(buffered, socket_bio));
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set1_host(ssl, "localhost");
  SSL_set_read_ahead(ssl, 1);
  SSL_set_default_read_buffer_len(ssl, kBuffer);
  if (SSL_connect(ssl) != 1) Die("handshake");

  std::string request = (mode == "up" ? "POST " : "GET ") + path +
                        " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  if (mode == "up") request += "Content-Length: " + std::to_string(bytes) + "\r\n";
  request += "\r\n";
  WriteAll(ssl, request.data(), request.size());
  if (mode == "up") {
    std::vector<char> zeros(kBuffer, 0);
    for (long long left = bytes; left > 0;) {
      size_t n = static_cast<size_t>(std::min<long long>(left, kBuffer));
      WriteAll(ssl, zeros.data(), n);
      left -= static_cast<long long>(n);
    }
  }
  if (BIO_flush(SSL_get_wbio(ssl)) != 1) Die("flush");

  std::string rest;
  std::string head = ReadHead(ssl, rest);
  long long length = ContentLength(head);
  long long body = static_cast<long long>(rest.size());
  std::vector<char> buf(kBuffer);
  while (length < 0 || body < length) {
    size_t n = 0;
    if (SSL_read_ex(ssl, buf.data(), buf.size(), &n) != 1) break;
    body += static_cast<long long>(n);
  }
  std::printf("%s", head.substr(0, head.find("\r\n") + 2).c_str());
  bool ok = head.starts_with("HTTP/1.1 200") && (length < 0 || body == length) &&
            (mode == "up" || length == bytes);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  return ok ? 0 : 1;
}
