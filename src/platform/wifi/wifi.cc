/*
 * Turns nl80211 dumps into the measurements of the current link and the list of nearby access
 * points. Both jobs first pick an interface with FindInterface, whose ifindex then narrows the
 * later dumps. The measurement path gathers its answers in a LinkFacts and leaves all computing to
 * BuildSignalMeasurements, which does no I/O; the scan path asks for a scan, reads the entries,
 * drops stale ones and stamps the rest. The overloads without a transport open one for that single
 * call. What lasts from call to call is the caller's ScanState.
 */
#include "platform/wifi/wifi.h"

#include <linux/nl80211.h>

#include <algorithm>
#include <set>

#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "platform/wifi/information_elements.h"
#include "platform/wifi/mappings.h"

namespace qel::wifi {
namespace {

// Limits only the wait for the scan's end; the dumps before and after it run under the transport's
// own limit.
constexpr auto kScanTimeout = std::chrono::seconds(10);
// Results of a fresh scan also hold older entries the kernel still keeps;
// an entry counts as seen by the scan when its age fits the scan's duration
// with this much to spare for the kernel's own bookkeeping.
constexpr int64_t kSeenSlackMs = 1000;

// Other kinds are turned away because the station entry is read as the access point, which holds
// only on the client side of a link.
bool IsClientInterface(const InterfaceInfo& info) {
  return info.iftype == NL80211_IFTYPE_STATION || info.iftype == NL80211_IFTYPE_P2P_CLIENT;
}

// The interface named `name`, else the first client interface.
Expected<InterfaceInfo> FindInterface(Nl80211Transport& transport, std::string_view name) {
  // With no ifindex the dump covers all interfaces, so one pass can look for the name and remember
  // the fallback.
  auto replies = transport.Dump({.command = NL80211_CMD_GET_INTERFACE});
  if (!replies) return Unexpected(replies.error());
  std::optional<InterfaceInfo> first_client;
  for (const auto& m : *replies) {
    auto info = ParseInterfaceMessage(m);
    if (!info) {
      log::Debug("skipping an unreadable nl80211 interface entry", {{"error", info.error()}});
      continue;
    }
    // A name match wins at once and whatever the interface's type; the client test applies to the
    // fallback alone.
    if (info->name == name) return *info;
    if (!first_client && IsClientInterface(*info)) first_client = *info;
  }
  if (first_client) return *first_client;
  return Unexpected("no Wi-Fi interface");
}

// The scan entries of `ifindex` that parse; an unreadable entry is left out
// rather than losing the whole scan.
Expected<std::vector<BssEntry>> ReadScan(Nl80211Transport& transport, uint32_t ifindex) {
  auto replies = transport.Dump({.command = NL80211_CMD_GET_SCAN, .ifindex = ifindex});
  if (!replies) return Unexpected(replies.error());
  std::vector<BssEntry> entries;
  for (const auto& m : *replies) {
    auto bss = ParseScanMessage(m);
    if (!bss) {
      log::Debug("skipping an unreadable nl80211 scan entry", {{"error", bss.error()}});
      continue;
    }
    entries.push_back(std::move(*bss));
  }
  return entries;
}

// Rounds to the nearest Mbit/s, halves up: 8667 (866.7 Mbit/s) gives 8672 / 10 = 867, and 65 gives
// 7. Widening before the addition keeps a value near the top of uint32_t from wrapping.
int64_t RateMbps(const RateInfo& r) { return (int64_t{r.bitrate_100kbps} + 5) / 10; }

// The set sorts by number and merges duplicates, so 2437, 2412, 2437 become "1,6". Frequencies
// without a channel number are dropped, and no usable frequency gives an empty string.
std::string JoinChannels(const std::vector<uint32_t>& frequencies) {
  std::set<int64_t> channels;
  for (uint32_t f : frequencies) {
    if (int64_t ch = ChannelFromFrequency(f); ch > 0) channels.insert(ch);
  }
  std::string out;
  for (int64_t ch : channels) {
    if (!out.empty()) out.push_back(',');
    out += std::to_string(ch);
  }
  return out;
}

Error MeasurementsFailed(std::string_view name, const Error& cause) {
  return Error(text::Sprintf("failed to get wifi measurements for %s", name), cause);
}

Error ScanFailed(std::string_view name, const Error& cause) {
  return Error(text::Sprintf("failed to scan nearby access points for %s", name), cause);
}

}  // namespace

// Test and update share one lock, since scans may overlap. A first cached call at 100 returns 100,
// a cached one at 160 still 100, a fresh one at 200 returns 200, and a cached one at 260 returns
// 200.
qeltime::Time ScanState::Stamp(bool fresh, qeltime::Time now) {
  std::lock_guard lock(mu_);
  if (fresh || last_non_cached_.IsZero()) last_non_cached_ = now;
  return fresh ? now : last_non_cached_;
}

WifiSignalMeasurements BuildSignalMeasurements(const LinkFacts& facts) {
  WifiSignalMeasurements m;
  const InterfaceInfo& iface = facts.interface;
  int64_t freq = iface.frequency_mhz;
  // The interface may report no channel while associated; the scan entry of the joined network
  // then supplies the frequency. With neither, it stays 0.
  if (freq == 0 && facts.station && facts.bss) freq = facts.bss->frequency_mhz;
  // Set outside the station block because the channels belong to the radio, not to the link.
  m.SupportedWLANChannels = JoinChannels(facts.supported_frequencies_mhz);
  if (facts.station) {
    const StationInfo& sta = *facts.station;
    m.FrequencyMHz = freq;
    m.ChannelNumber = ChannelFromFrequency(freq);
    m.ChannelBand = BandFromFrequency(freq);
    if (iface.channel_width) m.ChannelWidth = MapNl80211ChannelWidth(*iface.channel_width);
    m.BSSID = sta.mac;
    // The last frame's signal is preferred, then the average, then the scan entry, which may be
    // older than the link's own figures.
    if (sta.signal_dbm) {
      m.RSSI = *sta.signal_dbm;
    } else if (sta.signal_avg_dbm) {
      m.RSSI = *sta.signal_avg_dbm;
    } else if (facts.bss && facts.bss->signal_dbm) {
      m.RSSI = *facts.bss->signal_dbm;
    }
    PhyMode mode = hardware::PhyModeUnknown;
    if (sta.tx) {
      m.TxRateMbps = RateMbps(*sta.tx);
      m.MCS = sta.tx->mcs;
      m.NSS = sta.tx->nss;
      mode = sta.tx->mode;
    }
    if (sta.rx) {
      m.RxRateMbps = RateMbps(*sta.rx);
      // Keeps the higher mode of the two directions, so a legacy rate in one does not hide the
      // standard seen in the other. This needs PhyModeUnknown to be the lowest enumerator.
      mode = std::max(mode, sta.rx->mode);
    }
    // A frame sent at a legacy rate does not tell the link's standard; the
    // network's own elements (and, without them, the band) do.
    if (mode == hardware::PhyModeUnknown) {
      // A named empty vector makes both arms of the conditional const lvalues, so choosing between
      // them copies no elements.
      static const std::vector<InformationElement> kNone;
      mode = inferWifiStandard(facts.bss ? facts.bss->elements : kNone, freq);
    }
    m.PhyMode = mode;
    if (facts.bss) {
      m.Security =
          InferSecurity(facts.bss->elements, (facts.bss->capability & kCapabilityPrivacy) != 0);
    }
    // The in-use channel's survey, else the one on the link's frequency.
    std::optional<int64_t> noise;
    // An in-use entry without a noise figure does not count, which leaves the frequency match
    // below its chance.
    for (const auto& s : facts.survey) {
      if (s.in_use && s.noise_dbm) noise = s.noise_dbm;
    }
    if (!noise) {
      for (const auto& s : facts.survey) {
        if (s.frequency_mhz == freq && s.noise_dbm) noise = s.noise_dbm;
      }
    }
    // Zero counts as "not reported" for noise and RSSI alike, so SNR needs both: RSSI -58 and
    // noise -95 give 37.
    if (noise && *noise != 0) {
      m.NoiseDbm = *noise;
      if (m.RSSI != 0) m.SNR = m.RSSI - *noise;
    }
  }
  return m;
}

AccessPoint AccessPointFromBss(const BssEntry& bss) {
  AccessPoint ap;
  ap.SSID = SsidFromElements(bss.elements);
  ap.BSSID = bss.bssid;
  ap.WifiStandard =
      std::string(hardware::String(inferWifiStandard(bss.elements, bss.frequency_mhz)));
  ap.FrequencyMhz = bss.frequency_mhz;
  ap.ChannelNumber = static_cast<uint32_t>(ChannelFromFrequency(bss.frequency_mhz));
  // Without a frequency the entry has no known channel, so no width is derived from its elements
  // either.
  ap.ChannelWidth = bss.frequency_mhz == 0 ? hardware::ChannelWidthUnknown
                                           : ChannelWidthFromElements(bss.elements);
  ap.RSSI = static_cast<int32_t>(bss.signal_dbm.value_or(0));
  return ap;
}

Expected<WifiSignalMeasurements> GetWifiSignalMeasurements(Nl80211Transport& transport,
                                                           std::string_view interface_name) {
  auto iface = FindInterface(transport, interface_name);
  if (!iface) return Unexpected(MeasurementsFailed(interface_name, iface.error()));
  LinkFacts facts;
  facts.interface = *iface;

  auto stations = transport.Dump({.command = NL80211_CMD_GET_STATION, .ifindex = iface->ifindex});
  // A failed station dump fails the call, but an empty one does not: facts.station stays empty,
  // which means not associated.
  if (!stations) return Unexpected(MeasurementsFailed(interface_name, stations.error()));
  for (const auto& m : *stations) {
    auto sta = ParseStationMessage(m);
    if (!sta) return Unexpected(MeasurementsFailed(interface_name, sta.error()));
    facts.station = std::move(*sta);
    break;  // a client interface has one station: its access point
  }

  // The rest only adds detail: a driver that cannot answer leaves it out.
  if (facts.station) {
    if (auto survey =
            transport.Dump({.command = NL80211_CMD_GET_SURVEY, .ifindex = iface->ifindex});
        survey) {
      for (const auto& m : *survey) {
        if (auto s = ParseSurveyMessage(m)) facts.survey.push_back(*s);
      }
    } else {
      log::Debug("no nl80211 survey", {{"interface", iface->name}, {"error", survey.error()}});
    }
    if (auto scan = ReadScan(transport, iface->ifindex); scan) {
      for (auto& bss : *scan) {
        // A BSSID match is provisional: the loop goes on, and a later entry flagged associated
        // replaces it and ends the search. Both addresses are lower-case text, so plain comparison
        // works.
        if (bss.associated || bss.bssid == facts.station->mac) {
          facts.bss = std::move(bss);
          if (facts.bss->associated) break;
        }
      }
    } else {
      log::Debug("no nl80211 scan results", {{"interface", iface->name}, {"error", scan.error()}});
    }
  }
  if (iface->wiphy) {
    auto parts = transport.Dump({.command = NL80211_CMD_GET_WIPHY, .wiphy = *iface->wiphy});
    if (parts) {
      for (const auto& m : *parts) {
        uint32_t wiphy = *iface->wiphy;
        // ParseWiphyMessage appends, so each message gets its own vector; a part that is
        // unreadable or about another radio is then dropped whole.
        std::vector<uint32_t> freqs;
        // A split dump of one radio may still carry other radios' parts on
        // older kernels: keep only this radio's channels.
        if (ParseWiphyMessage(m, wiphy, freqs) && wiphy == *iface->wiphy) {
          facts.supported_frequencies_mhz.insert(facts.supported_frequencies_mhz.end(),
                                                 freqs.begin(), freqs.end());
        }
      }
    } else {
      log::Debug("no nl80211 radio description", {{"error", parts.error()}});
    }
  }
  return BuildSignalMeasurements(facts);
}

Expected<WifiSignalMeasurements> GetWifiSignalMeasurements(const runtime::Context&,
                                                           std::string_view interface_name) {
  auto transport = OpenNl80211();
  if (!transport) return Unexpected(MeasurementsFailed(interface_name, transport.error()));
  return GetWifiSignalMeasurements(**transport, interface_name);
}

Expected<std::vector<AccessPoint>> GetNearbyAccessPoints(Nl80211Transport& transport,
                                                         const runtime::Context& ctx,
                                                         std::string_view interface_name,
                                                         ScanState& state,
                                                         const runtime::Clock& clock) {
  auto iface = FindInterface(transport, interface_name);
  if (!iface) return Unexpected(ScanFailed(interface_name, iface.error()));

  const auto started = clock.Now();
  auto outcome = transport.Scan(iface->ifindex, kScanTimeout, ctx);
  // Not fatal: the kernel's earlier results are still read below, and treated as cached.
  if (!outcome) {
    log::Debug("wifi scan could not be started, using earlier results",
               {{"interface", iface->name}, {"error", outcome.error()}});
  }
  const bool fresh = outcome && *outcome == ScanOutcome::kFresh;
  const int64_t scan_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - started).count();

