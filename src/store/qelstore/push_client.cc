#include "store/qelstore/push_client.h"

#include "platform/certificates/ca_pool.h"

namespace qel::qelstore {

Expected<std::shared_ptr<http::Client>> NewPushHTTPClient() {
  http::ClientOptions options;
  // The pool extends the system roots; the host name is checked against
  // whichever of them the chain ends in, so a certificate of the cloud's CA
  // issued to another device is not accepted for this target.
  if (auto pool = certificates::GetCACertPool()) {
    options.roots = *pool;
    options.use_system_roots = true;
  }
  auto client = http::Client::New(std::move(options));
  if (!client) return Unexpected(client.error());
  return std::shared_ptr<http::Client>(std::move(*client));
}

}  // namespace qel::qelstore
