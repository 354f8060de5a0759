/*
 * Builds a tester's HTTP client from its configuration and sends single requests through it.
 * MakeHttpRequest turns away a null client, a bad method or a bad URL before the client is used,
 * then adds the standard headers and passes on the client's result. PrimeCache takes the same path
 * but drops the outcome. The functions keep no state of their own.
 */
#include "probes/bandwidth/tester_client.h"

#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "foundation/url/url_parse.h"
#include "foundation/version/version.h"

namespace qel::bandwidth {

http::ClientOptions TesterClientOptions(size_t buffer_size, const Config& config) {
  http::ClientOptions o;
  o.version = http::VersionPolicy::kHttp11Only;
  o.interface_name = config.InterfaceName;
  o.idle_timeout = kIdleConnectionTimeout;
  o.cookie_jar = true;
  o.not_sent_low_water = kNotSentLowWater;
  o.read_buffer_size = http::kBulkReadBufferSize;
  if (buffer_size > 0) {
    o.read_buffer_size = buffer_size;
    o.write_buffer_size = buffer_size;
  }
  // Skipping verification wins: when both settings are present, the additional roots are not used.
  if (config.SkipVerification) {
    o.verify_peer = false;
    o.verify_host = false;
  } else if (config.AdditionalRootCAs) {
    o.additional_roots = *config.AdditionalRootCAs;
  }
  return o;
}

Expected<std::shared_ptr<http::Client>> SetupHttpClient(size_t buffer_size, const Config& config) {
  auto client = http::Client::New(TesterClientOptions(buffer_size, config));
  if (!client) return Unexpected(client.error());
  return std::shared_ptr<http::Client>(std::move(*client));
}

void SetRequestHeaders(http::Header& header) {
  header.Set("Content-Type", "application/octet-stream");
  header.Set("User-Agent", version::GetHTTPUserAgent());
}

namespace {

// A method is an HTTP token.
bool ValidMethod(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    // Bytes from 0x80 up fail whether char is signed (negative, so below ' ') or unsigned (above
    // 0x7f).
    if (c <= ' ' || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

Status CheckRequest(std::string_view url, std::string_view method) {
  if (!ValidMethod(method)) {
    return Unexpected(text::Errorf("error creating %s request: %w", method,
                                   Error(text::Sprintf("net/http: invalid method %q", method))));
  }
  // Parsed just to find errors; the request later carries the URL text as given.
  auto parsed = url::ParseURL(url);
  if (!parsed)
    return Unexpected(text::Errorf("error creating %s request: %w", method, parsed.error()));
  return Ok();
}

}  // namespace

Expected<http::Response> MakeHttpRequest(const runtime::Context& ctx, http::Client* client,
                                         std::string_view url, std::string_view method,
                                         http::Request request, int64_t length) {
  if (client == nullptr) return Unexpected("http client is nil");
  if (auto st = CheckRequest(url, method); !st) return Unexpected(st.error());
  // The checked URL and method replace whatever the caller's request held.
  request.url = std::string(url);
  request.method = std::string(method);
  SetRequestHeaders(request.header);
  // A `length` of 0 leaves the request's own `body_length` untouched, so a caller can still
  // declare one there, even an empty body.
  if (length != 0) request.body_length = static_cast<size_t>(length);
  return client->Do(ctx, std::move(request));
}

http::BodySink DiscardBody() {
  return [](std::string_view) -> Status { return Ok(); };
}

Status ConsumeUploadResponse(const http::Response& response) {
  // The status alone decides: 204 passes, 304 fails.
  if (response.status_code < 200 || response.status_code > 299) {
    return Unexpected(text::Sprintf("upload failed with HTTP status %d", response.status_code));
  }
  return Ok();
}

void PrimeCache(const runtime::Context& ctx, http::Client* client, std::string_view url) {
  if (client == nullptr) return;
  log::Debug("Warming cache", {{"url", std::string(url)}});
  // MakeHttpRequest repeats this check, but its result is dropped below, so a malformed URL has to
  // be caught here to reach the log.
  if (auto st = CheckRequest(url, "HEAD"); !st) {
    log::Error("warm cache error", {{"err", st.error()}});
    return;
  }
  http::Request request;
  request.body_sink = DiscardBody();
  // A failed priming request changes nothing about the measurement.
  (void)MakeHttpRequest(ctx, client, url, "HEAD", std::move(request));
}

}  // namespace qel::bandwidth
