// Ending what a webrtcbin's SCTP encoder is still sending, before its
// pipeline is taken down (internal to the GStreamer implementation).
//
// The encoder retries a message the association does not take (its send
// buffer full, its stream being reset) every 100 ms, on the sending
// channel's streaming thread, until the message is sent or the encoder's pad
// is flushed. Taking the pipeline down waits for that thread to leave the
// encoder and flushes nothing, so a channel still sending to a peer that has
// gone (or stopped reading) holds the close until the association gives up,
// minutes later.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

typedef struct _GstElement GstElement;

namespace qel::farlink {

// Gives the encoders' sends up to `limit` to end on their own (no message
// inside an encoder and `queued` false: what the channels were given before
// the close still goes out to a peer that takes it), then flushes each
// encoder from its source pad: a message still being retried is dropped at
// once, and no channel can hand the encoder another. Returns once flushed;
// never waits longer than `limit` (plus the flush itself, which takes no
// lock a sending thread holds).
//
// Called on the closing thread while the pipeline still runs; `queued` is
// called on that thread between polls. The encoders stay the caller's.
void EndSctpSends(const std::vector<GstElement*>& encoders, const std::function<bool()>& queued,
                  std::chrono::milliseconds limit);

}  // namespace qel::farlink
