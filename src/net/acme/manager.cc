/*
 * Obtains, caches and serves one host's certificate. New loads the cached file if it is usable;
 * Start then runs RenewalLoop, which calls RenewIfDue, sleeps until the next due time or retry,
 * and repeats. When a renewal is due, Obtain goes through account, order, challenges, finalization
 * and download, then checks, saves and installs the result. obtain_mu_ is held across a whole
 * renewal, while mu_ covers just the two validity times, so GetCertificate takes neither and reads
 * current_ directly.
 */
#include "net/acme/manager.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <ctime>

#include "foundation/fs/atomic_file.h"
#include "foundation/fs/folders.h"
#include "foundation/fs/path_error.h"
#include "foundation/json/input_limits.h"
#include "foundation/log/log.h"
#include "foundation/text/format.h"

namespace qel::acme {
namespace {

constexpr size_t kMaxCacheFileBytes = 1 << 20;
constexpr std::chrono::seconds kStopDeadline{5};

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

Expected<runtime::WallTime> AsnTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    return Unexpected(Error("acme: certificate has an unreadable validity"));
  }
  // timegm reads the broken-down time as UTC, which certificate times are in; mktime would shift
  // it by the local zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string Rfc3339(runtime::WallTime t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

Status WritePrivate(fs::FileSystem& files, const std::string& path, std::string_view data) {
  return fs::WriteAtomic(files, path, data, {.mode = fs::kPrivateFileMode, .temp = fs::TempName::kUnique});
}

}  // namespace

Expected<Validity> LeafValidity(const tls::Certificate& cert) {
  auto not_before = AsnTime(X509_get0_notBefore(cert.Leaf()));
  if (!not_before) return Unexpected(not_before.error());
  auto not_after = AsnTime(X509_get0_notAfter(cert.Leaf()));
  if (!not_after) return Unexpected(not_after.error());
  return Validity{*not_before, *not_after};
}

// Compares only the DNS entries of the subject alternative names, so a matching subject CN does
// not count and a wildcard entry is not expanded. The decoded list belongs to this function, so
// the loop ends through `found` rather than a return that would skip the free.
bool LeafNames(const tls::Certificate& cert, std::string_view domain) {
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.Leaf(), NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    found = EqualFold(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                       static_cast<size_t>(ASN1_STRING_length(dns))),
                      domain);
  }
  GENERAL_NAMES_free(names);
  return found;
}

Manager::Manager(ManagerOptions options) : options_(std::move(options)) {}

Expected<std::unique_ptr<Manager>> Manager::New(ManagerOptions options) {
  if (options.domain.empty()) return Unexpected(Error("acme: no domain"));
  if (options.cache_dir.empty()) return Unexpected(Error("acme: no cache folder"));
  std::unique_ptr<Manager> manager(new Manager(std::move(options)));
  const auto& opts = manager->options_;
  auto responder = ChallengeResponder::Start(opts.challenge_address, opts.challenge_port);
  if (!responder) return Unexpected(responder.error());
  manager->responder_ = std::move(*responder);

  auto cached = json::ReadFileLimited(manager->CachePath(), kMaxCacheFileBytes, &fs::MakePathError);
  // A missing file is the normal first run and stays silent; other cache problems are logged.
  // Either way the manager is returned without a certificate, so the first RenewIfDue requests
  // one.
  if (!cached) {
    if (!fs::IsNotExist(cached.error())) {
      log::Warn("ignoring unreadable ACME certificate cache", {{"error", cached.error()}});
    }
    return manager;
  }
  // Obtain writes the key before the chain, so the first certificate marker splits the file: the
  // text before it is the key, the rest the chain.
  auto chain_at = cached->find("-----BEGIN CERTIFICATE-----");
  auto cert = chain_at == std::string::npos
                  ? Expected<std::shared_ptr<const tls::Certificate>>(
                        Unexpected(Error("no certificate in cache entry")))
                  : tls::Certificate::FromPem(std::string_view(*cached).substr(chain_at),
                                              std::string_view(*cached).substr(0, chain_at));
  if (!cert) {
    log::Warn("ignoring unreadable ACME certificate cache", {{"error", cert.error()}});
    return manager;
  }
  auto validity = LeafValidity(**cert);
  if (!validity || !LeafNames(**cert, opts.domain)) {
    log::Warn("ignoring ACME certificate cache for another name",
              {{"domain", opts.domain}, {"file", manager->CachePath()}});
    return manager;
  }
  manager->Install(*cert, validity->not_before, validity->not_after);
  return manager;
}

