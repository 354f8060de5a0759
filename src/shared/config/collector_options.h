// The typed options of the recipe collectors that have them: bandwidth,
// response, qelring, nearby_ap and network_link. Collectors read them; the
// override layers and the environment change them.
//
// Plain values; copy freely between threads.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "foundation/json/fields.h"
#include "shared/config/duration.h"
#include "shared/config/types.h"

namespace qel::config {

// One speed-test server.
struct SpeedServer {
  std::string Engine;       // "engine": "qel", "iperf" or "wave"
  std::string URL;          // "url"
  std::string Partner;      // "partner", left out when empty
  bool SkipVerify = false;  // "skip_verify", left out when false
  bool PrimeCache = false;  // "prime_cache", left out when false

  static constexpr auto kJsonFields = std::tuple{
      json::Field("engine", &SpeedServer::Engine),
      json::Field("url", &SpeedServer::URL),
      json::Field("partner", &SpeedServer::Partner, json::kOmitEmpty),
      json::Field("skip_verify", &SpeedServer::SkipVerify, json::kOmitEmpty),
      json::Field("prime_cache", &SpeedServer::PrimeCache, json::kOmitEmpty),
  };
  friend bool operator==(const SpeedServer&, const SpeedServer&) = default;
};

// One speed-test profile. Its IsDisabled binds the environment name DISABLED
// after the profile's prefix (QEL_BANDWIDTH_ for the file profiles, none for
// the top profiles).
struct BandwidthConfig {
  bool IsDisabled = false;    // "is_disabled"
  Duration MaxDuration;       // "max_duration"
  int64_t ThreadCount = 0;    // "thread_count"
  int64_t RunCount = 0;       // "run_count"
  int64_t TransferBytes = 0;  // "transfer_bytes", left out when zero

  static constexpr auto kJsonFields = std::tuple{
      json::Field("is_disabled", &BandwidthConfig::IsDisabled),
      json::Field("max_duration", &BandwidthConfig::MaxDuration),
      json::Field("thread_count", &BandwidthConfig::ThreadCount),
      json::Field("run_count", &BandwidthConfig::RunCount),
      json::Field("transfer_bytes", &BandwidthConfig::TransferBytes, json::kOmitEmpty),
  };
  friend bool operator==(const BandwidthConfig&, const BandwidthConfig&) = default;
};

// Web time-to-first-byte settings.
struct WebConfig {
  Duration Timeout;                     // "timeout"
  SelectionMethodType SelectionMethod;  // "selection_method", left out when empty
  std::vector<std::string> URLS;        // "urls", left out when empty
  bool DisableFallback = false;         // "disable_fallback", left out when false

  static constexpr auto kJsonFields = std::tuple{
      json::Field("timeout", &WebConfig::Timeout),
      json::Field("selection_method", &WebConfig::SelectionMethod, json::kOmitEmpty),
      json::Field("urls", &WebConfig::URLS, json::kOmitEmpty),
      json::Field("disable_fallback", &WebConfig::DisableFallback, json::kOmitEmpty),
  };
  friend bool operator==(const WebConfig&, const WebConfig&) = default;
};

// The "bandwidth" options.
struct BandwidthCollectorConfig {
  std::vector<SpeedServer> Servers;      // "servers" (null when empty)
  SelectionMethodType SelectionMethod;   // "server_selection_method", left out when empty
  bool DisableFallback = false;          // "disable_fallback", left out when false
  std::vector<std::string> FileEngines;  // "file_engines", left out when empty
  BandwidthConfig FileSpeedDown;         // "file_speed_down", environment prefix QEL_BANDWIDTH_
  BandwidthConfig FileSpeedUp;           // "file_speed_up", environment prefix QEL_BANDWIDTH_
  std::vector<std::string> TopEngines;   // "top_engines", left out when empty
  BandwidthConfig TopSpeedDown;          // "top_speed_down", no prefix
  BandwidthConfig TopSpeedUp;            // "top_speed_up", no prefix
  WebConfig Web;                         // "web"
  std::string QelEndpoint;               // "qel_endpoint" (host:port), left out when empty

  static constexpr std::string_view kTypeName = "config.BandwidthCollectorConfig";
  static constexpr auto kJsonFields = std::tuple{
      json::Field("servers", &BandwidthCollectorConfig::Servers, json::kNullIfEmpty),
      json::Field("server_selection_method", &BandwidthCollectorConfig::SelectionMethod,
                  json::kOmitEmpty),
      json::Field("disable_fallback", &BandwidthCollectorConfig::DisableFallback, json::kOmitEmpty),
      json::Field("file_engines", &BandwidthCollectorConfig::FileEngines, json::kOmitEmpty),
      json::Field("file_speed_down", &BandwidthCollectorConfig::FileSpeedDown),
      json::Field("file_speed_up", &BandwidthCollectorConfig::FileSpeedUp),
      json::Field("top_engines", &BandwidthCollectorConfig::TopEngines, json::kOmitEmpty),
      json::Field("top_speed_down", &BandwidthCollectorConfig::TopSpeedDown),
      json::Field("top_speed_up", &BandwidthCollectorConfig::TopSpeedUp),
      json::Field("web", &BandwidthCollectorConfig::Web),
      json::Field("qel_endpoint", &BandwidthCollectorConfig::QelEndpoint, json::kOmitEmpty),
  };
  friend bool operator==(const BandwidthCollectorConfig&,
                         const BandwidthCollectorConfig&) = default;
};

// Lag meter settings.
struct LagConfig {
  int64_t HighWaterWindowSize = 0;  // "highwater_window_size"
  Duration PingInterval;            // "ping_interval"
  Duration PingTimeout;             // "ping_timeout"
  double ResendMultiplier = 0;      // "resend_multiplier"

