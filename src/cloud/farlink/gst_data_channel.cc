#define GST_USE_UNSTABLE_API
#include "cloud/farlink/gst_data_channel.h"

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

namespace qel::farlink {

namespace {

void OnOpenSignal(GstWebRTCDataChannel*, gpointer self) {
  static_cast<GstDataChannel*>(self)->HandleOpen();
}
void OnCloseSignal(GstWebRTCDataChannel*, gpointer self) {
  static_cast<GstDataChannel*>(self)->HandleClose();
}
void OnStringSignal(GstWebRTCDataChannel*, gchar* text, gpointer self) {
  static_cast<GstDataChannel*>(self)->HandleMessage(text ? std::string(text) : std::string(),
                                                    false);
}
void OnDataSignal(GstWebRTCDataChannel*, GBytes* bytes, gpointer self) {
  gsize size = 0;
  const void* data = bytes ? g_bytes_get_data(bytes, &size) : nullptr;
  static_cast<GstDataChannel*>(self)->HandleMessage(
      data ? std::string(static_cast<const char*>(data), size) : std::string(), true);
}
void OnLowSignal(GstWebRTCDataChannel*, gpointer self) {
  static_cast<GstDataChannel*>(self)->HandleBufferedAmountLow();
}

// What a channel keeps of messages that arrive before anyone listens.
constexpr size_t kMaxEarlyBytes = 1 << 20;

}  // namespace

std::shared_ptr<GstDataChannel> GstDataChannel::Wrap(GstWebRTCDataChannel* channel) {
  std::shared_ptr<GstDataChannel> out(new GstDataChannel(channel));
  gpointer self = out.get();
  std::lock_guard lock(out->mu_);
  out->handlers_ = {
      g_signal_connect(channel, "on-open", G_CALLBACK(OnOpenSignal), self),
      g_signal_connect(channel, "on-close", G_CALLBACK(OnCloseSignal), self),
      g_signal_connect(channel, "on-message-string", G_CALLBACK(OnStringSignal), self),
      g_signal_connect(channel, "on-message-data", G_CALLBACK(OnDataSignal), self),
      g_signal_connect(channel, "on-buffered-amount-low", G_CALLBACK(OnLowSignal), self),
  };
  GstWebRTCDataChannelState state{};
  g_object_get(channel, "ready-state", &state, nullptr);
  out->opened_ = state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  return out;
}

GstDataChannel::GstDataChannel(GstWebRTCDataChannel* channel)
    : channel_(static_cast<GstWebRTCDataChannel*>(gst_object_ref(channel))) {}

GstDataChannel::~GstDataChannel() {
  Detach();
  gst_object_unref(channel_);
}

void GstDataChannel::Detach() {
  std::vector<unsigned long> handlers;
  {
    std::lock_guard lock(mu_);
    if (detached_) return;
    detached_ = true;
    handlers.swap(handlers_);
  }
  for (auto id : handlers) g_signal_handler_disconnect(channel_, id);
  // A callback that began before the disconnect ends before we return.
  std::lock_guard wait(callback_mu_);
}

std::string GstDataChannel::Label() const {
  gchar* label = nullptr;
  g_object_get(channel_, "label", &label, nullptr);
  std::string out = label ? label : "";
  g_free(label);
  return out;
}

std::string GstDataChannel::ReadyState() const {
  GstWebRTCDataChannelState state{};
  g_object_get(channel_, "ready-state", &state, nullptr);
  switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
      return "open";
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return "closing";
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
      return "closed";
    default:
      return "connecting";
  }
}

qel::Status GstDataChannel::SendText(std::string_view text) {
  if (ReadyState() != "open") return Unexpected("data channel is not open");
  std::string copy(text);
  GError* error = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(channel_, copy.c_str(), &error)) {
    std::string message = error ? error->message : "refused";
    if (error) g_error_free(error);
    return Unexpected("sending on data channel: " + message);
  }
  sent_ += text.size();
  return Ok();
}

