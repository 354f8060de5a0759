// The wire's own account of a set of exchanges: tcpdump on an interface of
// the test's namespace, its packets read back with the kernel's timestamps
// (nanoseconds, the same stamps a socket's SO_TIMESTAMPNS gives on
// arrival). A round trip measured by a pinger is held against the time
// between its request and its answer on the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "probes/netns_testing.h"

namespace qel::anyping::testing {

struct WirePacket {
  int64_t wall_ns = 0;   // the capture's stamp
  bool outgoing = false;  // sent from `local_ip`
  size_t payload = 0;    // TCP or UDP payload bytes
};

// One request and its answer: the first packet with payload from the local
// end after the ping began, and the first packet with payload from the far
// end after that.
struct WireExchange {
  int64_t request_ns = 0;
  int64_t answer_ns = 0;
  std::chrono::nanoseconds rtt() const { return std::chrono::nanoseconds(answer_ns - request_ns); }
};

class WireCapture {
 public:
  // Starts tcpdump on `interface` for `filter` (a pcap filter), writing to
  // `pcap_path`; `local_ip` is this end's IPv4 address.
  WireCapture(const std::string& interface, const std::string& filter, std::string pcap_path,
              std::string local_ip);
  ~WireCapture();

  // True once tcpdump captures (it said so), within a few seconds.
  bool WaitReady();
  // The exchange of each ping that began at `began_wall_ns[i]` (see
  // PairExchanges), once the capture holds an answer for the last one (a
  // busy machine may keep tcpdump from writing for a while; bounded to a few
  // seconds); then stops the capture.
  std::vector<WireExchange> StopAndPair(const std::vector<int64_t>& began_wall_ns);

 private:
  std::string pcap_path_;
  std::string log_path_;
  std::string local_ip_;
  std::unique_ptr<Process> tcpdump_;
};

// The packets written to the nanosecond pcap file at `path` so far (a record
// cut short at the end is left out); `local_ip` is this end's IPv4 address.
std::vector<WirePacket> ReadPcap(const std::string& path, const std::string& local_ip);

// The exchange of each ping that began at `began_wall_ns[i]` (wall
// nanoseconds, in order), found in `packets`; a ping without one gets an
// exchange of zeros. Packets between pings that no ping began (a peer's own
// probes and their acknowledgements) are passed over.
std::vector<WireExchange> PairExchanges(const std::vector<WirePacket>& packets,
                                        const std::vector<int64_t>& began_wall_ns);

}  // namespace qel::anyping::testing
