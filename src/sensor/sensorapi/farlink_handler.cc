/*
 * Runs the in-process routes for a request that came over a farlink channel. The adapter copies
 * the request fields, serves the body through a read callback and lets the routes write into a
 * recorder, whose content becomes the channel reply. Request and recorder are local to each call,
 * so concurrent calls share only the route function.
 */
#include "sensor/sensorapi/farlink_handler.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace qel::sensorapi {
namespace {

class RecordedResponse final : public Response {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int status_code) override {
    // The first head wins: after a Write, a later WriteHeader(500) is ignored and the status stays
    // 200.
    if (head_) return;
    status_ = status_code;
    head_ = header_;
  }
  Status Write(std::string_view data) override {
    if (!head_) head_ = header_;
    body_.append(data);
    return Ok();
  }
  void Flush() override {
    if (!head_) head_ = header_;
  }

  farlink::ChannelResponse Take() {
    farlink::ChannelResponse out;
    out.status = status_;
    out.header = head_ ? std::move(*head_) : std::move(header_);
    out.body = std::move(body_);
    return out;
  }

 private:
  int status_ = 200;
  http::Header header_;
  std::optional<http::Header> head_;
  std::string body_;
};

}  // namespace

farlink::RequestHandler FarlinkRequestHandler(HandlerFunc in_process) {
  return [routes = std::move(in_process)](farlink::ChannelRequest& in,
                                          const runtime::Context& ctx) {
    Request r;
    r.method = in.method;
    r.target = in.target;
    r.authority = in.host;
    r.proto = "HTTP/1.1";
    r.header = in.header;
    r.context = &ctx;
    size_t pos = 0;
    const std::string& body = in.body;
    r.read_body = [&body, &pos](std::span<char> out) -> Expected<size_t> {
      // Zero marks the end: a 10-byte body read through a 4-byte buffer gives 4, 4, 2, then 0. The
      // callback refers to locals and must not outlive this call.
      size_t n = std::min(out.size(), body.size() - pos);
      std::memcpy(out.data(), body.data() + pos, n);
      pos += n;
      return n;
    };
    RecordedResponse w;
    routes(r, w);
    return w.Take();
  };
}

}  // namespace qel::sensorapi
