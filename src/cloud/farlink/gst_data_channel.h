// The DataChannel of a webrtcbin connection (internal to the GStreamer
// implementation).
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "cloud/farlink/peer_connection.h"

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace qel::farlink {

// Shared with the connection, which must call Detach before it lets go of
// the stack (so that no signal reaches a released channel).
class GstDataChannel final : public DataChannel,
                             public std::enable_shared_from_this<GstDataChannel> {
 public:
  // Takes a reference to `channel` and connects to its signals.
  static std::shared_ptr<GstDataChannel> Wrap(GstWebRTCDataChannel* channel);
  ~GstDataChannel() override;

  std::string Label() const override;
  std::string ReadyState() const override;
  qel::Status SendText(std::string_view text) override;
  qel::Status SendBinary(std::span<const uint8_t> bytes) override;
  uint64_t BufferedAmount() const override;
  void SetBufferedAmountLowThreshold(uint64_t bytes) override;
  uint64_t BytesSent() const override { return sent_.load(); }
  uint64_t BytesReceived() const override { return received_.load(); }
  void Close() override;
  // Called at once (on the caller's thread) when the channel is open already.
  void OnOpen(std::function<void()> callback) override;
  void OnMessage(std::function<void(std::string payload, bool binary)> callback) override;
  void OnClose(std::function<void()> callback) override;
  void OnBufferedAmountLow(std::function<void()> callback) override;
  // Called at once (on the caller's thread) when acknowledged already.
  void OnAcknowledged(std::function<void()> callback) override;

  // The channel's SCTP stream; none until the stack has chosen it.
  std::optional<unsigned> StreamId() const;

  // Disconnects from the stack's signals and waits for running callbacks.
  void Detach();

  // Signal entry points (called by the stack's threads).
  void HandleOpen();
  void HandleClose();
  void HandleMessage(std::string payload, bool binary);
  void HandleBufferedAmountLow();
  // The peer has been heard on the channel's stream (or opened it).
  void HandleAcknowledged();

 private:
  explicit GstDataChannel(GstWebRTCDataChannel* channel);
  GstWebRTCDataChannel* channel_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> received_{0};
  mutable std::mutex mu_;
  bool opened_ = false;
  bool acknowledged_ = false;
  std::function<void()> on_acknowledged_;
  bool detached_ = false;
  std::vector<unsigned long> handlers_;
  std::function<void()> on_open_;
  std::function<void(std::string, bool)> on_message_;
  // Messages that came before anyone listened: a channel the peer opened is
  // announced to us only after the stack has acknowledged it, so its first
  // message can arrive before OnMessage is set. Delivered, in order, by
  // OnMessage. Bounded by kMaxEarlyBytes; beyond it messages are dropped.
  std::deque<std::pair<std::string, bool>> early_;
  size_t early_bytes_ = 0;
  std::function<void()> on_close_;
  std::function<void()> on_low_;
  // Serialises the callbacks (one kind at a time) and lets Detach wait.
  std::recursive_mutex callback_mu_;
};

}  // namespace qel::farlink
