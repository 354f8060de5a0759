/*
 * Turns each exchange with the identity service into one HTTP request and a decoded result.
 * Discover yields the endpoint addresses that callers then pass to PostTokenForm, Introspect and
 * Revoke, whose bodies come from FormRequest and EncodeForm. JSON answers are decoded into the
 * structs of oidc.h through their kJsonFields. Nothing is kept between calls and nothing is
 * retried here; failures return as errors for the caller to judge.
 */
#include "cli/auth/oidc.h"

#include "foundation/json/json.h"
#include "foundation/text/format.h"
#include "foundation/url/url_escape.h"

namespace qel::auth {
namespace {

constexpr std::chrono::seconds kRequestLimit{10};
// 1 MiB, set as the body limit of every request built here.
constexpr size_t kMaxAnswerBytes = 1 << 20;

// Used for the token and device endpoints, where any 2xx will do; Discover and Introspect insist
// on exactly 200.
bool Success(int status) { return status >= 200 && status < 300; }

// The timeout is a parameter because PostTokenForm lets its caller choose one, while Introspect
// and Revoke pass kRequestLimit.
http::Request FormRequest(const std::string& url,
                          const std::vector<std::pair<std::string, std::string>>& form,
                          std::chrono::milliseconds timeout) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.header.Set("Content-Type", "application/x-www-form-urlencoded");
  request.body = EncodeForm(form);
  request.timeout = timeout;
  request.max_body_bytes = kMaxAnswerBytes;
  return request;
}

// The "error" and "error_description" of an OAuth error answer.
struct ErrorAnswer {
  std::string Error;
  std::string ErrorDescription;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("error", &ErrorAnswer::Error),
      json::Field("error_description", &ErrorAnswer::ErrorDescription),
  };
};

}  // namespace

std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& form) {
  std::string out;
  for (const auto& [key, value] : form) {
    // After the first pair `out` holds at least "=", even for an empty key and value, so testing
    // for emptiness is enough to place the separators. An empty form gives an empty body.
    if (!out.empty()) out += '&';
    out += url::QueryEscape(key) + "=" + url::QueryEscape(value);
  }
  return out;
}

std::string DiscoveryURL(std::string_view issuer) {
  if (issuer.ends_with('/')) issuer.remove_suffix(1);
  return std::string(issuer) + "/.well-known/openid-configuration";
}

Expected<DiscoveryDoc> Discover(const runtime::Context& ctx, http::Client& client,
                                std::string_view issuer) {
  http::Request request;
  request.url = DiscoveryURL(issuer);
  request.timeout = kRequestLimit;
  request.max_body_bytes = kMaxAnswerBytes;
  auto answer = client.Do(ctx, std::move(request));
  if (!answer) return Unexpected(Error::Wrap("failed to fetch discovery document", answer.error()));
  if (answer->status_code != 200) {
    return Unexpected(Error("discovery request failed: " + answer->status));
  }
  DiscoveryDoc doc;
  if (auto st = json::Unmarshal(answer->body, doc); !st) {
    return Unexpected(Error::Wrap("failed to decode discovery document", st.error()));
  }
  // Only these two endpoints are required. The other two may be empty in the returned document:
  // Introspect then fails and Revoke does nothing.
  if (doc.DeviceAuthorizationEndpoint.empty() || doc.TokenEndpoint.empty()) {
    return Unexpected(
        Error("discovery document is missing device_authorization_endpoint or token_endpoint"));
  }
  return doc;
}

TokenError::TokenError(std::string code, std::string description, std::string status,
                       std::string body)
    : code_(std::move(code)),
      description_(std::move(description)),
      status_(std::move(status)),
      body_(std::move(body)) {}

std::string TokenError::Message() const {
  // The code decides the form of the text: a description that came without a code is not shown,
  // and the HTTP status and body stand in for it.
  if (!code_.empty()) {
    std::string s = text::Sprintf("oauth2: %q", code_);
    if (!description_.empty()) s += text::Sprintf(" %q", description_);
    return s;
  }
  return "oauth2: cannot fetch token: " + status_ + "\nResponse: " + body_;
}

