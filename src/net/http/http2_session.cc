/*
 * Drives an nghttp2 server session and ties each of its streams to an Exchange. Bytes given to
 * Receive make nghttp2 run the static callbacks, which fill a Stream in streams_ and pass its
 * request to dispatch_. Service carries a handler's results the other way, and TakeOutput pulls
 * the resulting frames, with ReadData supplying the bodies. Frames are only queued by the other
 * methods, so output has to be drained after them. Nothing here locks, so calls on one session
 * must not overlap. An entry lives in streams_ until OnStreamClose erases it.
 */
#include "net/http/http2_session.h"

#include <nghttp2/nghttp2.h>

#include "net/http/status_text.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qel::http::detail {

namespace {

// HTTP/2 forbids these fields, since framing and connection handling belong to the protocol
// itself. The match ignores case because it is applied to names as the handler wrote them, before
// Lowered.
bool IsConnectionSpecific(std::string_view name) {
  return EqualFold(name, "connection") || EqualFold(name, "transfer-encoding") ||
         EqualFold(name, "keep-alive") || EqualFold(name, "upgrade") ||
         EqualFold(name, "proxy-connection");
}

// HTTP/2 field names must be lowercase, while handlers may write "Content-Type". Only A to Z
// change, whatever the locale.
std::string Lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// nghttp2's callbacks, with access to the session's streams.
struct Http2Callbacks {
  static Http2Session& S(void* user) { return *static_cast<Http2Session*>(user); }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // NGHTTP2_HCAT_REQUEST marks the header block that opens a stream. Trailers have another
    // category, so they cannot replace a Stream that exists.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Session& s = S(user);
    Http2Session::Stream st;
    st.opened = st.last_progress = Http2Session::Clock::now();
    st.ex = s.new_exchange_(frame->hd.stream_id);
    st.ex->Request().proto = "HTTP/2.0";
    s.streams_.emplace(frame->hd.stream_id, std::move(st));
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    Http2Session& s = S(user);
    Http2Session::Stream* st = s.Find(frame->hd.stream_id);
    if (st == nullptr || st->dispatched) return 0;  // trailers are dropped
    // The 32 extra bytes per field are how HTTP/2 measures a header list, so the count matches the
    // advertised setting: "host" with "a.com" costs 4 + 5 + 32 = 41. Adding before the limit check
    // keeps the sum over the limit for OnFrameRecv to see.
    st->header_bytes += namelen + valuelen + 32;
    // Past the limit the fields are dropped as they come, and the request is
    // answered 431 once its head is over.
    if (st->header_bytes > s.limits_.max_header_bytes) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    ServerRequest& r = st->ex->Request();
    if (n == ":method") {
      r.method = v;
    } else if (n == ":path") {
      r.target = v;
    } else if (n == ":authority") {
      r.authority = v;
    } else if (n.starts_with(":")) {
      // :scheme, :protocol: nothing to keep.
    } else {
      if (n == "content-length") {
        uint64_t length = 0;
        // "305" builds up as 3, 30, 305.
        for (char c : v) length = length * 10 + static_cast<uint64_t>(c - '0');  // validated
        r.content_length = length;
      }
      // Pseudo-header fields come before regular ones, so an :authority the client sent is already
      // stored here and wins over host.
      if (n == "host" && r.authority.empty()) r.authority = v;
      r.header.Add(n, v);
    }
    return 0;
  }

