// The requests the Wi-Fi backend makes of the kernel's nl80211 interface,
// behind a small interface: the live implementation talks generic netlink
// through libnl; tests answer with reply messages they build themselves
// (machines without a radio have no nl80211 to ask).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"
#include "platform/wifi/nl80211_parse.h"

namespace qel::wifi {

// "nl80211 is not available": the kernel has no nl80211 family, that is no
// Wi-Fi driver is loaded. Callers treat it as "this device has no Wi-Fi".
extern const Error kNoWifi;

// One dump request: the command, and the interface or radio it is about.
struct DumpRequest {
  uint8_t command = 0;            // NL80211_CMD_GET_*
  uint32_t ifindex = 0;           // NL80211_ATTR_IFINDEX when not 0
  std::optional<uint32_t> wiphy;  // NL80211_ATTR_WIPHY, asked as a split dump
};

// How a scan request ended.
enum class ScanOutcome {
  kFresh,     // a new scan finished: the results are this scan's
  kNotFresh,  // no new scan could be made (busy, not permitted, aborted,
              // timed out): the kernel's earlier results are all there is
};

class Nl80211Transport {
 public:
  virtual ~Nl80211Transport() = default;

  // Runs one dump request and returns every reply message in order. Fails on
  // a socket error, a kernel error answer (its errno text) or when the reply
  // does not end within the transport's limit. May be called from one
  // thread at a time.
  virtual Expected<std::vector<NetlinkMessage>> Dump(const DumpRequest& request) = 0;

  // Asks the radio behind `ifindex` for a fresh scan of every network and
  // waits for it to end, for at most `timeout` and no longer than `ctx`
  // lasts. Only socket failures are errors; a refused or unfinished scan is
  // kNotFresh.
  virtual Expected<ScanOutcome> Scan(uint32_t ifindex, std::chrono::milliseconds timeout,
                                     const runtime::Context& ctx) = 0;
};

// Opens a generic netlink socket and resolves nl80211. Fails with an error
// wrapping kNoWifi when the family is missing, otherwise with the socket's
// error. The transport owns its sockets; each call of Dump waits at most
// 5 seconds for the kernel.
Expected<std::unique_ptr<Nl80211Transport>> OpenNl80211();

}  // namespace qel::wifi
