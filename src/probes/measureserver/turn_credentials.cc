/*
 * Hands callers from an allowed origin a user name and password for the TURN relay that stop
 * working after a short time. TURNCredentialsHandler puts each request through its method, origin
 * and rate checks, then GenerateTURNCredentials derives the pair from the shared secret and the
 * clock. Nothing is stored per user: the relay can redo the same HMAC from the user name, so both
 * sides need the same secret.
 */
#include "probes/measureserver/turn_credentials.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "foundation/json/writer.h"
#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "probes/measureserver/cors.h"
#include "probes/measureserver/speed_handlers.h"

namespace qel::measureserver {

Expected<TURNCredentials> GenerateTURNCredentials(std::string_view secret, std::string_view user,
                                                  std::chrono::seconds ttl,
                                                  std::chrono::system_clock::time_point now) {
  // Whole seconds, rounded down: a clock at 1000.9 s with a ttl of 60 s gives 1060.
  const int64_t expiry =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch() + ttl).count();
  TURNCredentials out;
  out.username = std::to_string(expiry) + ":" + std::string(user);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // The MAC covers the expiry as well as the user, so a user name with a changed expiry no longer
  // matches its credential.
  if (HMAC(EVP_sha1(), secret.data(), int(secret.size()),
           reinterpret_cast<const unsigned char*>(out.username.data()), out.username.size(), mac,
           &mac_len) == nullptr) {
    return Unexpected("hmac-sha1 failed");
  }
  // SHA-1 gives 20 bytes, which Base64 turns into 4 * 7 = 28 characters; the extra byte holds the
  // NUL that EVP_EncodeBlock appends, and the resize below drops it.
  std::string b64(4 * ((mac_len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), mac, int(mac_len));
  b64.resize(size_t(n));
  out.credential = std::move(b64);
  return out;
}

http::Handler TURNCredentialsHandler(TURNCredentialsRoute route) {
  return [route = std::move(route)](http::ServerRequest& r, http::ResponseWriter& w) {
    if (r.method != "GET") {
      WriteTextError(w, "method not allowed", 405);
      return;
    }
    std::string origin = r.header.Get("Origin");
    // Checked before the limiter, so refused origins do not use up a client's allowance.
    if (!IsAllowedOrigin(origin, route.allowed_origin_domain)) {
      WriteTextError(w, "forbidden", 403);
      return;
    }
    if (route.limiter && !route.limiter->Allow(RateLimiter::ClientOf(r.remote_address))) {
      w.header().Set("Retry-After", "60");
      WriteTextError(w, "too many requests", 429);
      return;
    }
    w.header().Set("Access-Control-Allow-Origin", origin);
    auto creds = GenerateTURNCredentials(route.shared_secret, kTURNUser, kTURNCredentialTTL,
                                         route.clock->Now());
    if (!creds) {
      log::Error("failed to generate TURN credentials", {{"error", creds.error()}});
      WriteTextError(w, "internal server error", 500);
      return;
    }
    json::Writer out;
    out.BeginObject();
    out.Key("username");
    out.String(creds->username);
    out.Key("credential");
    out.String(creds->credential);
    out.Key("ttl");
    out.Int(kTURNCredentialTTL.count());
    out.Key("uris");
    out.BeginArray();
    out.String(text::Sprintf("turn:%s:%d?transport=udp", route.host, int(kTURNPort)));
    out.EndArray();
    out.EndObject();
    auto body = out.Finish();
    w.header().Set("Content-Type", "application/json");
    w.header().Set("Cache-Control", "no-store");
    (void)w.Write(*body + "\n");
  };
}

}  // namespace qel::measureserver
