// The HTTP/2 protocol of the server against nghttp2's own client session,
// bytes passed by hand: no sockets.
#include "net/http/http2_session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

namespace qel::http::detail {
namespace {

// A client session and the server session under test, wired together.
class Wire {
 public:
  explicit Wire(Handler handler, bool accept = true, Http2Limits limits = {})
      : handler_(std::move(handler)) {
    server_ = std::make_unique<Http2Session>(
        limits,
        [this](int32_t id) {
          auto ex = std::make_shared<Exchange>(64 * 1024, runtime::Background(), nullptr);
          ex->SetWake([this, id] { pending_.push_back(id); });
          exchanges_.push_back(ex);
          return ex;
        },
        [this, accept](int32_t, const std::shared_ptr<Exchange>& ex, bool body_complete) {
          using Dispatched = Http2Session::Dispatched;
          if (!accept) return Dispatched::kRefused;
          if (answer_inline_ && body_complete) {
            // As the server does for a handler that never blocks.
            ex->RunInline(handler_);
            return Dispatched::kAnswered;
          }
          ex->RunHandler(handler_);  // at once: the handlers here never block
          return Dispatched::kQueued;
        });
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl,
                const uint8_t* v, size_t vl, uint8_t, void* u) {
          auto* w = static_cast<Wire*>(u);
          w->responses_[f->hd.stream_id].header[std::string((const char*)n, nl)] =
              std::string((const char*)v, vl);
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* u) {
          static_cast<Wire*>(u)->responses_[id].body.append((const char*)d, len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
          if (f->hd.type == NGHTTP2_RST_STREAM) {
            static_cast<Wire*>(u)->responses_[f->hd.stream_id].reset_received = true;
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, int32_t id, uint32_t code, void* u) {
          auto& r = static_cast<Wire*>(u)->responses_[id];
          r.closed = true;
          r.error_code = code;
          return 0;
        });
    nghttp2_session_client_new(&client_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(client_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Wire() { nghttp2_session_del(client_); }

  int32_t Get(const std::string& path, std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", "GET"}, {":scheme", "https"}, {":authority", "x"}, {":path", path}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nghttp2_submit_request(client_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
  }

  // A POST whose body is sent as Upload gives it, and ends at EndUpload.
  int32_t Post(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", "POST"}, {":scheme", "https"}, {":authority", "x"}, {":path", path}};
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = [](nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                                uint32_t* flags, nghttp2_data_source*, void* u) -> ssize_t {
      PendingUpload& up = static_cast<Wire*>(u)->uploads_[id];
      size_t n = std::min(length, up.pending.size());
      std::memcpy(buf, up.pending.data(), n);
      up.pending.erase(0, n);
      if (up.pending.empty() && up.ended) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
      }
      if (n == 0) return NGHTTP2_ERR_DEFERRED;
      return static_cast<ssize_t>(n);
    };
    return nghttp2_submit_request(client_, nullptr, nva.data(), nva.size(), &provider, this);
  }
  void Upload(int32_t id, const std::string& data, bool end) {
    uploads_[id].pending += data;
    uploads_[id].ended = end;
    nghttp2_session_resume_data(client_, id);
  }

  // Moves bytes both ways until neither side has anything to say.
  bool Pump() {
    for (int round = 0; round < 1000; ++round) {
      bool moved = false;
      const uint8_t* data;
      ssize_t n;
      std::string to_server;
      while ((n = nghttp2_session_mem_send(client_, &data)) > 0) to_server.append((const char*)data, n);
      if (!to_server.empty()) {
        moved = true;
        if (!server_->Receive(to_server)) return false;
      }
      for (int32_t id : std::exchange(pending_, {})) server_->Service(id);
      std::string to_client;
      if (!server_->TakeOutput(to_client, 1 << 20)) return false;
      if (!to_client.empty()) {
        moved = true;
        nghttp2_session_mem_recv(client_, (const uint8_t*)to_client.data(), to_client.size());
      }
      if (!moved) return true;
    }
    return true;
  }

  // One round without serving wakes: the client's bytes in, the server's
  // answer back.
  bool SendOnce() {
    const uint8_t* data;
    ssize_t n;
    std::string to_server;
    while ((n = nghttp2_session_mem_send(client_, &data)) > 0) to_server.append((const char*)data, n);
    if (!server_->Receive(to_server)) return false;
    std::string to_client;
    if (!server_->TakeOutput(to_client, 1 << 20)) return false;
    nghttp2_session_mem_recv(client_, (const uint8_t*)to_client.data(), to_client.size());
    return true;
  }

  struct Response {
    std::map<std::string, std::string> header;
    std::string body;
    bool closed = false;
    uint32_t error_code = 0;
    bool reset_received = false;
  };
  struct PendingUpload {
    std::string pending;
    bool ended = false;
  };
  std::map<int32_t, PendingUpload> uploads_;
  std::map<int32_t, Response> responses_;
  std::unique_ptr<Http2Session> server_;
  // Requests with their whole body in are answered during Receive, with no
  // wake, as for a handler that never blocks.
  bool answer_inline_ = false;
  std::vector<int32_t> pending_;  // streams whose handlers woke the session

 private:
  Handler handler_;
  nghttp2_session* client_ = nullptr;
  std::vector<std::shared_ptr<Exchange>> exchanges_;
};

void Hello(ServerRequest& r, ResponseWriter& w) {
  w.header().Set("X-Path", r.target);
  w.header().Set("Connection", "keep-alive");  // connection-specific: dropped for HTTP/2
  (void)w.Write("hello " + r.proto);
}

TEST(Http2Session, AnswersStreamsWithLengthAndHeaders) {
  Wire w(Hello);
  int32_t a = w.Get("/a");
  int32_t b = w.Get("/b?c=d");
  ASSERT_TRUE(w.Pump());
  for (auto [id, path] : {std::pair{a, "/a"}, std::pair{b, "/b?c=d"}}) {
    auto& r = w.responses_[id];
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.error_code, 0u);
    EXPECT_EQ(r.header[":status"], "200");
    EXPECT_EQ(r.header["x-path"], path);
    EXPECT_EQ(r.header["content-length"], "14");
    EXPECT_EQ(r.header.count("connection"), 0u);
    EXPECT_EQ(r.body, "hello HTTP/2.0");
  }
  EXPECT_EQ(w.server_->Streams(), 0u);
}

TEST(Http2Session, OversizedHeadersGet431AndTheOtherStreamsGoOn) {
  Http2Limits limits;
  limits.max_header_bytes = 1024;
  Wire w(Hello, true, limits);
  int32_t big = w.Get("/big", {{"x-big", std::string(4000, 'a')}});
  int32_t ok = w.Get("/ok");
  ASSERT_TRUE(w.Pump());
  EXPECT_TRUE(w.responses_[big].closed);
  EXPECT_EQ(w.responses_[big].header[":status"], "431");
  EXPECT_EQ(w.responses_[big].header.count("x-path"), 0u) << "no handler ran";
  EXPECT_EQ(w.responses_[ok].body, "hello HTTP/2.0");
}

TEST(Http2Session, RefusedDispatchAnswers503) {
  Wire w(Hello, /*accept=*/false);
  int32_t id = w.Get("/");
  ASSERT_TRUE(w.Pump());
  EXPECT_EQ(w.responses_[id].header[":status"], "503");
}

// A request answered while its HEADERS are received (a handler that never
// blocks) has its response ready in the same round, with no wake to serve.
TEST(Http2Session, RequestsAnsweredOnArrivalNeedNoWake) {
  Wire w(Hello);
  w.answer_inline_ = true;
  int32_t a = w.Get("/a");
  int32_t b = w.Get("/b");
  ASSERT_TRUE(w.SendOnce());
  EXPECT_TRUE(w.pending_.empty()) << "no handler woke the session";
  for (auto [id, path] : {std::pair{a, "/a"}, std::pair{b, "/b"}}) {
    auto& r = w.responses_[id];
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.header[":status"], "200");
    EXPECT_EQ(r.header["x-path"], path);
    EXPECT_EQ(r.header["content-length"], "14");
    EXPECT_EQ(r.body, "hello HTTP/2.0");
  }
  EXPECT_EQ(w.server_->Streams(), 0u);
}

// A response that is over before its request body: the rest of a short
// body is taken and dropped, so that the stream ends cleanly when the client
// finishes; a long one is reset (NO_ERROR) rather than left to fill the
// window. Either way the client has the whole response.
TEST(Http2Session, BodyLeftUnreadAfterTheResponse) {
  struct Case {
    const char* name;
    size_t rest;  // body bytes the client sends after the response
    bool want_reset;
  };
  const Case cases[] = {
      {"short body ends cleanly", 1000, false},
      {"long body is reset", 200 * 1024, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Http2Limits limits;
    limits.body_buffer = 64 * 1024;
    Wire w([](ServerRequest&, ResponseWriter& rw) {
      rw.WriteHeader(413);
      (void)rw.Write("too large");
    }, true, limits);
    int32_t id = w.Post("/upload");
    w.Upload(id, std::string(100, 'a'), false);
    ASSERT_TRUE(w.Pump());
    EXPECT_EQ(w.responses_[id].header[":status"], "413");
    EXPECT_EQ(w.responses_[id].body, "too large");
    // The rest of the body, in window-sized pieces as the client may send.
    for (size_t sent = 0; sent < c.rest; sent += 16384) {
      w.Upload(id, std::string(std::min<size_t>(16384, c.rest - sent), 'b'),
               sent + 16384 >= c.rest);
      ASSERT_TRUE(w.Pump());
    }
    EXPECT_TRUE(w.responses_[id].closed);
    EXPECT_EQ(w.responses_[id].reset_received, c.want_reset);
    EXPECT_EQ(w.responses_[id].error_code, 0u);
    EXPECT_EQ(w.server_->Streams(), 0u);
  }
}

TEST(Http2Session, GarbageEndsTheSession) {
  Http2Session s({}, [](int32_t) { return std::shared_ptr<Exchange>(); },
                 [](int32_t, const std::shared_ptr<Exchange>&, bool) {
                   return Http2Session::Dispatched::kQueued;
                 });
  EXPECT_FALSE(s.Receive("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(s.Alive());
}

}  // namespace
}  // namespace qel::http::detail
