#include "records/datasets/push/http_push_target.h"

#include "foundation/text/format.h"
#include "net/http/client.h"
#include "net/tls/certificate.h"

namespace qel::datasets {

HTTPPushTarget::HTTPPushTarget(std::string url, std::shared_ptr<http::Client> client)
    : url_(std::move(url)), client_(std::move(client)) {}

HTTPPushTarget::~HTTPPushTarget() = default;

Status HTTPPushTarget::SendDatasetRecords(const runtime::Context& ctx, const Format& format,
                                         std::string_view body) {
  std::string url;
  std::shared_ptr<http::Client> client;
  {
    std::lock_guard lock(mu_);
    url = url_;
    client = client_;
  }
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::string(body);
  req.header.Set("Content-Type", IsJSONArray(format) ? "application/json" : "application/x-ndjson");
  req.header.Set("Content-Encoding", "gzip");
  req.timeout = kTimeout;
  // The answer's body is not wanted: dropped as it arrives, never held.
  req.body_sink = [](std::string_view) { return Ok(); };
  auto resp = client->Do(ctx, std::move(req));
  if (!resp) return Unexpected(resp.error());
  if (resp->status_code < 200 || resp->status_code > 299) {
    return Unexpected(text::Sprintf("failed to push data, status code: %d", resp->status_code));
  }
  return Ok();
}

void HTTPPushTarget::SetURL(std::string url) {
  std::lock_guard lock(mu_);
  url_ = std::move(url);
}

std::string HTTPPushTarget::URL() const {
  std::lock_guard lock(mu_);
  return url_;
}

Expected<std::shared_ptr<HTTPPushTarget>> NewHTTPPushTarget(
    std::string url, std::shared_ptr<const tls::CaPool> extra_roots) {
  http::ClientOptions options;
  // The extra pool is trusted beside the system's roots, and the server's
  // certificate must still name the URL's host.
  if (extra_roots) {
    options.roots = *extra_roots;
    options.use_system_roots = true;
  }
  // A redirected POST would arrive as a GET without the payload and could
  // still answer 2xx: a redirect is reported as the failure it is.
  options.follow_redirects = false;
  auto client = http::Client::New(std::move(options));
  if (!client) return Unexpected(client.error());
  return std::make_shared<HTTPPushTarget>(std::move(url),
                                          std::shared_ptr<http::Client>(std::move(*client)));
}

}  // namespace qel::datasets
