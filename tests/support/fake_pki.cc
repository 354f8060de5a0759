/*
 * Runs an HTTP/2 server on loopback whose handler does the fake's work: it decodes the posted
 * certificate request, notes what it holds, takes the next scripted reply and sends back a
 * gob-encoded certificate or the scripted bytes. Tests drive it from their own threads by queueing
 * replies and changing the validity, then read or wait for the recorded requests. The replies, the
 * records, the validity and the name counter are shared with the server's workers under mu_. That
 * mutex is not recursive, so code holding it must not call Issue or NextReply.
 */
#include "support/fake_pki.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "foundation/gzip/gzip.h"
#include "foundation/url/url_parse.h"
#include "net/http/server.h"
#include "net/tls/certificate.h"
#include "shared/encode/gob.h"

namespace qel::testing {

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "fake PKI: %s\n", what.c_str());
  std::abort();
}

// The length comes from OpenSSL, so a zero byte inside the name is kept. Text that cannot be
// converted gives "". The buffer is allocated by OpenSSL and must go back through OPENSSL_free.
std::string NameText(X509_NAME_ENTRY* entry) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::string GobOfBytes(const std::string& bytes) {
  auto stream = encode::BytesToGobReader(encode::AsBytes(bytes));
  if (!stream) Die("gob encode");
  return std::string(stream->begin(), stream->end());
}

}  // namespace

FakePki::FakePki(TestCa& ca) {
  // Valid from an hour ago, so small clock differences do not make a new certificate "not yet
  // valid". Set without the lock because no handler exists until the server starts below.
  not_before_ = std::chrono::system_clock::now() - std::chrono::hours(1);
  not_after_ = std::chrono::system_clock::now() + std::chrono::hours(24 * 90);

  LeafSpec spec;
  spec.common_name = "127.0.0.1";
  spec.ip_addresses = {"127.0.0.1"};
  IssuedLeaf leaf = ca.IssueServer(spec, "fake-pki");
  auto cert = tls::Certificate::FromPem(leaf.chain_pem, leaf.key_pem);
  if (!cert) Die(cert.error().Message());

  http::ServerOptions options;
  options.name = "fake-pki";
  options.http1 = false;
  options.http2 = true;
  options.workers = 2;
  options.tls = tls::ServerSettings{
      .certificate = tls::FromSource(std::make_shared<tls::CertificateSource>(*cert)),
      .min_version = tls::MinVersion::kTls13};
  auto server = http::Server::Start(
      std::move(options), [this](http::ServerRequest& req, http::ResponseWriter& resp) {
        PkiRequest seen;
        seen.method = req.method;
        seen.path = std::string(req.Path());
        seen.proto = req.proto;
        // For a target ending in "?token=a&token=b" the raw query is "token=a&token=b" and the
        // recorded token is "a".
        if (auto q = req.target.find('?'); q != std::string::npos) {
          seen.raw_query = req.target.substr(q + 1);
          auto values = url::ParseQuery(seen.raw_query).values;
          if (auto it = values.find("token"); it != values.end() && !it->second.empty()) {
            seen.token = it->second.front();
          }
        }
        seen.accept = req.header.Get("Accept");
        seen.accept_encoding = req.header.Get("Accept-Encoding");
        seen.content_type = req.header.Get("Content-Type");
        // Reads with a limit of 1 MiB. A body that fails to read or decode leaves csr_der empty,
        // and the request is still recorded and given a reply.
        auto body = req.ReadAll(1 << 20);
        if (body) {
          if (auto der = encode::GobToBytes(encode::AsBytes(*body))) {
            seen.csr_der.assign(der->begin(), der->end());
          }
        }
        X509_REQ* csr = nullptr;
        if (!seen.csr_der.empty()) {
          // d2i_X509_REQ advances the pointer it is given, so it gets a local copy.
          const auto* p = reinterpret_cast<const unsigned char*>(seen.csr_der.data());
          csr = d2i_X509_REQ(nullptr, &p, static_cast<long>(seen.csr_der.size()));
        }
        if (csr != nullptr) {
          EVP_PKEY* pub = X509_REQ_get0_pubkey(csr);
          // The key is borrowed from the request and is not freed here. X509_REQ_verify can return
          // a negative error as well as 0, hence the comparison with 1.
          seen.csr_signature_ok = pub != nullptr && X509_REQ_verify(csr, pub) == 1;
          X509_NAME* subject = X509_REQ_get_subject_name(csr);
          seen.subject_entries = X509_NAME_entry_count(subject);
          for (int i = 0; i < seen.subject_entries; ++i) {
            X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
            int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
            if (nid == NID_organizationName) seen.subject_organizations.push_back(NameText(e));
            // Organizations are collected in order, while with several common names the last one
            // wins.
            if (nid == NID_commonName) seen.subject_common_name = NameText(e);
          }
          // The caller owns the returned stack, so it is freed together with its elements.
          STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(csr);
          seen.csr_extensions = exts ? sk_X509_EXTENSION_num(exts) : 0;
          sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
          X509_REQ_free(csr);
        }
        // A failed parse or signature check leaves entries in this thread's OpenSSL error queue,
        // where a later TLS call on the same worker could mistake them for its own.
        ERR_clear_error();

        // Taken whatever the method or path, so an unexpected request uses up a scripted reply
        // too.
        PkiReply reply = NextReply();
        std::string out;
        // The body kind counts only with status 200; with another status `raw` is sent even if the
        // kind is kIssued.
        if (reply.status == 200) {
          switch (reply.body) {
            case PkiReply::Body::kIssued: {
              // The scripted name comes first, then the one in the request. With neither, the
              // counter gives "sensor-1", then "sensor-2".
              std::string cn = !reply.common_name.empty()
                                   ? reply.common_name
                                   : seen.subject_common_name.value_or("");
              if (cn.empty()) {
                // Released at the end of this block, before Issue takes the same mutex.
                std::lock_guard lock(mu_);
                cn = "sensor-" + std::to_string(next_sensor_++);
              }
              out = GobOfBytes(Issue(seen.csr_der, cn));
              break;
            }
            case PkiReply::Body::kEmptyCert:
              out = GobOfBytes("");
              break;
            case PkiReply::Body::kForeignCert: {
              // A request of a key that is not the requester's.
              EVP_PKEY* other = EVP_EC_gen("P-256");
              X509_REQ* r = X509_REQ_new();
              X509_REQ_set_pubkey(r, other);
              X509_REQ_sign(r, other, EVP_sha256());
              unsigned char* der = nullptr;
              int n = i2d_X509_REQ(r, &der);
              std::string csr_der(reinterpret_cast<char*>(der), static_cast<size_t>(n));
              OPENSSL_free(der);
              X509_REQ_free(r);
              EVP_PKEY_free(other);
              out = GobOfBytes(Issue(csr_der, "someone-else"));
              break;
            }
            case PkiReply::Body::kRaw:
              out = reply.raw;
              break;
          }
        } else {
          out = reply.raw;
        }
        // Compresses the finished body, so error replies can be gzipped as well.
        if (reply.gzip) {
          out = gzip::Compress(out);
          resp.header().Set("Content-Encoding", "gzip");
        }
        {
          // Recorded before the answer leaves, so that a client that has its
          // answer finds its request here.
          std::lock_guard lock(mu_);
          requests_.push_back(std::move(seen));
          cv_.notify_all();
        }
        // Checked after recording, so WaitForRequests also counts a request that is left hanging.
        if (reply.hang) {
          req.Context().WaitFor(std::chrono::seconds(10));
          return;
        }
        resp.header().Set("Content-Type", "application/x-gob");
        resp.WriteHeader(reply.status);
        (void)resp.Write(out);
      });
  if (!server) Die(server.error().Message());
  server_ = std::move(*server);
}