  static constexpr auto kJsonFields = std::tuple{
      json::Field("highwater_window_size", &LagConfig::HighWaterWindowSize),
      json::Field("ping_interval", &LagConfig::PingInterval),
      json::Field("ping_timeout", &LagConfig::PingTimeout),
      json::Field("resend_multiplier", &LagConfig::ResendMultiplier),
  };
  friend bool operator==(const LagConfig&, const LagConfig&) = default;
};

// The first-hop part of the response options.
struct FirstHopConfig {
  bool IsDisabled = false;    // "is_disabled", environment QEL_FIRSTHOP_DISABLED
  Duration DiscoveryTTL;      // "discovery_ttl"
  Duration DiscoveryTimeout;  // "discovery_timeout"
  LagConfig Lag;              // "lag"

  static constexpr auto kJsonFields = std::tuple{
      json::Field("is_disabled", &FirstHopConfig::IsDisabled),
      json::Field("discovery_ttl", &FirstHopConfig::DiscoveryTTL),
      json::Field("discovery_timeout", &FirstHopConfig::DiscoveryTimeout),
      json::Field("lag", &FirstHopConfig::Lag),
  };
  friend bool operator==(const FirstHopConfig&, const FirstHopConfig&) = default;
};

// The internet part of the response options.
struct InternetConfig {
  Duration PingerTTL;                   // "pinger_ttl"
  std::vector<std::string> PingerURLs;  // "pinger_urls" (null when empty)
  bool EnableICMP = false;              // "enable_icmp", environment QEL_INTERNET_ENABLE_ICMP
  LagConfig Lag;                        // "lag"

  static constexpr auto kJsonFields = std::tuple{
      json::Field("pinger_ttl", &InternetConfig::PingerTTL),
      json::Field("pinger_urls", &InternetConfig::PingerURLs, json::kNullIfEmpty),
      json::Field("enable_icmp", &InternetConfig::EnableICMP),
      json::Field("lag", &InternetConfig::Lag),
  };
  friend bool operator==(const InternetConfig&, const InternetConfig&) = default;
};

// The "response" options.
struct ResponseCollectorConfig {
  FirstHopConfig FirstHop;  // "first_hop"
  InternetConfig Internet;  // "internet"
  std::string QelEndpoint;  // "qel_endpoint" (host:port), left out when empty

  static constexpr std::string_view kTypeName = "config.ResponseCollectorConfig";
  static constexpr auto kJsonFields = std::tuple{
      json::Field("first_hop", &ResponseCollectorConfig::FirstHop),
      json::Field("internet", &ResponseCollectorConfig::Internet),
      json::Field("qel_endpoint", &ResponseCollectorConfig::QelEndpoint, json::kOmitEmpty),
  };
  friend bool operator==(const ResponseCollectorConfig&, const ResponseCollectorConfig&) = default;
};

// The "qelring" options.
struct QelringCollectorConfig {
  Duration DiscoveryInterval;       // "discovery_interval"
  Duration EmptyDiscoveryInterval;  // "empty_discovery_interval"
  Duration MeasureDuration;         // "measure_duration"
  LagConfig Lag;                    // "lag"

  static constexpr std::string_view kTypeName = "config.QelringCollectorConfig";
  static constexpr auto kJsonFields = std::tuple{
      json::Field("discovery_interval", &QelringCollectorConfig::DiscoveryInterval),
      json::Field("empty_discovery_interval", &QelringCollectorConfig::EmptyDiscoveryInterval),
      json::Field("measure_duration", &QelringCollectorConfig::MeasureDuration),
      json::Field("lag", &QelringCollectorConfig::Lag),
  };
  friend bool operator==(const QelringCollectorConfig&, const QelringCollectorConfig&) = default;
};

// The "nearby_ap" options.
struct NearbyAPCollectorConfig {
  Duration PollInterval;  // "poll_interval"

  static constexpr std::string_view kTypeName = "config.NearbyAPCollectorConfig";
  static constexpr auto kJsonFields = std::tuple{
      json::Field("poll_interval", &NearbyAPCollectorConfig::PollInterval),
  };
  friend bool operator==(const NearbyAPCollectorConfig&, const NearbyAPCollectorConfig&) = default;
};

// The "network_link" options.
struct NetworkLinkCollectorConfig {
  Duration PollInterval;  // "poll_interval"

  static constexpr std::string_view kTypeName = "config.NetworkLinkCollectorConfig";
  static constexpr auto kJsonFields = std::tuple{
      json::Field("poll_interval", &NetworkLinkCollectorConfig::PollInterval),
  };
  friend bool operator==(const NetworkLinkCollectorConfig&,
                         const NetworkLinkCollectorConfig&) = default;
};

// A collector's options: absent (std::monostate) or one typed record. Which
// record belongs to which collector name is fixed (see recipe.h); the other
// collectors have none.
using CollectorOptions =
    std::variant<std::monostate, BandwidthCollectorConfig, ResponseCollectorConfig,
                 QelringCollectorConfig, NearbyAPCollectorConfig, NetworkLinkCollectorConfig>;

// Collector names whose options are typed.
inline constexpr std::string_view kCollectorBandwidth = "bandwidth";
inline constexpr std::string_view kCollectorResponse = "response";
inline constexpr std::string_view kCollectorQelring = "qelring";
inline constexpr std::string_view kCollectorNearbyAP = "nearby_ap";
inline constexpr std::string_view kCollectorNetworkLink = "network_link";

}  // namespace qel::config
