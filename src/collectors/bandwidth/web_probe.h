// WebProbe: the bandwidth collector's web time-to-first-byte measurement.
//
// One measurement probes one URL (trying others of the configured list when
// a probe fails): it looks the host up, sends a GET and times the name
// lookup and the wait for the first response byte, records which DNS
// server answered and which did not, and hands the store a
// WebContentMeasures and the discrete value "web_responsiveness_url". Any
// response counts, whatever its status.
//
// Names are looked up by the probe's own DNS client (StubResolver, whose
// connections go through a DnsDialTracker), except for hosts ending in
// ".local" and whenever the permissions policy disallows local-network
// activity, where the system resolver is used. Under a permissions policy
// (the app mode), a failed lookup of the own client is tried once more with
// the system resolver.
//
// Its state is shared with the bandwidth collector: the options, the
// content server of the last content test and the URL rotation index.
//
// Threads: MeasureTimeToFirstByte runs on the collector's runner, one at a
// time; Configure and the content-server accessors may be called from any
// thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/bandwidth/stub_resolver.h"
#include "foundation/errors/error.h"
#include "foundation/permissions/permissions.h"
#include "foundation/random/random.h"
#include "foundation/runtime/context.h"
#include "net/tls/certificate.h"
#include "platform/hardware/hardware.h"
#include "records/types/measures.h"
#include "shared/config/collector_options.h"
#include "store/qelstore/measure_intake.h"

namespace qel::collectors::bandwidth {

// "no candidate URLs".
extern const Error kErrNoCandidateURLs;

// Chooses a content server now (the speed test's server selection over the
// servers whose engine is among the file engines).
using ContentServerChooser = std::function<Expected<config::SpeedServer>(
    const runtime::Context& ctx, const config::BandwidthCollectorConfig& options)>;

struct WebProbeDeps {
  qelstore::MeasureIntake* store = nullptr;  // required; outlives the probe
  hardware::Hardware hal;                    // the pinned interface
  std::shared_ptr<permissions::Policy> permissions;  // may be null (command-line modes)
  ContentServerChooser choose_content_server;        // may be empty: no server
  StubResolverOptions resolver;                      // the own DNS client's servers
  // Trusted besides the system roots, without a name check (the process CA
  // pool); none: the standard verification only.
  std::shared_ptr<const tls::CaPool> ca_pool;
  random::Source random;  // for "random"; the process source when empty
};

class WebProbe {
 public:
  explicit WebProbe(WebProbeDeps deps);

  // New options; forgets the content server so the next measurement
  // chooses again. The rotation index is kept. Any thread.
  void SetOptions(std::optional<config::BandwidthCollectorConfig> options);
  // Sets the rotation index back to -1 (the collector's Configure).
  void ResetRotation() { url_index_.store(-1); }
  // The content server of the last content test (or of the probe's own
  // choice). Any thread.
  void SetBestContentServer(std::optional<config::SpeedServer> server);
  std::optional<config::SpeedServer> BestContentServer() const;

  // One measurement with the collector's test context. Skips, with a log
  // line and no error, when there are no options, `ctx` has ended, the
  // network interface is not connected or no URL is known. Otherwise
  // returns the last probe's error when every URL failed, the store's
  // error, or nothing.
  Status MeasureTimeToFirstByte(const runtime::Context& ctx);

  // The configured URLs, or the content server's URL (chosen now when none
  // is known) for the engines "qel" and "wave"; else none.
  std::vector<std::string> ResolveTTFBURLs(const runtime::Context& ctx,
                                           const config::BandwidthCollectorConfig& options);
  // "first", "random", or the rotation for any other method; fails with
  // kErrNoCandidateURLs for an empty list.
  Expected<std::string> SelectWebURL(const std::vector<std::string>& urls, std::string_view method);

  struct Attempt {
    std::string url;
    std::optional<types::WebContentMeasures> measures;
    std::optional<Error> error;  // the last probe's, when no measures
  };
  // Tries the URLs until one probe succeeds; see the file comment for the
  // resolver choice.
  Attempt TryTTFB(const runtime::Context& ctx, std::vector<std::string> urls, const config::WebConfig& web);

  // Whether a failed probe with the own DNS client is tried again with the
  // system resolver: only under a policy, while `ctx` runs, for a failed
  // name lookup.
  static bool ShouldRetryWithSystemResolver(const runtime::Context& ctx, const permissions::Policy* policy,
                                            bool own_dns, const Error& err);

  // One probe of `url`, bound to `interface_name` when not empty. Fails
  // with "error creating request: ..." or "error making request: ...".
  Expected<types::WebContentMeasures> ProbeURL(const runtime::Context& ctx, const std::string& url,
                                               const std::string& interface_name, bool own_dns,
                                               const config::WebConfig& web);

 private:
  WebProbeDeps deps_;
  mutable std::mutex mu_;  // guards options_ and best_server_
  std::optional<config::BandwidthCollectorConfig> options_;
  std::optional<config::SpeedServer> best_server_;
  std::atomic<int32_t> url_index_{-1};
};

// Whether the fragment of `url`, read as a query string, says "skipverify"
// with a true boolean text ("1", "t", "T", "true", "TRUE", "True").
bool SkipVerifyOf(std::string_view url);

}  // namespace qel::collectors::bandwidth