// Exactly one of `device` and `token` must be non-null; it selects both the decoding target and
// the required fields. Transport errors pass through unwrapped, so callers can tell them from a
// TokenError.
Status PostTokenForm(const runtime::Context& ctx, http::Client& client, const std::string& endpoint,
                     const std::vector<std::pair<std::string, std::string>>& form,
                     std::chrono::milliseconds timeout, DeviceAuthResponse* device,
                     TokenResponse* token) {
  auto answer = client.Do(ctx, FormRequest(endpoint, form, timeout));
  if (!answer) return Unexpected(answer.error());
  // Decoded before the status is looked at, with the result ignored: a body that is not JSON, such
  // as a proxy's HTML page with a 502, leaves the code empty and the status alone then makes it a
  // TokenError. A 200 answer that names an "error" is refused as well.
  ErrorAnswer error;
  (void)json::Unmarshal(answer->body, error);
  if (!Success(answer->status_code) || !error.Error.empty()) {
    return Unexpected(Error(std::make_shared<TokenError>(error.Error, error.ErrorDescription,
                                                         answer->status, answer->body)));
  }
  Status decoded = device ? json::Unmarshal(answer->body, *device)
                          : json::Unmarshal(answer->body, *token);
  if (!decoded) return Unexpected(Error::Wrap("oauth2: cannot parse json", decoded.error()));
  // Decoding alone does not prove that the answer is usable, so the fields the login cannot go on
  // without are tested for emptiness. Others, such as user_code or refresh_token, may be empty on
  // success.
  if (token != nullptr && token->AccessToken.empty()) {
    return Unexpected(Error("oauth2: server response missing access_token"));
  }
  if (device != nullptr && (device->DeviceCode.empty() || device->VerificationURI.empty())) {
    return Unexpected(Error("oauth2: device authorization response missing device_code or "
                            "verification_uri"));
  }
  return Ok();
}

Expected<Introspection> Introspect(const runtime::Context& ctx, http::Client& client,
                                   const std::string& endpoint, const std::string& client_id,
                                   const std::string& token, const std::string& token_type_hint) {
  // Discover accepts a document without this endpoint, so its absence surfaces only when a status
  // is asked for, not during a login or refresh.
  if (endpoint.empty()) return Unexpected(Error("no introspection_endpoint in discovery document"));
  auto request = FormRequest(
      endpoint, {{"token", token}, {"token_type_hint", token_type_hint}, {"client_id", client_id}},
      kRequestLimit);
  request.header.Set("Accept", "application/json");
  auto answer = client.Do(ctx, std::move(request));
  if (!answer) return Unexpected(Error::Wrap("introspection request failed", answer.error()));
  // An inactive token is no failure: it comes as a 200 answer with "active" false and is returned
  // as a result. Callers must therefore check Active as well as the error.
  if (answer->status_code != 200) {
    return Unexpected(Error("introspection request failed: " + answer->status));
  }
  Introspection result;
  if (auto st = json::Unmarshal(answer->body, result); !st) {
    return Unexpected(Error::Wrap("failed to decode introspection response", st.error()));
  }
  return result;
}

Status Revoke(const runtime::Context& ctx, http::Client& client, const std::string& endpoint,
              const std::string& client_id, const std::string& token) {
  if (endpoint.empty() || token.empty()) return Ok();
  auto answer = client.Do(
      ctx, FormRequest(endpoint, {{"token", token}, {"client_id", client_id}}, kRequestLimit));
  // Only a transport failure is reported. Ok can also mean that nothing was sent or that the
  // service answered with an error status, so it is no proof of revocation.
  if (!answer) return Unexpected(answer.error());
  return Ok();
}

}  // namespace qel::auth