qel::Status GstDataChannel::SendBinary(std::span<const uint8_t> bytes) {
  if (ReadyState() != "open") return Unexpected("data channel is not open");
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GError* error = nullptr;
  const bool ok = gst_webrtc_data_channel_send_data_full(channel_, data, &error);
  g_bytes_unref(data);
  if (!ok) {
    std::string message = error ? error->message : "refused";
    if (error) g_error_free(error);
    return Unexpected("sending on data channel: " + message);
  }
  sent_ += bytes.size();
  return Ok();
}

uint64_t GstDataChannel::BufferedAmount() const {
  guint64 amount = 0;
  g_object_get(channel_, "buffered-amount", &amount, nullptr);
  return amount;
}

void GstDataChannel::SetBufferedAmountLowThreshold(uint64_t bytes) {
  g_object_set(channel_, "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
}

void GstDataChannel::Close() { gst_webrtc_data_channel_close(channel_); }

void GstDataChannel::OnOpen(std::function<void()> callback) {
  bool opened = false;
  {
    std::lock_guard lock(mu_);
    on_open_ = callback;
    opened = opened_;
  }
  if (opened && callback) {
    std::lock_guard serial(callback_mu_);
    callback();
  }
}

void GstDataChannel::OnMessage(std::function<void(std::string, bool)> callback) {
  // Held while the early messages go out, so a message arriving meanwhile
  // waits and keeps its place behind them.
  std::lock_guard serial(callback_mu_);
  std::deque<std::pair<std::string, bool>> early;
  {
    std::lock_guard lock(mu_);
    on_message_ = callback;
    if (!callback) return;
    early.swap(early_);
    early_bytes_ = 0;
  }
  for (auto& [payload, binary] : early) callback(std::move(payload), binary);
}

void GstDataChannel::OnClose(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  on_close_ = std::move(callback);
}

void GstDataChannel::OnBufferedAmountLow(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  on_low_ = std::move(callback);
}

void GstDataChannel::HandleOpen() {
  std::lock_guard serial(callback_mu_);
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    if (detached_ || opened_) return;
    opened_ = true;
    cb = on_open_;
  }
  if (cb) cb();
}

void GstDataChannel::HandleClose() {
  std::lock_guard serial(callback_mu_);
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    if (detached_) return;
    cb = on_close_;
  }
  if (cb) cb();
}

void GstDataChannel::HandleMessage(std::string payload, bool binary) {
  std::lock_guard serial(callback_mu_);
  received_ += payload.size();
  std::function<void(std::string, bool)> cb;
  {
    std::lock_guard lock(mu_);
    if (detached_) return;
    cb = on_message_;
    if (!cb) {
      if (early_bytes_ + payload.size() <= kMaxEarlyBytes) {
        early_bytes_ += payload.size();
        early_.emplace_back(std::move(payload), binary);
      }
      return;
    }
  }
  cb(std::move(payload), binary);
}

void GstDataChannel::OnAcknowledged(std::function<void()> callback) {
  bool acknowledged = false;
  {
    std::lock_guard lock(mu_);
    on_acknowledged_ = callback;
    acknowledged = acknowledged_;
  }
  if (acknowledged && callback) {
    std::lock_guard serial(callback_mu_);
    callback();
  }
}

std::optional<unsigned> GstDataChannel::StreamId() const {
  gint id = -1;
  g_object_get(channel_, "id", &id, nullptr);
  if (id < 0) return std::nullopt;
  return static_cast<unsigned>(id);
}

void GstDataChannel::HandleAcknowledged() {
  std::lock_guard serial(callback_mu_);
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    if (detached_ || acknowledged_) return;
    acknowledged_ = true;
    cb = on_acknowledged_;
  }
  if (cb) cb();
}

void GstDataChannel::HandleBufferedAmountLow() {
  std::lock_guard serial(callback_mu_);
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    if (detached_) return;
    cb = on_low_;
  }
  if (cb) cb();
}

}  // namespace qel::farlink
