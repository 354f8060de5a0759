#include "cloud/qelcloud/mqtt_client.h"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "cloud/qelcloud/broker_tls.h"
#include "cloud/qelcloud/mqtt_backoff.h"
#include "cloud/qelcloud/mqtt_messages.h"
#include "foundation/async/task_group.h"
#include "foundation/log/log.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/executor.h"
#include "foundation/runtime/select.h"

namespace qel::qelcloud {

const Error kErrNotConnected("MQTT client is not connected");

namespace {

// libmosquitto's result codes as errors; errno-backed codes carry errno's text.
Error MosquittoError(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return Error(std::strerror(errno));
  return Error(mosquitto_strerror(rc));
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// How long one turn of libmosquitto's loop may block. Publications and
// Disconnect wake it early; this only bounds how late keep-alive work runs.
constexpr int kServeLoopMs = 1000;
// While connecting, the loop turns more often so the connect time-out holds.
constexpr int kConnectLoopMs = 100;

}  // namespace

struct MQTTClient::Impl {
  MQTTSettings settings;
  runtime::Context ctx;       // the owner's
  runtime::Context stop_ctx;  // ends with the owner's, or at Disconnect
  runtime::CancelFunc stop;
  std::shared_ptr<ssl_ctx_st> ssl;
  mosquitto* mosq = nullptr;
  // Serialises the calls that change libmosquitto's connection (connect,
  // publish, disconnect); its loop runs without it.
  std::mutex mosq_mu;

  // mu guards status, the callbacks, retry_count and reconnect_pause.
  mutable std::shared_mutex mu;
  int64_t retry_count = 0;
  std::chrono::nanoseconds reconnect_pause = kFirstReconnectPause;
  MQTTConnectionStatus status;
  CommandCallback command_callback;
  StatusCallback status_callback;
  runtime::Chan<bool> interrupt_backoff{1};

  std::atomic<bool> alive{true};
  std::atomic<bool> stopping{false};
  // The link is being destroyed: queued commands are dropped.
  std::atomic<bool> closing{false};

  // Command callbacks run here; the keys of mergeable commands waiting in
  // its queue (see DispatchCommand).
  std::unique_ptr<runtime::Executor> command_workers;
  std::mutex queued_mu;
  std::set<std::string> queued;
  // True from a CONNACK until that connection ends.
  std::atomic<bool> session_up{false};
  // The CONNACK's code while connecting (-1: none yet). Loop task only.
  int connack = -1;

  // Publications waiting for the broker's acknowledgement, by message id.
  std::mutex pub_mu;
  std::condition_variable pub_cv;
  std::map<int, runtime::Chan<qel::Status>> pending;
  std::set<int> early_acks;  // acknowledged before their publisher registered
  std::set<int> abandoned;   // their publisher stopped waiting

  // Declared last: stopped first, before anything its tasks use goes.
  async::TaskGroup group{"mqtt"};

  std::string Url(int port) const {
    return "tls://" + settings.broker_host + ":" + std::to_string(port);
  }

  // ---- connect loop (the link's task) ----

  qel::Status Run() {
    bool ever_connected = false;
    while (!stopping.load()) {
      bool connected = false;
      for (int port : settings.broker_ports) {
        const std::string url = Url(port);
        if (!ConnectionAttempt(url)) return Abandon(ever_connected);
        if (auto st = ConnectOnce(port); !st) {
          log::Debug("MQTT connection attempt failed", {{"URL", url}, {"error", st.error()}});
          continue;
        }
        connected = true;
        break;
      }
      if (stopping.load()) break;
      if (!connected) {
        if (!ever_connected) {
          if (!settings.clock.Sleep(stop_ctx, settings.connect_retry_interval)) {
            return Abandon(ever_connected);
          }
        } else if (!PauseBeforeNextRound()) {
          return Abandon(ever_connected);
        }
        continue;
      }
      ever_connected = true;
      const int rc = Serve();
      session_up.store(false);
      if (stopping.load()) break;
      log::Error("MQTT Connection lost", {{"error", MosquittoError(rc)}});
    }
    alive.store(false);
    return Ok();
  }

