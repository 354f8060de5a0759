// The target's side of HTTP over a farlink data channel: the first message
// of a channel the caller opened is the request; it runs through the
// session's handler, and the reply goes back as HTTP/1.1 bytes (status line
// and headers, then the body) with a Content-Length, in messages of at most
// 32 KiB, held back while more than 1 MiB waits unsent (DataChannelWriter).
//
// The target does not close the channel once it has written: the stack may
// drop what is still queued when its sender closes. The caller closes the
// channel when the announced length is in; the target closes it then, or
// after `close_wait` (15 s), or when the session's task group stops.
//
// The origin headers "X-Qel-Request-Origin" ("webrtc") and
// "X-Qel-Source-Qel-ID" (the authenticated peer's id) are set by the target,
// replacing whatever the caller sent, so that no peer can claim to be a
// local caller or another sensor.
//
// Failures never reach the caller as a reply: a message that is no request
// ("Failed to parse HTTP request"), a handler that throws ("Farlink HTTP
// handler failed") and a failed write ("Failed to write response headers to
// data channel", "Failed to write response to data channel") are logged at
// error and the channel is closed, so the caller sees a short reply.
//
// Threads: ServeDataChannel may be called from any thread, the stack's
// OnDataChannel callback included (it installs callbacks only). Each request
// is handled on a task of the given launcher's group; channels are served
// independently. Further messages on a channel are ignored.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cloud/farlink/channel_framing.h"
#include "cloud/farlink/channel_writer.h"
#include "cloud/farlink/peer_connection.h"
#include "foundation/async/task_group.h"

namespace qel::farlink {

// Makes the reply to one request; runs on a task of the session's group and
// may block. `ctx` ends when the session stops. An exception closes the
// channel without a reply.
using RequestHandler =
    std::function<ChannelResponse(ChannelRequest& request, const runtime::Context& ctx)>;

struct ServeOptions {
  WriterOptions writer;
  // How long the target waits for the caller to close after the reply.
  std::chrono::milliseconds close_wait{15000};
};

// Serves `channel` (opened by the caller) with `handler` for the peer
// `source_qel_id`. Installs the channel's message, close and
// buffered-amount-low callbacks (replacing earlier ones).
void ServeDataChannel(const std::shared_ptr<DataChannel>& channel, RequestHandler handler,
                      std::string source_qel_id, async::TaskLauncher launcher,
                      ServeOptions options = {});

}  // namespace qel::farlink
