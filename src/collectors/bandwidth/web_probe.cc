/*
 * Times how long a web server takes to send its first byte and stores the result.
 * MeasureTimeToFirstByte gathers candidate URLs, TryTTFB picks among them and works through
 * failures, and ProbeURL does one lookup and one exchange with a client and DnsDialTracker of its
 * own. The options and the best content server are shared with other threads under mu_, while the
 * rotation index is a separate atomic. Options must be set before a measurement does anything.
 */
#include "collectors/bandwidth/web_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <utility>

#include "foundation/log/log.h"
#include "foundation/url/url_parse.h"
#include "foundation/version/version.h"
#include "net/http/client.h"
#include "probes/bandwidth/test_urls.h"

namespace qel::collectors::bandwidth {

const Error kErrNoCandidateURLs("no candidate URLs");

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test has to come first: for a shorter string the subtraction would wrap and substr
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Clamps instead of wrapping: a negative duration gives 0, and anything above 4294967295
// microseconds, about 71 minutes, gives that maximum. Fractions are cut, so 1999 ns gives 1.
uint32_t Micros(std::chrono::nanoseconds d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 0) return 0;
  return us > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(us);
}

bool IsIPLiteral(const std::string& host) {
  in6_addr buffer{};
  return inet_pton(AF_INET, host.c_str(), &buffer) == 1 || inet_pton(AF_INET6, host.c_str(), &buffer) == 1;
}

}  // namespace