  // After a lost connection, the pause between failed rounds of attempts,
  // doubling each time, so a broker that stays away is not called on every
  // few seconds for ever. A wake-up (ResetBackoff) ends it. False when the
  // link's context ended meanwhile.
  bool PauseBeforeNextRound() {
    std::chrono::nanoseconds pause;
    {
      std::unique_lock lock(mu);
      pause = reconnect_pause;
      reconnect_pause = NextReconnectPause(pause, settings.max_reconnect_interval);
    }
    log::Debug("Pausing before the next round of MQTT connection attempts",
               {{"DelayMS", static_cast<int64_t>(pause.count() / 1'000'000)}});
    bool abandon = false;
    runtime::Select()
        .Done(stop_ctx, [&] { abandon = true; })
        .Receive(interrupt_backoff,
                 [&](std::optional<bool>) {
                   log::Debug("backoff interrupted, reconnecting immediately");
                 })
        .Timeout(settings.clock, pause, [] {})
        .Wait();
    return !abandon;
  }

  qel::Status Abandon(bool ever_connected) {
    alive.store(false);
    if (ever_connected || stopping.load()) return Ok();
    return Unexpected(stop_ctx.Err().value_or(Error("connection abandoned")));
  }

  // The hook run before each attempt on each address. False abandons it.
  bool ConnectionAttempt(const std::string& url) {
    if (stop_ctx.IsDone()) {
      log::Debug("context cancelled, aborting MQTT connection attempt", {{"URL", url}});
      return false;
    }
    int64_t attempt;
    {
      std::shared_lock lock(mu);
      attempt = retry_count;
    }
    log::Info("Connecting to MQTT broker", {{"Attempt", attempt}, {"URL", url}});
    if (attempt > 0) {
      const auto wait = BackoffWait(attempt, RandomInt);
      log::Info("Backing off before retrying mqtt connection",
                {{"RetryCount", attempt},
                 {"DelayMS", static_cast<int64_t>(wait.count() / 1'000'000)},
                 {"URL", url}});
      bool abandon = false;
      runtime::Select()
          .Done(stop_ctx,
                [&] {
                  log::Debug("context cancelled during retry backoff, aborting mqtt reconnection",
                             {{"URL", url}});
                  abandon = true;
                })
          .Receive(interrupt_backoff,
                   [&](std::optional<bool>) {
                     log::Debug("backoff interrupted, reconnecting immediately");
                   })
          .Timeout(settings.clock, wait,
                   [&] { log::Debug("backoff elapsed, retrying MQTT connection", {{"URL", url}}); })
          .Wait();
      if (abandon) return false;
    }
    StatusCallback report;
    {
      std::unique_lock lock(mu);
      ++retry_count;
      if (status_callback && retry_count == 3) {
        status = std::string(kMQTTDisconnected);
        report = status_callback;
      }
    }
    if (report) ReportStatus(std::move(report), std::string(kMQTTDisconnected));
    return true;
  }