FakePki::~FakePki() {
  // mu_, cv_ and the records are declared after server_ and so are destroyed before it. Stopping
  // here ends the serving while they still exist.
  if (server_) (void)server_->Stop(std::chrono::seconds(2));
}

std::string FakePki::Host() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

void FakePki::SetValidity(std::chrono::system_clock::time_point not_before,
                          std::chrono::system_clock::time_point not_after) {
  // Both ends change under one lock, so Issue cannot pair an old start with a new end.
  std::lock_guard lock(mu_);
  not_before_ = not_before;
  not_after_ = not_after;
}

void FakePki::PushReply(PkiReply reply) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(reply));
}

PkiReply FakePki::NextReply() {
  std::lock_guard lock(mu_);
  // The default reply has status 200 and kIssued, so an empty queue means normal service.
  if (replies_.empty()) return PkiReply{};
  PkiReply r = std::move(replies_.front());
  replies_.pop_front();
  return r;
}

std::vector<PkiRequest> FakePki::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakePki::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Counts all requests since construction, not since this call: after two earlier ones, waiting
  // for the next takes n = 3.
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

std::string FakePki::Issue(const std::string& csr_der, const std::string& common_name) {
  std::chrono::system_clock::time_point not_before, not_after;
  {
    // Copies the validity and signs after unlocking, so signing does not hold up recording or
    // scripting.
    std::lock_guard lock(mu_);
    not_before = not_before_;
    not_after = not_after_;
  }
  return issuer_.SignRequest(csr_der, common_name, not_before, not_after);
}

}  // namespace qel::testing
