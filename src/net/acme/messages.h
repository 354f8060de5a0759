// The ACME server's JSON objects that the client reads and writes (RFC 8555
// section 7.1), with the members it uses; other members are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/json/fields.h"

namespace qel::acme {

// An error document (RFC 7807, "application/problem+json").
struct Problem {
  std::string type;
  std::string detail;
  int64_t status = 0;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("type", &Problem::type, json::kOmitEmpty),
      json::Field("detail", &Problem::detail, json::kOmitEmpty),
      json::Field("status", &Problem::status, json::kOmitEmpty),
  };
};

struct DirectoryMeta {
  std::string terms_of_service;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("termsOfService", &DirectoryMeta::terms_of_service, json::kOmitEmpty),
  };
};

// The CA's own URLs for the requests that start an exchange, so the directory URL is the one
// address that has to be configured.
struct Directory {
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
  DirectoryMeta meta;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("newNonce", &Directory::new_nonce),
      json::Field("newAccount", &Directory::new_account),
      json::Field("newOrder", &Directory::new_order),
      json::Field("meta", &Directory::meta),
  };
};

// The type defaults to "dns", so code that orders a certificate for a host needs to set just the
// value.
struct Identifier {
  std::string type = "dns";
  std::string value;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("type", &Identifier::type),
      json::Field("value", &Identifier::value),
  };
};

// Agreement to the terms starts as true, so a request built with the defaults already declares it.
// ACME contacts are URLs, such as mailto: ones, rather than bare addresses.
struct NewAccountRequest {
  bool terms_of_service_agreed = true;
  std::vector<std::string> contact;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("termsOfServiceAgreed", &NewAccountRequest::terms_of_service_agreed),
      json::Field("contact", &NewAccountRequest::contact, json::kOmitEmpty),
  };
};

struct NewOrderRequest {
  std::vector<Identifier> identifiers;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("identifiers", &NewOrderRequest::identifiers),
  };
};

// EcKey::CertificateRequest returns binary DER, which must be encoded as text before it can go
// into a JSON string.
struct FinalizeRequest {
  std::string csr;  // base64url of the DER request
  static constexpr auto kJsonFields = std::tuple{json::Field("csr", &FinalizeRequest::csr)};
};

// Obtain passes each authorization URL to Authorize, then sends the certificate request with
// Finalize; the order that comes back supplies the certificate URL to download. That URL exists
// only once the CA has issued, so the member may be absent earlier.
struct Order {
  std::string status;  // "pending", "ready", "processing", "valid", "invalid"
  std::vector<Identifier> identifiers;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
  std::optional<Problem> error;
  std::string url;  // from the Location header, not the body
  static constexpr auto kJsonFields = std::tuple{
      json::Field("status", &Order::status),
      json::Field("identifiers", &Order::identifiers),
      json::Field("authorizations", &Order::authorizations),
      json::Field("finalize", &Order::finalize),
      json::Field("certificate", &Order::certificate, json::kOmitEmpty),
      json::Field("error", &Order::error, json::kOmitEmpty),
  };
};

// One way to prove control of the name. Authorize picks the type "http-01" and refuses it when the
// token is empty, as it is when the JSON has none.
struct Challenge {
  std::string type;
  std::string url;
  std::string token;
  std::string status;
  std::optional<Problem> error;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("type", &Challenge::type),
      json::Field("url", &Challenge::url),
      json::Field("token", &Challenge::token, json::kOmitEmpty),
      json::Field("status", &Challenge::status),
      json::Field("error", &Challenge::error, json::kOmitEmpty),
  };
};

// Authorize looks at the status first: "valid" means no challenge is needed. Otherwise the
// challenges are alternatives, and meeting one of them is enough.
struct Authorization {
  Identifier identifier;
  std::string status;  // "pending", "valid", "invalid", ...
  std::vector<Challenge> challenges;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("identifier", &Authorization::identifier),
      json::Field("status", &Authorization::status),
      json::Field("challenges", &Authorization::challenges),
  };
};

}  // namespace qel::acme