  // One attempt on one address: TCP, TLS and CONNACK within the connect
  // time-out (real time: it bounds a real peer).
  qel::Status ConnectOnce(int port) {
    connack = -1;
    int rc;
    {
      std::lock_guard lock(mosq_mu);
      if (stopping.load()) return Unexpected("disconnected");
      rc = mosquitto_connect_async(mosq, settings.broker_host.c_str(), port,
                                   static_cast<int>(settings.keep_alive.count()));
    }
    if (rc != MOSQ_ERR_SUCCESS) return Unexpected(MosquittoError(rc));
    // libmosquitto's own loop neither notices a refused connection nor waits
    // while a TLS handshake is under way (it turns at once, again and again),
    // so until the CONNACK the link waits on the socket itself and lets the
    // library act only when there is something to do.
    const auto deadline = std::chrono::steady_clock::now() + settings.connect_timeout;
    bool tcp_pending = true;
    while (connack < 0) {
      if (stopping.load()) return Unexpected("disconnected");
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        DropConnection();
        return Unexpected("connect timed out");
      }
      const int fd = mosquitto_socket(mosq);
      if (fd < 0) return Unexpected(MosquittoError(MOSQ_ERR_NO_CONN));
      pollfd p{fd, static_cast<short>(POLLIN), 0};
      if (tcp_pending || mosquitto_want_write(mosq)) p.events |= POLLOUT;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, kConnectLoopMs)));
      if (n < 0 && errno != EINTR) {
        Error err = MosquittoError(MOSQ_ERR_ERRNO);
        DropConnection();
        return Unexpected(err);
      }
      if (n <= 0) continue;
      int so_error = 0;
      socklen_t len = sizeof so_error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
      if (so_error != 0 || (p.revents & (POLLHUP | POLLERR))) {
        // A refused connection may show only as a hung-up socket: libmosquitto
        // has already taken its error.
        DropConnection();
        if (so_error != 0) return Unexpected(Error(std::strerror(so_error)));
        return Unexpected(
            Error(tcp_pending ? "connection refused" : "connection closed by the broker"));
      }
      tcp_pending = false;
      rc = mosquitto_loop(mosq, 0, 1);
      if (rc != MOSQ_ERR_SUCCESS && connack < 0) {
        DropConnection();
        return Unexpected(MosquittoError(rc));
      }
    }
    if (connack != 0) {
      DropConnection();
      return Unexpected(Error(mosquitto_connack_string(connack)));
    }
    return Ok();
  }

  void DropConnection() {
    std::lock_guard lock(mosq_mu);
    mosquitto_disconnect(mosq);
  }

  // Runs libmosquitto's loop until the connection ends; returns its code.
  int Serve() {
    while (true) {
      const int rc = mosquitto_loop(mosq, kServeLoopMs, 1);
      if (rc != MOSQ_ERR_SUCCESS) return rc;
      if (stopping.load()) return MOSQ_ERR_SUCCESS;
    }
  }

  // ---- libmosquitto callbacks (on the link's task, inside mosquitto_loop) ----

  void OnConnect(int rc) {
    connack = rc;
    if (rc != 0) return;
    session_up.store(true);
    log::Info("MQTT Connected to MQTT broker");
    StatusCallback report;
    {
      std::unique_lock lock(mu);
      status = std::string(kMQTTConnected);
      report = status_callback;
      retry_count = 0;
      reconnect_pause = kFirstReconnectPause;
    }
    if (report) ReportStatus(std::move(report), std::string(kMQTTConnected));
    // The session is clean, so every connection subscribes anew. The answer
    // arrives in OnSubscribe; the loop is not held up waiting for it.
    const std::string topic = settings.qel_id + "/commands";
    const int sub = mosquitto_subscribe(mosq, nullptr, topic.c_str(), 1);
    if (sub != MOSQ_ERR_SUCCESS) {
      log::Error("Error subscribing to topic", {{"Topic", topic}, {"Error", MosquittoError(sub)}});
    }
  }

  void OnSubscribe(int qos_count, const int* granted) {
    const std::string topic = settings.qel_id + "/commands";
    if (qos_count < 1 || granted[0] > 2) {
      log::Error("Error subscribing to topic",
                 {{"Topic", topic}, {"Error", Error("subscription refused by the broker")}});
      return;
    }
    log::Debug("Subscribed to topic", {{"Topic", topic}});
  }

  void OnPublish(int mid) {
    std::lock_guard lock(pub_mu);
    if (auto it = pending.find(mid); it != pending.end()) {
      it->second.TrySend(Ok());
      pending.erase(it);
      pub_cv.notify_all();
    } else if (!abandoned.erase(mid)) {
      early_acks.insert(mid);
    }
  }

  void OnMessage(std::string_view topic, std::string_view payload) {
    if (log::Enabled(log::Level::kDebug)) {
      log::Debug("Received message", {{"topic", topic}, {"payload", PayloadForLog(payload)}});
    }
    if (topic.find("/commands") == std::string_view::npos) return;
    auto command = DecodeCommand(payload);
    if (!command) {
      log::Error("Error unmarshaling JSON", {{"error", command.error()}});
      return;
    }
    if (command->Version != kCommandVersion) {
      log::Error("Invalid version for mqtt message, ignoring",
                 {{"version", command->Version}, {"actual", kCommandVersion}});
      return;
    }
    const log::Level level =
        command->Name == "farlinkCandidate" ? log::Level::kDebug : log::Level::kInfo;
    log::Log(level, "Command received",
             {{"command", command->Name}, {"version", command->Version}});
    if (log::Enabled(log::Level::kDebug)) {
      log::Debug("Calling callback function for MQTT command",
                 {{"command", CommandForLog(*command)}, {"callback", "CommandCallback"}});
    }
    CommandCallback callback;
    {
      std::shared_lock lock(mu);
      callback = command_callback;
    }
    if (!callback) {
      log::Warn("No callback function set for MQTT client");
      return;
    }
    DispatchCommand(std::move(callback), std::move(*command));
  }

  // Hands the command to the command workers. A command that needs no
  // acknowledgement and equals one still waiting in the queue (same name and
  // data: "refreshQelInfo" sent again and again) is merged into that one; a
  // command that finds the queue full is dropped. Either way the cloud's
  // flood costs no thread.
  void DispatchCommand(CommandCallback callback, commands::Command command) {
    std::string key;
    if (!command.AckRequired) {
      key = command.Name;
      for (const auto& [k, v] : command.AdditionalData) {
        key += '\0';
        key += k;
        key += '\0';
        key += v;
      }
      std::lock_guard lock(queued_mu);
      if (!queued.insert(key).second) {
        log::Info("MQTT command merged with the same one waiting", {{"command", command.Name}});
        return;
      }
    }
    const std::string name = command.Name;
    const bool taken = command_workers->TrySubmit(
        [this, key, callback = std::move(callback), command = std::move(command)] {
          if (!key.empty()) {
            std::lock_guard lock(queued_mu);
            queued.erase(key);
          }
          if (closing.load()) {
            log::Debug("MQTT command dropped, the link is closing", {{"command", command.Name}});
            return;
          }
          qel::Status st = Ok();
          try {
            st = callback(command);
          } catch (const std::exception& e) {
            st = Unexpected(Error(e.what()));
          }
          if (!st) log::Error("Error calling callback function for MQTT command", {{"error", st.error()}});
        });
    if (!taken) {
      if (!key.empty()) {
        std::lock_guard lock(queued_mu);
        queued.erase(key);
      }
      log::Error("Dropping MQTT command, too many commands waiting",
                 {{"command", name}, {"waiting", static_cast<int64_t>(settings.command_queue)}});
    }
  }

  void ReportStatus(StatusCallback callback, MQTTConnectionStatus value) {
    group.Run("mqtt-status", [callback = std::move(callback), value = std::move(value)] {
      callback(value);
      return Ok();
    });
  }

  // ---- publishing ----

  qel::Status Publish(std::string_view topic_name, std::string_view payload) {
    const std::string topic = settings.qel_id + "/" + std::string(topic_name);
    if (!(alive.load() && !stopping.load()) || CurrentStatus() != kMQTTConnected) {
      log::Warn("MQTT client is not connected, cannot publish message", {{"topic", topic}});
      return Unexpected(kErrNotConnected);
    }
    int mid = 0;
    int rc = MOSQ_ERR_NO_CONN;
    // Between connections (the status stays "connected" until the third
    // failed attempt) libmosquitto would either refuse the message or queue
    // it on a half-made connection, depending on how far an attempt got; the
    // link refuses it in both cases, so the caller learns it was not sent.
    if (session_up.load()) {
      std::lock_guard lock(mosq_mu);
      rc = mosquitto_publish(mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, false);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      Error err = rc == MOSQ_ERR_NO_CONN ? kErrNotConnected : MosquittoError(rc);
      log::Error("Error publishing message", {{"topic", topic}, {"error", err}});
      return Unexpected(err);
    }
    runtime::Chan<qel::Status> outcome(1);
    {
      std::lock_guard lock(pub_mu);
      if (early_acks.erase(mid)) return Ok();
      pending.emplace(mid, outcome);
    }
    qel::Status result = Ok();
    runtime::Select()
        .Receive(outcome, [&](std::optional<qel::Status> st) { result = st.value_or(Ok()); })
        .Timeout(settings.clock, settings.publish_wait,
                 [&] {
                   // No answer in time: the message stays queued with
                   // libmosquitto, and the caller is not held longer.
                   std::lock_guard lock(pub_mu);
                   if (pending.erase(mid)) {
                     abandoned.insert(mid);
                     pub_cv.notify_all();
                   }
                 })
        .Wait();
    if (!result) {
      log::Error("Error publishing message", {{"topic", topic}, {"error", result.error()}});
    }
    return result;
  }

  MQTTConnectionStatus CurrentStatus() const {
    std::shared_lock lock(mu);
    return status;
  }

  void Disconnect(bool log_it) {
    if (!alive.load() || stopping.exchange(true)) return;
    stop();
    {
      // Publications in flight get the quiesce time to be acknowledged.
      std::unique_lock lock(pub_mu);
      pub_cv.wait_for(lock, settings.disconnect_quiesce, [&] { return pending.empty(); });
    }
    {
      std::lock_guard lock(mosq_mu);
      mosquitto_disconnect(mosq);
    }
    {
      // What is still unacknowledged now is lost with the session.
      std::lock_guard lock(pub_mu);
      for (auto& [mid, ch] : pending) ch.TrySend(Unexpected(kErrNotConnected));
      pending.clear();
    }
    if (log_it) log::Info("Disconnected from MQTT broker");
  }
};

