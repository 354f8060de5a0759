// The MQTT side of a fake cloud: Debian's mosquitto broker, started by the
// test on loopback with TLS 1.3 and required client certificates from a test
// CA, with two listeners standing in for the cloud's ports 1883 and 443; and
// a small client that plays the cloud on it (sends commands, watches what the
// device publishes).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_ca.h"

struct mosquitto;

namespace qel::testing {

struct FakeBrokerOptions {
  // Issues the broker's own certificate; the broker's CA (client
  // certificates) when null. A different CA plays a broker the device must
  // not trust.
  TestCa* server_ca = nullptr;
  // Names in the broker's certificate.
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1"};
  // Where both listeners bind; "0.0.0.0" also serves peers in other network
  // namespaces (name their address in ip_addresses). Readiness and the
  // cloud client use 127.0.0.1 either way.
  std::string listen_address = "127.0.0.1";
  // Which of the two ports have a listener; a port without one refuses
  // connections.
  bool first_listener = true;
  bool second_listener = true;
};

class FakeBroker {
 public:
  // Picks two free loopback ports and writes the broker's files; Start runs
  // it. `ca` issues and verifies client certificates.
  explicit FakeBroker(TestCa& ca, FakeBrokerOptions options = {});
  // Kills the broker.
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  // Starts mosquitto (again, after Kill, on the same ports) and waits until
  // its listeners accept connections. False when it does not come up within
  // 5 s (its log tells why).
  bool Start();
  // SIGKILL, then reaps it: connections drop at once.
  void Kill();
  // SIGSTOP / SIGCONT: connections stay open but nothing is answered.
  void Pause();
  void Resume();

  // The ports standing in for 1883 and 443, in that order.
  std::vector<int> Ports() const { return {port1_, port2_}; }
  // The broker's output so far.
  std::string Log() const;

 private:
  TestCa& ca_;
  FakeBrokerOptions options_;
  int port1_ = 0;
  int port2_ = 0;
  std::string conf_path_;
  std::string log_path_;
  pid_t pid_ = -1;
};

// A client of the fake broker that plays the cloud, on libmosquitto's own
// thread. It connects with a client certificate of `ca`.
class CloudClient {
 public:
  CloudClient(TestCa& ca, int port, std::string client_id = "cloud");
  ~CloudClient();
  CloudClient(const CloudClient&) = delete;
  CloudClient& operator=(const CloudClient&) = delete;

  // Connects and subscribes to `topic_filter` at QoS 1; false when either
  // fails within 5 s.
  bool Connect(const std::string& topic_filter);
  // Publishes at QoS 1 and waits (up to 5 s) for the broker's
  // acknowledgement.
  bool Publish(const std::string& topic, const std::string& payload);

  struct Message {
    std::string topic;
    std::string payload;
  };
  // The next message received, waiting up to `timeout`.
  std::optional<Message> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace qel::testing