bool SkipVerifyOf(std::string_view raw) {
  auto parsed = url::ParseURL(raw);
  if (!parsed || parsed->Fragment.empty()) return false;
  auto query = url::ParseQuery(parsed->Fragment);
  auto it = query.values.find("skipverify");
  if (it == query.values.end() || it->second.empty()) return false;
  const std::string& v = it->second.front();
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

WebProbe::WebProbe(WebProbeDeps deps) : deps_(std::move(deps)) {}

// Both fields change under one lock, so no reader of either sees new options beside the old
// server. A measurement already running keeps the copy of the options it took.
void WebProbe::SetOptions(std::optional<config::BandwidthCollectorConfig> options) {
  std::lock_guard lock(mu_);
  options_ = std::move(options);
  best_server_.reset();
}

void WebProbe::SetBestContentServer(std::optional<config::SpeedServer> server) {
  std::lock_guard lock(mu_);
  best_server_ = std::move(server);
}

std::optional<config::SpeedServer> WebProbe::BestContentServer() const {
  std::lock_guard lock(mu_);
  return best_server_;
}

Status WebProbe::MeasureTimeToFirstByte(const runtime::Context& ctx) {
  std::optional<config::BandwidthCollectorConfig> options;
  {
    // The options are copied and the lock released before any slow work. Holding it further would
    // also deadlock, because ResolveTTFBURLs locks the same non-recursive mutex through
    // BestContentServer.
    std::lock_guard lock(mu_);
    options = options_;
  }
  if (!options) {
    log::Error("bandwidth collector not configured, cannot measure TTFB");
    return Ok();
  }
  if (auto err = ctx.Err()) {
    log::Debug("measure TTFB stopped", {{"error", *err}});
    return Ok();
  }
  if (!deps_.store->IsNetworkInterfaceConnected()) {
    log::Info("skipping ttfb - network interface is not connected");
    return Ok();
  }
  auto urls = ResolveTTFBURLs(ctx, *options);
  if (urls.empty()) {
    log::Error("skipping ttfb testing, no valid URL configured");
    return Ok();
  }
  const config::WebConfig& web = options->Web;
  // Without fallback the list shrinks to one URL here. TryTTFB then selects from a single entry,
  // which returns early and leaves the index alone, so the rotation advances once per measurement
  // and not twice.
  if (web.DisableFallback) {
    auto one = SelectWebURL(urls, web.SelectionMethod);
    if (!one) return Unexpected(one.error());
    urls = {*one};
  }
  auto attempt = TryTTFB(ctx, std::move(urls), web);
  if (!attempt.measures) {
    if (attempt.error) return Unexpected(*attempt.error);
    return Ok();
  }
  log::Debug("measuring time to first byte", {{"selectionMethod", web.SelectionMethod}, {"url", attempt.url}});
  // The URL is stored before the measures; if that fails, the measures are not recorded.
  if (auto st = deps_.store->SetDiscreteString("web_responsiveness_url", attempt.url); !st) return st;
  return deps_.store->RecordWebContent(*attempt.measures);
}

std::vector<std::string> WebProbe::ResolveTTFBURLs(const runtime::Context& ctx,
                                                   const config::BandwidthCollectorConfig& options) {
  if (!options.Web.URLS.empty()) return options.Web.URLS;
  auto server = BestContentServer();
  if (!server) {
    // Starting from an error lets a missing chooser take the same path as a failed choice.
    Expected<config::SpeedServer> chosen = Unexpected(Error("no content server selection"));
    if (deps_.choose_content_server) chosen = deps_.choose_content_server(ctx, options);
    if (!chosen) {
      log::Debug("speed server selection failed for ttfb, falling back", {{"error", chosen.error()}});
    } else {
      server = *chosen;
      // A successful choice is kept for later measurements until SetOptions clears it. A failed
      // one is not kept, so the next measurement tries to choose again.
      SetBestContentServer(server);
    }
  }
  if (server && (server->Engine == "qel" || server->Engine == "wave")) {
    log::Debug("ttfb using best speed URL");
    return {server->URL};
  }
  return {};
}

Expected<std::string> WebProbe::SelectWebURL(const std::vector<std::string>& urls, std::string_view method) {
  if (urls.empty()) return Unexpected(kErrNoCandidateURLs);
  if (urls.size() == 1) return urls.front();
  if (method == "first") return urls.front();
  if (method == "random") return urls[static_cast<size_t>(random::Below(static_cast<int64_t>(urls.size()), deps_.random))];
  const int32_t n = static_cast<int32_t>(urls.size());
  int32_t current = url_index_.load();
  int32_t next = 0;
  // Starting at -1 with three URLs, the index runs 0, 1, 2, 0. An index left by a longer list
  // still lands in range: 7 gives (7 + 1) % 3 = 2. When another thread changes the index first,
  // the exchange reloads current and next is worked out again. The 64-bit sum avoids overflow, and
  // adding n corrects the negative remainder C++ gives for a negative index.
  do {
    next = static_cast<int32_t>((static_cast<int64_t>(current) + 1) % n);
    if (next < 0) next += n;
  } while (!url_index_.compare_exchange_weak(current, next));
  return urls[static_cast<size_t>(next)];
}

bool WebProbe::ShouldRetryWithSystemResolver(const runtime::Context& ctx, const permissions::Policy* policy,
                                             bool own_dns, const Error& err) {
  // Without own_dns the failed probe already used the system resolver, so a second try would only
  // repeat it.
  return policy != nullptr && own_dns && !ctx.IsDone() && IsNameResolutionError(err);
}

WebProbe::Attempt WebProbe::TryTTFB(const runtime::Context& ctx, std::vector<std::string> urls,
                                    const config::WebConfig& web) {
  // Bounds the number of tries by the original list length, which round_robin needs because its
  // list never shrinks. With three URLs and the index at 0, it tries positions 1, 2 and 0.
  size_t remaining = urls.size();
  std::optional<Error> last_error;
  while (remaining > 0) {
    auto url = SelectWebURL(urls, web.SelectionMethod);
    if (!url) break;
    auto parsed = url::ParseURL(*url);
    // An unparsable URL gets an empty host here; ProbeURL parses it again and reports the error.
    const std::string host = parsed ? parsed->Hostname() : "";
    // Names under ".local" belong to multicast DNS, which ordinary DNS servers do not answer for.
    bool own_dns = !EndsWith(host, ".local");
    if (own_dns && deps_.permissions && deps_.permissions->Get().DisableLocalNetwork) own_dns = false;

    auto measures = ProbeURL(ctx, *url, deps_.hal.PinnedInterface(), own_dns, web);
    if (!measures && ShouldRetryWithSystemResolver(ctx, deps_.permissions.get(), own_dns, measures.error())) {
      log::Debug("TTFB DNS lookup failed, retrying with system resolver", {{"error", measures.error()}});
      measures = ProbeURL(ctx, *url, deps_.hal.PinnedInterface(), false, web);
    }
    if (measures) return Attempt{*url, std::move(*measures), std::nullopt};

    last_error = measures.error();
    if (remaining > 1) {
      log::Warn("ttfb measurement failed, trying another URL", {{"url", *url}, {"error", measures.error()}});
    }
    // With "round_robin" the rotation moves on over the whole list; else
    // the failed URL is left out of this measurement.
    if (web.SelectionMethod != "round_robin") {
      for (auto it = urls.begin(); it != urls.end(); ++it) {
        if (*it == *url) {
          urls.erase(it);
          break;
        }
      }
    }
    --remaining;
  }
  return Attempt{"", std::nullopt, last_error};
}

Expected<types::WebContentMeasures> WebProbe::ProbeURL(const runtime::Context& ctx, const std::string& raw_url,
                                                       const std::string& interface_name, bool own_dns,
                                                       const config::WebConfig& web) {
  const bool skip_verify = SkipVerifyOf(raw_url);
  auto parsed = url::ParseURL(raw_url);
  if (!parsed) return Unexpected(Error::Wrap("error creating request", parsed.error()));
  if (parsed->Scheme != "http" && parsed->Scheme != "https") {
    return Unexpected(Error::Wrap("error creating request", Error("unsupported protocol scheme \"" + parsed->Scheme + "\"")));
  }

  http::ClientOptions options;
  options.interface_name = interface_name;
  options.user_agent = version::GetHTTPUserAgent();
  options.cookie_jar = true;
  if (skip_verify) {
    options.verify_peer = false;
    options.verify_host = false;
  } else if (deps_.ca_pool) {
    options.additional_roots = *deps_.ca_pool;
  }
  auto client = http::Client::New(std::move(options));
  if (!client) return Unexpected(Error::Wrap("error creating request", client.error()));

  http::Request request;
  request.url = raw_url;
  request.header.Set("Pragma", "no-cache");
  request.header.Set("Cache-Control", "no-cache");
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(web.Timeout.value());
  request.body_sink = [](std::string_view) -> Status { return Ok(); };  // closed unread

  const std::string host = parsed->Hostname();
  const bool literal = IsIPLiteral(host);
  // The tracker lives for one probe, so the resolvers it reports belong to this URL alone.
  DnsDialTracker tracker(netbind::BindControl(interface_name));
  std::chrono::nanoseconds lookup{0};
  const auto start = std::chrono::steady_clock::now();
  if (own_dns && !literal) {
    tracker.Reset();
    StubResolver resolver(deps_.resolver, tracker);
    auto addresses = resolver.LookupIPv4(ctx, host);
    lookup = std::chrono::steady_clock::now() - start;
    if (!addresses) return Unexpected(Error::Wrap("error making request", addresses.error()));
    std::string port = parsed->Port();
    if (port.empty()) port = parsed->Scheme == "https" ? "443" : "80";
    request.resolved.push_back(host + ":" + port + ":" + addresses->front());
  }

  auto response = (*client)->Do(ctx, std::move(request));
  if (!response) return Unexpected(Error::Wrap("error making request", response.error()));

  types::WebContentMeasures m;
  m.URL = raw_url;
  // The own lookup ran before the exchange: its time counts toward the
  // first byte, as a lookup inside the exchange would.
  m.TTFB = Micros(lookup + response->timings.first_byte);
  // A literal address involves no lookup, so DNS keeps its default value.
  if (!literal) m.DNS = own_dns ? Micros(lookup) : Micros(response->timings.name_lookup);
  auto outcome = tracker.Result();
  m.DNSResolver = outcome.resolver;
  m.DNSFailedResolvers = outcome.failed;
  m.ServerPoP = qel::bandwidth::ServerPoPFromHeader(response->header);
  return m;
}

}  // namespace qel::collectors::bandwidth
