/*
 * Turns a plain HTTP handler into a route handler. For each request, MountHttpHandler fills a
 * foreign request from the API's own, wraps the answer in a MountedResponse and calls the handler
 * before returning. Headers, status and body therefore reach the API's answer as the handler
 * produces them, with no buffering here. The two speed measurement routes are built this way.
 */
#include "sensor/sensorapi/http_mount.h"

#include <utility>

#include "net/http/handler_call.h"
#include "probes/measureserver/speed_handlers.h"
#include "sensor/sensorapi/handlers.h"

namespace qel::sensorapi {
namespace {

// Holds only a reference, so it is valid no longer than the Response it wraps.
class MountedResponse final : public http::ForeignResponse {
 public:
  explicit MountedResponse(Response& w) : w_(w) {}
  http::Header& header() override { return w_.header(); }
  void WriteHeader(int status_code) override { w_.WriteHeader(status_code); }
  Status Write(std::string_view data) override { return w_.Write(data); }
  void Flush() override { w_.Flush(); }

 private:
  Response& w_;
};

}  // namespace

HandlerFunc MountHttpHandler(http::Handler handler) {
  return [handler = std::move(handler)](Request& r, Response& w) {
    http::ForeignRequest in;
    in.method = r.method;
    in.target = r.target;
    in.authority = r.authority;
    in.proto = r.proto;
    in.remote_address = r.remote_address;
    in.header = r.header;
    in.peer_common_name = r.peer_common_name;
    in.tls = r.tls;
    in.peer_certificate_verified = r.peer_certificate_verified;
    in.content_length = r.content_length;
    in.context = r.context;
    // Left unset when the request has no reader. The lambda refers to `r`, so the body can be read
    // only while this call runs.
    if (r.read_body) {
      in.read_body = [&r](std::span<char> out) { return r.read_body(out); };
    }
    MountedResponse out(w);
    http::CallHandler(handler, std::move(in), out);
  };
}

HandlerFunc MeasureServerDownload() { return MountHttpHandler(measureserver::MeasureDownloadHandler); }
HandlerFunc MeasureServerUpload() { return MountHttpHandler(measureserver::MeasureUploadHandler); }

}  // namespace qel::sensorapi
