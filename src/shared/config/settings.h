// Host names and addresses that the built-in defaults use.
//
// The roles are fixed; the values are settings of this build. Change them here
// and every user follows: the configuration defaults, the built-in recipe
// documents (which name them through the placeholders below) and the
// override parsers that recognise known speed-test hosts.
#pragma once

#include <string_view>

namespace qel::config {

// The cloud's core REST API and its MQTT broker (the "qelCloud" defaults).
// Placeholders under the reserved .example domain until the service's own
// domain is chosen; QEL_CLOUD_HOST and QEL_MQTT_HOST override them.
inline constexpr std::string_view kDefaultCloudHost = "api.qel.example";
inline constexpr std::string_view kDefaultMQTTHost = "mqtt.qel.example";

// The makers' contact address in the "maintainer" of every built-in recipe.
inline constexpr std::string_view kMaintainerEmail = "support@qel.example";

// The makers' production measurement host, served through Fastly: an HTTP/3
// pinger target of the response recipe and a known speed-test host.
inline constexpr std::string_view kMeasurementHost = "measure.qel.example";

// The makers' development speed-test host (a known speed-test host, served
// through Fastly).
inline constexpr std::string_view kDevSpeedTestHost = "speedtest-dev.qel.example";

// Cloudflare's public speed-test service: the default bandwidth server and an
// HTTPS pinger target.
inline constexpr std::string_view kCloudflareSpeedTestHost = "speed.cloudflare.com";

// Cloudflare's public DNS resolver host name: an HTTP/3 pinger target.
inline constexpr std::string_view kCloudflareResolverHost = "cloudflare-dns.com";

// Google's web-font host name: an HTTP/3 pinger target.
inline constexpr std::string_view kGoogleFontsHost = "fonts.googleapis.com";

// The makers' web panel: its trace page ("/cdn-cgi/trace") is the last
// resort of the public-address lookup.
inline constexpr std::string_view kWebPanelHost = "panel.qel.example";

// The placeholders of the built-in recipe documents (recipes/*.json) and the
// settings that replace them when the documents are loaded.
struct RecipePlaceholder {
  std::string_view placeholder;
  std::string_view value;
};
inline constexpr RecipePlaceholder kRecipePlaceholders[] = {
    {"{{maintainer_email}}", kMaintainerEmail},
    {"{{measurement_host}}", kMeasurementHost},
    {"{{cloudflare_speed_test_host}}", kCloudflareSpeedTestHost},
    {"{{cloudflare_resolver_host}}", kCloudflareResolverHost},
    {"{{google_fonts_host}}", kGoogleFontsHost},
};

}  // namespace qel::config
