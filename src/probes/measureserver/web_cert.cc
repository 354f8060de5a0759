/*
 * Loads a certificate and key from two files, works out the domain the certificate is for, and
 * keeps serving it while a background task watches the files. StartCustomCert does the first load
 * and hands one shared WebCertReloader to both the reload task and the getter it returns. Each
 * reload passes read, digest, parse and domain checks in that order, and a failure at any of them
 * leaves the served pair as it was. The domain is fixed at start, so a renewed certificate must
 * name the same one.
 */
#include "probes/measureserver/web_cert.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>

#include "foundation/json/input_limits.h"
#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "net/http/header.h"

namespace qel::measureserver {

namespace {

// Certificate and key files are a few kilobytes; a larger file is refused
// before it is read whole.
constexpr size_t kMaxPemFileBytes = 1 << 20;

// The raw text is kept beside its digest so that the bytes parsed later are the very bytes that
// were hashed, even if the files change in between.
struct PairBytes {
  std::string cert_pem, key_pem;
  std::array<uint8_t, 32> digest{};
};

// Reads the certificate first, so when both files are unreadable the certificate's error is the
// one returned. The digest runs over the certificate text, then the key text, so replacing just
// one of the files is enough to be noticed.
Expected<PairBytes> ReadPair(const std::string& cert_file, const std::string& key_file) {
  PairBytes out;
  auto cert = json::ReadFileLimited(cert_file, kMaxPemFileBytes);
  if (!cert) return Unexpected(cert.error());
  auto key = json::ReadFileLimited(key_file, kMaxPemFileBytes);
  if (!key) return Unexpected(key.error());
  out.cert_pem = std::move(*cert);
  out.key_pem = std::move(*key);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned len = 0;
  bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(md, out.cert_pem.data(), out.cert_pem.size()) == 1 &&
            EVP_DigestUpdate(md, out.key_pem.data(), out.key_pem.size()) == 1 &&
            EVP_DigestFinal_ex(md, out.digest.data(), &len) == 1;
  // Freed before the result is tested, so a failed digest step does not leak the context; OpenSSL
  // accepts null here.
  EVP_MD_CTX_free(md);
  if (!ok) return Unexpected("sha256 failed");
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

}  // namespace

Expected<LoadedPair> LoadKeyPairWithHash(const std::string& cert_file,
                                         const std::string& key_file) {
  auto bytes = ReadPair(cert_file, key_file);
  if (!bytes) return Unexpected(bytes.error());
  auto cert = tls::Certificate::FromPem(bytes->cert_pem, bytes->key_pem);
  if (!cert) return Unexpected(cert.error());
  return LoadedPair{*cert, bytes->digest};
}

// The extension is decoded into a list this function owns and must free. A null list, as for a
// certificate without alternative names, falls through to the common name.
Expected<std::string> CertDomain(const tls::Certificate& cert) {
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.Leaf(), NID_subject_alt_name, nullptr, nullptr));
  std::string first;
  if (names != nullptr) {
    // Stops at the first DNS entry with text. An IP entry followed by two DNS names yields the
    // first DNS name; an empty DNS entry is passed over.
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && first.empty(); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type != GEN_DNS) continue;
      const ASN1_IA5STRING* dns = name->d.dNSName;
      // Copied by explicit length, and before the list that owns the bytes is freed.
      first.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                   size_t(ASN1_STRING_length(dns)));
    }
    GENERAL_NAMES_free(names);
  }
  if (!first.empty()) return first;
  if (!cert.SubjectCommonName().empty()) return cert.SubjectCommonName();
  return Unexpected("certificate has no DNS SAN or common name");
}

bool DomainMatchesServer(std::string_view domain, std::string_view server_domain) {
  if (http::EqualFold(domain, server_domain)) return true;
  // The added dot makes the match fall on a label boundary: for the server domain "probe",
  // "eu.probe" matches but "euprobe" does not.
  return Lower(domain).ends_with("." + Lower(server_domain));
}