  // nghttp2 calls this when a frame is complete: after the OnHeader calls of a whole header block,
  // or after the OnDataChunk calls of a DATA frame. The head is therefore ready to dispatch, and
  // EndBody follows the last PushBody.
  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Http2Session& s = S(user);
    int32_t id = frame->hd.stream_id;
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      // A client that cancels streams far more often than it lets them
      // finish makes the server work for nothing: tell it to go away.
      ++s.resets_received_;
      // With an allowance of 100 and 40 completed responses, the 140th reset is still accepted and
      // the 141st ends the connection.
      if (s.resets_received_ > s.limits_.reset_allowance + s.responses_completed_) {
        nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
      }
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Http2Session::Stream* st = s.Find(id);
    if (st == nullptr) return 0;
    // The body ends before the request is handed on, so that a handler that
    // never blocks can be run at once on a request without one.
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && !st->body_done) {
      st->body_done = true;
      st->ex->EndBody();
    }
    if (frame->hd.type == NGHTTP2_HEADERS && !st->dispatched) {
      // Set once per stream, so a later HEADERS frame carrying trailers can end the body but not
      // dispatch the request again.
      st->dispatched = true;
      int refusal = 0;
      bool answered = false;
      if (st->header_bytes > s.limits_.max_header_bytes) {
        refusal = 431;
      } else {
        switch (s.dispatch_(id, st->ex, st->body_done)) {
          case Http2Session::Dispatched::kQueued:
            break;
          case Http2Session::Dispatched::kAnswered:
            answered = true;
            break;
          case Http2Session::Dispatched::kRefused:
            refusal = 503;
            break;
        }
      }
      if (refusal != 0) {
        // A refusal is written through the exchange by a small handler run right here, so it takes
        // the same way out through Service as an ordinary response.
        st->ex->RunHandler([refusal](ServerRequest&, ResponseWriter& w) {
          w.header().Set("content-type", "text/plain; charset=utf-8");
          w.WriteHeader(refusal);
          (void)w.Write(StatusLine(refusal));
        });
        answered = true;
      }
      // A response made during this callback has no later wake to rely on, so its head is
      // submitted now. A queued request waits for its own Service call.
      if (answered) s.Service(id);
    }
    (void)session;
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                         size_t len, void* user) {
    Http2Session& s = S(user);
    // The connection window is given back at once; each stream's own window
    // only as its handler reads, which is what holds a fast sender back.
    nghttp2_session_consume_connection(session, len);
    Http2Session::Stream* st = s.Find(id);
    if (st != nullptr) {
      // Sweep weighs this total against the time spent waiting, to judge the upload rate.
      st->body_received += len;
      if (st->discarding) {
        s.Discard(session, id, *st, len);
      } else {
        st->ex->PushBody(std::string_view(reinterpret_cast<const char*>(data), len));
      }
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    Http2Session& s = S(user);
    auto it = s.streams_.find(id);
    if (it == s.streams_.end()) return 0;
    it->second.ex->Abort();  // a no-op for a completed exchange but its context
    s.streams_.erase(it);
    return 0;
  }

  // END_STREAM sits on the last DATA frame, or on HEADERS when the response has no body. Each such
  // frame counts as a completed response and so raises the number of resets the client may send.
  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    ++S(user).responses_completed_;
    Http2Session::Stream* st = S(user).Find(frame->hd.stream_id);
    // The response is complete while the client still sends a body nobody
    // will read: what is left of a short one is dropped as it comes (its
    // window given back), so that the stream ends cleanly; a long one is
    // stopped rather than left to fill the window and hang.
    if (st != nullptr && !st->body_done && !st->discarding) {
      st->discarding = true;
      // Body bytes buffered but never read count toward the discard limit too, along with those
      // still to come.
      S(user).Discard(session, frame->hd.stream_id, *st, st->ex->DropUnreadBody());
    }
    return 0;
  }

  // nghttp2 calls this from within TakeOutput when it has window to fill. It moves up to `length`
  // bytes out of the exchange and reports the end of the body through `flags`.
  static ssize_t ReadData(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    Http2Session& s = S(user);
    Http2Session::Stream* st = s.Find(id);
    // This error resets the one stream and leaves the connection running.
    if (st == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    bool eof = false;
    size_t n = st->ex->TakeOutputTo(reinterpret_cast<char*>(buf), length, &eof);
    st->sent += n;
    if (st->ex->Request().method == "HEAD") n = 0;
    if (eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      // After NGHTTP2_ERR_DEFERRED nghttp2 stops asking for this stream's data until it is
      // resumed. The flag is how Service knows that it must do so.
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }
};

// The session keeps `this` as the user pointer of every callback, so the object has to stay at one
// address.
Http2Session::Http2Session(Http2Limits limits, NewExchangeFunc new_exchange,
                           DispatchFunc dispatch)
    : limits_(limits), new_exchange_(std::move(new_exchange)), dispatch_(std::move(dispatch)) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Http2Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Http2Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Http2Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Http2Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Http2Callbacks::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, Http2Callbacks::OnFrameSend);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Without automatic updates, windows reopen only through the consume calls in this code.
  // Received bytes that are never consumed shrink them for good.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_server_new2(&session_, cbs, this, opt);
  // nghttp2 copies the options and the callbacks into the session, so both can be freed once it
  // exists.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  // A flow-control window may not exceed 2^31 - 1 bytes, so a larger body_buffer is cut to that.
  uint32_t window = static_cast<uint32_t>(
      std::min<size_t>(limits_.body_buffer, NGHTTP2_MAX_WINDOW_SIZE));
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(limits_.max_header_bytes)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 3);
  // Room on the connection for every stream's window.
  size_t conn_window = std::min<size_t>(
      static_cast<size_t>(limits_.max_concurrent_streams) * limits_.body_buffer,
      NGHTTP2_MAX_WINDOW_SIZE);
  // Stream 0 stands for the connection, whose window SETTINGS cannot change. The defaults give 250
  // * 262144 = 65536000 bytes, and the cap keeps larger products within int32_t.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<int32_t>(conn_window));
}