namespace {

MQTTClient::Impl* ImplOf(void* obj) { return static_cast<MQTTClient::Impl*>(obj); }

}  // namespace

Expected<std::unique_ptr<MQTTClient>> MQTTClient::New(const runtime::Context& ctx,
                                                      MQTTSettings settings,
                                                      CommandCallback command_callback) {
  InitLibrary();
  auto impl = std::make_shared<Impl>();
  impl->ctx = ctx;
  auto [stop_ctx, stop] = runtime::WithCancel(ctx);
  impl->stop_ctx = stop_ctx;
  impl->stop = stop;
  impl->command_callback = std::move(command_callback);
  log::Info("Creating MQTT client", {{"qelID", settings.qel_id}});
  impl->command_workers = std::make_unique<runtime::Executor>(runtime::Executor::Options{
      .threads = std::max<size_t>(1, settings.command_workers),
      .queue_capacity = std::max<size_t>(1, settings.command_queue),
      .name = "mqtt-cmd"});

  auto ssl = NewBrokerContext(settings.roots, settings.device_certificate, settings.broker_host);
  if (!ssl) return Unexpected(ssl.error());
  impl->ssl = *ssl;
  impl->settings = std::move(settings);

  const MQTTSettings& s = impl->settings;
  mosquitto* mosq = mosquitto_new(s.qel_id.c_str(), true, impl.get());
  if (mosq == nullptr) return Unexpected(Error::Wrap("mqtt: new client", MosquittoError(MOSQ_ERR_ERRNO)));
  impl->mosq = mosq;
  mosquitto_threaded_set(mosq, true);
  mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
  mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, impl->ssl.get());
  mosquitto_username_pw_set(mosq, s.qel_id.c_str(), s.password.c_str());
  mosquitto_connect_callback_set(mosq, [](mosquitto*, void* obj, int rc) { ImplOf(obj)->OnConnect(rc); });
  mosquitto_subscribe_callback_set(mosq, [](mosquitto*, void* obj, int, int count, const int* granted) {
    ImplOf(obj)->OnSubscribe(count, granted);
  });
  mosquitto_publish_callback_set(mosq, [](mosquitto*, void* obj, int mid) { ImplOf(obj)->OnPublish(mid); });
  mosquitto_message_callback_set(mosq, [](mosquitto*, void* obj, const mosquitto_message* msg) {
    ImplOf(obj)->OnMessage(
        msg->topic ? std::string_view(msg->topic) : std::string_view(),
        std::string_view(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen)));
  });

  Impl* raw = impl.get();
  impl->group.Run("mqtt-link", [raw] { return raw->Run(); },
                  [](const Error& err) { log::Warn("Initial connection failed", {{"error", err}}); });
  return std::unique_ptr<MQTTClient>(new MQTTClient(std::move(impl)));
}

