/*
 * Chooses the ping implementation by protocol name: h3 builds its own pinger from the raw options,
 * while the others share one path in which a round tripper is made and wrapped in a
 * RoundTripPinger. The URL form only parses the URL and hands over to NewPinger.
 */
#include "probes/anyping/pingers/pinger_factory.h"

#include "probes/anyping/pingers/dns_round_tripper.h"
#include "probes/anyping/pingers/h3_pinger.h"
#include "probes/anyping/pingers/https_round_tripper.h"
#include "probes/anyping/pingers/icmp_round_tripper.h"

namespace qel::anyping {

Expected<std::shared_ptr<Pinger>> NewPingerFromURL(std::string_view url,
                                                   std::vector<Option> options) {
  Expected<ParsedURL> p = ParseURL(url);
  if (!p) return Unexpected(p.error());
  if (p->skip_verify) options.push_back(WithSkipTLSVerification());
  return NewPinger(p->protocol, p->host, std::move(options));
}

Expected<std::shared_ptr<Pinger>> NewPinger(std::string_view protocol, std::string_view address,
                                            std::vector<Option> options) {
  if (protocol == "h3") return NewH3Pinger(address, std::move(options));
  PingerOptions parsed = ParseOptions(options);
  // This starting error stays when no branch below matches. Names are compared exactly, so "ICMP"
  // in capitals is unsupported too.
  Expected<std::shared_ptr<RoundTripper>> rt = Unexpected("unsupported protocol");
  if (protocol == "dns") {
    rt = NewDNSRoundTripper(address, parsed);
  } else if (protocol == "icmp") {
    rt = NewICMPRoundTripper(address, parsed);
  } else if (protocol == "https") {
    rt = NewHTTPSRoundTripper(address, parsed);
  }
  if (!rt) return Unexpected(rt.error());
  return std::shared_ptr<Pinger>(
      std::make_shared<RoundTripPinger>(std::move(*rt), ParseOptions(options)));
}

}  // namespace qel::anyping