Manager::~Manager() {
  // The task is stopped first because a renewal in progress still uses responder_. Each of the two
  // stops gets its own five-second deadline.
  if (group_) group_->StopAndWait(kStopDeadline);
  if (responder_) {
    if (auto st = responder_->Stop(kStopDeadline); !st) {
      log::Warn("ACME challenge listener stopped late", {{"error", st.error()}});
    }
  }
}

std::string Manager::CachePath() const { return options_.cache_dir + "/" + options_.domain + ".pem"; }

void Manager::Start(const runtime::Context& parent) {
  if (group_) return;
  group_ = std::make_unique<async::TaskGroup>("acme", parent);
  group_->Run("acme-renewal", [this] { return RenewalLoop(group_->Context()); });
  log::Info("ACME configured", {{"domain", options_.domain}});
}

Expected<std::shared_ptr<const tls::Certificate>> Manager::GetCertificate(
    std::string_view server_name) const {
  if (!EqualFold(server_name, options_.domain)) {
    return Unexpected(Error(text::Sprintf("acme: host %q not configured", server_name)));
  }
  auto cert = current_.Get();
  if (!cert) return Unexpected(Error(text::Sprintf("acme: no certificate for %q yet", server_name)));
  return cert;
}

std::optional<runtime::WallTime> Manager::NotAfter() const {
  std::lock_guard lock(mu_);
  return not_after_;
}

// The due time is expiry minus the smaller of renew_before and a third of the lifetime. With the
// default 30 days, a 90-day certificate is due on day 60, and a 6-day one 2 days before expiry, on
// day 4. With no times recorded it returns now, so a renewal is due at once.
runtime::WallTime Manager::RenewalTime() const {
  std::lock_guard lock(mu_);
  if (!not_after_ || !not_before_) return options_.clock->Now();
  auto lifetime = *not_after_ - *not_before_;
  auto before = std::min<std::chrono::system_clock::duration>(options_.renew_before, lifetime / 3);
  return *not_after_ - before;
}

void Manager::Install(std::shared_ptr<const tls::Certificate> cert, runtime::WallTime not_before,
                      runtime::WallTime not_after) {
  {
    // The times go in before the certificate, so that a caller who sees a first certificate
    // through Current() does not then get an empty NotAfter(). In between, readers may briefly
    // pair the old certificate with the new times.
    std::lock_guard lock(mu_);
    not_before_ = not_before;
    not_after_ = not_after;
  }
  current_.Set(std::move(cert));
}

Status Manager::RenewIfDue(const runtime::Context& ctx) {
  // Held through the whole network exchange. A second caller waits, then tests the due time again
  // under the lock, so after a successful renewal it finds the new certificate and places no
  // second order.
  std::lock_guard lock(obtain_mu_);
  if (current_.Get() && options_.clock->Now() < RenewalTime()) return Ok();
  return Obtain(ctx);
}

Status Manager::RenewalLoop(const runtime::Context& ctx) {
  for (;;) {
    std::chrono::nanoseconds wait{0};
    if (auto st = RenewIfDue(ctx); !st) {
      // Once the context is done, an error counts as a normal stop and is not logged as a failed
      // renewal.
      if (ctx.IsDone()) return Ok();
      log::Warn(current_.Get() ? "ACME certificate renewal failed, keeping previous"
                               : "ACME certificate request failed",
                {{"domain", options_.domain}, {"error", st.error()}});
      wait = options_.retry_interval;
    } else {
      // The one-second floor keeps the loop from spinning when the certificate just obtained is
      // already due, which makes the difference zero or negative.
      wait = std::max<std::chrono::nanoseconds>(RenewalTime() - options_.clock->Now(),
                                                std::chrono::seconds(1));
    }
    if (!options_.clock->Sleep(ctx, wait)) return Ok();
  }
}

