/*
 * Gives HTTP tests what they need around a server: certificates from a test CA, a started server,
 * child processes and a bare loopback socket. Certificates flow from the CA through Load into Pki,
 * and from there into the server options. Child processes come in two kinds: one is run to its end
 * with output collected, the other stays up until its object is destroyed. Setup failures in Load
 * and MustStart are recorded as non-fatal test failures and yield null, so the calling test goes
 * on running.
 */
#include "net/http_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <thread>

extern char** environ;

namespace qel::http::testing {

namespace {

std::shared_ptr<const tls::Certificate> Load(const qel::testing::IssuedLeaf& leaf) {
  auto cert = tls::Certificate::FromPem(leaf.chain_pem, leaf.key_pem);
  if (!cert) {
    ADD_FAILURE() << cert.error().Message();
    return nullptr;
  }
  return *cert;
}

// The pointers borrow from the strings in argv, which must outlive the spawn call. The closing
// null is how posix_spawnp finds the end of the list.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Pki::Pki() {
  server = ca.IssueServer({.common_name = "localhost",
                           .dns_names = {"localhost"},
                           .ip_addresses = {"127.0.0.1"}});
  client1 = ca.IssueClient({.common_name = "sensor-01"}, "client1");
  client2 = ca.IssueClient({.common_name = "sensor-02"}, "client2");
  server_cert = Load(server);
  client1_cert = Load(client1);
  client2_cert = Load(client2);
  roots = *tls::CaPool::FromPem(ca.RootPem());
}

ServerOptions TlsServerOptions(const Pki& pki) {
  ServerOptions o;
  tls::ServerSettings s;
  s.certificate = tls::FromSource(std::make_shared<tls::CertificateSource>(pki.server_cert));
  o.tls = s;
  return o;
}

std::unique_ptr<Server> MustStart(ServerOptions options, Handler handler) {
  auto server = Server::Start(std::move(options), std::move(handler));
  if (!server) {
    ADD_FAILURE() << server.error().Message();
    return nullptr;
  }
  return std::move(*server);
}

ProcessResult RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ProcessResult result;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of the child, except for the copies dup2 makes at 1 and
  // 2, which do not inherit the flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  auto args = Argv(argv);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end, the read ends never report end of file and the loop below
  // could not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.err = "cannot start " + argv[0];
    return result;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Both pipes are watched together, so a child that fills one is not stuck while the parent waits
  // on the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  bool killed = false;
  char buf[65536];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // Time left is above zero here unless the child was killed, so poll never gets a negative
    // timeout, which would mean waiting forever.
    int n = poll(fds, 2, killed ? 1000 : static_cast<int>(left.count()));
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A pipe closed with nothing left to read may report POLLHUP alone, so that must lead to the
      // read that sees the end.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        close(fds[i].fd);
        // poll skips entries with a negative descriptor, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  auto args = Argv(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // With -1 kept here the destructor does nothing; passed to kill, -1 would signal every process
  // it may reach.
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Allows about 2 s (200 waits of 10 ms) for a clean exit before SIGKILL; waitpid also reaps the
  // child.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

RawConn::RawConn(int port, int rcvbuf, std::chrono::milliseconds recv_limit) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because TCP settles its window scaling during the handshake.
  if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. A limit of
  // 0 would mean no timeout at all.
  timeval tv{static_cast<time_t>(recv_limit.count() / 1000),
             static_cast<suseconds_t>((recv_limit.count() % 1000) * 1000)};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawConn::~RawConn() { close(fd_); }

bool RawConn::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test program. send may take only part, hence the loop.
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string RawConn::ReadAll() {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string RawConn::ReadUntil(std::string_view marker) {
  std::string out;
  char buf[4096];
  // Searches all the text so far, so a marker split across two reads is still found. Bytes that
  // arrived after the marker are returned too and will not be read again.
  while (out.find(marker) == std::string::npos) {
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool RawConn::PeerClosed() {
  char buf[4096];
  while (true) {
    // Never waits: an open but quiet connection gives EAGAIN and so false, while other errors,
    // such as a reset, count as closed. Data read on the way is discarded.
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

std::string CurlGet(int port, bool h2) {
  std::vector<std::string> argv = {"curl", "-sS", "-m", "5"};
  if (h2) argv.push_back("--http2-prior-knowledge");
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/");
  // The outer limit is longer than curl's own 5 s, so curl normally gives up first and can report
  // why.
  auto res = RunProcess(argv, std::chrono::seconds(10));
  return res.exit_code == 0 ? res.out : "" + res.err;
}

}  // namespace qel::http::testing
