// Ending what a webrtcbin's SCTP encoder is still sending, before its
// pipeline is taken down (internal to the GStreamer implementation).
//
// The encoder retries a message the association does not take (its send
// buffer full, its stream being reset) every 100 ms, on the sending
// channel's streaming thread, until the message is sent or the encoder's pad
// is flushed. Taking the pipeline down waits for that thread to leave the
// encoder and flushes nothing, so a channel still sending to a peer that has
// gone (or stopped reading) holds the close until the association gives up,
// minutes later. Worse, the stack's SCTP decoder closes the association's
// socket when it stops, which can come first: a send still inside the
// encoder then goes on with a closed socket (freed memory, a lock that is
// never released, a crash).
#pragma once

#include <chrono>
#include <functional>
#include <vector>

typedef struct _GstElement GstElement;

namespace qel::farlink {

// Gives the encoders' sends up to `limit` to end on their own (no message
// inside an encoder and `queued` false: what the channels were given before
// the close still goes out to a peer that takes it), then flushes each
// encoder from its source pad: a message still being retried is dropped,
// and no channel can hand the encoder another. Returns once no send is
// inside an encoder, or after a further `limit` at most (a send's try does
// not block, so this is short).
//
// Called on the closing thread while the pipeline still runs; `queued` is
// called on that thread between polls. The encoders stay the caller's.
void EndSctpSends(const std::vector<GstElement*>& encoders, const std::function<bool()>& queued,
                  std::chrono::milliseconds limit);

}  // namespace qel::farlink
