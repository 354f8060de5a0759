// MQTTClient: the sensor's standing connection to the cloud's MQTT broker.
//
// Over it the cloud sends commands (topic "<sensor id>/commands") and the
// sensor publishes its summary, command acknowledgements and state. The link
// runs its own connect loop on a task of its own: the broker addresses are
// tried in order, each attempt preceded by the back-off hook (growing waits
// after failures, a one-slot wake-up that ends a wait at once, and the status
// "disconnected" at the third failed attempt). Once connected, libmosquitto's
// loop runs on that same task; a loss of the connection sends it back to the
// connect loop, which after a loss pauses between rounds of attempts (1 s,
// doubling up to the maximum reconnect interval).
//
// Threads: Publish, Status, ResetBackoff, Disconnect and the setters may be
// called from any thread. Status callbacks run on a task of their own;
// command callbacks run on the link's own small pool of workers with a
// bounded queue: a command that finds the queue full is dropped with an
// error log, and one that equals a command still waiting in the queue is
// merged into it. Neither kind holds a lock of the link, so they may call
// back into it (Publish, ResetBackoff, Disconnect) - but must not destroy it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "net/tls/certificate.h"
#include "shared/commands/command.h"

namespace qel::qelcloud {

// The link's status: empty until the first connection (or the third failed
// attempt), "connected" from each connection, "disconnected" from the third
// failed attempt after one. A lost connection alone does not change it.
using MQTTConnectionStatus = std::string;
inline constexpr std::string_view kMQTTConnected = "connected";
inline constexpr std::string_view kMQTTDisconnected = "disconnected";

// A command callback's error is logged ("Error calling callback function for
// MQTT command"); it goes nowhere else.
using CommandCallback = std::function<Status(const commands::Command&)>;
using StatusCallback = std::function<void(const MQTTConnectionStatus&)>;

// "MQTT client is not connected": Publish while the link is not connected.
extern const Error kErrNotConnected;

// Everything the link is made with. The defaults are the production values;
// tests shorten or redirect them.
struct MQTTSettings {
  // The broker host; every address below is "tls://" + host + ":" + port.
  std::string broker_host;
  // Tried in this order on each round of attempts.
  std::vector<int> broker_ports = {1883, 443};
  // The sensor id: client identifier, user name and topic prefix.
  std::string qel_id;
  // The device certificate (with its key) presented to the broker, and the
  // roots the broker's certificate must chain to (the process CA pool).
  std::shared_ptr<const tls::Certificate> device_certificate;
  tls::CaPool roots;
  // The CONNECT password. The broker authenticates the device certificate;
  // this is a fixed value the broker expects, not a secret.
  std::string password = "tame blue kite";
  std::chrono::seconds keep_alive{6};
  // Bounds opening the network connection, the TLS handshake and the CONNACK.
  std::chrono::milliseconds connect_timeout{5000};
  // The pause between rounds of attempts until the first connection.
  std::chrono::seconds connect_retry_interval{2};
  // The longest pause between rounds of attempts after a lost connection.
  std::chrono::seconds max_reconnect_interval{600};
  // Command callbacks: how many run at once, and how many may wait.
  size_t command_workers = 2;
  size_t command_queue = 32;
  // How long Disconnect lets publications in flight finish.
  std::chrono::milliseconds disconnect_quiesce{250};
  // How long Publish waits for the broker's acknowledgement.
  std::chrono::seconds publish_wait{10};
  // Back-off waits and the publish wait run on this clock.
  runtime::Clock clock = runtime::RealClock();
};

class MQTTClient {
 public:
  // Makes the link and starts connecting on a task of its own, without
  // waiting. `ctx` is the owner's: once it ends, back-off waits and further
  // attempts are abandoned (an established connection stays open). Fails
  // only when the TLS settings are unusable (no roots, no certificate).
  static Expected<std::unique_ptr<MQTTClient>> New(const runtime::Context& ctx,
                                                   MQTTSettings settings,
                                                   CommandCallback command_callback);
  // Disconnects and joins the link's tasks and command workers: commands
  // still queued are dropped, running ones are waited for. Not from one of
  // its callbacks.
  ~MQTTClient();
  MQTTClient(const MQTTClient&) = delete;
  MQTTClient& operator=(const MQTTClient&) = delete;

  void SetCommandCallback(CommandCallback callback);
  void SetStatusCallback(StatusCallback callback);
  MQTTConnectionStatus Status() const;

  // Starts the next attempt without a back-off wait: resets the attempt count
  // and the pause between rounds, and offers one wake-up, which ends a
  // running wait (back-off or pause) or, when none runs, waits in its slot
  // for the next one.
  void ResetBackoff();

  // Publishes `payload` on "<sensor id>/<topic_name>" at QoS 1, not retained,
  // and waits up to the publish wait for the broker's acknowledgement. Without
  // one in time the result is success (the message stays queued). Fails with
  // kErrNotConnected when the link does not count as connected or its status
  // is not "connected" (warning "MQTT client is not connected, cannot publish
  // message"), and also while it is between connections; with the library's
  // error when it refuses the message. Blocks its caller.
  qel::Status Publish(std::string_view topic_name, std::string_view payload);

  // Publishes on "commandack/<command id>".
  qel::Status SendCommandAck(std::string_view command_id, std::string_view payload);
  // Publishes {"connection_state":1|0[,"interface":name]} on "state".
  qel::Status SetInternetStatus(std::string_view status, std::string_view interface_name);
  // Publishes {"muted":true} on "state".
  qel::Status Mute();

  // When the link still counts as connected: lets publications in flight
  // finish for the quiesce time, disconnects, and ends the connect loop (no
  // further attempts).
  void Disconnect();

  // True from creation until Disconnect, or until the connect loop gives up
  // because the owner's context ended: the link is connected, connecting, or
  // waiting to reconnect.
  bool CountsAsConnected() const;

  struct Impl;

 private:
  explicit MQTTClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The handler of the "mqttReconnect" command: logs it and does nothing else.
void ReconnectMQTT(const commands::Command& command);

}  // namespace qel::qelcloud
