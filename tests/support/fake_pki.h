// A fake of the cloud's certificate service for tests: our HTTP server on
// loopback, speaking HTTP/2 only over TLS 1.3 with a test CA's server
// certificate, answering POST /api/v1/pki/csr the way the cloud does (the
// binary value stream of a DER certificate request in, of a DER certificate
// out). It signs with an issuer of its own, gives a request without a common
// name a fresh one ("sensor-N") and keeps the one a renewal asks for.
//
// Every request is recorded; answers can be scripted one by one.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <vector>

#include "support/test_ca.h"

namespace qel::http {
class Server;
}

namespace qel::testing {

// What the fake saw of one request.
struct PkiRequest {
  std::string method;
  std::string path;
  std::string proto;  // "HTTP/2.0"
  std::string raw_query;
  std::optional<std::string> token;  // the "token" query, when sent
  std::string accept;
  std::string accept_encoding;
  std::string content_type;
  std::string csr_der;           // empty when the body did not decode
  bool csr_signature_ok = false;
  std::vector<std::string> subject_organizations;
  std::optional<std::string> subject_common_name;  // absent when the subject has none
  int subject_entries = 0;
  int csr_extensions = 0;
};

// One scripted answer.
struct PkiReply {
  enum class Body {
    kIssued,       // a certificate for the request's key
    kEmptyCert,    // the stream of an empty byte string
    kForeignCert,  // a certificate for some other key
    kRaw,          // `raw`, as it is
  };
  int status = 200;
  Body body = Body::kIssued;
  std::string raw;
  // kIssued: the common name to give instead of the one asked for (a cloud
  // that hands the device a new identity on renewal).
  std::string common_name;
  bool gzip = false;  // compress the body and say so (Content-Encoding: gzip)
  // Answer nothing until the client gives up (at most 10 s).
  bool hang = false;
};

class FakePki {
 public:
  // Starts serving on 127.0.0.1 with a server certificate from `ca`.
  // Aborts the test program on failure.
  explicit FakePki(TestCa& ca);
  ~FakePki();
  FakePki(const FakePki&) = delete;
  FakePki& operator=(const FakePki&) = delete;

  // "127.0.0.1:<port>": the cloud host to give the certificate manager.
  std::string Host() const;

  // The self-signed certificate of the issuer, PEM: what a peer trusts to
  // accept the certificates this fake issues as client certificates.
  const std::string& IssuerPem() const { return issuer_.RootPem(); }

  // The validity of the certificates issued from now on.
  void SetValidity(std::chrono::system_clock::time_point not_before,
                   std::chrono::system_clock::time_point not_after);

  // Answers to the next requests, in order; when none is queued, a
  // certificate is issued.
  void PushReply(PkiReply reply);

  std::vector<PkiRequest> Requests() const;
  // Blocks until `n` requests have been answered; false after `limit`.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // A DER certificate with `common_name` for the key of `csr_der`, signed
  // by the fake's issuer with the current validity.
  std::string Issue(const std::string& csr_der, const std::string& common_name);


 private:
  PkiReply NextReply();

  // Declared before the server, whose handler signs with it.
  TestCa issuer_{"Fake PKI Issuer"};
  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<PkiRequest> requests_;
  std::deque<PkiReply> replies_;
  std::chrono::system_clock::time_point not_before_;
  std::chrono::system_clock::time_point not_after_;
  int next_sensor_ = 1;
};

}  // namespace qel::testing
