/*
 * Supplies the prose that the MCP server sends to an agent: the instructions in the "initialize"
 * answer and the two resources that can be listed and read. It is constant data without logic, but
 * it describes behaviour implemented elsewhere, such as the default limit, the tool names and the
 * order of records, so a change there has to be carried over here. The raw strings start and end
 * with a line break, which the server trims before sending. The two long resource texts are
 * reached only through the table at the end.
 */
#include "sensor/sensorapi/mcp_texts.h"

namespace qel::sensorapi {

// The header's extern declaration gives this constant external linkage; without it a const at
// namespace scope would be private to its translation unit. The text names get_summary,
// list_datasets and both resource URIs literally, so renaming one of them means editing it here
// too. Its advice on an empty list fits ListDatasets, which returns no entries when the local API
// section lists no datasets.
const std::string_view kMcpInstructions = R"text(
This is a Qel sensor: it measures the quality of the network it runs on, continuously and from the device itself. It records responsiveness (lag, latency, jitter and packet loss) towards the internet and towards the gateway, speed tests, reliability, Wi-Fi link metrics, web request timings and the device's own system telemetry.

Scores: the overall score combines the responsiveness score and the bandwidth score. When the reliability display score is below 90, the overall score is scaled down in proportion. Read display scores in these bands: 90 to 100 excellent, 80 to 89 good, 70 to 79 okay, 50 to 69 fair, 0 to 49 poor. A typical connection scores about 75.

Speeds are measured throughput during a speed test, not the plan's advertised rate.

How to work:
1. Call get_summary first for the current picture (1m, 5m, 1h and 24h windows).
2. Call list_datasets before any query tool: it tells you which datasets you may read and which tool reads each. Dataset access is opt-in. When list_datasets returns an empty list, tell the user that no datasets are enabled for this API and point them to https://docs.qel.dev/datasets/configuration to enable some.
3. Query a dataset with its tool and a limit that fits the question; qel://reference gives the limit rule and the meaning of every enumerated field, and qel://diagnostics/responsiveness a playbook for reading responsiveness.

Aggregated records (the _1m and _30m datasets) recompute their scores from the raw statistics of the interval; they are not averages of the finer records' scores.

Measurements target destinations on the internet, unless a measurement endpoint (the measure_endpoint dimension) names another sensor on the network, in which case they describe the path to that sensor.

Privacy: depending on the sensor's privacy settings, identifying fields may be masked: the public IP address, the ISP name, network names, the BSSID and hardware addresses, and location coordinates (rounded). A masked value is not an error.
)text";

namespace {

// The network_state numbers used here must agree with the enumeration in the reference text: 7, 3
// and 5 are peak, peak-upload and peak-download, and 2 to 7 covers every content and peak state.
// An agent reads the two resources separately, so a mismatch would make it compare the wrong
// records.
constexpr std::string_view kDiagnosticsText = R"text(
# Responsiveness diagnostics

## Lag versus latency
Latency is the round-trip time of an idle probe; lag is the delay the connection adds under real use (queueing, retransmission, radio contention).
- A large gap between lag and latency with high packet loss: congestion, or loss of signal on a wireless link.
- A large gap with low loss but high jitter: variance of the wireless medium (interference, distance, roaming).
- A small gap: a clean connection.
- Lag during content and peak speed tests (network_state 2 to 7) is expected: the test fills the link on purpose.

## Buffer bloat
Compare lag while the link is saturated by a peak speed test (network_state 7, 3 or 5) with lag while idle (network_state 1). Lag that rises many times over under load means oversized buffers on the path (buffer bloat). When no peak test exists in the data, ask the user to run one before concluding.

## Hop isolation (router_* versus internet path)
Fields starting with router_ measure the gateway hop; the others measure the whole internet path.
- router_ fields bad and internet fields bad: the problem is on the local hop (Wi-Fi or the router itself).
- router_ fields fine and internet fields bad: the problem lies beyond the router (the access line or the provider).
- router_ fields absent: the gateway could not be measured, so the hops cannot be told apart.
)text";

// The limit rule can be checked with numbers: a history of 60 minutes at an interval of 5 seconds
// holds at most 60 * 60 / 5 = 720 records. Asking for more is harmless because
// HandleMCPQueryDataset cuts the limit to the buffer capacity. The default of 60 repeats
// kDefaultLimit. "Oldest first" is the order in which LastRecords delivers, as the server does not
// sort. The value 5,000,000 is in microseconds, so it equals 5 seconds.
constexpr std::string_view kReferenceText = R"text(
# Dataset field reference

## Enumerations
- network_state: 0=unknown 1=idle 2=content-upload 3=peak-upload 4=content-download 5=peak-download 6=content 7=peak. An absent network_state means 0.
- network_type: 0=unknown 1=wifi 2=ethernet 3=other 4=cellular.

## Dimensions
Records carry dimensions describing the network they were taken on. A change of any of these starts a new series: bssid, isp_name, public_ip, network_type, network_name, measure_endpoint. Compare records within one series; across a change, say that the network changed.

## Limit
Every query tool takes a limit (default 60).
- Interval datasets (interval_s above 0 in list_datasets): at most history_minutes * 60 / interval_s records are held; a larger limit returns what is held.
- Event datasets (interval_s 0, such as speed_results and web_responsiveness_results): the limit is a plain count of the most recent records.
Records come oldest first.

## Scores
- In dataset records, score fields are display-scaled from 0 to 100.
- In the summary, each score is an object holding the raw score and its display value (nested score and display fields).

## Times
Times in responsiveness records are in microseconds; 5,000,000 means unresponsive. Timestamps are Unix milliseconds.

## get_summary answer
An object: "version", "created_ts" (Unix milliseconds), "tags" (device_info, network_interface, geoip, public_ip and config_summary, each an object), "qel_score" (the first window) and "qel_scores" (one entry per window that has a score: 1m, 5m, 1h, 24h). Each window holds "duration_ms", "score" and "display" (the overall score, raw and display-scaled), "components" (responsiveness, bandwidth and reliability, each with its own score and display), "included" and "digest" (counts, means, deviations and skews of lag, latency, download and upload speed in kbps, and Wi-Fi signal in dBm, plus measured_ms and unresponsive_ms).
)text";

}  // namespace

// Fields follow the order of McpResourceText: uri, name, description, text. "resources/list" sends
// the first three and "resources/read" the text, after an exact, case-sensitive match on the uri.
// The array length is also fixed in the header, so a third resource needs both places changed.
// Neighbouring string literals are joined by the compiler, hence the space that ends each
// unfinished line of a description. All the initialisers are constant expressions, so the table is
// ready before any dynamic initialisation that might read it.
const McpResourceText kMcpResources[2] = {
    {"qel://diagnostics/responsiveness", "Responsiveness Diagnostics",
     "Diagnostic playbook: lag vs latency interpretation, buffer bloat detection, and hop isolation "
     "(router_* vs internet path).",
     kDiagnosticsText},
    {"qel://reference", "Dataset Field Reference",
     "Canonical definitions: network_state/network_type enums, dimension-change rules, limit formula, "
     "score field formats, get_summary response shape.",
     kReferenceText},
};

}  // namespace qel::sensorapi