Http2Session::~Http2Session() {
  // Handlers may share the exchanges beyond the session's life, so they are told of the end first.
  AbortAll();
  nghttp2_session_del(session_);
}

// With the limit at 65536, a total of 65000 is still given back to the window. Another 1000 makes
// 66000, which resets the stream and gives nothing back; later bytes only add to the count, as
// `was_over` prevents a second reset.
void Http2Session::Discard(nghttp2_session* session, int32_t id, Stream& st, size_t n) {
  bool was_over = st.discarded > kDiscardLimit;
  st.discarded += n;
  if (st.discarded > kDiscardLimit) {
    // NGHTTP2_NO_ERROR tells the client to stop uploading without calling the finished response a
    // failure.
    if (!was_over) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    return;
  }
  if (n > 0) nghttp2_session_consume_stream(session, id, n);
}

// The pointer survives insertions into the map, but not the erase in OnStreamClose.
Http2Session::Stream* Http2Session::Find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

bool Http2Session::Receive(std::string_view data) {
  // Failure is final: after it no more input reaches nghttp2.
  if (failed_) return false;
  ssize_t n = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data.data()),
                                       data.size());
  if (n < 0) {
    // Tell the peer why when the session can still speak.
    if (n != NGHTTP2_ERR_BAD_CLIENT_MAGIC && !nghttp2_is_fatal(static_cast<int>(n))) {
      // This only queues a GOAWAY, so the caller should still drain TakeOutput after a false
      // return. TakeOutput does not look at failed_ for that reason to work.
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    }
    failed_ = true;
    return false;
  }
  return true;
}