WebCertReloader::WebCertReloader(std::string cert_file, std::string key_file, std::string domain,
                                 LoadedPair first)
    : cert_file_(std::move(cert_file)),
      key_file_(std::move(key_file)),
      domain_(std::move(domain)),
      current_(std::move(first.cert)),
      digest_(first.digest) {}

// The members written here, digest_ and parses_, have no lock, so calls must not overlap; the
// certificate reaches handshakes through current_.
void WebCertReloader::ReloadIfChanged() {
  auto bytes = ReadPair(cert_file_, key_file_);
  if (!bytes) {
    log::Warn("failed to reload custom web cert, keeping previous", {{"error", bytes.error()}});
    return;
  }
  // Skips parsing for unchanged files, the usual case on a timer.
  if (bytes->digest == digest_) return;
  // Counted before the parse, so failed attempts are included.
  ++parses_;
  auto cert = tls::Certificate::FromPem(bytes->cert_pem, bytes->key_pem);
  // digest_ still describes the served pair, so a certificate caught before its matching key was
  // written is tried again at the next step.
  if (!cert) {
    log::Warn("failed to reload custom web cert, keeping previous", {{"error", cert.error()}});
    return;
  }
  auto domain = CertDomain(**cert);
  if (!domain) {
    log::Error("failed to reload custom web cert, keeping previous", {{"error", domain.error()}});
    return;
  }
  if (!http::EqualFold(*domain, domain_)) {
    // The digest is not kept: the same files are compared again next time.
    log::Error("reloaded custom web cert domain does not match original, keeping previous",
               {{"cert_file", cert_file_}, {"reloaded_domain", *domain},
                {"expected_domain", domain_}});
    return;
  }
  // Reached once every check has passed, so digest_ and current_ move on together.
  digest_ = bytes->digest;
  current_.Set(*cert);
  log::Info("reloaded custom web cert", {{"cert_file", cert_file_}});
}

Expected<CustomWebCert> StartCustomCert(async::TaskGroup& group, const std::string& cert_file,
                                        const std::string& key_file,
                                        const runtime::Clock& clock) {
  auto pair = LoadKeyPairWithHash(cert_file, key_file);
  if (!pair) return Unexpected(text::Errorf("loading custom web cert: %w", pair.error()));
  auto domain = CertDomain(*pair->cert);
  if (!domain) {
    return Unexpected(text::Errorf("determining custom web cert domain: %w", domain.error()));
  }
  // The getter compares the whole server name with this domain, so "*.probe" would never equal a
  // real host such as "eu.probe".
  if (domain->starts_with("*.")) {
    return Unexpected(text::Errorf(
        "wildcard certificate %q is not supported; use a cert for this server's hostname",
        *domain));
  }
  auto reloader = std::make_shared<WebCertReloader>(cert_file, key_file, *domain, *pair);
  // The task keeps a plain pointer, so the clock must outlive the group's task.
  const runtime::Clock* c = &clock;
  // Sleeps before each check, so the first one comes a full interval after the load above. The
  // loop ends when Sleep returns false.
  group.Run("web-cert-reload", [reloader, c, ctx = group.Context()]() -> Status {
    while (c->Sleep(ctx, kWebCertReloadInterval)) reloader->ReloadIfChanged();
    return Ok();
  });
  log::Info("custom web cert configured",
            {{"cert_file", cert_file}, {"key_file", key_file}, {"domain", *domain}});
  CustomWebCert out;
  out.domain = *domain;
  // Holds its own share of the reloader, so it keeps working after the reload task has ended. Each
  // call asks for the current pair, so later handshakes pick up a reload.
  out.get = [reloader](std::string_view server_name)
      -> Expected<std::shared_ptr<const tls::Certificate>> {
    if (!http::EqualFold(server_name, reloader->Domain())) {
      return Unexpected(text::Errorf("no custom web cert for server name %q", server_name));
    }
    return reloader->Current();
  };
  return out;
}

}  // namespace qel::measureserver
