/*
 * Turns configured texts into speed servers, engine names and URL lists, dropping each unusable
 * entry with a logged warning instead of failing the whole list. Speed server texts go through
 * ParseSpeedServerURL, which checks the parts in turn and then builds a normalised record; the
 * other filters return accepted texts exactly as they were written. Accepted entries keep their
 * input order and duplicates, and a list with nothing usable gives an empty result, so callers
 * must cope with that. Nothing here holds state between calls.
 */
#include "shared/config/url_rules.h"

#include <algorithm>

#include "foundation/log/log.h"
#include "foundation/value/value.h"
#include "shared/config/settings.h"
#include "foundation/url/url_parse.h"

namespace qel::config {
namespace {

// The speed-test hosts recognised by host name (without port).
struct KnownSpeedHost {
  std::string_view host;
  std::string_view partner;
  bool prime_cache;
};
constexpr KnownSpeedHost kKnownSpeedHosts[] = {
    {kDevSpeedTestHost, "fastly", true},
    {kCloudflareSpeedTestHost, "cloudflare", false},
    {kMeasurementHost, "fastly", true},
};

// Builds the "supported" list for the warnings from the same array that the check uses, so the two
// can't drift apart.
template <size_t N>
Value ListValue(const std::string_view (&items)[N]) {
  Value::Array array;
  for (std::string_view item : items) array.emplace_back(item);
  return Value(std::move(array));
}

template <size_t N>
bool Contains(const std::string_view (&items)[N], std::string_view item) {
  return std::find(std::begin(items), std::end(items), item) != std::end(items);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale; other bytes pass through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether a "skipverify" value turns TLS verification off. Texts that read as
// "no" keep it on: a fragment "#skipverify=0" must not silently disable
// verification.
bool SkipVerifyRequested(std::string_view value) {
  return !value.empty() && value != "0" && value != "false";
}

}  // namespace

std::optional<SpeedServer> ParseSpeedServerURL(std::string_view text) {
  auto url = url::ParseURL(text);
  if (!url) {
    log::Warn("Invalid speed server URL", {{"url", text}, {"error", url.error()}});
    return std::nullopt;
  }
  if (url->Scheme.empty()) {
    log::Warn("Speed server URL missing engine (protocol)", {{"url", text}});
    return std::nullopt;
  }
  // Lowercasing the whole fragment makes both key and value case-insensitive: "#SkipVerify=FALSE"
  // is read as "skipverify=false" and leaves verification on.
  const url::Query fragment = url::ParseQuery(Lower(url->Fragment));
  if (fragment.error) {
    log::Warn("Speed server URL fragment is not parseable", {{"fragment", url->Fragment}});
    return std::nullopt;
  }
  bool skip_verify = false;
  if (auto it = fragment.values.find("skipverify"); it != fragment.values.end()) {
    // When the key is repeated, only its first value counts.
    skip_verify = !it->second.empty() && SkipVerifyRequested(it->second.front());
  }
  if (!Contains(kSpeedEngines, url->Scheme)) {
    log::Warn("Speed server URL has unsupported engine",
              {{"url", text}, {"engine", url->Scheme}, {"supported", ListValue(kSpeedEngines)}});
    return std::nullopt;
  }
  if (url->Host.empty()) {
    log::Warn("Speed server URL missing host", {{"url", text}});
    return std::nullopt;
  }
  SpeedServer server;
  server.Engine = url->Scheme;
  server.URL = url->Scheme == "iperf" ? url->Host : "https://" + url->Host;
  const std::string hostname = url->Hostname();
  for (const KnownSpeedHost& known : kKnownSpeedHosts) {
    // An unlisted host is still accepted; its Partner and PrimeCache keep the defaults of
    // SpeedServer.
    if (hostname == known.host) {
      server.Partner = std::string(known.partner);
      server.PrimeCache = known.prime_cache;
      break;
    }
  }
  server.SkipVerify = skip_verify;
  if (skip_verify) {
    log::Warn("Speed server TLS verification disabled", {{"url", server.URL}});
  }
  return server;
}

std::vector<SpeedServer> TrySpeedServers(const std::vector<std::string>& texts) {
  std::vector<SpeedServer> servers;
  for (const std::string& text : texts) {
    // No warning is needed here, as ParseSpeedServerURL has logged the reason before returning
    // nullopt.
    if (auto server = ParseSpeedServerURL(text)) servers.push_back(std::move(*server));
  }
  return servers;
}

std::vector<std::string> TrySpeedEngines(const std::vector<std::string>& texts) {
  std::vector<std::string> engines;
  for (const std::string& text : texts) {
    // The match is exact, including case.
    if (Contains(kSpeedEngines, text)) {
      engines.push_back(text);
    } else {
      log::Warn("Invalid speed engine, skipping",
                {{"engine", text}, {"supported", ListValue(kSpeedEngines)}});
    }
  }
  return engines;
}

std::vector<std::string> TryURLs(const std::vector<std::string>& texts) {
  std::vector<std::string> urls;
  for (const std::string& text : texts) {
    auto url = url::ParseURL(text);
    // Any scheme passes, unlike in ValidatePingerURLs, which also demands a listed protocol.
    if (url && !url->Scheme.empty() && !url->Host.empty()) {
      urls.push_back(text);
      continue;
    }
    // A text that parses but lacks a scheme or host has no parse error, so "error" is logged
    // empty; error() may be called only when parsing failed.
    log::Warn("Invalid URL, skipping",
              {{"url", text}, {"error", url ? std::string() : url.error().Message()}});
  }
  return urls;
}

std::vector<std::string> ValidatePingerURLs(const std::vector<std::string>& texts) {
  std::vector<std::string> valid;
  for (const std::string& text : texts) {
    auto url = url::ParseURL(text);
    // The parse check must come first because the later branches dereference url. Each rejected
    // text logs one warning, for the first check it fails.
    if (!url) {
      log::Warn("pinger endpoint is invalid", {{"err", url.error()}});
    } else if (url->Scheme.empty()) {
      log::Warn("pinger endpoint is missing protocol", {{"url", text}});
    } else if (url->Host.empty()) {
      log::Warn("pinger endpoint is missing host", {{"url", text}});
    } else if (!Contains(kPingerProtocols, url->Scheme)) {
      log::Warn(
          "pinger endpoint has unsupported protocol",
          {{"url", text}, {"protocol", url->Scheme}, {"supported", ListValue(kPingerProtocols)}});
    } else {
      valid.push_back(text);
    }
  }
  return valid;
}

}  // namespace qel::config
