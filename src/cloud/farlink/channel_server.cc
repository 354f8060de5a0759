/*
 * Answers the first message of a data channel as one HTTP request. The message callback hands it
 * to a launched task, which parses it, runs the handler and writes head and body back. Callbacks
 * and task share one Served record, whose signals carry close and low-buffer events to the task. A
 * step that fails is logged and closes the channel without an error reply.
 */
#include "cloud/farlink/channel_server.h"

#include <atomic>
#include <exception>

#include "foundation/log/log.h"

namespace qel::farlink {
namespace {

struct Served {
  explicit Served(async::TaskLauncher l) : launcher(std::move(l)) {}
  RequestHandler handler;
  std::string source_qel_id;
  async::TaskLauncher launcher;
  ServeOptions options;
  std::shared_ptr<ChannelSignals> signals = std::make_shared<ChannelSignals>();
  std::atomic<bool> taken{false};
};

void Abandon(DataChannel& channel, std::string_view message, const Error& err) {
  log::Error(message, {log::Attr("error", err)});
  channel.Close();
}

void HandleRequest(DataChannel& channel, Served& s, const std::string& payload) {
  const runtime::Context& ctx = s.launcher.Context();
  auto request = ParseChannelRequest(payload);
  if (!request) return Abandon(channel, "Failed to parse HTTP request", request.error());
  request->header.Set(kRequestOriginHeader, kChannelRequestOrigin);
  request->header.Set(kSourceQelIDHeader, s.source_qel_id);
  log::Debug("Received Farlink HTTP request",
             {log::Attr("method", request->method), log::Attr("url", request->target)});
  const bool head_request = request->method == "HEAD";
  ChannelResponse response;
  // An exception from the handler ends this one exchange and does not leave the task.
  try {
    response = s.handler(*request, ctx);
  } catch (const std::exception& e) {
    return Abandon(channel, "Farlink HTTP handler failed", Error(e.what()));
  } catch (...) {
    return Abandon(channel, "Farlink HTTP handler failed", Error("unknown exception"));
  }
  DataChannelWriter writer(channel, s.signals, ctx, s.options.writer);
  if (auto w = writer.Write(FormatResponseHead(response, head_request)); !w) {
    return Abandon(channel, "Failed to write response headers to data channel", w.error());
  }
  if (SendsBody(response.status, head_request)) {
    if (auto w = writer.Write(response.body); !w) {
      return Abandon(channel, "Failed to write response to data channel", w.error());
    }
  }
  // The caller closes once the announced length is in.
  s.signals->WaitClosed(ctx, s.options.close_wait);
  channel.Close();
}

}  // namespace

void ServeDataChannel(const std::shared_ptr<DataChannel>& channel, RequestHandler handler,
                      std::string source_qel_id, async::TaskLauncher launcher,
                      ServeOptions options) {
  auto s = std::make_shared<Served>(std::move(launcher));
  s->handler = std::move(handler);
  s->source_qel_id = std::move(source_qel_id);
  s->options = options;
  std::weak_ptr<DataChannel> weak = channel;
  // These two handlers hold the signals alone, not the request handler. Both are in place before
  // OnMessage can start a task that waits on them.
  channel->OnClose([signals = s->signals] { signals->RaiseClosed(); });
  channel->OnBufferedAmountLow([signals = s->signals] { signals->RaiseLow(); });
  // The callback holds the channel weakly: the connection owns its channels,
  // and a strong hold from the channel's own callback would never be freed.
  channel->OnMessage([s, weak](std::string payload, bool) {
    // The exchange is atomic, so one message wins even if two callbacks overlap.
    if (s->taken.exchange(true)) {
      log::Debug("Ignoring further message on farlink request channel");
      return;
    }
    // The task captures this strong hold, which keeps the channel alive until the exchange is
    // over.
    auto held = weak.lock();
    if (!held) return;
    s->launcher.Run(
        "farlink-http",
        [s, held, payload = std::move(payload)]() -> Status {
          // The task holds s and held itself, so clearing the callbacks afterwards cannot free
          // either while it runs.
          HandleRequest(*held, *s, payload);
          // Drop the callbacks (and the handler they hold) now the exchange
          // is over; the channel itself may live on in the connection.
          held->OnMessage(nullptr);
          held->OnBufferedAmountLow(nullptr);
          held->OnClose(nullptr);
          // Also returned after Abandon, which has already logged the error and closed the
          // channel.
          return Ok();
        },
        [](const Error& err) {
          log::Debug("Farlink HTTP request not served", {log::Attr("error", err)});
        });
  });
}

}  // namespace qel::farlink