MQTTClient::MQTTClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

MQTTClient::~MQTTClient() {
  impl_->stopping.store(true);
  impl_->stop();
  {
    std::lock_guard lock(impl_->mosq_mu);
    mosquitto_disconnect(impl_->mosq);
  }
  impl_->closing.store(true);
  if (auto report = impl_->group.Stop(std::chrono::seconds(5)); !report.Ok()) {
    log::Warn("MQTT link tasks did not stop in time",
              {{"tasks", static_cast<int64_t>(report.unfinished.size())}});
    // They use the library's handle: it must not go before they end.
    while (!impl_->group.Wait(std::chrono::seconds(1))) {
    }
  }
  // Running command callbacks finish; queued ones are dropped.
  impl_->command_workers->Shutdown();
  {
    std::lock_guard lock(impl_->pub_mu);
    for (auto& [mid, ch] : impl_->pending) ch.TrySend(Unexpected(kErrNotConnected));
    impl_->pending.clear();
  }
  mosquitto_destroy(impl_->mosq);
}

void MQTTClient::SetCommandCallback(CommandCallback callback) {
  std::unique_lock lock(impl_->mu);
  impl_->command_callback = std::move(callback);
}

void MQTTClient::SetStatusCallback(StatusCallback callback) {
  std::unique_lock lock(impl_->mu);
  impl_->status_callback = std::move(callback);
}

