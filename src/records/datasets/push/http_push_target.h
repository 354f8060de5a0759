// The push target that POSTs payloads to a configured URL.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "records/datasets/push/push_target.h"

namespace qel::http {
class Client;
}
namespace qel::tls {
class CaPool;
}

namespace qel::datasets {

class HTTPPushTarget final : public PushTarget, public UrlSettable {
 public:
  // The limit on one whole delivery (connect, send, answer).
  static constexpr std::chrono::seconds kTimeout{120};

  HTTPPushTarget(std::string url, std::shared_ptr<http::Client> client);
  ~HTTPPushTarget() override;

  // POSTs `body` with "Content-Type" "application/json" ("json") or
  // "application/x-ndjson" (any other format) and "Content-Encoding" "gzip".
  // A 2xx answer is success (the response body is not read); another status
  // fails with "failed to push data, status code: <code>"; a request that
  // cannot be sent fails with the HTTP client's error unchanged. The target's
  // lock is held only to read the URL. Any thread.
  Status SendDatasetRecords(const runtime::Context& ctx, const Format& format,
                            std::string_view body) override;
  // Replaces the URL under the target's lock. Any thread.
  void SetURL(std::string url) override;
  std::string URL() const;

 private:
  mutable std::mutex mu_;
  std::string url_;
  std::shared_ptr<http::Client> client_;
};

// A target posting to `url`. Without `extra_roots` the server must verify
// against the system's roots; with them, against the system's roots or the
// extra pool, and in both cases for the URL's host name. Fails only when the
// HTTP client cannot be made.
Expected<std::shared_ptr<HTTPPushTarget>> NewHTTPPushTarget(
    std::string url, std::shared_ptr<const tls::CaPool> extra_roots);

}  // namespace qel::datasets
