/*
 * Reduces a configured host string to a base domain step by step: URLs are refused, a port and one
 * trailing dot are cut, letters are lowered, then empty names and IP addresses are refused. Only a
 * dotted name that survives reaches the public-suffix list, which decides whether the first label
 * may be removed. Failures come back as error values, and the list is loaded at the first such
 * lookup.
 */
#include "probes/measureserver/base_domain.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "foundation/text/format.h"
#include "foundation/url/url_parse.h"

namespace qel::measureserver {

namespace {

bool IsIPAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The public-suffix list: the newest of the library's built-in copy and the
// system's file, loaded once.
const psl_ctx_t* SuffixList() {
  static const psl_ctx_t* const list = psl_latest(nullptr);
  return list;
}

Expected<std::string> RegistrableDomain(const std::string& name) {
  // The caller cuts just one trailing dot, so "a.b.." arrives as "a.b." and is refused here.
  if (name.empty() || name.front() == '.' || name.back() == '.' ||
      name.find("..") != std::string::npos) {
    return Unexpected(text::Errorf("publicsuffix: empty label in domain %q", name));
  }
  const psl_ctx_t* list = SuffixList();
  if (list == nullptr) return Unexpected("publicsuffix: no public-suffix list available");
  const char* registrable = psl_registrable_domain(list, name.c_str());
  if (registrable == nullptr) {
    return Unexpected(text::Errorf("publicsuffix: cannot derive eTLD+1 for domain %q", name));
  }
  return std::string(registrable);
}

}  // namespace

Expected<std::string> CloudBaseDomain(std::string_view cloud_host) {
  std::string raw(cloud_host);
  if (raw.find("://") != std::string::npos) {
    return Unexpected(text::Errorf("qel cloud host %q must be a hostname, not a URL", raw));
  }
  std::string host = raw;
  // A failed split keeps the whole text as the host.
  if (auto split = url::SplitHostPort(raw)) host = split->first;
  if (!host.empty() && host.back() == '.') host.pop_back();
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  if (host.empty()) return Unexpected("qel cloud host is not configured");
  if (IsIPAddress(host)) {
    return Unexpected(text::Errorf("qel cloud host %q is an IP address, not a domain", host));
  }
  if (host.find('.') == std::string::npos) return host;
  auto registrable = RegistrableDomain(host);
  if (!registrable) {
    return Unexpected(
        text::Errorf("qel cloud host %q has no registrable domain: %w", host, registrable.error()));
  }
  // "example.com" is its own registrable domain and stays whole; "eu.app.example.com" loses only
  // its first label and gives "app.example.com", not "example.com".
  if (*registrable == host) return host;
  return host.substr(host.find('.') + 1);
}

}  // namespace qel::measureserver
