/*
 * Runs a real mosquitto process from a generated configuration and provides an MQTT client for the
 * cloud's side. The FakeBroker constructor settles ports, certificate and config file; Start then
 * launches the process, and Pause, Resume and Kill signal the pid it stored. CloudClient spans two
 * threads: callbacks on libmosquitto's network thread write results into State under its mutex,
 * while Connect, Publish and Next wait on the condition variable for the result they need. Connect
 * comes first, because it starts that thread.
 */
#include "support/fake_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

// POSIX leaves declaring this variable to the program; Start passes it on so the broker inherits
// the test's environment.
extern char** environ;

namespace qel::testing {
namespace {

// Binding to port 0 makes the kernel choose an unused port, which getsockname reads back. The
// socket stays open in `keep_fd` and the caller must close it; while it is held, a second call
// cannot get the same port.
int FreePort(int& keep_fd) {
  keep_fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(keep_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  socklen_t len = sizeof addr;
  getsockname(keep_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Probes with a plain TCP connection that is dropped at once. No TLS handshake takes place, so
// true says only that something listens, not that its certificates work.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The library must be initialised before a client is created; call_once does it a single time per
// process, even with clients made on several threads.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

FakeBroker::FakeBroker(TestCa& ca, FakeBrokerOptions options)
    : ca_(ca), options_(std::move(options)) {
  // Both ports are held open together so they differ, then released for the
  // broker.
  int fd1, fd2;
  port1_ = FreePort(fd1);
  port2_ = FreePort(fd2);
  close(fd1);
  close(fd2);

  // Only the broker's own certificate depends on server_ca. The cafile written below, which client
  // certificates are checked against, stays that of ca_.
  TestCa& server_ca = options_.server_ca ? *options_.server_ca : ca_;
  LeafSpec spec;
  spec.common_name = "broker";
  spec.dns_names = options_.dns_names;
  spec.ip_addresses = options_.ip_addresses;
  IssuedLeaf server = server_ca.IssueServer(spec, "broker-" + std::to_string(port1_));

  const std::string dir = ca_.Dir();
  // The port in the names keeps several brokers in one CA directory apart. The paths outlive a
  // restart, so one log collects the output of every run.
  conf_path_ = dir + "/mosquitto-" + std::to_string(port1_) + ".conf";
  log_path_ = dir + "/mosquitto-" + std::to_string(port1_) + ".log";
  // The stream closes when the constructor returns, so the file is complete before Start can
  // launch a broker on it.
  std::ofstream conf(conf_path_);
  // Run as root the broker would drop to user "mosquitto", which cannot read
  // the 0600 key files.
  conf << "user root\n"
          "per_listener_settings false\n"
          "allow_anonymous false\n"
          "persistence false\n"
          "log_dest stderr\n"
          "log_type all\n";
  // Writes the block for one port. The user name comes from the client certificate's common name,
  // which is how clients get in although anonymous access is off and no passwords are configured.
  auto listener = [&](int port) {
    conf << "listener " << port << " " << options_.listen_address << "\n"
         << "cafile " << ca_.RootPath() << "\n"
         << "certfile " << server.chain_path << "\n"
         << "keyfile " << server.key_path << "\n"
         << "require_certificate true\n"
            "use_identity_as_username true\n"
            "tls_version tlsv1.3\n";
  };
  if (options_.first_listener) listener(port1_);
  if (options_.second_listener) listener(port2_);
}

FakeBroker::~FakeBroker() { Kill(); }

bool FakeBroker::Start() {
  if (pid_ > 0) return true;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // The broker logs to stderr, so descriptor 2 has to follow descriptor 1 into the log file; the
  // file actions run in the order they were added.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string prog = "/usr/sbin/mosquitto";
  std::string flag = "-c";
  char* argv[] = {prog.data(), flag.data(), conf_path_.data(), nullptr};
  const int rc = posix_spawn(&pid_, prog.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // The pid is unspecified after a failed spawn, and Kill must not signal a stray value.
    pid_ = -1;
    return false;
  }
  // The spawn returns before the broker listens, so the ports are tried every 5 ms; a listener
  // switched off in the options is not waited for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    bool ready = true;
    if (options_.first_listener && !Accepts(port1_)) ready = false;
    if (ready && options_.second_listener && !Accepts(port2_)) ready = false;
    if (ready) return true;
    int status;
    // A broker that has already exited, for instance over its configuration, ends the wait early.
    // This call reaped it, so the pid is forgotten before the system can reuse it.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void FakeBroker::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGCONT);
  kill(pid_, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
  // Makes a second Kill, such as the destructor's, do nothing and lets Start launch the broker
  // anew.
  pid_ = -1;
}

void FakeBroker::Pause() {
  // The kernel still completes TCP connections for a stopped process while its backlog has room,
  // so clients meet silence rather than a refusal.
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void FakeBroker::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

std::string FakeBroker::Log() const {
  std::ifstream in(log_path_);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Shared by the test's thread and the network thread, with mu guarding the results below it.
// connack is -1 until the broker replies, then its return code, where 0 means accepted.
struct CloudClient::State {
  mosquitto* mosq = nullptr;
  IssuedLeaf cert;
  std::string ca_path;
  int port = 0;
  std::mutex mu;
  std::condition_variable cv;
  int connack = -1;
  bool subscribed = false;
  std::set<int> acked;
  std::deque<Message> messages;
};

CloudClient::CloudClient(TestCa& ca, int port, std::string client_id)
    : s_(std::make_shared<State>()) {
  InitLibrary();
  LeafSpec spec;
  spec.common_name = client_id;
  s_->cert = ca.IssueClient(spec, "cloud-" + client_id + "-" + std::to_string(port));
  s_->ca_path = ca.RootPath();
  s_->port = port;
  // The callbacks get this raw State pointer back as `obj`, so the State must outlive the handle.
  // The clean session flag stops the broker from carrying over subscriptions from an earlier
  // connection with the same id.
  s_->mosq = mosquitto_new(client_id.c_str(), true, s_.get());
  mosquitto_int_option(s_->mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_tls_set(s_->mosq, s_->ca_path.c_str(), nullptr, s_->cert.chain_path.c_str(),
                    s_->cert.key_path.c_str(), nullptr);
  mosquitto_connect_callback_set(s_->mosq, [](mosquitto*, void* obj, int rc) {
    auto* s = static_cast<State*>(obj);
    std::lock_guard lock(s->mu);
    s->connack = rc;
    s->cv.notify_all();
  });
  mosquitto_subscribe_callback_set(s_->mosq, [](mosquitto*, void* obj, int, int, const int*) {
    auto* s = static_cast<State*>(obj);
    std::lock_guard lock(s->mu);
    s->subscribed = true;
    s->cv.notify_all();
  });
  // For QoS 1 this runs when the broker's acknowledgement arrives, not when the message is sent.
  mosquitto_publish_callback_set(s_->mosq, [](mosquitto*, void* obj, int mid) {
    auto* s = static_cast<State*>(obj);
    std::lock_guard lock(s->mu);
    s->acked.insert(mid);
    s->cv.notify_all();
  });
  mosquitto_message_callback_set(s_->mosq, [](mosquitto*, void* obj, const mosquitto_message* m) {
    auto* s = static_cast<State*>(obj);
    std::lock_guard lock(s->mu);
    // libmosquitto frees the message after the callback, so both parts are copied; the payload has
    // no terminator and needs its length.
    s->messages.push_back(
        {m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen)});
    s->cv.notify_all();
  });
}

CloudClient::~CloudClient() {
  mosquitto_disconnect(s_->mosq);
  mosquitto_loop_stop(s_->mosq, false);  // ends after the disconnect; forcing it cancels the thread mid-lock
  // Comes after the thread has been joined, since its callbacks use the handle's State until then.
  mosquitto_destroy(s_->mosq);
}

bool CloudClient::Connect(const std::string& topic_filter) {
  if (mosquitto_connect(s_->mosq, "127.0.0.1", s_->port, 30) != MOSQ_ERR_SUCCESS) return false;
  if (mosquitto_loop_start(s_->mosq) != MOSQ_ERR_SUCCESS) return false;
  std::unique_lock lock(s_->mu);
  if (!s_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return s_->connack >= 0; }) ||
      s_->connack != 0) {
    return false;
  }
  // Waiting for the subscription needs the lock again, but it is not held across the library call,
  // so callbacks that take mu are not blocked meanwhile.
  lock.unlock();
  if (mosquitto_subscribe(s_->mosq, nullptr, topic_filter.c_str(), 1) != MOSQ_ERR_SUCCESS) {
    return false;
  }
  lock.lock();
  return s_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return s_->subscribed; });
}

bool CloudClient::Publish(const std::string& topic, const std::string& payload) {
  int mid = 0;
  if (mosquitto_publish(s_->mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                        payload.data(), 1, false) != MOSQ_ERR_SUCCESS) {
    return false;
  }
  std::unique_lock lock(s_->mu);
  // The acknowledgement may arrive before this lock is taken; its id stays in acked, so the wait
  // then ends at once.
  return s_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return s_->acked.count(mid) > 0; });
}

std::optional<CloudClient::Message> CloudClient::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(s_->mu);
  if (!s_->cv.wait_for(lock, timeout, [&] { return !s_->messages.empty(); })) return std::nullopt;
  Message m = std::move(s_->messages.front());
  s_->messages.pop_front();
  return m;
}

}  // namespace qel::testing
