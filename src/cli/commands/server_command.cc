/*
 * Assembles the measurement server from configuration and environment, then blocks until it is
 * done. The configured cloud host gives the base domain, and from it the domain the web
 * certificate is tied to; the certificate comes from ACME, from files, or is left out. Its getter,
 * the TURN settings and the domains are then handed to app::NewApp. One task group spans it all,
 * and its context is shared by certificate renewal and the app.
 */
#include "cli/commands/server_command.h"
#include "cli/commands/test_endpoints.h"

#include <openssl/rand.h>

#include <string>

#include "foundation/async/task_group.h"
#include "foundation/log/log.h"
#include "net/acme/ec_key.h"
#include "net/acme/manager.h"
#include "probes/measureserver/base_domain.h"
#include "probes/measureserver/web_cert.h"
#include "sensor/app/app.h"
#include "shared/config/config.h"
#include "shared/config/directories.h"
#include "shared/config/instance.h"

namespace qel::cli {
namespace {

// The public certificate authority with the system's roots; tests name a
// loopback one (pebble) and its roots file.
Expected<acme::ClientOptions> AcmeClientOptions() {
  acme::ClientOptions client{.directory_url = std::string(acme::kLetsEncryptDirectory)};
  std::string test_url = TestEndpoint("QEL_ACME_DIRECTORY_URL");
  // The roots file is looked at just when a test directory is named, so setting it alone leaves
  // the public authority and the system roots in force.
  if (test_url.empty()) return client;
  client.directory_url = test_url;
  if (std::string roots = config::Getenv("QEL_ACME_ROOTS_FILE"); !roots.empty()) {
    auto pem = config::ReadFile(roots);
    if (!pem) return Unexpected(pem.error());
    auto pool = tls::CaPool::FromPem(*pem);
    if (!pool) return Unexpected(pool.error());
    client.http.roots = std::move(*pool);
    // The file's roots replace the system's rather than add to them.
    client.http.use_system_roots = false;
  }
  return client;
}

// The ACME manager for `domain`, its cache in the configuration directory's
// "acme" folder; its renewal task runs under `ctx`.
Expected<std::shared_ptr<acme::Manager>> StartAcme(const runtime::Context& ctx,
                                                   const std::string& domain) {
  auto dir = config::GetConfigDir();
  if (!dir) return Unexpected(dir.error());
  auto client = AcmeClientOptions();
  if (!client) return Unexpected(client.error());
  acme::ManagerOptions options;
  options.domain = domain;
  options.cache_dir = config::JoinPath({*dir, acme::kCacheFolder});
  options.email = config::Getenv("QEL_ACME_EMAIL");
  options.client = std::move(*client);
  auto manager = acme::Manager::New(std::move(options));
  if (!manager) return Unexpected(manager.error());
  std::shared_ptr<acme::Manager> shared = std::move(*manager);
  shared->Start(ctx);
  return shared;
}

// 32 random bytes as unpadded URL-safe Base64 (43 characters).
Expected<std::string> NewTurnSecret() {
  unsigned char bytes[32];
  // RAND_bytes returns 1 on success; any other result must stop here, or the secret would be built
  // from bytes that were not randomly filled.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Unexpected("random source failed");
  return acme::Base64Url(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

int MeasureServerCommand() {
  async::TaskGroup group("server");
  const runtime::Context& ctx = group.Context();

  if (Status st = config::MakeConfigDir(); !st) {
    log::Error("error determining qel config dir", {{"error", st.error()}});
    return 1;
  }
  auto cfg = config::GetConfig("cli");
  if (!cfg) {
    log::Error("error reading qel config", {{"error", cfg.error()}});
    return 1;
  }
  auto base = measureserver::CloudBaseDomain((*cfg)->GetData()->QelCloud.Host);
  if (!base) {
    log::Error("error determining qel cloud base domain", {{"error", base.error()}});
    return 1;
  }
  // For a base of "example.com" this is "servers.example.com", and the subdomain "a" then gives
  // the web domain "a.servers.example.com".
  const std::string server_domain = "servers." + *base;
  const std::string subdomain = config::Getenv("QEL_MEASURE_SERVER_SUBDOMAIN");
  const std::string cert_file = config::Getenv("QEL_MEASURE_SERVER_CERT_FILE");
  const std::string key_file = config::Getenv("QEL_MEASURE_SERVER_KEY_FILE");

  std::string web_domain;
  measureserver::WebCertGetter getter;
  std::shared_ptr<acme::Manager> acme;  // kept for the life of the server
  // Neither file set means ACME, and that needs a subdomain; without one the getter and the web
  // domain stay empty.
  if (cert_file.empty() && key_file.empty()) {
    if (!subdomain.empty()) {
      web_domain = subdomain + "." + server_domain;
      auto started = StartAcme(ctx, web_domain);
      if (!started) {
        log::Error("error starting ACME manager", {{"error", started.error()}});
        return 1;
      }
      acme = *started;
      // The lambda holds its own reference to the manager, so the manager lives at least as long
      // as the getter.
      getter = [acme](std::string_view name) { return acme->GetCertificate(name); };
    }
  } else if (cert_file.empty() || key_file.empty()) {
    log::Error("QEL_MEASURE_SERVER_CERT_FILE and QEL_MEASURE_SERVER_KEY_FILE must both be set");
    return 1;
  } else {
    if (!subdomain.empty()) {
      log::Info("QEL_MEASURE_SERVER_CERT_FILE is set; ignoring QEL_MEASURE_SERVER_SUBDOMAIN and skipping ACME");
    }
    // Here the certificate's own domain becomes the web domain, not the subdomain variable, hence
    // the check of it against `server_domain`.
    auto custom = measureserver::StartCustomCert(group, cert_file, key_file);
    if (!custom) {
      log::Error("error loading custom web cert", {{"error", custom.error()}});
      return 1;
    }
    if (!measureserver::DomainMatchesServer(custom->domain, server_domain)) {
      log::Error("custom web cert domain does not belong to this qel cloud instance",
                 {{"cert_domain", custom->domain}, {"expected_domain", server_domain}});
      return 1;
    }
    web_domain = custom->domain;
    getter = custom->get;
  }

  app::Options options = app::MeasureServerOptions();
  std::string turn_host = config::Getenv("QEL_TURN_HOST");
  // An explicit TURN host wins, else the web domain serves; with both empty, TURNConfig is left as
  // MeasureServerOptions made it.
  if (turn_host.empty()) turn_host = web_domain;
  if (!turn_host.empty()) {
    // A new secret is drawn at each start, so one from an earlier run does not carry over.
    auto secret = NewTurnSecret();
    if (!secret) {
      log::Error("failed to generate TURN secret", {{"error", secret.error()}});
      return 1;
    }
    options.TURNConfig = {.SharedSecret = *secret, .Host = turn_host};
  }
  options.WebCertProvider = std::move(getter);
  options.WebDomain = web_domain;
  options.ServerPoP = config::Getenv("QEL_SERVER_POP");
  options.AllowedOriginDomain = *base;

  auto app = app::NewApp(ctx, std::move(options));
  if (!app) {
    log::Error("error starting the measure server", {{"error", app.error()}});
    return 1;
  }
  (*app)->Done().Wait();
  // The app is destroyed before the group is stopped, so it is gone by the time StopAndWait has
  // ended the tasks started for its certificate.
  app->reset();
  group.StopAndWait();
  return 0;
}

}  // namespace qel::cli