  auto entries = ReadScan(transport, iface->ifindex);
  if (!entries) return Unexpected(ScanFailed(interface_name, entries.error()));
  if (fresh) {
    // After a scan of 3200 ms an entry aged 4200 ms stays and one aged 4201 ms goes. Entries
    // without an age stay, and cached results skip this filter, as their age says nothing about a
    // new scan.
    std::erase_if(*entries, [&](const BssEntry& e) {
      return e.seen_ms_ago && int64_t{*e.seen_ms_ago} > scan_ms + kSeenSlackMs;
    });
  }
  if (entries->empty()) return Unexpected(ScanFailed(interface_name, Error("no network found")));

  // Reached only with entries left, so a scan that found nothing does not move the last fresh
  // time. All entries of one call share this stamp.
  qeltime::Time stamp = state.Stamp(fresh, qeltime::Time::FromSys(clock.Now()));
  std::vector<AccessPoint> result;
  result.reserve(entries->size());
  for (const auto& bss : *entries) {
    AccessPoint ap = AccessPointFromBss(bss);
    ap.LastSeen = stamp;
    result.push_back(std::move(ap));
  }
  return result;
}

Expected<std::vector<AccessPoint>> GetNearbyAccessPoints(const runtime::Context& ctx,
                                                         std::string_view interface_name,
                                                         ScanState& state) {
  auto transport = OpenNl80211();
  if (!transport) return Unexpected(ScanFailed(interface_name, transport.error()));
  return GetNearbyAccessPoints(**transport, ctx, interface_name, state, runtime::RealClock());
}

// Uses the same client test as FindInterface's fallback, so true means there was an interface to
// fall back on. A failed dump counts as no support.
bool IsWifiSupported(Nl80211Transport& transport) {
  auto replies = transport.Dump({.command = NL80211_CMD_GET_INTERFACE});
  if (!replies) return false;
  return std::any_of(replies->begin(), replies->end(), [](const NetlinkMessage& m) {
    auto info = ParseInterfaceMessage(m);
    return info && IsClientInterface(*info);
  });
}

bool IsWifiSupported() {
  auto transport = OpenNl80211();
  return transport && IsWifiSupported(**transport);
}

}  // namespace qel::wifi