// Needs the cache folder, which Obtain creates first, and runs under obtain_mu_, so two callers
// cannot each create a key. A key is generated only when the file does not exist; an unreadable or
// malformed one is an error, because replacing it would move the client to a new account. The new
// key is saved before it is returned, so no account is registered under a key that was never
// stored.
Expected<EcKey> Manager::AccountKey() {
  std::string path = options_.cache_dir + "/" + kAccountKeyFile;
  auto pem = json::ReadFileLimited(path, kMaxCacheFileBytes, &fs::MakePathError);
  if (pem) {
    auto key = EcKey::FromPem(*pem);
    if (!key) return Unexpected(Error::Wrap("acme: account key " + path, key.error()));
    return key;
  }
  if (!fs::IsNotExist(pem.error())) return Unexpected(Error::Wrap("acme: account key", pem.error()));
  auto key = EcKey::Generate();
  if (!key) return Unexpected(key.error());
  if (auto st = WritePrivate(*options_.files, path, key->Pem()); !st) {
    return Unexpected(Error::Wrap("acme: saving account key", st.error()));
  }
  return key;
}

Status Manager::Authorize(const runtime::Context& ctx, Client& client, const std::string& url) {
  auto authorization = client.GetAuthorization(ctx, url);
  if (!authorization) return Unexpected(authorization.error());
  if (authorization->status == "valid") return Ok();
  const Challenge* http01 = nullptr;
  for (const auto& challenge : authorization->challenges) {
    if (challenge.type == "http-01") http01 = &challenge;
  }
  if (http01 == nullptr || http01->token.empty()) {
    return Unexpected(Error(text::Sprintf("acme: no http-01 challenge offered for %q",
                                          authorization->identifier.value)));
  }
  // The answer must be in place before AcceptChallenge, since the CA may fetch the token at once.
  // Remove runs whether or not accepting and waiting succeed, so no early return may come between
  // Put and Remove.
  responder_->Put(http01->token, client.KeyAuthorization(http01->token));
  auto status = client.AcceptChallenge(ctx, http01->url);
  if (status) status = client.WaitAuthorization(ctx, url);
  responder_->Remove(http01->token);
  return status;
}

Status Manager::Obtain(const runtime::Context& ctx) {
  const std::string& domain = options_.domain;
  if (auto st = fs::MakeDirs(*options_.files, options_.cache_dir, fs::kPrivateFolderMode); !st) {
    return Unexpected(Error::Wrap("acme: cache folder", st.error()));
  }
  auto account_key = AccountKey();
  if (!account_key) return Unexpected(account_key.error());
  auto client = Client::New(options_.client, std::move(*account_key));
  if (!client) return Unexpected(client.error());
  const std::string& email = options_.email.empty() ? std::string(kDefaultContactEmail) : options_.email;
  if (auto st = (*client)->Register(ctx, email); !st) return st;
  auto order = (*client)->NewOrder(ctx, domain);
  if (!order) return Unexpected(order.error());
  for (const auto& url : order->authorizations) {
    if (auto st = Authorize(ctx, **client, url); !st) return st;
  }
  auto key = EcKey::Generate();
  if (!key) return Unexpected(key.error());
  auto csr = key->CertificateRequest(domain);
  if (!csr) return Unexpected(csr.error());
  auto done = (*client)->Finalize(ctx, *order, *csr);
  if (!done) return Unexpected(done.error());
  auto chain = (*client)->Download(ctx, done->certificate);
  if (!chain) return Unexpected(chain.error());

  auto cert = tls::Certificate::FromPem(*chain, key->Pem());
  if (!cert) return Unexpected(Error::Wrap("acme: issued certificate", cert.error()));
  auto validity = LeafValidity(**cert);
  if (!validity) return Unexpected(validity.error());
  if (!LeafNames(**cert, domain)) {
    return Unexpected(Error(text::Sprintf("acme: issued certificate does not name %q", domain)));
  }
  // Nothing is stored until the result has parsed, has readable dates and names the domain, so a
  // bad answer leaves the old file and certificate in place. Saving precedes Install: if the write
  // fails, the error is returned and the earlier certificate stays in use.
  if (auto st = WritePrivate(*options_.files, CachePath(), key->Pem() + *chain); !st) {
    return Unexpected(Error::Wrap("acme: saving certificate", st.error()));
  }
  Install(*cert, validity->not_before, validity->not_after);
  log::Info("ACME certificate obtained",
            {{"domain", domain}, {"not_after", Rfc3339(validity->not_after)}});
  return Ok();
}

}  // namespace qel::acme