MQTTConnectionStatus MQTTClient::Status() const { return impl_->CurrentStatus(); }

void MQTTClient::ResetBackoff() {
  {
    std::unique_lock lock(impl_->mu);
    impl_->retry_count = 0;
    impl_->reconnect_pause = kFirstReconnectPause;
  }
  if (impl_->interrupt_backoff.TrySend(true)) log::Debug("Signaled MQTT reconnect");
}

qel::Status MQTTClient::Publish(std::string_view topic_name, std::string_view payload) {
  return impl_->Publish(topic_name, payload);
}

qel::Status MQTTClient::SendCommandAck(std::string_view command_id, std::string_view payload) {
  log::Debug("Sending command callback", {{"commandID", command_id}});
  return Publish("commandack/" + std::string(command_id), payload);
}

qel::Status MQTTClient::SetInternetStatus(std::string_view status, std::string_view interface_name) {
  auto body = InternetStateJson(status, interface_name);
  if (!body) return Unexpected(body.error());
  return Publish("state", *body);
}

qel::Status MQTTClient::Mute() {
  auto body = MutedStateJson();
  if (!body) return Unexpected(body.error());
  return Publish("state", *body);
}

void MQTTClient::Disconnect() { impl_->Disconnect(true); }

bool MQTTClient::CountsAsConnected() const {
  return impl_->alive.load() && !impl_->stopping.load();
}

void ReconnectMQTT(const commands::Command& command) {
  log::Info("MQTT reconnect command received.", {{"command", CommandForLog(command)}});
}

}  // namespace qel::qelcloud
