#include "platform/certificates/pki_exchange.h"

#include "foundation/gzip/gzip.h"
#include "foundation/log/log.h"
#include "foundation/runtime/context.h"
#include "foundation/text/format.h"
#include "foundation/url/url_escape.h"
#include "foundation/url/url_parse.h"
#include "net/http/header.h"
#include "platform/certificates/device_key.h"
#include "platform/deployment/deployment.h"
#include "shared/encode/gob.h"

namespace qel::certificates {

const Error kErrEmptyCert("empty cert received");

namespace {

// A certificate is a few hundred bytes; anything near this is not one.
constexpr size_t kMaxCertificateBody = 1 << 20;

// The client's errors read `Post "URL": cause`; the same with the URL's
// query (the token) removed, still wrapping the cause.
Error RedactRequestError(const Error& err, const std::string& url) {
  const Error* cause = err.Cause();
  if (cause == nullptr) return Error(url::RedactURL(err.Message()));
  return text::Errorf("%s %q: %w", http::MethodOp("POST"), url::RedactURL(url), *cause);
}

}  // namespace

Expected<std::string> RequestCertificate(http::Client& client, const std::string& cert_url,
                                         std::string_view token, std::string_view csr_der,
                                         std::chrono::milliseconds timeout) {
  auto body = encode::BytesToGobReader(encode::AsBytes(csr_der));
  if (!body) return Unexpected(body.error());
  http::Request request;
  request.method = "POST";
  request.url = cert_url;
  if (!token.empty()) {
    log::Info("Using token for provisioning");
    request.url += "?token=" + url::QueryEscape(token);
  }
  request.header.Set("Accept-Encoding", "gzip");
  request.header.Set("Accept", encode::kGobMediaType);
  request.body.assign(reinterpret_cast<const char*>(body->data()), body->size());
  request.timeout = timeout;
  // The reply is one certificate: a server sending more is not believed.
  request.max_body_bytes = kMaxCertificateBody;
  const std::string sent_url = request.url;
  auto response = client.Do(runtime::Background(), std::move(request));
  if (!response) {
    Error err = RedactRequestError(response.error(), sent_url);
    log::Debug("failed to request new cert from qel cloud", {{"error", err}});
    return Unexpected(err);
  }
  switch (response->status_code) {
    case 200:
      break;
    case 404:
      return Unexpected(deployment::kDeploymentTokenInvalid);
    case 409:
      return Unexpected(deployment::kDeploymentTokenAlreadyLinked);
    default:
      return Unexpected(text::Errorf("failed to request cert: %v", response->status));
  }
  std::string stream = std::move(response->body);
  // We asked for gzip; a server that takes us up on it is answered in kind.
  if (http::EqualFold(response->header.Get("Content-Encoding"), "gzip")) {
    auto plain = gzip::Decompress(stream, kMaxCertificateBody);
    if (!plain) return Unexpected(plain.error());
    stream = std::move(*plain);
  }
  auto der = encode::GobToBytes(encode::AsBytes(stream));
  if (!der) return Unexpected(der.error());
  if (der->empty()) return Unexpected(kErrEmptyCert);
  return CertificatePEM(std::string_view(reinterpret_cast<const char*>(der->data()), der->size()));
}

}  // namespace qel::certificates
