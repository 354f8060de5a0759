/*
 * Runs a Handler for a request that has no Exchange behind it: an adapter passes body reads,
 * context lookups and response calls straight to the caller's objects, on the calling thread and
 * without buffering.
 */
#include "net/http/handler_call.h"

#include <utility>

namespace qel::http {
namespace {

class ForeignPort final : public detail::HandlerPort {
 public:
  ForeignPort(const ForeignRequest& request, ForeignResponse& response)
      : read_(request.read_body), response_(response) {
    if (request.context != nullptr) {
      context_ = request.context;
    } else {
      own_context_ = runtime::Background();
      // Points into this same object, so a copied port would still refer to the original's
      // context.
      context_ = &own_context_;
    }
  }

  Expected<size_t> Read(std::span<char> out) override {
    // Zero means end of body, so ReadAll then returns an empty string.
    if (!read_) return size_t{0};
    return read_(out);
  }
  const runtime::Context& Context() const override { return *context_; }
  Header& ResponseHeader() override { return response_.header(); }
  void SetStatus(int code) override { response_.WriteHeader(code); }
  Status Write(std::string_view data) override { return response_.Write(data); }
  void Flush() override { response_.Flush(); }

 private:
  const std::function<Expected<size_t>(std::span<char>)>& read_;
  ForeignResponse& response_;
  runtime::Context own_context_;
  const runtime::Context* context_ = nullptr;
};

}  // namespace

void CallHandler(const Handler& handler, ForeignRequest request, ForeignResponse& response) {
  ForeignPort port(request, response);
  ServerRequest r(&port);
  // read_body stays in `request`: the port holds a reference to it and reads through it while the
  // handler runs.
  r.method = std::move(request.method);
  r.target = std::move(request.target);
  r.authority = std::move(request.authority);
  r.proto = std::move(request.proto);
  r.remote_address = std::move(request.remote_address);
  r.header = std::move(request.header);
  r.peer_common_name = std::move(request.peer_common_name);
  r.tls = request.tls;
  r.peer_certificate_verified = request.peer_certificate_verified;
  r.content_length = request.content_length;
  ResponseWriter w(&port);
  // Exceptions reach the caller; unlike RunHandler, nothing here turns them into a 500.
  handler(r, w);
}

}  // namespace qel::http
