#include "cloud/farlink/gst_sctp_sends.h"

#include <gst/gst.h>

#include <thread>

namespace qel::farlink {

namespace {

// No thread is inside the encoder through one of its sink pads (a sending
// thread holds the pad's stream lock while the encoder has its message).
bool SinkPadsIdle(GstElement* encoder) {
  bool idle = true;
  GstIterator* it = gst_element_iterate_sink_pads(encoder);
  GValue item = G_VALUE_INIT;
  for (bool more = true; more;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        GstPad* pad = GST_PAD(g_value_get_object(&item));
        if (GST_PAD_STREAM_TRYLOCK(pad)) {
          GST_PAD_STREAM_UNLOCK(pad);
        } else {
          idle = false;
        }
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        idle = true;
        break;
      default:
        more = false;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return idle;
}

constexpr auto kPoll = std::chrono::milliseconds(5);

}  // namespace

void EndSctpSends(const std::vector<GstElement*>& encoders, const std::function<bool()>& queued,
                  std::chrono::milliseconds limit) {
  if (encoders.empty()) return;
  auto sending = [&] {
    for (GstElement* encoder : encoders) {
      if (!SinkPadsIdle(encoder)) return true;
    }
    return false;
  };
  // Nothing signals the end of a send: the encoders are polled.
  auto wait_while = [](auto&& busy, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (busy() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPoll);
  };
  wait_while([&] { return (queued && queued()) || sending(); }, limit);
  for (GstElement* encoder : encoders) {
    // Upstream from the source pad, the encoder marks every sink pad
    // flushing (a send being retried ends) and passes the flush on to the
    // channels' sources (which stop handing it messages).
    GstPad* src = gst_element_get_static_pad(encoder, "src");
    if (!src) continue;
    gst_pad_send_event(src, gst_event_new_flush_start());
    gst_object_unref(src);
  }
  // A send being retried sees the flush once its current try returns; none
  // starts after it.
  wait_while(sending, limit);
}

}  // namespace qel::farlink
