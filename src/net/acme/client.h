// The ACME protocol client (RFC 8555): the account, orders, authorizations,
// challenges, finalization and the certificate download, each request signed
// with the account key (ES256 JWS) and carrying a fresh replay nonce.
//
// The client holds no certificate state of its own (Manager, manager.h, keeps
// that); it turns each protocol step into one call that blocks until the
// server has answered, retrying only where the protocol asks it to (a
// "badNonce" refusal is retried with the nonce that came with it). A Client
// is used by one thread at a time (its nonce and account URL are its state).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"
#include "net/acme/ec_key.h"
#include "net/acme/messages.h"
#include "net/http/client.h"

namespace qel::acme {

// A refusal by the ACME server: "acme: <step>: <detail> (<type>)", with the
// problem document kept for callers that look at its type.
class ProblemError final : public ErrorImpl {
 public:
  ProblemError(std::string step, Problem problem, int http_status);
  std::string Message() const override;
  std::string TypeName() const override { return "*acme.ProblemError"; }
  const Problem& problem() const { return problem_; }
  int http_status() const { return http_status_; }

 private:
  std::string step_;
  Problem problem_;
  int http_status_;
};

struct ClientOptions {
  std::string directory_url;
  // How the CA is reached (its trust roots for tests).
  http::ClientOptions http;
  // Each request's own limit.
  std::chrono::milliseconds request_timeout{30000};
  // The pause between two looks at a pending authorization or order when
  // the server gives no Retry-After, and how long to keep looking.
  std::chrono::milliseconds poll_interval{1000};
  std::chrono::milliseconds poll_timeout{120000};
};

class Client {
 public:
  static Expected<std::unique_ptr<Client>> New(ClientOptions options, EcKey account_key);
  ~Client();

  // Fetches the directory (once) and registers the account, or finds the
  // existing one for this key, agreeing to the terms of service; `email`
  // becomes the contact "mailto:<email>" (none when empty).
  Status Register(const runtime::Context& ctx, std::string_view email);

  // Places an order for one DNS name. Register first.
  Expected<Order> NewOrder(const runtime::Context& ctx, std::string_view domain);
  Expected<Authorization> GetAuthorization(const runtime::Context& ctx, const std::string& url);
  // Tells the server the challenge is ready to be checked.
  Status AcceptChallenge(const runtime::Context& ctx, const std::string& url);
  // Looks at the authorization until it is no longer pending; "valid" is a
  // success, anything else fails with the challenge's problem.
  Status WaitAuthorization(const runtime::Context& ctx, const std::string& url);
  // Sends the certificate request (DER) and waits until the order is
  // "valid"; returns it with its certificate URL.
  Expected<Order> Finalize(const runtime::Context& ctx, const Order& order,
                           std::string_view csr_der);
  // The issued chain as PEM, the leaf first.
  Expected<std::string> Download(const runtime::Context& ctx, const std::string& url);

  // The key authorization of a challenge token: "<token>.<thumbprint>".
  std::string KeyAuthorization(std::string_view token) const;

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  Client(ClientOptions options, EcKey key, std::unique_ptr<http::Client> http);
  Status LoadDirectory(const runtime::Context& ctx);
  Expected<std::string> Nonce(const runtime::Context& ctx);
  // A signed POST (`payload` nullopt: POST-as-GET) that answered 2xx; a
  // problem answer becomes a ProblemError named after `step`.
  Expected<http::Response> Post(const runtime::Context& ctx, std::string_view step,
                                const std::string& url, std::optional<std::string> payload);
  Expected<Order> GetOrder(const runtime::Context& ctx, const std::string& url);
  Status Pause(const runtime::Context& ctx, const http::Response& answer);

  ClientOptions options_;
  EcKey key_;
  std::unique_ptr<http::Client> http_;
  std::optional<Directory> directory_;
  std::string nonce_;
  std::string account_url_;
};

}  // namespace qel::acme