void Http2Session::Service(int32_t id) {
  Stream* st = Find(id);
  // A handler's wake can arrive after its stream has closed, which is harmless.
  if (st == nullptr) return;
  if (st->ex->Failed()) {
    // The handler failed mid-response: the reset tells the client that
    // what it got is not the whole.
    ResetStream(id, *st, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  if (size_t n = st->ex->TakeConsumed(); n > 0) nghttp2_session_consume_stream(session_, id, n);
  if (!st->head_submitted) {
    SubmitHead(id, *st);
  } else if (st->deferred) {
    // Cleared before resuming, because ReadData sets it again if it finds nothing to send. A
    // stream that is not deferred needs no push, as nghttp2 keeps asking by itself.
    st->deferred = false;
    nghttp2_session_resume_data(session_, id);
  }
}

void Http2Session::SubmitHead(int32_t id, Stream& st) {
  std::optional<Exchange::Head> head = st.ex->TakeHead();
  // The handler has not settled its head yet; a later Service call tries again.
  if (!head) return;
  st.head_submitted = true;
  std::vector<std::pair<std::string, std::string>> fields;
  // Pseudo-header fields must come before all regular ones.
  fields.emplace_back(":status", std::to_string(head->status));
  for (const auto& [name, value] : head->header.Fields()) {
    if (IsConnectionSpecific(name)) continue;
    fields.emplace_back(Lowered(name), value);
  }
  bool bodiless = head->status == 204 || head->status == 304;
  // In a finished response the buffered bytes are the whole body, so the length is known: a
  // handler that wrote nothing gets "0". Statuses 204 and 304 carry no body and get no length
  // added.
  if (head->finished && !bodiless && !head->header.Has("content-length")) {
    fields.emplace_back("content-length", std::to_string(head->buffered));
  }
  std::vector<nghttp2_nv> nva;
  // The entries point into the strings of `fields`, hence the loop by reference, and `fields` must
  // not change until the submit. nghttp2 then copies names and values, so the locals may go.
  for (auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()),
                   name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  int rv = 0;
  // Without a provider the HEADERS frame itself ends the stream, and ReadData is never called for
  // it.
  if (head->finished && head->buffered == 0) {
    rv = nghttp2_submit_response(session_, id, nva.data(), nva.size(), nullptr);
  } else {
    nghttp2_data_provider provider{};
    provider.read_callback = Http2Callbacks::ReadData;
    rv = nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
  }
  if (rv != 0) {
    // Fields nghttp2 refuses (a bad name from the handler): reset the stream.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  }
}

bool Http2Session::TakeOutput(std::string& out, size_t max) {
  // `max` is a threshold and not a cap, as chunks are appended whole. With max 20000, two full
  // DATA frames of 16384 + 9 bytes leave 32786 in an empty `out`. The pointer from nghttp2 holds
  // only until the next send call, so the bytes are copied at once.
  while (out.size() < max) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      failed_ = true;
      return false;
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return true;
}

bool Http2Session::Alive() const {
  // A failed session counts as over even while its GOAWAY still waits in the output.
  return !failed_ &&
         (nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0);
}

void Http2Session::Shutdown() {
  // The last processed stream id tells the client which requests were taken up; it can retry later
  // ones elsewhere.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
}

void Http2Session::ResetStream(int32_t id, Stream& st, uint32_t code) {
  // The handler is cut off at once, but the Stream stays in the map until nghttp2 closes it, so
  // `st` remains valid here.
  st.ex->Abort();
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
}

void Http2Session::Sweep(Clock::time_point now) {
  Clock::duration since_last = now - last_sweep_;
  last_sweep_ = now;
  // At least one byte per second, so that the division below never has a zero divisor.
  double rate = static_cast<double>(std::max<size_t>(limits_.min_body_rate, 1));
  std::vector<int32_t> late;
  for (auto& [id, st] : streams_) {
    if (!st.dispatched) {
      // The head (HEADERS and its CONTINUATIONs) is still coming.
      if (now - st.opened >= limits_.head_timeout) late.push_back(id);
      continue;
    }
    // A full buffer means the handler is the slow side, so that time is not charged to the peer.
    // The charge is also capped by the stream's age, so one opened 2 s ago pays at most 2 s after
    // a 5 s gap between sweeps.
    if (!st.body_done && st.ex->BodyRoom() > 0) {
      // Waiting for the peer's body with the window open.
      st.body_waited += std::min(since_last, now - st.opened);
      auto earned = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(st.body_received) / rate));
      // At 1024 bytes per second, 10240 received bytes earn 10 s; with 20 s of io_timeout the
      // stream is late once it has waited more than 30 s.
      if (st.body_waited > limits_.io_timeout + earned) {
        late.push_back(id);
        // Skips the response check, so that an id enters `late` only once.
        continue;
      }
    }
    // The stall clock restarts if no head is out, if bytes moved since the last sweep, or if
    // nothing waits to be sent. Only output that stays pending and unmoved lets it run.
    if (!st.head_submitted || st.sent != st.sent_at_last_sweep || !st.ex->OutputPending()) {
      st.sent_at_last_sweep = st.sent;
      st.last_progress = now;
    } else if (now - st.last_progress >= limits_.io_timeout) {
      // The response waits and the peer's flow-control window keeps it
      // from moving.
      late.push_back(id);
    }
  }
  // Resets wait until the walk over streams_ is done, and each id is looked up afresh.
  for (int32_t id : late) {
    if (Stream* st = Find(id)) ResetStream(id, *st, NGHTTP2_CANCEL);
  }
}

void Http2Session::AbortAll() {
  // The entries stay in the map; only their exchanges end.
  for (auto& [id, st] : streams_) st.ex->Abort();
}

}  // namespace qel::http::detail
