// The sensor's public address, asked of public name servers and, failing
// that, read from the web panel's trace page.
//
// Each DNS provider answers a fixed question about the asker itself: a TXT
// (possibly in the CHAOS class) or an A record holding the address the
// question came from. Questions go out without recursion, one per message,
// on a UDP socket of our own bound to the pinned interface, with our own
// time limit (no hidden retries).
//
// Threads: every function may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/random/random.h"
#include "foundation/runtime/context.h"

namespace qel::tls {
class CaPool;
}  // namespace qel::tls

namespace qel::collectors::response {

// One public-address provider: the question, its record type ("A" or
// "TXT") and class ("IN" or "CH"), and its name servers (host:port).
struct PublicAddressProvider {
  std::string Name;
  std::string Question;
  std::string RecordType;
  std::string RecordClass;
  std::vector<std::string> Servers;
};

struct PublicAddressSettings {
  // The four built-in providers unless a test points them elsewhere.
  std::vector<PublicAddressProvider> Providers;
  // Providers asked per lookup, chosen at random.
  size_t ProvidersPerLookup = 2;
  // The trace page ("https://<web panel>/cdn-cgi/trace").
  std::string TraceURL;
  // Roots trusted for the trace page besides the system's (tests), or null.
  std::shared_ptr<const tls::CaPool> TraceRoots;
  // The limit of each DNS exchange and of the trace request.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(5);
  // Shuffles the providers; the process source when empty.
  random::Source Random;
};

// The built-in providers ("cloudflare", "google", "akamai", "opendns") and
// the web panel's trace page.
PublicAddressSettings DefaultPublicAddressSettings();

// Asks ProvidersPerLookup randomly chosen providers in turn, each at one of
// its servers chosen at random, until one answers with an address: an A
// record, or a TXT record whose first string is an IP address (the last
// such record of the answer wins). A provider that fails is logged ("error
// resolving public ip") and the next one asked. "no answer found" when none
// gave an address. `interface_name` binds the sockets ("" for none).
Expected<std::string> ResolvePublicIP(const runtime::Context& ctx,
                                      const PublicAddressSettings& settings,
                                      const std::string& interface_name);

// One question to one server; the address of the answer, or none when the
// answer holds no usable record. Errors: the exchange's (time limit, socket,
// malformed reply).
Expected<std::optional<std::string>> AskPublicAddress(const runtime::Context& ctx,
                                                      const PublicAddressProvider& provider,
                                                      const std::string& server,
                                                      std::chrono::nanoseconds timeout,
                                                      const std::string& interface_name);

// GETs the trace page (whatever its status) and reads its "ip=" line. The
// request's error, or "could not resolve public ip".
Expected<std::string> ResolvePublicIPFromTrace(const runtime::Context& ctx,
                                               const PublicAddressSettings& settings);

// The address of the first line of the form "ip=<address>", or none.
std::optional<std::string> ParseTraceIP(std::string_view body);

// The canonical text form of an IP address, or none for another text.
std::optional<std::string> CanonicalIP(std::string_view text);

}  // namespace qel::collectors::response
