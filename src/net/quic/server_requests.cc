// The request path of the HTTP/3 server: a request's exchange with its
// handler (on a worker, or here on the loop), its response head and body
// handed to nghttp3, and the request body's window given back as the handler
// reads.
#include <charconv>

#include "net/quic/server_conn.h"

namespace qel::quic {

// Turns a received request into an exchange, has it answered, and passes the answer to nghttp3.
// StartRequest records the exchange as in flight and copies the request into it, then refuses it,
// queues it on the pool, or marks it for RunInline. A wake from the exchange is posted back to the
// loop and reaches the connection there. Pump can be called again and again: it submits the head
// once, resumes the stream for more body, and credits what the handler consumed.
void ServerConn::StartRequest(int64_t id, H3Stream& s) {
  auto& st = *engine_;
  s.request.stream_id = id;
  s.head_request = s.request.method == "HEAD";
  auto inflight = st.inflight;
  // The callback needs the exchange's address before the exchange exists, so it reads it from this
  // slot, filled right after construction.
  auto slot = std::make_shared<http::detail::Exchange*>(nullptr);
  s.ex = std::make_shared<http::detail::Exchange>(st.config.body_buffer, st.ctx, [inflight, slot] {
    std::lock_guard lock(inflight->mu);
    inflight->exchanges.erase(*slot);
    inflight->cv.notify_all();
  });
  *slot = s.ex.get();
  {
    std::lock_guard lock(inflight->mu);
    inflight->exchanges.insert(s.ex.get());
  }
  auto& req = s.ex->Request();
  req.method = s.request.method;
  req.target = s.request.path;
  req.authority = s.request.authority;
  req.proto = "HTTP/3.0";
  req.remote_address = FormatAddr(remote_);
  req.tls = true;
  req.peer_certificate_verified = peer_verified_;
  req.peer_common_name = peer_common_name_;
  for (const auto& [k, v] : s.request.headers) {
    req.header.Add(k, v);
    if (k == "content-length") {
      uint64_t n = 0;
      // The whole value must be a number: "120" sets 120, while "12a", an empty value or an
      // overflow leaves content_length as it was.
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && end == v.data() + v.size()) req.content_length = n;
    }
  }
  if (st.post) {
    // The weak pointer makes a wake that comes after the connection has gone do nothing.
    s.ex->SetWake([post = st.post, weak = weak_from_this(), id] {
      post([weak, id] {
        if (auto conn = weak.lock()) conn->OnWake(id);
      });
    });
  }
  if (!st.serve) {
    // The plain handler never sees the body.
    s.run_inline = true;
    s.discard_body = true;
    return;
  }
  if (st.stopping) {
    Refuse(id, s, 503, "server stopping");
    return;
  }
  if (!st.pool || (st.config.never_blocks && st.config.never_blocks(req))) {
    s.run_inline = true;
    return;
  }
  Dispatch(id, s);
}

void ServerConn::Dispatch(int64_t id, H3Stream& s) {
  auto& st = *engine_;
  // The job holds its own reference to the exchange, so the stream may go while the handler is
  // still queued or running.
  if (!st.pool->TrySubmit([ex = s.ex, serve = st.serve] { ex->RunHandler(*serve); })) {
    Refuse(id, s, 503, "server busy");
  }
}

void ServerConn::RunInline(int64_t id, H3Stream& s) {
  auto& st = *engine_;
  if (st.serve) {
    s.ex->RunInline(*st.serve);
  } else {
    s.ex->RunInline([&](http::ServerRequest&, http::ResponseWriter& w) {
      Response resp;
      if (st.config.handler) {
        resp = st.config.handler(s.request);
      } else {
        resp.body = "OK";
      }
      w.WriteHeader(resp.status);
      for (auto& [k, v] : resp.headers) w.header().Add(k, v);
      if (!s.head_request && !resp.body.empty()) (void)w.Write(resp.body);
    });
  }
  Pump(id);
}

void ServerConn::Refuse(int64_t id, H3Stream& s, int status, std::string_view text) {
  // Cleared because the exchange is answered right here and must not be run a second time.
  s.run_inline = false;
  std::string body(text);
  s.ex->RunInline([status, &body](http::ServerRequest&, http::ResponseWriter& w) {
    w.WriteHeader(status);
    w.header().Set("content-type", "text/plain; charset=utf-8");
    (void)w.Write(body);
  });
  Pump(id);
}

void ServerConn::Pump(int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.ex || h3_ == nullptr) return;
  auto& s = it->second;
  if (s.ex->Failed()) {
    // The handler failed mid-response: the reset tells the client that what
    // it got is not the whole.
    if (!s.eof) {
      s.eof = true;
      ngtcp2_conn_shutdown_stream(conn_, id, NGHTTP3_H3_INTERNAL_ERROR);
    }
    return;
  }
  if (!s.head_sent) {
    if (auto head = s.ex->TakeHead()) SubmitHead(id, s, *head);
  } else if (!s.eof) {
    // nghttp3 does not ask a blocked stream for data again until it is resumed.
    nghttp3_conn_resume_stream(h3_, id);
  }
  if (!s.discard_body) Credit(id, s.ex->TakeConsumed());
}

void ServerConn::SubmitHead(int64_t id, H3Stream& s, const http::detail::Exchange::Head& head) {
  // Set before submitting, so that a later Pump never submits a second head, even after a failure.
  s.head_sent = true;
  s.header_store.clear();
  s.header_store.push_back(":status");
  s.header_store.push_back(std::to_string(head.status));
  for (const auto& [k, v] : head.header.Fields()) {
    if (ConnectionSpecific(k)) continue;
    s.header_store.push_back(Lower(k));
    s.header_store.push_back(v);
  }
  // Only a finished handler's buffered size is the full length: "hello" gives 5, an empty body 0.
  if (!s.head_request && head.finished && !head.header.Has("content-length")) {
    s.header_store.push_back("content-length");
    s.header_store.push_back(std::to_string(head.buffered));
  }
  // Built only once header_store is complete, since a growing vector moves its strings and would
  // leave these pointers dangling.
  std::vector<nghttp3_nv> nva;
  for (size_t i = 0; i + 1 < s.header_store.size(); i += 2) {
    nva.push_back(nghttp3_nv{reinterpret_cast<uint8_t*>(s.header_store[i].data()),
                             reinterpret_cast<uint8_t*>(s.header_store[i + 1].data()),
                             s.header_store[i].size(), s.header_store[i + 1].size(),
                             NGHTTP3_NV_FLAG_NONE});
  }
  // Zero buffered bytes mean no body only once the handler has finished; before that, more may
  // come and the reader is needed.
  const bool has_body = !s.head_request && !(head.finished && head.buffered == 0);
  nghttp3_data_reader dr{ReadBody};
  if (nghttp3_conn_submit_response(h3_, id, nva.data(), nva.size(), has_body ? &dr : nullptr) !=
      0) {
    s.ex->Abort();
    ngtcp2_conn_shutdown_stream(conn_, id, NGHTTP3_H3_INTERNAL_ERROR);
    return;
  }
  if (!has_body) {
    if (head.finished) {
      ResponseOver(id, s);
    } else {
      // A HEAD whose handler is still running: its writes go nowhere.
      s.eof = true;
    }
  }
}

}  // namespace qel::quic
